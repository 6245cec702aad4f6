#pragma once
// SCB0 of the PSoC 4200 in UART mode: the receiver, its 8-entry RX FIFO and the RX
// interrupt causes, as the firmware's serial line receiver uses them. The transmitter is only a
// line that idles high.
//
// Connects to: the RX input (set_rx, from the pin the HSIOM routes to it), its clock from the
// clock dividers (destination 2), and the interrupt line the board wires it to (IrqLine).
// Accuracy:
// - The receiver samples its input with its own clock, not per instruction: a 1->0 change is
//   seen at the first SCB clock edge after it, and counts as a start edge when the line read 1 at
//   the clock edge before. Each SCB clock edge sees the level the line held in the cycle before
//   it. The start bit is checked at its middle, (OVS + 1) / 2 SCB clocks after the edge was seen
//   (the board facts leave the exact sample within the bit open: we use the middle); each further
//   bit is sampled once, OVS + 1 clocks later, so a sender whose bit rate is too far off yields
//   wrong bits and framing errors as on the chip.
// - Data bits: RX_CTRL.DATA_WIDTH + 1, LSB first unless MSB_FIRST; parity when PARITY_ENABLED
//   (PARITY 0 = even, 1 = odd).
// - Stop bits: with STOP_BITS = 1 (one stop bit) the stop bit is not checked (documented). With
//   STOP_BITS >= 2 (1.5 stop bits or more) the first stop bit is checked at its middle (our
//   reading). The frame enters the FIFO at the middle of its first stop bit, where the receiver
//   starts to look for the next start edge again; a start edge that comes before then is missed.
// - A start bit that reads 1 at its middle is a FRAME_ERROR; the frame is still received and
//   enters the FIFO with the cause set, unless DROP_ON_FRAME_ERROR. The same for PARITY_ERROR and
//   DROP_ON_PARITY_ERROR.
// - A line held low for BREAK_WIDTH + 1 bit periods from a start edge sets BREAK_DETECT; the
//   frame during it is received as the rules above give, and reception goes on.
// - RX FIFO: 8 entries (16 with BYTE_MODE; unsure whether the 4200 has it). A frame arriving at a
//   full FIFO is lost and sets OVERFLOW. RX_FIFO_RD pops; reading an empty FIFO sets UNDERFLOW
//   and answers 0 (undocumented data: our reading). RX_FIFO_RD_SILENT peeks (0 when empty).
//   Each overflow (the frames lost while the FIFO stayed full) is reported as a note with its
//   time and the characters lost, once room is made (a pop, a clear, a disable, a reset) or a
//   front end asks (flush_overflow): not misuse, since firmware may let characters go.
//   RX_FIFO_CTRL.CLEAR empties the FIFO and, while set, discards arriving frames. FREEZE, the
//   MEDIAN filter and loop-back are not modelled (notes; loop-back receives nothing).
// - INTR_RX: NOT_EMPTY, FULL and TRIGGER (more entries than TRIGGER_LEVEL) are conditions: the
//   hardware sets them again at once while they hold, so writing 1 clears them only when they do
//   not. The error causes (OVERFLOW, UNDERFLOW, FRAME_ERROR, PARITY_ERROR, BREAK_DETECT) are
//   events, kept until cleared. INTR_RX_SET sets causes; INTR_RX_MASKED and INTR_CAUSE are read
//   only. The IRQ (level) is high while INTR_RX_MASKED != 0.
// - Disabling CTRL.ENABLED clears both FIFOs and abandons a frame being received. Only
//   CTRL.MODE = 2 (UART) with UART_CTRL.MODE = 0 (standard) receives; SPI, I2C and the other
//   UART modes are not modelled. The receiver gets nothing while its clock is off; a clock that
//   changes in the middle of a frame abandons that frame.
// - A line change at the very clock edge of a sample or of the frame's end counts after that
//   edge, whatever order the events of that instant run in: the edge sees the level before it,
//   so a start edge at the middle of the stop bit begins the next frame.
// - Whole frames (set_whole_frames, on with the board's skipping): the receiver does not wake at
//   each bit. Every level change reaches it (set_rx) at its time wherever it comes from (the
//   peer, a pin's drive mode or routing, a fault), and it first takes the samples whose clock
//   edges have passed, with the level the line held before the change; one event at the stop
//   bit's middle takes the rest and ends the frame. Samples, causes, FIFO, notes and the IRQ are
//   those of sampling bit by bit at every moment a register can be read (no register shows a
//   frame under way). A write to CTRL, UART_CTRL, UART_RX_CTRL, RX_CTRL or the clock dividers
//   during a frame makes it go on bit by bit from there; a break check that a rise of the line
//   made moot is dropped and is put back then.
// - Reset values of CTRL (OVS 15, MODE 3), RX_CTRL / TX_CTRL (8 bits, MSB first) and the UART
//   control registers (STOP_BITS 2, BREAK_WIDTH 10) are our reading; the firmware writes all the
//   fields it relies on.
// - TX: TX_FIFO_WR drops the byte with a note; the TX FIFO always reads empty. The other
//   interrupt groups (TX, master, slave, I2C/SPI externally clocked) keep their masks and never
//   raise a cause. The SCB's other registers (STATUS, SPI, I2C, EZ memory, RX_MATCH) read 0 with a
//   note; offsets that are no SCB register are misuse.

