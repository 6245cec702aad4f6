#pragma once
// HD44780 controller of a 20x4 character module, seen only through its pins: DB4-DB7, E, RS and
// R/W of a 4-bit bus. The MCU side reports every pin change at virtual time; the model latches
// nibbles on the falling edge of E, executes instructions at once and stays busy for their
// execution time (270 kHz oscillator), and drives DB4-DB7 while R/W = 1 and E = 1.
//
// Misuse by the firmware is reported loudly through Diagnostics (source "lcd"): instructions or
// data sent while busy, bus timing below the datasheet minimums (4.5-5.5 V), the waits of the
// initialisation by instruction (more than 15 ms after power-on, 4.1 ms, 100 us), nibbles out of
// order, RS or R/W moving during a pulse, addresses the DDRAM does not have, the code 0x00, a
// data read the controller would answer with stale data, and data lines sampled sooner than the
// read delay (160 ns, a reading of an unsure datasheet figure).
//
// Two corners of the module (set_corner): typical, the figures above at 270 kHz and a supply
// that reaches 4.5 V; and slow, the slowest oscillator the datasheet allows (190 kHz, the
// minimum of its clock oscillation frequency with the on-chip resistor), which stretches every
// execution time, the power-on reset's BF and the AC's lag by 270 / 190 (37 us becomes 52.6 us,
// 1.52 ms becomes 2.16 ms), together with the power-on of a supply that rises only to 2.7 V: the
// initialisation wants more than 40 ms before its first function set. A driver that waits the
// typical times with no margin is reported in the slow corner; one that polls BF is not. The
// bus timing minimums stay those of 4.5-5.5 V in both (the board's supply is 5 V), and so do
// the initialisation's 4.1 ms and 100 us, which the datasheet gives as they are.
//
// Readings chosen where the hardware facts leave a choice:
// - The display updates at the instruction's falling edge; only BF and the AC lag (BF for the
//   execution time, the AC of a RAM access a further 4 us as seen by a busy-flag read).
// - On the 4-bit bus in 8-bit mode each pulse is a whole instruction whose low nibble is 0.
// - A nibble flip-flop toggles on every E pulse, read or write, as in the silicon; a byte whose
//   two pulses disagree in RS or R/W is dropped (and reported).
// - An instruction or data byte sent while busy is dropped.
// - CGRAM is zero after power-on (the silicon leaves it undefined).
// - Display shift is modelled as an offset into each line; 5x10 font and contrast are not.
// - In 1-line mode only rows 0 and 2 are driven (positions 0-39 of the 80-byte line).
//
// Faults a test can inject (not misuse by the firmware, so not reported as such):
// - stuck busy: the controller answers BF = 1 to every busy-flag read and takes nothing else;
// - dead: E does not reach the module, so it latches nothing and never drives DB4-DB7. A pulse
//   under way when the fault clears is not seen (the module sees E rise only after it fell).
// The nibble flip-flop keeps its state through either fault, as the silicon's would.
//
// Its state is plain data a snapshot copies by assignment; the scheduler and diagnostics it is
// wired to stay (Kept).

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "bus/device.hpp"
#include "time/kept.hpp"
#include "time/scheduler.hpp"

namespace sim {

class Hd44780 {
 public:
  static constexpr int kRows = 4;
  static constexpr int kColumns = 20;

  Hd44780(const Scheduler* scheduler, Diagnostics* diag);

  // Internal reset at scheduler->now(): display cleared, 8-bit mode, 1 line, display off,
  // increment, BF = 1 for 10 ms (typical corner).
  void power_on();

  // The module's corner (see the header comment); kept through power_on(). A change takes
  // effect for every instruction from now on, and for the power-on figures while they still
  // stand: the reset's BF until the first instruction, the power-on wait until the first
  // function set.
  enum class Corner : std::uint8_t { kTypical, kSlow };
  void set_corner(Corner corner);
  Corner corner() const { return corner_; }

  // The MCU side of the pins changed: called on every change of E, RS, R/W or of the DB4-DB7
  // levels (bit 0 = DB4 ... bit 3 = DB7) as seen on the bus, at scheduler->now().
  void set_pins(bool e, bool rs, bool rw, std::uint8_t db);
  // The same when only DB4-DB7 changed, E, RS and R/W staying as last set.
  void set_data_lines(std::uint8_t db);

  enum class Fault : std::uint8_t { kNone, kStuckBusy, kDead };
  // Injects a fault from now on; kNone ends it.
  void set_fault(Fault fault);
  Fault fault() const { return fault_; }

