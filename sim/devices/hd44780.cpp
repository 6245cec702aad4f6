#include "devices/hd44780.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <stdexcept>

namespace sim {
namespace {

constexpr const char* kSource = "lcd";

// Execution times at 270 kHz; the slow corner stretches them by 270 / 190 (see set_busy).
constexpr Cycles kPowerOnBusy = cycles_from_ns(10'000'000);
constexpr Cycles kShortExecution = cycles_from_ns(37'000);
constexpr Cycles kLongExecution = cycles_from_ns(1'520'000);
// The AC of a RAM access moves this long after BF falls.
constexpr Cycles kAcLag = cycles_from_ns(4'000);

// Waits of the initialisation by instruction: before the first function set (after VCC reached
// 4.5 V, or only 2.7 V in the slow corner, taken as the power-on instant), after the first and
// after the second.
constexpr Cycles kInitPowerWait = cycles_from_ns(15'000'000);
constexpr Cycles kInitPowerWaitLowSupply = cycles_from_ns(40'000'000);
constexpr Cycles kInitFirstWait = cycles_from_ns(4'100'000);
constexpr Cycles kInitSecondWait = cycles_from_ns(100'000);

// Bus timing minimums at 4.5-5.5 V, in ns.
constexpr std::uint64_t kEnableCycleNs = 500;
constexpr std::uint64_t kEnableHighNs = 230;
constexpr std::uint64_t kAddressSetupNs = 40;  // RS, R/W before E rises
constexpr std::uint64_t kAddressHoldNs = 10;   // RS, R/W after E falls
constexpr std::uint64_t kDataSetupNs = 80;     // write data before E falls
constexpr std::uint64_t kDataHoldNs = 10;      // write data after E falls
constexpr std::uint64_t kReadDelayNs = 160;    // read data valid after E rises

// Instruction codes: the highest set bit selects the instruction.
constexpr std::uint8_t kClear = 0x01;
constexpr std::uint8_t kHome = 0x02;
constexpr std::uint8_t kEntryMode = 0x04;
constexpr std::uint8_t kEntryIncrement = 0x02;
constexpr std::uint8_t kEntryShift = 0x01;
constexpr std::uint8_t kDisplayControl = 0x08;
constexpr std::uint8_t kDisplayOn = 0x04;
constexpr std::uint8_t kCursorOn = 0x02;
constexpr std::uint8_t kBlinkOn = 0x01;
constexpr std::uint8_t kShift = 0x10;
constexpr std::uint8_t kShiftDisplay = 0x08;
constexpr std::uint8_t kShiftRight = 0x04;
constexpr std::uint8_t kFunctionSet = 0x20;
constexpr std::uint8_t kEightBit = 0x10;
constexpr std::uint8_t kTwoLine = 0x08;
constexpr std::uint8_t kFont5x10 = 0x04;
constexpr std::uint8_t kSetCgramAddress = 0x40;
constexpr std::uint8_t kSetDdramAddress = 0x80;
constexpr std::uint8_t kBusyFlag = 0x80;

constexpr std::uint8_t kBlank = 0x20;
constexpr std::uint8_t kSecondLine = 0x40;
constexpr int kTwoLineLength = 40;
constexpr int kOneLineLength = 80;
constexpr std::uint8_t kCgramMask = 0x3F;
constexpr std::uint8_t kGlyphRowMask = 0x1F;
constexpr std::uint8_t kGlyphCodeMask = 0xF0;  // codes 0x00-0x0F show glyphs 0-7 twice

// The oscillator of each corner.
constexpr Cycles kTypicalOscillatorKhz = 270;
constexpr Cycles kSlowOscillatorKhz = 190;

// Cycles that cover at least `ns` at the CPU clock.
constexpr Cycles min_cycles(std::uint64_t ns) {
  return (ns * kCpuHz + 999'999'999) / 1'000'000'000;
}

}  // namespace

Hd44780::Hd44780(const Scheduler* scheduler, Diagnostics* diag)
    : scheduler_(scheduler), diag_(diag) {
  ddram_.fill(kBlank);
  shown_ = visible();
}

void Hd44780::power_on() {
  // The internal reset: clear display, function set DL = 1 N = 0 F = 0, display off, entry mode
  // I/D = 1 S = 0, BF held for 10 ms. The pins keep the levels the MCU drives.
  powered_ = true;
  powered_at_ = now();
  e_rise_at_ = e_fall_at_ = ctrl_changed_at_ = db_changed_at_ = kNever;
  last_fall_was_write_ = false;
  pulse_op_ = Op::kWriteInstruction;
  low_nibble_next_ = false;
  first_while_busy_ = false;
  eight_bit_ = true;
  two_line_ = false;
  font_5x10_ = false;
  display_ = cursor_ = blink_ = false;
  increment_ = true;
  entry_shift_ = false;
  shift_ = 0;
  ac_ = ac_before_ = 0;
  ac_moves_at_ = 0;
  cgram_selected_ = false;
  ddram_.fill(kBlank);
  cgram_.fill(0);
  dr_ = kBlank;
  dr_valid_ = true;
  set_busy(kPowerOnBusy);
  in_reset_ = true;
  init_sets_ = 0;
  set_power_wait();
  changed_at_ = powered_at_;  // still since power-on
  quiet_since_ = busy_until_;
  check_version();
  note_quiet_reads();
}

void Hd44780::set_corner(Corner corner) {
  corner_ = corner;
  end_quiet_reads();  // the busy time may move under what is driven
  if (!powered_) {
    return;
  }
  if (in_reset_) {
    busy_until_ = powered_at_ + stretched(kPowerOnBusy);
    quiet_since_ = busy_until_;
  }
  if (init_sets_ == 0) {
    set_power_wait();
  }
}

Cycles Hd44780::stretched(Cycles at_typical) const {
  if (corner_ == Corner::kTypical) {
    return at_typical;
  }
  return (at_typical * kTypicalOscillatorKhz + kSlowOscillatorKhz - 1) / kSlowOscillatorKhz;
}

void Hd44780::set_power_wait() {
  if (corner_ == Corner::kSlow) {
    next_init_at_ = powered_at_ + kInitPowerWaitLowSupply;
    init_wait_ = "more than 40 ms after power-on (supply rising only to 2.7 V)";
  } else {
    next_init_at_ = powered_at_ + kInitPowerWait;
    init_wait_ = "more than 15 ms after power-on";
  }
}

const char* Hd44780::op_name(Op op) {
  switch (op) {
    case Op::kWriteInstruction:
      return "instruction write";
    case Op::kWriteData:
      return "data write";
    case Op::kReadStatus:
      return "busy-flag read";
    case Op::kReadData:
      return "data read";
  }
  return "?";
}

void Hd44780::report(const char* format, ...) {
  if (diag_ == nullptr) {
    return;
  }
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  diag_->misuse(kSource, text);
}

bool Hd44780::at_least_ns(Cycles since, std::uint64_t ns) const {
  return since == kNever || now() - since >= min_cycles(ns);
}

double Hd44780::ns_since(Cycles since) const {
  return static_cast<double>(now() - since) * 1e9 / static_cast<double>(kCpuHz);
}

void Hd44780::set_fault(Fault fault) {
  if (fault_ == Fault::kDead && fault != Fault::kDead) {
    e_held_off_ = e_pin_;
  }
  fault_ = fault;
  if (fault_ == Fault::kDead) {
    e_ = false;  // a pulse under way is cut off, latching nothing
  }
  end_quiet_reads();  // what is driven may change with the fault
}

void Hd44780::end_quiet_reads() {
  quiet_from_ = kNever;
  quiet_until_ = 0;
}

void Hd44780::note_quiet_reads() {
  if (!drives_data()) {
    end_quiet_reads();
    return;
  }
  // data_sampled() reports a read sooner than the read delay; what data_out() answers moves
  // with the busy flag and the address counter.
  quiet_from_ = e_rise_at_ == kNever ? 0 : e_rise_at_ + min_cycles(kReadDelayNs);
  quiet_until_ = drive_stands_until();
}

// While the module drives the data lines: a data read answers the data register, which only
// pulses change; a status read's high nibble holds BF, which falls at the end of the busy time
// (unless stuck), and AC6-AC4, its low nibble AC3-AC0, which both move when the address counter
// catches up.
Cycles Hd44780::drive_stands_until() const {
  const Op op = is_read(pulse_op_) ? pulse_op_ : (rs_ ? Op::kReadData : Op::kReadStatus);
  if (op == Op::kReadData) {
    return kNever;
  }
  const Cycles t = now();
  Cycles until = kNever;
  const bool low = !eight_bit_ && low_nibble_next_;
  if (!low && fault_ != Fault::kStuckBusy && t < busy_until_) {
    until = busy_until_;
  }
  if (t < ac_moves_at_) {
    until = std::min(until, ac_moves_at_);
  }
  return until;
}

Cycles Hd44780::stable_until() const { return drives_data() ? drive_stands_until() : kNever; }

// Every time the module keeps: those of its edges move with a pass; the others stay as they are
// across a pass that leaves the module as it was.
std::span<Cycles Hd44780::*const> Hd44780::stamps() {
  static constexpr Cycles Hd44780::*kStamps[] = {
      &Hd44780::e_rise_at_,       &Hd44780::e_fall_at_,  &Hd44780::ctrl_changed_at_,
      &Hd44780::db_changed_at_,   &Hd44780::quiet_from_, &Hd44780::quiet_until_,
      &Hd44780::ac_moves_at_,     &Hd44780::busy_until_, &Hd44780::powered_at_,
      &Hd44780::next_init_at_,    &Hd44780::changed_at_, &Hd44780::quiet_since_,
      &Hd44780::rows_changed_at_,
  };
  return kStamps;
}

bool Hd44780::left_as_was(const Hd44780& before, Cycles period, std::uint32_t& moved) {
  moved = 0;
  const std::span<Cycles Hd44780::*const> kept = stamps();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Cycles was = before.*kept[i];
    const Cycles is = this->*kept[i];
    if (is == was) {
      continue;
    }
    if (was == kNever || is == kNever || is - was != period) {
      return false;
    }
    moved |= 1u << i;
  }
  // The rest as it was: compared with the moved stamps put back where they were.
  move_stamps(moved, -period);
  const bool same = *this == before;
  move_stamps(moved, period);
  return same;
}

void Hd44780::move_stamps(std::uint32_t moved, Cycles delta) {
  const std::span<Cycles Hd44780::*const> kept = stamps();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (((moved >> i) & 1u) != 0) {
      this->*kept[i] += delta;
    }
  }
}

void Hd44780::set_pins(bool e, bool rs, bool rw, std::uint8_t db) {
  db &= 0x0F;
  e_pin_ = e;
  if (fault_ == Fault::kDead || e_held_off_) {
    e_held_off_ = e_held_off_ && e;
    e = false;
  }
  if (!powered_) {
    e_ = e;
    rs_ = rs;
    rw_ = rw;
    db_ = db;
    note_quiet_reads();
    return;
  }
  const bool rises = e && !e_;
  const bool falls = !e && e_;
  const bool ctrl_changed = rs != rs_ || rw != rw_;
  const bool db_changed = db != db_;
  const std::uint8_t held_db = db_;
  const Cycles db_set_at = db_changed_at_;

  if (ctrl_changed) {
    if (falls) {
      report("RS/R/W changed together with E's fall (hold 0 ns, needs %llu ns)",
             static_cast<unsigned long long>(kAddressHoldNs));
    } else if (e_ && e) {
      report("RS/R/W changed while E is high during a %s", op_name(pulse_op_));
    } else if (!e_ && !at_least_ns(e_fall_at_, kAddressHoldNs)) {
      report("RS/R/W changed %.1f ns after E fell (hold needs %llu ns)", ns_since(e_fall_at_),
             static_cast<unsigned long long>(kAddressHoldNs));
    }
    ctrl_changed_at_ = now();
  }
  if (db_changed) {
    // Only the data of a write is latched; while reading, the module's own drive moves the bus.
    if (falls && !is_read(pulse_op_)) {
      report("DB4-DB7 changed together with E's fall (hold 0 ns, needs %llu ns)",
             static_cast<unsigned long long>(kDataHoldNs));
    } else if (!e_ && last_fall_was_write_ && !at_least_ns(e_fall_at_, kDataHoldNs)) {
      report("DB4-DB7 changed %.1f ns after E fell on a write (hold needs %llu ns)",
             ns_since(e_fall_at_), static_cast<unsigned long long>(kDataHoldNs));
    }
    db_changed_at_ = now();
  }

  e_ = e;
  rs_ = rs;
  rw_ = rw;
  db_ = db;
  if (rises) {
    rise();
  } else if (falls) {
    // A change in the same instant as the fall comes too late: the held levels are latched.
    fall(held_db, db_set_at);
  }
  note_quiet_reads();
}

void Hd44780::set_data_lines(std::uint8_t db) {
  db &= 0x0F;
  if (powered_ && db != db_) {
    // As in set_pins: E does not move here, so only the hold after a write's fall is at stake.
    if (!e_ && last_fall_was_write_ && !at_least_ns(e_fall_at_, kDataHoldNs)) {
      report("DB4-DB7 changed %.1f ns after E fell on a write (hold needs %llu ns)",
             ns_since(e_fall_at_), static_cast<unsigned long long>(kDataHoldNs));
    }
    db_changed_at_ = now();
  }
  db_ = db;
  note_quiet_reads();
}

// What the pins mean to the controller, by RS and R/W when E rises:
//   RS = 0, R/W = 0  instruction write, latched when E falls
//   RS = 1, R/W = 0  data write to the RAM the last address set chose
//   RS = 0, R/W = 1  busy flag and AC: the module drives DB7-DB4 while E is high
//   RS = 1, R/W = 1  data read of the data register, which then fetches the next byte
// With R/W = 1 the levels the MCU puts on DB4-DB7 mean nothing to the module (both driving is
// contention, which the board sees); a "write" with R/W = 1 is a read. RS or R/W moving while E
// is high is reported; the pulse keeps what it was at the rise.
void Hd44780::rise() {
  if (!at_least_ns(e_rise_at_, kEnableCycleNs)) {
    report("enable cycle %.1f ns (needs %llu ns)", ns_since(e_rise_at_),
           static_cast<unsigned long long>(kEnableCycleNs));
  }
  if (!at_least_ns(ctrl_changed_at_, kAddressSetupNs)) {
    report("RS/R/W set up %.1f ns before E rose (needs %llu ns)", ns_since(ctrl_changed_at_),
           static_cast<unsigned long long>(kAddressSetupNs));
  }
  e_rise_at_ = now();
  // RS and R/W at the rising edge decide what the pulse does.
  pulse_op_ = rw_ ? (rs_ ? Op::kReadData : Op::kReadStatus)
                  : (rs_ ? Op::kWriteData : Op::kWriteInstruction);
}

void Hd44780::fall(std::uint8_t db, Cycles db_set_at) {
  if (!at_least_ns(e_rise_at_, kEnableHighNs)) {
    report("enable pulse high %.1f ns (needs %llu ns)", ns_since(e_rise_at_),
           static_cast<unsigned long long>(kEnableHighNs));
  }
  const Op op = pulse_op_;
  const bool write = !is_read(op);
  if (write && !at_least_ns(db_set_at, kDataSetupNs)) {
    report("write data set up %.1f ns before E fell (needs %llu ns)", ns_since(db_set_at),
           static_cast<unsigned long long>(kDataSetupNs));
  }
  e_fall_at_ = now();
  last_fall_was_write_ = write;

  if (eight_bit_) {
    // Only DB7-DB4 are wired: each pulse is a whole byte whose low nibble reads 0.
    if (!refuse_while_busy(op)) {
      complete(op, static_cast<std::uint8_t>(db << 4));
    }
    return;
  }
  if (!low_nibble_next_) {
    low_nibble_next_ = true;
    first_op_ = op;
    first_nibble_ = db;
    first_while_busy_ = refuse_while_busy(op);
    return;
  }
  // The silicon's nibble flip-flop toggles on every pulse, whatever the pulse is: a second pulse
  // of another kind ends the byte, which is then meaningless and dropped.
  low_nibble_next_ = false;
  if (op != first_op_) {
    report("nibble out of order: a %s pulse follows the first nibble of a %s; byte dropped",
           op_name(op), op_name(first_op_));
    return;
  }
  if (first_while_busy_ || refuse_while_busy(op)) {
    return;
  }
  complete(op, static_cast<std::uint8_t>(first_nibble_ << 4 | db));
}

bool Hd44780::refuse_while_busy(Op op) {
  // While BF = 1 only the busy-flag read is accepted; anything else is lost.
  if (op == Op::kReadStatus || !busy()) {
    return false;
  }
  if (fault_ == Fault::kStuckBusy) {
    return true;  // the injected fault, not the firmware's doing
  }
  report("%s while busy (BF = 1 for another %.1f us); ignored", op_name(op),
         static_cast<double>(busy_until_ - now()) * 1e6 / static_cast<double>(kCpuHz));
  return true;
}

void Hd44780::complete(Op op, std::uint8_t value) {
  switch (op) {
    case Op::kWriteInstruction:
      check_init_step(value);
      execute(value);
      break;
    case Op::kWriteData:
      if (!cgram_selected_ && !entry_shift_ && ddram_valid(ac_)) {
        const std::uint8_t address = ac_;
        write_data(value);
        quiet_since_ = std::max(now(), busy_until_);
        check_version_after_write(address);
        return;
      }
      write_data(value);
      break;
    case Op::kReadStatus:
      break;  // nothing changes
    case Op::kReadData:
      read_data();
      break;
  }
  if (!is_read(op)) {
    quiet_since_ = std::max(now(), busy_until_);
  }
  if (op != Op::kReadStatus) {
    check_version();  // a status read changes nothing a person sees
  }
}

void Hd44780::check_init_step(std::uint8_t instruction) {
  // The initialisation by instruction: three function sets in 8-bit mode, each after its wait.
  // BF cannot be checked yet, so the waits are the firmware's to keep.
  const bool eight_bit_function_set = (instruction & 0xF0) == (kFunctionSet | kEightBit);
  if (!eight_bit_ || !eight_bit_function_set || init_sets_ >= 3) {
    return;
  }
  if (now() < next_init_at_) {
    report("initialisation function set %d sent too early: it needs %s", init_sets_ + 1,
           init_wait_);
  }
  ++init_sets_;
  if (init_sets_ == 1) {
    next_init_at_ = now() + kInitFirstWait;
    init_wait_ = "more than 4.1 ms after the first";
  } else {
    next_init_at_ = now() + kInitSecondWait;
    init_wait_ = "more than 100 us after the second";
  }
}

void Hd44780::execute(std::uint8_t instruction) {
  if (instruction & kSetDdramAddress) {
    const std::uint8_t address = instruction & 0x7F;
    if (!ddram_valid(address)) {
      report("DDRAM address 0x%02x does not exist in %s mode", address,
             two_line_ ? "2-line" : "1-line");
    }
    ac_ = address;
    cgram_selected_ = false;
    dr_ = ram_at_ac();
    dr_valid_ = true;
    set_busy(kShortExecution);
  } else if (instruction & kSetCgramAddress) {
    ac_ = instruction & kCgramMask;
    cgram_selected_ = true;
    dr_ = ram_at_ac();
    dr_valid_ = true;
    set_busy(kShortExecution);
  } else if (instruction & kFunctionSet) {
    // Every function set is obeyed (the datasheet's own sequence needs 0x28 after 0x2).
    eight_bit_ = instruction & kEightBit;
    two_line_ = instruction & kTwoLine;
    font_5x10_ = instruction & kFont5x10;
    if (font_5x10_ && !two_line_ && diag_ != nullptr) {
      diag_->note(kSource, "5x10 font selected: shown as 5x8");
    }
    low_nibble_next_ = false;
    shift_ %= two_line_ ? kTwoLineLength : kOneLineLength;
    set_busy(kShortExecution);
  } else if (instruction & kShift) {
    if (instruction & kShiftDisplay) {
      shift_display(!(instruction & kShiftRight));
    } else {
      move_ac(instruction & kShiftRight);
      if (!cgram_selected_) {
        dr_ = ram_at_ac();
        dr_valid_ = true;
      }
    }
    set_busy(kShortExecution);
  } else if (instruction & kDisplayControl) {
    display_ = instruction & kDisplayOn;
    cursor_ = instruction & kCursorOn;
    blink_ = instruction & kBlinkOn;
    set_busy(kShortExecution);
  } else if (instruction & kEntryMode) {
    increment_ = instruction & kEntryIncrement;
    entry_shift_ = instruction & kEntryShift;
    set_busy(kShortExecution);
  } else if (instruction & kHome) {
    ac_ = 0;
    shift_ = 0;
    cgram_selected_ = false;
    dr_ = ram_at_ac();
    dr_valid_ = true;
    set_busy(kLongExecution);
  } else if (instruction & kClear) {
    ddram_.fill(kBlank);
    ac_ = 0;
    shift_ = 0;
    increment_ = true;  // S stays as it was
    cgram_selected_ = false;
    dr_ = kBlank;
    dr_valid_ = true;
    set_busy(kLongExecution);
  } else {
    report("0x00 is no instruction; ignored");
  }
}

void Hd44780::write_data(std::uint8_t value) {
  const std::uint8_t before = ac_;
  if (cgram_selected_) {
    cgram_[ac_ & kCgramMask] = value;
  } else if (ddram_valid(ac_)) {
    ddram_[ac_] = value;
  }
  move_ac(increment_);
  if (entry_shift_ && !cgram_selected_) {
    shift_display(increment_);
  }
  // The data register keeps the written byte: a read now would answer it, not RAM.
  dr_ = value;
  dr_valid_ = false;
  set_busy(kShortExecution);
  ac_before_ = before;
  ac_moves_at_ = busy_until_ + stretched(kAcLag);
}

void Hd44780::read_data() {
  if (!dr_valid_) {
    report(
        "data read right after a write without an address set or cursor shift: answers "
        "the byte written, not RAM");
  }
  const std::uint8_t before = ac_;
  move_ac(increment_);
  // The next byte is fetched into the data register for the following read.
  dr_ = ram_at_ac();
  dr_valid_ = true;
  set_busy(kShortExecution);
  ac_before_ = before;
  ac_moves_at_ = busy_until_ + stretched(kAcLag);
}

void Hd44780::set_busy(Cycles at_typical) {
  busy_until_ = now() + stretched(at_typical);
  in_reset_ = false;
  ac_moves_at_ = 0;
}

void Hd44780::move_ac(bool increment) {
  if (cgram_selected_) {
    ac_ = static_cast<std::uint8_t>((ac_ + (increment ? 1 : -1)) & kCgramMask);
    return;
  }
  if (two_line_) {
    // The two lines are 0x00-0x27 and 0x40-0x67; the counter runs from one into the other.
    if (increment) {
      ac_ = ac_ == 0x27 ? 0x40 : ac_ == 0x67 ? 0x00 : static_cast<std::uint8_t>(ac_ + 1);
    } else {
      ac_ = ac_ == 0x40 ? 0x27 : ac_ == 0x00 ? 0x67 : static_cast<std::uint8_t>(ac_ - 1);
    }
  } else if (increment) {
    ac_ = ac_ == 0x4F ? 0x00 : static_cast<std::uint8_t>(ac_ + 1);
  } else {
    ac_ = ac_ == 0x00 ? 0x4F : static_cast<std::uint8_t>(ac_ - 1);
  }
  ac_ &= 0x7F;
}

void Hd44780::shift_display(bool left) {
  // Shifting left moves the text left: position 0 then shows the next address.
  const int length = two_line_ ? kTwoLineLength : kOneLineLength;
  shift_ = ((shift_ + (left ? 1 : -1)) % length + length) % length;
}

bool Hd44780::ddram_valid(std::uint8_t address) const {
  if (two_line_) {
    return address <= 0x27 || (address >= 0x40 && address <= 0x67);
  }
  return address <= 0x4F;
}

std::uint8_t Hd44780::ram_at_ac() const {
  if (cgram_selected_) {
    return cgram_[ac_ & kCgramMask];
  }
  return ddram_valid(ac_) ? ddram_[ac_] : 0;
}

std::uint8_t Hd44780::status_byte() const {
  const std::uint8_t ac = now() < ac_moves_at_ ? ac_before_ : ac_;
  return static_cast<std::uint8_t>((busy() ? kBusyFlag : 0) | (ac & 0x7F));
}

std::uint8_t Hd44780::data_out() const {
  // The byte read is chosen by RS at the rising edge; while a write pulse turned into R/W = 1
  // (reported) the present RS decides.
  const Op op = is_read(pulse_op_) ? pulse_op_ : (rs_ ? Op::kReadData : Op::kReadStatus);
  const std::uint8_t byte = op == Op::kReadStatus ? status_byte() : dr_;
  const bool low = !eight_bit_ && low_nibble_next_;
  return low ? (byte & 0x0F) : static_cast<std::uint8_t>(byte >> 4);
}

void Hd44780::data_sampled() {
  if (drives_data() && !at_least_ns(e_rise_at_, kReadDelayNs)) {
    report("data lines read %.1f ns after E rose; read data is valid only after %llu ns",
           ns_since(e_rise_at_), static_cast<unsigned long long>(kReadDelayNs));
  }
}

std::uint8_t Hd44780::cell(int r, int c) const {
  // The 20x4 glass is two folded lines: rows 0 and 2 show line 1, rows 1 and 3 line 2.
  const int line = r & 1;
  const int position = c + (r >= 2 ? kColumns : 0);
  if (!two_line_) {
    // 1/8 duty: only the first line's commons are scanned.
    return line == 0 ? ddram_[(position + shift_) % kOneLineLength] : kBlank;
  }
  const int offset = (position + shift_) % kTwoLineLength;
  return ddram_[static_cast<std::size_t>(line) * kSecondLine + static_cast<std::size_t>(offset)];
}

std::string Hd44780::row(int r) const {
  if (r < 0 || r >= kRows) {
    throw std::out_of_range("display row " + std::to_string(r) + " (rows are 0 to 3)");
  }
  std::string text(kColumns, static_cast<char>(kBlank));
  if (display_on()) {
    for (int c = 0; c < kColumns; ++c) {
      text[static_cast<std::size_t>(c)] = static_cast<char>(cell(r, c));
    }
  }
  return text;
}

bool Hd44780::display_on() const { return powered_ && display_; }

std::array<std::array<std::uint8_t, 8>, 8> Hd44780::glyphs() const {
  std::array<std::array<std::uint8_t, 8>, 8> out{};
  for (std::size_t g = 0; g < 8; ++g) {
    for (std::size_t y = 0; y < 8; ++y) {
      out[g][y] = cgram_[g * 8 + y] & kGlyphRowMask;
    }
  }
  return out;
}

Hd44780::Screen Hd44780::visible() const {
  Screen s{};
  if (!display_on()) {
    return s;
  }
  std::array<bool, 8> in_use{};
  std::size_t i = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      const std::uint8_t code = cell(r, c);
      s[i++] = code;
      if ((code & kGlyphCodeMask) == 0) {
        in_use[code & 7] = true;
      }
    }
  }
  for (std::size_t g = 0; g < 8; ++g) {
    for (std::size_t y = 0; y < 8; ++y) {
      s[i++] = in_use[g] ? (cgram_[g * 8 + y] & kGlyphRowMask) : 0;
    }
  }
  s[i++] = 1;  // display on
  s[i++] = static_cast<std::uint8_t>((cursor_ ? 1 : 0) | (blink_ ? 2 : 0));
  s[i] = (cursor_ || blink_) && !cgram_selected_ ? ac_ : 0xFF;
  return s;
}