#include <array>
#include <cstdint>

#include "bus/device.hpp"
#include "bus/registers.hpp"
#include "chip/clock_dividers.hpp"
#include "time/kept.hpp"
#include "time/scheduler.hpp"

namespace sim {

class ScbUart final : public Device, public EventTarget, public ClockListener {
 public:
  // Register offsets.
  static constexpr std::uint32_t kCtrl = 0x000;
  static constexpr std::uint32_t kStatus = 0x004;
  static constexpr std::uint32_t kSpiCtrl = 0x020;
  static constexpr std::uint32_t kSpiStatus = 0x024;
  static constexpr std::uint32_t kUartCtrl = 0x040;
  static constexpr std::uint32_t kUartTxCtrl = 0x044;
  static constexpr std::uint32_t kUartRxCtrl = 0x048;
  static constexpr std::uint32_t kUartRxStatus = 0x04C;
  static constexpr std::uint32_t kI2cCtrl = 0x060;
  static constexpr std::uint32_t kI2cStatus = 0x064;
  static constexpr std::uint32_t kI2cMCmd = 0x068;
  static constexpr std::uint32_t kI2cSCmd = 0x06C;
  static constexpr std::uint32_t kI2cCfg = 0x070;
  static constexpr std::uint32_t kTxCtrl = 0x200;
  static constexpr std::uint32_t kTxFifoCtrl = 0x204;
  static constexpr std::uint32_t kTxFifoStatus = 0x208;
  static constexpr std::uint32_t kTxFifoWr = 0x240;
  static constexpr std::uint32_t kRxCtrl = 0x300;
  static constexpr std::uint32_t kRxFifoCtrl = 0x304;
  static constexpr std::uint32_t kRxFifoStatus = 0x308;
  static constexpr std::uint32_t kRxMatch = 0x310;
  static constexpr std::uint32_t kRxFifoRd = 0x340;
  static constexpr std::uint32_t kRxFifoRdSilent = 0x344;
  static constexpr std::uint32_t kEzData = 0x400;
  static constexpr std::uint32_t kEzDataEnd = 0x500;
  static constexpr std::uint32_t kIntrCause = 0xE00;
  static constexpr std::uint32_t kIntrI2cEc = 0xE80;
  static constexpr std::uint32_t kIntrSpiEc = 0xEC0;
  static constexpr std::uint32_t kIntrM = 0xF00;
  static constexpr std::uint32_t kIntrS = 0xF40;
  static constexpr std::uint32_t kIntrTx = 0xF80;
  static constexpr std::uint32_t kIntrRx = 0xFC0;
  static constexpr std::uint32_t kIntrRxSet = 0xFC4;
  static constexpr std::uint32_t kIntrRxMask = 0xFC8;
  static constexpr std::uint32_t kIntrRxMasked = 0xFCC;