  // True while R/W = 1 and E = 1: the module drives DB4-DB7.
  bool drives_data() const { return powered_ && rw_ && e_; }
  // The nibble driven then (bit 0 = DB4); meaningless while drives_data() is false.
  std::uint8_t data_out() const;
  // The firmware sampled the data lines now while the module drives them: reports a read
  // sooner than the data-valid delay after E rose (160 ns).
  void data_sampled();
  // Whether a read of the data lines now would neither report (the read delay has passed) nor
  // find them driven otherwise than at the last set_pins() (what the module drives has not
  // changed since: the busy flag, for the high nibble of a status read, and the address
  // counter): a read the owner need not pass on. A change of the fault or of the corner ends
  // the quiet reads until the pins change again.
  bool read_is_quiet() const {
    const Cycles t = now();
    return t >= quiet_from_ && t < quiet_until_;
  }
  // The bounds of the quiet reads, [*from, *until), as they move: for an owner that checks them
  // without asking.
  const Cycles* quiet_reads_from() const { return &quiet_from_; }
  const Cycles* quiet_reads_until() const { return &quiet_until_; }

  // ---- Loop passes that the core repeats without running them (Device::pass_begin)
  // Until when what the module does at a pin change or a read stands still: while it drives the
  // data lines, what it drives moves when the busy flag falls (for the high nibble of a status
  // read) and when the address counter catches up; kNever while it does not drive them. Everything
  // else it does depends on the time only relative to its own edges, which move with a pass, or
  // through checks that, once passed, stay passed (a check that fails is misuse, reported).
  Cycles stable_until() const;
  // Until when reads of the data lines are quiet (read_is_quiet) when a read now is; else 0.
  Cycles quiet_now_until() const { return read_is_quiet() ? quiet_until_ : 0; }
  // Whether the module holds what `before` held, but for time stamps that moved by exactly
  // `period`; `moved` says which (for move_stamps).
  bool left_as_was(const Hd44780& before, Cycles period, std::uint32_t& moved);
  // Moves the time stamps `moved` names on by `delta`.
  void move_stamps(std::uint32_t moved, Cycles delta);
  bool operator==(const Hd44780&) const = default;

  // What the module's timing checks and busy flag go by: the times of its last edges, the ends
  // of the busy flag and of the address counter's lag, and which nibble comes next.
  struct Timing {
    Cycles e_rise = 0;
    Cycles e_fall = 0;
    Cycles control_changed = 0;
    Cycles data_changed = 0;
    Cycles busy_until = 0;
    Cycles ac_moves_at = 0;
    bool low_nibble_next = false;
    bool operator==(const Timing&) const = default;
  };
  Timing timing() const {
    return {e_rise_at_,  e_fall_at_,   ctrl_changed_at_, db_changed_at_,
            busy_until_, ac_moves_at_, low_nibble_next_};
  }

  // Row r (0 to 3): the 20 character codes shown; 20 blanks while the display is off.
  std::string row(int r) const;
  bool display_on() const;
  // CGRAM: 8 glyphs of 8 rows, bits 4..0 = columns left to right.
  std::array<std::array<std::uint8_t, 8>, 8> glyphs() const;
  // Bumped whenever anything visible changes: row text, display on/off, the cursor, the
  // pattern of a glyph on screen.
  std::uint64_t version() const { return version_; }
  // When the row texts (what row() answers) last changed; 0 while they have not since time 0.
  Cycles rows_changed_at() const { return rows_changed_at_; }
  // When the version was last bumped (power-on before the first change).
  Cycles changed_at() const { return changed_at_; }
  // From when on the controller has taken no write and is not busy: the end of the execution
  // of the latest instruction or data write (reads do not count). May lie ahead of now.
  Cycles quiet_since() const { return quiet_since_; }

  // For tests and front ends.
  std::uint8_t address_counter() const { return ac_; }
  bool busy() const { return powered_ && (fault_ == Fault::kStuckBusy || now() < busy_until_); }
  bool four_bit() const { return !eight_bit_; }
  bool two_line() const { return two_line_; }
  bool cursor_on() const { return cursor_; }
  bool blink_on() const { return blink_; }
  int display_shift() const { return shift_; }
  std::uint8_t ddram(std::uint8_t address) const { return ddram_[address & 0x7F]; }

 private:
  // What one E pulse does, fixed by RS and R/W at its rising edge.
  enum class Op : std::uint8_t { kWriteInstruction, kWriteData, kReadStatus, kReadData };

  static bool is_read(Op op) { return op == Op::kReadStatus || op == Op::kReadData; }
  static const char* op_name(Op op);

