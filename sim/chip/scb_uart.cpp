#include "chip/scb_uart.hpp"

#include <cstdio>
#include <string>

#include "chip/access.hpp"

namespace sim {

namespace {
constexpr const char* kSource = "scb0";

// UART_CTRL.
constexpr std::uint32_t kUartLoopback = 1u << 16;
constexpr unsigned kUartModeLsb = 24;
// UART_RX_CTRL / UART_TX_CTRL.
constexpr std::uint32_t kStopBitsMask = 0x7;
constexpr std::uint32_t kParityOdd = 1u << 4;
constexpr std::uint32_t kParityEnabled = 1u << 5;
constexpr std::uint32_t kRxPolarity = 1u << 6;
constexpr std::uint32_t kDropOnParityError = 1u << 8;
constexpr std::uint32_t kDropOnFrameError = 1u << 9;
constexpr unsigned kBreakWidthLsb = 16;
// RX_CTRL / TX_CTRL.
constexpr std::uint32_t kDataWidthMask = 0xF;
constexpr std::uint32_t kMsbFirst = 1u << 8;
constexpr std::uint32_t kMedian = 1u << 9;
// RX_FIFO_CTRL.
constexpr std::uint32_t kTriggerLevelMask = 0xF;
constexpr std::uint32_t kFifoClear = 1u << 16;
constexpr std::uint32_t kFifoFreeze = 1u << 17;

constexpr std::uint32_t kIntrRxImplemented =
    ScbUart::kRxTrigger | ScbUart::kRxNotEmpty | ScbUart::kRxFull | ScbUart::kRxOverflow |
    ScbUart::kRxUnderflow | ScbUart::kRxBlocked | ScbUart::kRxFrameError | ScbUart::kRxParityError |
    ScbUart::kRxBaudDetect | ScbUart::kRxBreakDetect;

constexpr std::uint32_t kCtrlReset = 0x0300'000F;
constexpr std::uint32_t kDataCtrlReset = 0x0000'0107;
constexpr std::uint32_t kUartTxCtrlReset = 0x0000'0002;
constexpr std::uint32_t kUartRxCtrlReset = 0x000A'0002;

// Interrupt groups of which only the mask is kept, by base offset.
constexpr std::uint32_t kOtherGroups[] = {ScbUart::kIntrI2cEc, ScbUart::kIntrSpiEc, ScbUart::kIntrM,
                                          ScbUart::kIntrS, ScbUart::kIntrTx};
constexpr const char* kOtherGroupNames[] = {"INTR_I2C_EC", "INTR_SPI_EC", "INTR_M", "INTR_S",
                                            "INTR_TX"};
}  // namespace

ScbUart::ScbUart(std::uint32_t base, Scheduler* scheduler, std::uint32_t event_slot,
                 Diagnostics* diag, IrqLine irq, const ClockDividers* clocks)
    : base_(base),
      scheduler_(scheduler),
      slot_(event_slot),
      diag_(diag),
      irq_(irq),
      clocks_(clocks) {
  scheduler_->bind(slot_, this);
  reset();
}

void ScbUart::reset() {
  ctrl_ = kCtrlReset;
  uart_ctrl_ = 0x0300'0000;  // MODE 3 reads back until written; the block is off anyway
  uart_tx_ctrl_ = kUartTxCtrlReset;
  uart_rx_ctrl_ = kUartRxCtrlReset;
  tx_ctrl_ = kDataCtrlReset;
  tx_fifo_ctrl_ = 0;
  rx_ctrl_ = kDataCtrlReset;
  rx_fifo_ctrl_ = 0;
  intr_rx_ = 0;
  intr_rx_mask_ = 0;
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
  return (read_reg(l.reg) & l.mask) >> l.shift;
}

void ScbUart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  write_reg(l.reg, value << l.shift, l.mask);
}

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
    case kTxFifoWr:
      diag_->note(kSource, "read of TX_FIFO_WR, a write-only register, answers 0");
      return 0;
    default:
      for (unsigned g = 0; g < 5; ++g) {
        if (reg == kOtherGroups[g] + 8) {
          return other_[g].mask;
        }
        if (reg == kOtherGroups[g] || reg == kOtherGroups[g] + 4 || reg == kOtherGroups[g] + 12) {
          return 0;  // no cause of these groups is ever raised
        }
      }
      unmodelled(reg, false);
      return 0;
  }
}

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
          diag_->note(kSource, "enabled in CTRL.MODE " + std::to_string(mode) +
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
        diag_->note(kSource, "UART_CTRL.MODE other than standard UART is not modelled");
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
        diag_->note(kSource, "RX_CTRL.MEDIAN: the median filter is not modelled");
      }
      return;
    case kRxFifoCtrl:
      chip::merge(rx_fifo_ctrl_, v, mask);
      if ((rx_fifo_ctrl_ & kFifoClear) != 0) {
        clear_rx_fifo();
      }
      if ((rx_fifo_ctrl_ & kFifoFreeze) != 0) {
        diag_->note(kSource, "RX_FIFO_CTRL.FREEZE is not modelled");
      }
      update_causes();
      return;
    case kTxFifoWr:
      diag_->note(kSource, "transmit is not modelled: TX_FIFO_WR byte dropped");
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
    case kTxFifoStatus:
    case kRxFifoStatus:
    case kRxFifoRd:
    case kRxFifoRdSilent:
    case kIntrCause:
    case kIntrRxMasked:
      diag_->misuse(kSource, "write of " + chip::hex(v) + " to " + chip::hex_offset(base_, reg) +
                                 ", a read-only register");
      return;
    default:
      for (unsigned g = 0; g < 5; ++g) {
        const std::uint32_t base = kOtherGroups[g];
        if (reg == base + 8) {
          chip::merge(other_[g].mask, v, mask);
          if (other_[g].mask != 0) {
            diag_->note(kSource, std::string(kOtherGroupNames[g]) +
                                     "_MASK: these causes are never raised by the model");
          }
          return;
        }
        if (reg == base + 12) {
          diag_->misuse(kSource, "write of " + chip::hex(v) + " to " + kOtherGroupNames[g] +
                                     "_MASKED, a read-only register");
          return;
        }
        if (reg == base || reg == base + 4) {
          return;  // clearing or setting causes that the model never raises
        }
      }
      unmodelled(reg, true);
      return;
  }
}