  // CTRL fields.
  static constexpr std::uint32_t kCtrlOvsMask = 0xF;
  static constexpr std::uint32_t kCtrlByteMode = 1u << 11;
  static constexpr unsigned kCtrlModeLsb = 24;
  static constexpr std::uint32_t kCtrlModeUart = 2;
  static constexpr std::uint32_t kCtrlEnabled = 1u << 31;

  // INTR_RX causes.
  static constexpr std::uint32_t kRxTrigger = 1u << 0;
  static constexpr std::uint32_t kRxNotEmpty = 1u << 2;
  static constexpr std::uint32_t kRxFull = 1u << 3;
  static constexpr std::uint32_t kRxOverflow = 1u << 5;
  static constexpr std::uint32_t kRxUnderflow = 1u << 6;
  static constexpr std::uint32_t kRxBlocked = 1u << 7;
  static constexpr std::uint32_t kRxFrameError = 1u << 8;
  static constexpr std::uint32_t kRxParityError = 1u << 9;
  static constexpr std::uint32_t kRxBaudDetect = 1u << 10;
  static constexpr std::uint32_t kRxBreakDetect = 1u << 11;

  // INTR_CAUSE bits.
  static constexpr std::uint32_t kCauseRx = 1u << 3;

  static constexpr unsigned kFifoDepth = 8;
  static constexpr unsigned kFifoDepthByteMode = 16;

  // Scheduler event kinds (in the slot given at construction).
  static constexpr std::uint32_t kEventDetect = 0;
  static constexpr std::uint32_t kEventSample = 1;
  static constexpr std::uint32_t kEventBreak = 2;

  // `base`: where the board placed the block (for reports); `irq`: the line it drives.
  ScbUart(std::uint32_t base, Scheduler* scheduler, std::uint32_t event_slot, Diagnostics* diag,
          IrqLine irq, const ClockDividers* clocks);
  void reset();
  // The block's registers (offsets from its base).
  static const RegisterTable& registers();

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  bool debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) override;
  Cycles stable_until(std::uint32_t offset, unsigned size) const override;
  void on_event(std::uint32_t kind) override;

  // The RX input changed to `level` at scheduler->now().
  void set_rx(bool level);
  // A write to the clock dividers (or their reset) happened at scheduler->now().
  void clocks_written() override;

  // Whole frames in one event (see the header); off samples each bit with its own event.
  void set_whole_frames(bool on);
  bool whole_frames() const { return whole_frames_; }

  // For tests and front ends.
  unsigned rx_fifo_used() const { return used_; }
  std::uint32_t intr_rx() const { return intr_rx_; }
  bool irq_level() const { return irq_level_; }
  bool receiving_frame() const { return state_ == State::kFrame; }
  // Frames the receiver ended in one event, and frames it began so but had to finish bit by bit.
  std::uint64_t frames_whole() const { return frames_whole_; }
  std::uint64_t frames_fallen_back() const { return frames_fallen_back_; }
  // Overflows so far and the characters they lost, an overflow still going on included.
  std::uint64_t overflows() const { return overflows_; }
  std::uint64_t characters_lost() const { return characters_lost_; }
  // Notes an overflow still going on now (at the end of a run).
  void flush_overflow();
  // At the end of a run: flush_overflow(), then a note of the totals, "receive overflows: N in
  // all, M characters lost" (with how many were listed when not all were), unless there were
  // none or the totals have not changed since the last such note.
  void note_totals();
  // Overflows listed one by one as notes; later ones are only counted.
  static constexpr std::uint64_t kOverflowNotesMax = 1000;

 private:
  enum class State : std::uint8_t { kIdle, kDetecting, kFrame };

  // A group of interrupt causes the model keeps only the mask of.
  struct OtherCauses {
    std::uint32_t mask = 0;
  };