  Cycles now() const { return scheduler_->now(); }
  // Every time stamp the module keeps (left_as_was, move_stamps).
  static std::span<Cycles Hd44780::*const> stamps();
  void report(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Whether at least `ns` nanoseconds have passed since `since` (true when `since` is kNever).
  bool at_least_ns(Cycles since, std::uint64_t ns) const;
  // Takes the span of quiet reads (read_is_quiet) after a change of the pins; ends it.
  void note_quiet_reads();
  // While the module drives the data lines: until when what it drives stands still.
  Cycles drive_stands_until() const;
  void end_quiet_reads();
  double ns_since(Cycles since) const;
  void rise();
  void fall(std::uint8_t db, Cycles db_set_at);
  bool refuse_while_busy(Op op);
  void complete(Op op, std::uint8_t value);
  void check_init_step(std::uint8_t instruction);
  void execute(std::uint8_t instruction);
  void write_data(std::uint8_t value);
  void read_data();
  // Busy for an execution time given at 270 kHz, stretched to the corner's oscillator.
  void set_busy(Cycles at_typical);
  Cycles stretched(Cycles at_typical) const;
  void set_power_wait();
  void move_ac(bool increment);
  void shift_display(bool left);
  bool ddram_valid(std::uint8_t address) const;
  std::uint8_t ram_at_ac() const;
  std::uint8_t status_byte() const;
  // The code shown at row r, column c while the display is on (blank on an undriven row).
  std::uint8_t cell(int r, int c) const;
  void check_version();
  void check_version_after_write(std::uint8_t address);
  int cell_of(std::uint8_t address) const;
  static std::array<std::uint8_t, kRows * kColumns> blank_rows();

  using Screen = std::array<std::uint8_t, kRows * kColumns + 8 * 8 + 3>;
  Screen visible() const;
  void publish(const Screen& s);

  Kept<const Scheduler*> scheduler_;
  Kept<Diagnostics*> diag_;
  bool powered_ = false;

  Fault fault_ = Fault::kNone;
  bool e_pin_ = false;       // E as the MCU drives it, whether or not it reaches the module
  bool e_held_off_ = false;  // E was high when a dead fault ended: unseen until it falls

  // Pins as last seen and when they last changed.
  bool e_ = false;
  bool rs_ = false;
  bool rw_ = false;
  std::uint8_t db_ = 0;
  // Times of the last E edges and of the last RS / R/W and DB changes; kNever when none.
  Cycles e_rise_at_ = kNever;
  Cycles e_fall_at_ = kNever;
  Cycles ctrl_changed_at_ = kNever;
  Cycles db_changed_at_ = kNever;
  bool last_fall_was_write_ = false;
  // Reads of the data lines in [quiet_from_, quiet_until_) are quiet (read_is_quiet).
  Cycles quiet_from_ = kNever;
  Cycles quiet_until_ = 0;
  Op pulse_op_ = Op::kWriteInstruction;

  // 4-bit interface: which nibble comes next and the first nibble of the byte.
  bool low_nibble_next_ = false;
  Op first_op_ = Op::kWriteInstruction;
  std::uint8_t first_nibble_ = 0;
  bool first_while_busy_ = false;

  // Controller state.
  bool eight_bit_ = true;
  bool two_line_ = false;
  bool font_5x10_ = false;
  bool display_ = false;
  bool cursor_ = false;
  bool blink_ = false;
  bool increment_ = true;
  bool entry_shift_ = false;
  int shift_ = 0;  // display shift: line position 0 shows line address shift_
  std::uint8_t ac_ = 0;
  std::uint8_t ac_before_ = 0;  // the AC a status read shows until ac_moves_at_
  Cycles ac_moves_at_ = 0;
  bool cgram_selected_ = false;  // the address set last was a CGRAM address
  std::uint8_t dr_ = 0;          // data register: what a data read answers
  bool dr_valid_ = true;         // false after a write until an address set or cursor shift
  Corner corner_ = Corner::kTypical;
  Cycles busy_until_ = 0;
  bool in_reset_ = false;  // BF is still the power-on reset's
  Cycles powered_at_ = 0;
  int init_sets_ = 0;        // 8-bit function sets since power-on (initialisation by instruction)
  Cycles next_init_at_ = 0;  // earliest time of the next initialisation step
  const char* init_wait_ = "";  // the wait it needs, for the report
  std::array<std::uint8_t, 0x80> ddram_{};
  std::array<std::uint8_t, 64> cgram_{};

  std::uint64_t version_ = 0;
  Cycles changed_at_ = 0;
  Cycles quiet_since_ = 0;
  Screen shown_{};
  std::array<std::uint8_t, kRows* kColumns> shown_rows_ = blank_rows();
  Cycles rows_changed_at_ = 0;
};

}  // namespace sim