void ScbUart::unmodelled(std::uint32_t reg, bool write) {
  const bool exists = reg == kStatus || reg == kSpiCtrl || reg == kSpiStatus ||
                      reg == kUartRxStatus || (reg >= kI2cCtrl && reg <= kI2cCfg) ||
                      reg == kRxMatch || (reg >= kEzData && reg < kEzDataEnd);
  const std::string where = chip::hex_offset(base_, reg);
  if (exists) {
    diag_->note(kSource, std::string(write ? "write to" : "read of") + " unmodelled register " +
                             where + (write ? " ignored" : " answers 0"));
  } else {
    diag_->misuse(kSource, std::string(write ? "write to " : "read of ") + where +
                               ", which is no SCB register");
  }
}

namespace {

// The registers whose firmware read changes nothing; their values change only through writes
// and the receiver's events.
bool read_changes_nothing(std::uint32_t reg) {
  switch (reg) {
    case ScbUart::kCtrl:
    case ScbUart::kUartCtrl:
    case ScbUart::kUartTxCtrl:
    case ScbUart::kUartRxCtrl:
    case ScbUart::kTxCtrl:
    case ScbUart::kTxFifoCtrl:
    case ScbUart::kTxFifoStatus:
    case ScbUart::kRxCtrl:
    case ScbUart::kRxFifoCtrl:
    case ScbUart::kRxFifoStatus:
    case ScbUart::kRxFifoRdSilent:
    case ScbUart::kIntrCause:
    case ScbUart::kIntrRx:
    case ScbUart::kIntrRxSet:
    case ScbUart::kIntrRxMask:
    case ScbUart::kIntrRxMasked:
      return true;
    default:
      for (const std::uint32_t group : kOtherGroups) {
        if (reg >= group && reg <= group + 12) {
          return true;
        }
      }
      return false;
  }
}

}  // namespace

bool ScbUart::debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
  const std::string where = chip::hex_offset(base_, offset);
  if (offset == kRxFifoRd) {
    // The debug port's read pops the FIFO as the firmware's does.
    why = "reading SCB RX_FIFO_RD (" + where +
          ") would take a byte out of the receive FIFO; RX_FIFO_RD_SILENT (" +
          chip::hex_offset(base_, kRxFifoRdSilent) + ") shows it without";
    return false;
  }
  if (offset == kTxFifoWr) {
    why = "SCB TX_FIFO_WR (" + where + ") is write-only";
    return false;
  }
  if (read_changes_nothing(offset)) {
    value = read_reg(offset);
    return true;
  }
  why = "SCB register " + where + " is not modelled";
  return false;
}

Cycles ScbUart::stable_until(std::uint32_t offset, unsigned size) const {
  return read_changes_nothing(chip::lanes(offset, size).reg) ? kNever : 0;
}

}  // namespace sim