  bool receiver_on() const;
  unsigned fifo_depth() const;
  bool line_before(Cycles t) const;  // logical level during the cycle before t
  Cycles last_logical_rise() const;
  Cycles last_logical_fall() const;
  void look_for_start();
  void detect();
  void sample();
  // Takes the sample of bit_ with the line's logical level `v`; true when that ended the frame
  // (the stop bit), else moves on to the next bit.
  bool take_sample(bool v);
  // The SCB clock edge at which bit `bit` of the present frame is sampled.
  Cycles sample_edge(unsigned bit) const;
  // Whole frames: takes every sample whose edge is at or before `upto`, ending the frame there.
  void catch_up(Cycles upto);
  // Whole frames: events at or before `done` count as run; the frame goes on bit by bit and a
  // dropped break check comes back.
  void fall_back(Cycles done);
  void check_break();
  void schedule_sample();
  void finish_frame();
  void abandon_frame();
  void push(std::uint16_t value);
  void clear_rx_fifo();
  void lose_frame();
  // Sets the condition causes that hold, then the IRQ line.
  void update_causes();
  void update_irq();

  std::uint32_t read_reg(std::uint32_t reg);
  void write_reg(std::uint32_t reg, std::uint32_t v, std::uint32_t mask);

  RegisterReports reports_;
  Kept<Scheduler*> scheduler_;
  std::uint32_t slot_;
  Kept<Diagnostics*> diag_;
  IrqLine irq_;
  Kept<const ClockDividers*> clocks_;

  // Registers.
  std::uint32_t ctrl_ = 0;
  std::uint32_t uart_ctrl_ = 0;
  std::uint32_t uart_tx_ctrl_ = 0;
  std::uint32_t uart_rx_ctrl_ = 0;
  std::uint32_t tx_ctrl_ = 0;
  std::uint32_t tx_fifo_ctrl_ = 0;
  std::uint32_t rx_ctrl_ = 0;
  std::uint32_t rx_fifo_ctrl_ = 0;
  std::uint32_t intr_rx_ = 0;
  std::uint32_t intr_rx_mask_ = 0;
  std::array<OtherCauses, 5> other_{};  // I2C_EC, SPI_EC, M, S, TX

  // RX FIFO (ring).
  std::array<std::uint16_t, kFifoDepthByteMode> fifo_{};
  unsigned head_ = 0;
  unsigned used_ = 0;

  // The RX input: its present raw level and when it last rose and fell (high since time 0).
  bool rx_raw_ = true;
  Cycles raw_rise_at_ = 0;
  Cycles raw_fall_at_ = 0;

  // The receiver.
  State state_ = State::kIdle;
  ClockDividers::Clock clock_{};  // the clock a frame is sampled with
  Cycles frame_at_ = 0;           // the SCB clock edge at which the start edge was seen
  Cycles edge_at_ = 0;            // the clock edge a pending detect or sample event stands for
  Cycles frame_fall_ = 0;         // the line's fall that began the frame
  unsigned bit_clocks_ = 12;      // OVS + 1, fixed for the frame
  unsigned data_bits_ = 8;
  bool parity_on_ = false;
  bool check_stop_ = false;
  unsigned bit_ = 0;  // index of the next sample: 0 = start bit
  std::uint32_t shift_ = 0;
  unsigned ones_ = 0;
  bool frame_error_ = false;
  bool parity_error_ = false;
  unsigned stop_index_ = 9;  // index of the stop bit's sample
  Cycles break_at_ = 0;      // when the break check of the frame runs
  bool break_dropped_ = false;

  // Whole frames: the switch, whether the present frame is taken so, and the counts.
  Kept<bool> whole_frames_ = kSkipWaitsByDefault;  // a setting of the owner, kept by copies
  bool whole_ = false;
  std::uint64_t frames_whole_ = 0;
  std::uint64_t frames_fallen_back_ = 0;

  bool irq_level_ = false;

  // The overflow going on: frames lost since the FIFO was last full with room made.
  bool overflow_open_ = false;
  Cycles overflow_from_ = 0;
  Cycles overflow_to_ = 0;
  std::uint64_t overflow_lost_ = 0;
  std::uint64_t overflows_ = 0;
  std::uint64_t totals_noted_ = 0;  // overflows_ at the last note of the totals
  std::uint64_t characters_lost_ = 0;
};

}  // namespace sim
