#include "chip/scb_uart.hpp"

#include <cstdio>
#include <string>

#include "bus/registers.hpp"
#include "chip/access.hpp"

namespace sim {

namespace {
constexpr const char* kSource = "scb0";

// CTRL.
constexpr std::uint32_t kCtrlModeMask = 3u << ScbUart::kCtrlModeLsb;
// UART_CTRL.
constexpr std::uint32_t kUartLoopback = 1u << 16;
constexpr unsigned kUartModeLsb = 24;
constexpr std::uint32_t kUartModeMask = 3u << kUartModeLsb;
// UART_RX_CTRL / UART_TX_CTRL.
constexpr std::uint32_t kStopBitsMask = 0x7;
constexpr std::uint32_t kParityOdd = 1u << 4;
constexpr std::uint32_t kParityEnabled = 1u << 5;
constexpr std::uint32_t kRxPolarity = 1u << 6;
constexpr std::uint32_t kDropOnParityError = 1u << 8;
constexpr std::uint32_t kDropOnFrameError = 1u << 9;
constexpr unsigned kBreakWidthLsb = 16;
constexpr std::uint32_t kBreakWidthMask = 0xFu << kBreakWidthLsb;
// RX_CTRL / TX_CTRL.
constexpr std::uint32_t kDataWidthMask = 0xF;
constexpr std::uint32_t kMsbFirst = 1u << 8;
constexpr std::uint32_t kMedian = 1u << 9;
// RX_FIFO_CTRL.
constexpr std::uint32_t kTriggerLevelMask = 0xF;
constexpr std::uint32_t kFifoClear = 1u << 16;
constexpr std::uint32_t kFifoFreeze = 1u << 17;
// RX_FIFO_STATUS.
constexpr std::uint32_t kUsedMask = 0x1F;
constexpr std::uint32_t kSrValid = 1u << 15;

constexpr RegisterField kCtrlFields[] = {
    {"OVS", ScbUart::kCtrlOvsMask, "bit period in SCB clocks, minus 1"},
    {"BYTE_MODE", ScbUart::kCtrlByteMode, "FIFO entries of 8 bits, 16 of them"},
    {"MODE", kCtrlModeMask, "2 = UART (0 I2C, 1 SPI: not modelled)"},
    {"ENABLED", ScbUart::kCtrlEnabled, "the block is on; turning it off clears the FIFOs"},
};
constexpr RegisterField kUartCtrlFields[] = {
    {"LOOPBACK", kUartLoopback, "transmitter looped back to the receiver (not modelled)"},
    {"MODE", kUartModeMask, "0 = standard UART (the others are not modelled)"},
};
constexpr RegisterField kUartTxCtrlFields[] = {
    {"STOP_BITS", kStopBitsMask, "stop length in half bits, minus 1"},
    {"PARITY", kParityOdd, "0 even, 1 odd"},
    {"PARITY_ENABLED", kParityEnabled},
};
constexpr RegisterField kUartRxCtrlFields[] = {
    {"STOP_BITS", kStopBitsMask, "stop length in half bits, minus 1"},
    {"PARITY", kParityOdd, "0 even, 1 odd"},
    {"PARITY_ENABLED", kParityEnabled},
    {"POLARITY", kRxPolarity, "the line is inverted"},
    {"DROP_ON_PARITY_ERROR", kDropOnParityError},
    {"DROP_ON_FRAME_ERROR", kDropOnFrameError},
    {"BREAK_WIDTH", kBreakWidthMask, "bit periods low, minus 1, that make a break"},
};
constexpr RegisterField kTxCtrlFields[] = {
    {"DATA_WIDTH", kDataWidthMask, "data bits, minus 1"},
    {"MSB_FIRST", kMsbFirst},
};
constexpr RegisterField kRxCtrlFields[] = {
    {"DATA_WIDTH", kDataWidthMask, "data bits, minus 1"},
    {"MSB_FIRST", kMsbFirst},
    {"MEDIAN", kMedian, "3-tap median filter on the input (not modelled)"},
};
constexpr RegisterField kRxFifoCtrlFields[] = {
    {"TRIGGER_LEVEL", kTriggerLevelMask, "TRIGGER while more entries than this are used"},
    {"CLEAR", kFifoClear, "empties the FIFO and, while set, discards what arrives"},
    {"FREEZE", kFifoFreeze, "(not modelled)"},
};
constexpr RegisterField kRxFifoStatusFields[] = {
    {"USED", kUsedMask, "entries in the FIFO"},
    {"SR_VALID", kSrValid, "(reads 0)"},
};
constexpr RegisterField kIntrCauseFields[] = {
    {"RX", ScbUart::kCauseRx, "INTR_RX_MASKED is not 0"},
};
constexpr RegisterField kIntrRxFields[] = {
    {"TRIGGER", ScbUart::kRxTrigger, "more entries used than RX_FIFO_CTRL.TRIGGER_LEVEL"},
    {"NOT_EMPTY", ScbUart::kRxNotEmpty, "the FIFO holds an entry"},
    {"FULL", ScbUart::kRxFull, "the FIFO is full"},
    {"OVERFLOW", ScbUart::kRxOverflow, "a frame arrived at a full FIFO and was lost"},
    {"UNDERFLOW", ScbUart::kRxUnderflow, "RX_FIFO_RD read an empty FIFO"},
    {"BLOCKED", ScbUart::kRxBlocked},
    {"FRAME_ERROR", ScbUart::kRxFrameError},
    {"PARITY_ERROR", ScbUart::kRxParityError},
    {"BAUD_DETECT", ScbUart::kRxBaudDetect},
    {"BREAK_DETECT", ScbUart::kRxBreakDetect, "the line was low for BREAK_WIDTH + 1 bits"},
};

using enum Access;
constexpr const char* kNeverRaised = "causes the model never raises";

// SCB0's registers (board facts, section 4, and the SCB's register map).
constexpr Register kRegisters[] = {
    {ScbUart::kCtrl, "CTRL", "generic control", kReadWrite, 0x0300'000F, kCtrlFields},
    not_modelled({ScbUart::kStatus, "STATUS", "generic status", kReadOnly}),
    not_modelled({ScbUart::kSpiCtrl, "SPI_CTRL", "SPI control"}),
    not_modelled({ScbUart::kSpiStatus, "SPI_STATUS", "SPI status", kReadOnly}),
    // MODE reads 3 until written; the block is off anyway.
    {ScbUart::kUartCtrl, "UART_CTRL", "UART control", kReadWrite, 0x0300'0000, kUartCtrlFields},
    {ScbUart::kUartTxCtrl, "UART_TX_CTRL", "UART transmitter control", kReadWrite, 0x0000'0002,
     kUartTxCtrlFields},
    {ScbUart::kUartRxCtrl, "UART_RX_CTRL", "UART receiver control", kReadWrite, 0x000A'0002,
     kUartRxCtrlFields},
    not_modelled({ScbUart::kUartRxStatus, "UART_RX_STATUS", "UART receiver status", kReadOnly}),
    not_modelled({ScbUart::kI2cCtrl, "I2C_CTRL", "I2C control"}),
    not_modelled({ScbUart::kI2cStatus, "I2C_STATUS", "I2C status", kReadOnly}),
    not_modelled({ScbUart::kI2cMCmd, "I2C_M_CMD", "I2C master command"}),
    not_modelled({ScbUart::kI2cSCmd, "I2C_S_CMD", "I2C slave command"}),
    not_modelled({ScbUart::kI2cCfg, "I2C_CFG", "I2C configuration"}),
    {ScbUart::kTxCtrl, "TX_CTRL", "transmitter control", kReadWrite, 0x0000'0107, kTxCtrlFields},
    {ScbUart::kTxFifoCtrl, "TX_FIFO_CTRL", "transmit FIFO control"},
    {ScbUart::kTxFifoStatus, "TX_FIFO_STATUS", "transmit FIFO status: always empty", kReadOnly},
    {ScbUart::kTxFifoWr, "TX_FIFO_WR", "transmit FIFO write: the byte is dropped", kWriteOnly},
    {ScbUart::kRxCtrl, "RX_CTRL", "receiver control", kReadWrite, 0x0000'0107, kRxCtrlFields},
    {ScbUart::kRxFifoCtrl, "RX_FIFO_CTRL", "receive FIFO control", kReadWrite, 0,
     kRxFifoCtrlFields},
    {ScbUart::kRxFifoStatus, "RX_FIFO_STATUS", "receive FIFO status", kReadOnly, 0,
     kRxFifoStatusFields},
    not_modelled({ScbUart::kRxMatch, "RX_MATCH", "address match"}),
    pops({ScbUart::kRxFifoRd, "RX_FIFO_RD",
          "pops the receive FIFO's oldest entry; RX_FIFO_RD_SILENT shows it without", kReadOnly}),
    {ScbUart::kRxFifoRdSilent, "RX_FIFO_RD_SILENT", "the receive FIFO's oldest entry, kept",
     kReadOnly},
    not_modelled(repeated({ScbUart::kEzData, "EZ_DATA%s", "EZ memory"},
                          (ScbUart::kEzDataEnd - ScbUart::kEzData) / 4)),
    {ScbUart::kIntrCause, "INTR_CAUSE", "which groups have a masked cause", kReadOnly, 0,
     kIntrCauseFields},
    {ScbUart::kIntrI2cEc, "INTR_I2C_EC", kNeverRaised, kWriteOneToClear},
    {ScbUart::kIntrI2cEc + 4, "INTR_I2C_EC_SET", kNeverRaised, kWriteOneToSet},
    {ScbUart::kIntrI2cEc + 8, "INTR_I2C_EC_MASK", kNeverRaised},
    {ScbUart::kIntrI2cEc + 12, "INTR_I2C_EC_MASKED", kNeverRaised, kReadOnly},
    {ScbUart::kIntrSpiEc, "INTR_SPI_EC", kNeverRaised, kWriteOneToClear},
    {ScbUart::kIntrSpiEc + 4, "INTR_SPI_EC_SET", kNeverRaised, kWriteOneToSet},
    {ScbUart::kIntrSpiEc + 8, "INTR_SPI_EC_MASK", kNeverRaised},
    {ScbUart::kIntrSpiEc + 12, "INTR_SPI_EC_MASKED", kNeverRaised, kReadOnly},
    {ScbUart::kIntrM, "INTR_M", kNeverRaised, kWriteOneToClear},
    {ScbUart::kIntrM + 4, "INTR_M_SET", kNeverRaised, kWriteOneToSet},
    {ScbUart::kIntrM + 8, "INTR_M_MASK", kNeverRaised},
    {ScbUart::kIntrM + 12, "INTR_M_MASKED", kNeverRaised, kReadOnly},
    {ScbUart::kIntrS, "INTR_S", kNeverRaised, kWriteOneToClear},
    {ScbUart::kIntrS + 4, "INTR_S_SET", kNeverRaised, kWriteOneToSet},
    {ScbUart::kIntrS + 8, "INTR_S_MASK", kNeverRaised},
    {ScbUart::kIntrS + 12, "INTR_S_MASKED", kNeverRaised, kReadOnly},
    {ScbUart::kIntrTx, "INTR_TX", kNeverRaised, kWriteOneToClear},
    {ScbUart::kIntrTx + 4, "INTR_TX_SET", kNeverRaised, kWriteOneToSet},
    {ScbUart::kIntrTx + 8, "INTR_TX_MASK", kNeverRaised},
    {ScbUart::kIntrTx + 12, "INTR_TX_MASKED", kNeverRaised, kReadOnly},
    {ScbUart::kIntrRx, "INTR_RX", "receive causes; the conditions come back while they hold",
     kWriteOneToClear, 0, kIntrRxFields},
    {ScbUart::kIntrRxSet, "INTR_RX_SET", "sets receive causes; reads INTR_RX", kWriteOneToSet, 0,
     kIntrRxFields},
    {ScbUart::kIntrRxMask, "INTR_RX_MASK", "the receive causes that raise the interrupt",
     kReadWrite, 0, kIntrRxFields},
    {ScbUart::kIntrRxMasked, "INTR_RX_MASKED", "INTR_RX & INTR_RX_MASK", kReadOnly, 0,
     kIntrRxFields},
};
// The SCB's registers lie in the first 4 KiB of its window; the rest is no register.
constexpr auto kIndex = index_registers<0x1000 / 4>(kRegisters);
constexpr RegisterTable kTable{"SCB", kRegisters, kIndex};

constexpr std::uint32_t kIntrRxImplemented = fields_mask(register_at(kTable, ScbUart::kIntrRx));

// Interrupt groups of which only the mask is kept: from INTR_I2C_EC to INTR_TX, 0x40 apart.
constexpr std::uint32_t kOtherGroups = ScbUart::kIntrI2cEc;
constexpr std::uint32_t kOtherGroupsEnd = ScbUart::kIntrTx + 0x40;
constexpr std::uint32_t kGroupStride = 0x40;
constexpr std::uint32_t kGroupMask = 8;  // offset of a group's MASK in it
}  // namespace

const RegisterTable& ScbUart::registers() { return kTable; }

ScbUart::ScbUart(std::uint32_t base, Scheduler* scheduler, std::uint32_t event_slot,
                 Diagnostics* diag, IrqLine irq, const ClockDividers* clocks)
    : reports_(kTable, kSource, base),
      scheduler_(scheduler),
      slot_(event_slot),
      diag_(diag),
      irq_(irq),
      clocks_(clocks) {
  scheduler_->bind(slot_, this);
  reset();
}

void ScbUart::reset() {
  const auto reset_of = [](std::uint32_t reg) { return register_at(kTable, reg).reset; };
  ctrl_ = reset_of(kCtrl);
  uart_ctrl_ = reset_of(kUartCtrl);
  uart_tx_ctrl_ = reset_of(kUartTxCtrl);
  uart_rx_ctrl_ = reset_of(kUartRxCtrl);
  tx_ctrl_ = reset_of(kTxCtrl);
  tx_fifo_ctrl_ = reset_of(kTxFifoCtrl);
  rx_ctrl_ = reset_of(kRxCtrl);
  rx_fifo_ctrl_ = reset_of(kRxFifoCtrl);
  intr_rx_ = reset_of(kIntrRx);
  intr_rx_mask_ = reset_of(kIntrRxMask);
  other_ = {};
  flush_overflow();
  head_ = 0;
  used_ = 0;
  abandon_frame();
  irq_level_ = true;  // forces the line low below
  update_irq();
}

// ---- the RX line and the receiver

bool ScbUart::receiver_on() const {
  return (ctrl_ & kCtrlEnabled) != 0 && chip::field(ctrl_, kCtrlModeLsb, 2) == kCtrlModeUart &&
         chip::field(uart_ctrl_, kUartModeLsb, 2) == 0 && (uart_ctrl_ & kUartLoopback) == 0;
}

unsigned ScbUart::fifo_depth() const {
  return (ctrl_ & kCtrlByteMode) != 0 ? kFifoDepthByteMode : kFifoDepth;
}

Cycles ScbUart::last_logical_rise() const {
  return (uart_rx_ctrl_ & kRxPolarity) != 0 ? raw_fall_at_ : raw_rise_at_;
}

Cycles ScbUart::last_logical_fall() const {
  return (uart_rx_ctrl_ & kRxPolarity) != 0 ? raw_rise_at_ : raw_fall_at_;
}

bool ScbUart::line_before(Cycles t) const {
  // Events at one instant run in no fixed order, so a change made at t itself is undone here:
  // an SCB clock edge at t sees the level of cycle t - 1.
  bool raw = rx_raw_;
  const Cycles changed_at = rx_raw_ ? raw_rise_at_ : raw_fall_at_;
  if (t > 0 && changed_at >= t) {
    raw = !raw;
  }
  return raw != ((uart_rx_ctrl_ & kRxPolarity) != 0);
}

void ScbUart::set_rx(bool level) {
  if (level == rx_raw_) {
    return;
  }
  const Cycles now = scheduler_->now();
  if (state_ == State::kFrame) {
    // The clock edges up to now see the level before this change, a sample due at this very
    // instant included: it is taken first, whichever of the instant's events runs first.
    if (whole_) {
      catch_up(now);
    } else {
      while (state_ == State::kFrame && edge_at_ <= now) {
        scheduler_->cancel(slot_, kEventSample);
        sample();
      }
    }
  }
  rx_raw_ = level;
  (level ? raw_rise_at_ : raw_fall_at_) = now;
  const bool logical = level != ((uart_rx_ctrl_ & kRxPolarity) != 0);
  if (!logical && state_ == State::kIdle) {
    look_for_start();
  } else if (logical && whole_frames_ && now < break_at_ && !break_dropped_ &&
             scheduler_->pending(slot_, kEventBreak)) {
    // A rise before the break check: the line was not low all the way, so the check would find
    // no break (a later fall is no longer the frame's).
    scheduler_->cancel(slot_, kEventBreak);
    break_dropped_ = true;
  }
}

void ScbUart::clocks_written() { fall_back(scheduler_->now()); }

void ScbUart::set_whole_frames(bool on) {
  if (!on && whole_frames_) {
    // Events due now have not run yet: they run bit by bit as they would have.
    const Cycles now = scheduler_->now();
    fall_back(now > 0 ? now - 1 : 0);
  }
  whole_frames_ = on;
}

void ScbUart::look_for_start() {
  if (!receiver_on()) {
    return;
  }
  const ClockDividers::Clock clock = clocks_->clock(ClockDividers::kDestScb0);
  if (!clock.running) {
    diag_->note(kSource,
                "the receiver has no clock (CLK_SELECT2 / divider off): nothing is "
                "received");
    return;
  }
  const Cycles now = scheduler_->now();
  // The first clock edge after the fall; it sees a start edge when the edge before it saw 1.
  const Cycles since = now >= clock.origin ? now - clock.origin : 0;
  const Cycles edge = clock.origin + (since / clock.period + 1) * clock.period;
  if (last_logical_rise() + clock.period + 1 > edge) {
    return;  // the line was already low at the previous edge: no edge seen
  }
  clock_ = clock;
  state_ = State::kDetecting;
  edge_at_ = edge;
  scheduler_->schedule(slot_, kEventDetect, edge);
}

void ScbUart::detect() {
  // The core runs events between instructions, so this may run a few cycles after the edge; the
  // receiver works from the edge itself, so its samples and the frame's end keep the clock's grid.
  const Cycles now = edge_at_;
  if (!receiver_on() || clocks_->clock(ClockDividers::kDestScb0) != clock_ || line_before(now)) {
    state_ = State::kIdle;  // a glitch shorter than a clock, or the receiver went away
    return;
  }
  state_ = State::kFrame;
  frame_at_ = now;
  frame_fall_ = last_logical_fall();
  bit_clocks_ = (ctrl_ & kCtrlOvsMask) + 1;
  data_bits_ = (rx_ctrl_ & kDataWidthMask) + 1;
  parity_on_ = (uart_rx_ctrl_ & kParityEnabled) != 0;
  check_stop_ = (uart_rx_ctrl_ & kStopBitsMask) >= 2;
  bit_ = 0;
  shift_ = 0;
  ones_ = 0;
  frame_error_ = false;
  parity_error_ = false;
  stop_index_ = data_bits_ + 1 + (parity_on_ ? 1 : 0);
  const std::uint32_t break_bits = chip::field(uart_rx_ctrl_, kBreakWidthLsb, 4) + 1;
  break_at_ = now + break_bits * bit_clocks_ * clock_.period;
  break_dropped_ = false;
  scheduler_->schedule(slot_, kEventBreak, break_at_);
  whole_ = whole_frames_;
  if (whole_) {
    // One event at the stop bit's middle; the line's changes take the samples before them.
    edge_at_ = sample_edge(0);
    scheduler_->schedule(slot_, kEventSample, sample_edge(stop_index_));
  } else {
    schedule_sample();
  }
}

Cycles ScbUart::sample_edge(unsigned bit) const {
  const Cycles clocks = bit_clocks_ / 2 + static_cast<Cycles>(bit) * bit_clocks_;
  return frame_at_ + clocks * clock_.period;
}

void ScbUart::schedule_sample() {
  edge_at_ = sample_edge(bit_);
  scheduler_->schedule(slot_, kEventSample, edge_at_);
}

void ScbUart::catch_up(Cycles upto) {
  // No register or clock that sampling uses has changed since the frame began (a write makes
  // the frame fall back first), and the line's level has been the present one since before
  // every edge still to take.
  while (state_ == State::kFrame && whole_ && edge_at_ <= upto) {
    if (take_sample(line_before(edge_at_))) {
      scheduler_->cancel(slot_, kEventSample);
      ++frames_whole_;
      finish_frame();
      return;
    }
    edge_at_ = sample_edge(bit_);
  }
}

void ScbUart::fall_back(Cycles done) {
  if (state_ == State::kFrame && whole_) {
    catch_up(done);
    if (state_ == State::kFrame) {
      whole_ = false;
      ++frames_fallen_back_;
      schedule_sample();
    }
  }
  if (break_dropped_) {
    break_dropped_ = false;
    if (break_at_ > done) {
      scheduler_->schedule(slot_, kEventBreak, break_at_);
    }
  }
}

void ScbUart::sample() {
  if (whole_) {
    catch_up(scheduler_->now());  // the frame's end: the stop bit's sample is due
    return;
  }
  if (!receiver_on() || clocks_->clock(ClockDividers::kDestScb0) != clock_) {
    diag_->note(kSource, "receiver clock or mode changed during a frame: the frame is lost");
    abandon_frame();
    return;
  }
  if (take_sample(line_before(edge_at_))) {
    finish_frame();
    return;
  }
  schedule_sample();
}

bool ScbUart::take_sample(bool v) {
  const unsigned parity_index = data_bits_ + 1;
  if (bit_ == 0) {
    frame_error_ = v;  // a start bit that reads 1 at its middle
  } else if (bit_ <= data_bits_) {
    if (v) {
      ++ones_;
      if ((rx_ctrl_ & kMsbFirst) != 0) {
        shift_ |= 1u << (data_bits_ - bit_);
      } else {
        shift_ |= 1u << (bit_ - 1);
      }
    }
  } else if (parity_on_ && bit_ == parity_index) {
    const bool odd = (uart_rx_ctrl_ & kParityOdd) != 0;
    const unsigned total = ones_ + (v ? 1 : 0);
    parity_error_ = (total % 2 == 1) != odd;
  }
  if (bit_ == stop_index_) {
    if (check_stop_ && !v) {
      frame_error_ = true;
    }
    return true;
  }
  ++bit_;
  return false;
}

void ScbUart::finish_frame() {
  state_ = State::kIdle;
  whole_ = false;
  bool drop = false;
  if (frame_error_) {
    intr_rx_ |= kRxFrameError;
    drop = drop || (uart_rx_ctrl_ & kDropOnFrameError) != 0;
  }
  if (parity_error_) {
    intr_rx_ |= kRxParityError;
    drop = drop || (uart_rx_ctrl_ & kDropOnParityError) != 0;
  }
  if (!drop) {
    push(static_cast<std::uint16_t>(shift_));
  }
  update_causes();
}

void ScbUart::check_break() {
  break_dropped_ = false;
  const Cycles now = scheduler_->now();
  // Low without a break from the fall that began the frame up to the cycle before now.
  const Cycles rise = last_logical_rise();
  if (last_logical_fall() == frame_fall_ && (rise <= frame_fall_ || rise >= now)) {
    intr_rx_ |= kRxBreakDetect;
    update_causes();
  }
}

void ScbUart::abandon_frame() {
  state_ = State::kIdle;
  whole_ = false;
  break_dropped_ = false;
  scheduler_->cancel(slot_, kEventDetect);
  scheduler_->cancel(slot_, kEventSample);
  scheduler_->cancel(slot_, kEventBreak);
}

void ScbUart::on_event(std::uint32_t kind) {
  switch (kind) {
    case kEventDetect:
      detect();
      return;
    case kEventSample:
      sample();
      return;
    case kEventBreak:
      check_break();
      return;
    default:
      return;
  }
}

// ---- FIFO and causes

void ScbUart::push(std::uint16_t value) {
  if ((rx_fifo_ctrl_ & kFifoClear) != 0) {
    return;  // held in clear
  }
  if ((ctrl_ & kCtrlByteMode) != 0) {
    value &= 0xFF;
  }
  if (used_ >= fifo_depth()) {
    intr_rx_ |= kRxOverflow;
    lose_frame();
    return;
  }
  fifo_[(head_ + used_) % kFifoDepthByteMode] = value;
  ++used_;
}

void ScbUart::clear_rx_fifo() {
  flush_overflow();
  head_ = 0;
  used_ = 0;
}

void ScbUart::lose_frame() {
  const Cycles now = scheduler_->now();
  if (!overflow_open_) {
    overflow_open_ = true;
    overflow_from_ = now;
    overflow_lost_ = 0;
    ++overflows_;
  }
  overflow_to_ = now;
  ++overflow_lost_;
  ++characters_lost_;
}

void ScbUart::flush_overflow() {
  if (!overflow_open_) {
    return;
  }
  overflow_open_ = false;
  if (overflows_ > kOverflowNotesMax + 1) {
    return;
  }
  if (overflows_ == kOverflowNotesMax + 1) {
    diag_->note(kSource, "receive FIFO overflows after the " + std::to_string(kOverflowNotesMax) +
                             "th are counted, not listed");
    return;
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "receive FIFO overflow: %llu character%s lost from t=%.6f s to t=%.6f s (the "
                "FIFO full with %u entries)",
                static_cast<unsigned long long>(overflow_lost_), overflow_lost_ == 1 ? "" : "s",
                seconds_from_cycles(overflow_from_), seconds_from_cycles(overflow_to_),
                fifo_depth());
  diag_->note(kSource, text);
}

void ScbUart::note_totals() {
  flush_overflow();
  if (overflows_ == 0 || overflows_ == totals_noted_) {
    return;
  }
  totals_noted_ = overflows_;
  std::string text = "receive overflows: " + std::to_string(overflows_) + " in all, " +
                     std::to_string(characters_lost_) + " character" +
                     (characters_lost_ == 1 ? "" : "s") + " lost";
  if (overflows_ > kOverflowNotesMax) {
    text += " (" + std::to_string(kOverflowNotesMax) + " listed)";
  }
  diag_->note(kSource, text);
}

void ScbUart::update_causes() {
  if (used_ > 0) {
    intr_rx_ |= kRxNotEmpty;
  }
  if (used_ >= fifo_depth()) {
    intr_rx_ |= kRxFull;
  }
  if (used_ > (rx_fifo_ctrl_ & kTriggerLevelMask)) {
    intr_rx_ |= kRxTrigger;
  }
  update_irq();
}

void ScbUart::update_irq() {
  const bool level = (intr_rx_ & intr_rx_mask_) != 0;
  if (level != irq_level_) {
    irq_level_ = level;
    irq_.set(level);
  }
}

// ---- registers

std::uint32_t ScbUart::read(std::uint32_t offset, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  const RegisterAt at = locate(kTable, l.reg);
  if (!at.readable()) [[unlikely]] {
    reports_.refused_read(*diag_, at);
    return 0;
  }
  return (read_reg(l.reg) & l.mask) >> l.shift;
}

void ScbUart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  const RegisterAt at = locate(kTable, l.reg);
  if (!at.writable()) [[unlikely]] {
    reports_.refused_write(*diag_, at, value << l.shift);
    return;
  }
  write_reg(l.reg, value << l.shift, l.mask);
}

// Reads of the registers the table says the model answers.
std::uint32_t ScbUart::read_reg(std::uint32_t reg) {
  switch (reg) {
    case kCtrl:
      return ctrl_;
    case kUartCtrl:
      return uart_ctrl_;
    case kUartTxCtrl:
      return uart_tx_ctrl_;
    case kUartRxCtrl:
      return uart_rx_ctrl_;
    case kTxCtrl:
      return tx_ctrl_;
    case kTxFifoCtrl:
      return tx_fifo_ctrl_;
    case kTxFifoStatus:
      return 0;  // nothing is ever queued for sending
    case kRxCtrl:
      return rx_ctrl_;
    case kRxFifoCtrl:
      return rx_fifo_ctrl_;
    case kRxFifoStatus:
      return used_;  // USED; SR_VALID and the pointers read 0
    case kRxFifoRd: {
      if (used_ == 0) {
        intr_rx_ |= kRxUnderflow;
        update_causes();
        return 0;
      }
      const std::uint16_t value = fifo_[head_];
      head_ = (head_ + 1) % kFifoDepthByteMode;
      --used_;
      flush_overflow();  // room again: the overflow has ended
      update_causes();
      return value;
    }
    case kRxFifoRdSilent:
      return used_ == 0 ? 0 : fifo_[head_];
    case kIntrCause:
      return (intr_rx_ & intr_rx_mask_) != 0 ? kCauseRx : 0;
    case kIntrRx:
    case kIntrRxSet:  // a read of INTR_RX_SET answers INTR_RX
      return intr_rx_;
    case kIntrRxMask:
      return intr_rx_mask_;
    case kIntrRxMasked:
      return intr_rx_ & intr_rx_mask_;
    default:
      if (reg >= kOtherGroups && reg < kOtherGroupsEnd && reg % kGroupStride == kGroupMask) {
        return other_[(reg - kOtherGroups) / kGroupStride].mask;
      }
      return 0;  // no cause of the other groups is ever raised
  }
}

// Writes of the registers the table says the model takes.
void ScbUart::write_reg(std::uint32_t reg, std::uint32_t v, std::uint32_t mask) {
  if (reg == kCtrl || reg == kUartCtrl || reg == kUartRxCtrl || reg == kRxCtrl) {
    fall_back(scheduler_->now());  // what sampling uses may change: bit by bit from here
  }
  switch (reg) {
    case kCtrl: {
      const bool was_enabled = (ctrl_ & kCtrlEnabled) != 0;
      chip::merge(ctrl_, v, mask);
      const bool enabled = (ctrl_ & kCtrlEnabled) != 0;
      if (was_enabled && !enabled) {
        abandon_frame();
        clear_rx_fifo();
        update_causes();
      } else if (!was_enabled && enabled) {
        const std::uint32_t mode = chip::field(ctrl_, kCtrlModeLsb, 2);
        if (mode != kCtrlModeUart) {
          diag_->note(kSource, "enabled in " + field_name(kTable, kCtrl, kCtrlModeMask) + " " +
                                   std::to_string(mode) +
                                   " (not UART), which is not modelled: nothing is received");
        } else if (!clocks_->clock(ClockDividers::kDestScb0).running) {
          diag_->note(kSource, "enabled while its clock is off: nothing is received");
        }
      }
      return;
    }
    case kUartCtrl:
      chip::merge(uart_ctrl_, v, mask);
      if ((uart_ctrl_ & kUartLoopback) != 0) {
        diag_->note(kSource, "UART loop-back is not modelled: the receiver gets nothing");
      }
      if (chip::field(uart_ctrl_, kUartModeLsb, 2) != 0) {
        diag_->note(kSource, field_name(kTable, kUartCtrl, kUartModeMask) +
                                 " other than standard UART is not modelled");
      }
      return;
    case kUartTxCtrl:
      chip::merge(uart_tx_ctrl_, v, mask);
      return;
    case kUartRxCtrl:
      chip::merge(uart_rx_ctrl_, v, mask);
      return;
    case kTxCtrl:
      chip::merge(tx_ctrl_, v, mask);
      return;
    case kTxFifoCtrl:
      chip::merge(tx_fifo_ctrl_, v, mask);
      return;
    case kRxCtrl:
      chip::merge(rx_ctrl_, v, mask);
      if ((rx_ctrl_ & kMedian) != 0) {
        diag_->note(kSource,
                    field_name(kTable, kRxCtrl, kMedian) + ": the median filter is not modelled");
      }
      return;
    case kRxFifoCtrl:
      chip::merge(rx_fifo_ctrl_, v, mask);
      if ((rx_fifo_ctrl_ & kFifoClear) != 0) {
        clear_rx_fifo();
      }
      if ((rx_fifo_ctrl_ & kFifoFreeze) != 0) {
        diag_->note(kSource, field_name(kTable, kRxFifoCtrl, kFifoFreeze) + " is not modelled");
      }
      update_causes();
      return;
    case kTxFifoWr:
      diag_->note(kSource, "transmit is not modelled: " + reports_.describe(reg) + " byte dropped");
      return;
    case kIntrRx:
      intr_rx_ &= ~(v & mask);
      update_causes();  // conditions that still hold come back at once
      return;
    case kIntrRxSet:
      intr_rx_ |= v & mask & kIntrRxImplemented;
      update_irq();
      return;
    case kIntrRxMask:
      chip::merge(intr_rx_mask_, v, mask & kIntrRxImplemented);
      update_irq();
      return;
    default:
      if (reg >= kOtherGroups && reg < kOtherGroupsEnd && reg % kGroupStride == kGroupMask) {
        OtherCauses& group = other_[(reg - kOtherGroups) / kGroupStride];
        chip::merge(group.mask, v, mask);
        if (group.mask != 0) {
          diag_->note(kSource,
                      reports_.describe(reg) + ": these causes are never raised by the model");
        }
      }
      return;  // clearing or setting causes that the model never raises
  }
}

bool ScbUart::debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
  if (!reports_.debug_readable(offset, why)) {
    return false;
  }
  value = read_reg(offset);  // no register the table lets through has a read effect
  return true;
}

Cycles ScbUart::stable_until(std::uint32_t offset, unsigned size) const {
  // Their values change only through writes and the receiver's events.
  return reports_.stable_until(chip::lanes(offset, size).reg);
}

}  // namespace sim