std::array<std::uint8_t, Hd44780::kRows * Hd44780::kColumns> Hd44780::blank_rows() {
  std::array<std::uint8_t, kRows * kColumns> rows{};
  rows.fill(kBlank);
  return rows;
}

// The cell (r * kColumns + c) that shows DDRAM `address`, or -1 when none does.
int Hd44780::cell_of(std::uint8_t address) const {
  int line = 0;
  int offset = address;
  int length = kOneLineLength;
  if (two_line_) {
    line = address >= kSecondLine ? 1 : 0;
    offset = address - line * kSecondLine;
    length = kTwoLineLength;
  }
  const int position = ((offset - shift_) % length + length) % length;
  if (position >= 2 * kColumns) {
    return -1;
  }
  const int r = line + (position >= kColumns ? 2 : 0);
  const int c = position % kColumns;
  return r * kColumns + c;
}

// After a data write to DDRAM without a display shift: only the cell that shows the address and
// the cursor can have changed, unless a glyph came into or out of view.
void Hd44780::check_version_after_write(std::uint8_t address) {
  const int index = cell_of(address);
  const std::uint8_t code = ddram_[address];
  if (!display_on() || (index >= 0 && (code & kGlyphCodeMask) == 0) ||
      (index >= 0 && (shown_[static_cast<std::size_t>(index)] & kGlyphCodeMask) == 0)) {
    check_version();
    return;
  }
  Screen s = shown_;
  if (index >= 0) {
    s[static_cast<std::size_t>(index)] = code;
  }
  s[s.size() - 1] = (cursor_ || blink_) && !cgram_selected_ ? ac_ : 0xFF;
  publish(s);
}

void Hd44780::check_version() { publish(visible()); }

void Hd44780::publish(const Screen& s) {
  if (s != shown_) {
    shown_ = s;
    ++version_;
    // The rows lead the visible state; while the display is off they read blank.
    std::array<std::uint8_t, kRows* kColumns> rows = blank_rows();
    if (display_on()) {
      std::copy_n(s.begin(), rows.size(), rows.begin());
    }
    if (rows != shown_rows_) {
      shown_rows_ = rows;
      rows_changed_at_ = now();
    }
    changed_at_ = now();
  }
}

}  // namespace sim
