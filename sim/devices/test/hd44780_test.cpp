// The HD44780 model against the controller's datasheet facts, driven through its pins by a small
// 4-bit driver with explicit timing, in virtual time.

#include "devices/hd44780.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr Cycles kUs = kCpuHz / 1'000'000;  // 24 cycles
constexpr Cycles kMs = kCpuHz / 1'000;

// A 4-bit driver toggling the module's pins as firmware would. Timing in CPU cycles
// (41.7 ns each); the defaults meet every minimum with the fewest cycles.
struct Timing {
  Cycles setup = 1;        // RS, R/W, DB set -> E rises (>= 40 ns)
  Cycles high = 6;         // E high (>= 230 ns)
  Cycles cycle = 12;       // E rise -> next E rise (>= 500 ns)
  bool late_data = false;  // DB changes 1 cycle before E falls (data set-up 41.7 ns < 80 ns)
};

class LcdBus {
 public:
  LcdBus() {
    diag.set_echo(false);
    diag.bind(&sched, nullptr);
    lcd.power_on();
  }

  void apply() { lcd.set_pins(e_, rs_, rw_, db_); }
  void wait(Cycles c) { sched.advance(c); }

  // One E pulse with the given RS, R/W and nibble; answers the nibble the module drove.
  std::uint8_t pulse(bool rs, bool rw, std::uint8_t nibble) {
    rs_ = rs;
    rw_ = rw;
    if (!timing.late_data) {
      db_ = nibble;
    }
    apply();
    wait(timing.setup);
    e_ = true;
    apply();
    std::uint8_t read = 0xFF;
    if (timing.late_data) {
      wait(timing.high - 1);
      db_ = nibble;
      apply();
      wait(1);
    } else {
      wait(timing.high);
    }
    if (rw) {
      EXPECT_TRUE(lcd.drives_data());
      read = lcd.data_out();
    }
    e_ = false;
    apply();
    wait(timing.cycle - timing.high);
    return read;
  }

  void write(bool rs, std::uint8_t byte) {
    pulse(rs, false, byte >> 4);
    pulse(rs, false, byte & 0x0F);
  }
  std::uint8_t read(bool rs) {
    const std::uint8_t hi = pulse(rs, true, 0);
    const std::uint8_t lo = pulse(rs, true, 0);
    return static_cast<std::uint8_t>(hi << 4 | lo);
  }
  void wait_ready() {
    while (read(false) & 0x80) {
    }
  }
  void command(std::uint8_t c) {
    write(false, c);
    wait_ready();
  }
  void text(const std::string& s) {
    for (char ch : s) {
      write(true, static_cast<std::uint8_t>(ch));
      wait_ready();
    }
  }

  // Initialisation by instruction for the 4-bit bus, as the datasheet lays it out.
  void init() {
    wait(20 * kMs);
    pulse(false, false, 0x3);
    wait(5 * kMs);
    pulse(false, false, 0x3);
    wait(200 * kUs);
    pulse(false, false, 0x3);
    wait(40 * kUs);
    pulse(false, false, 0x2);
    wait_ready();
    for (std::uint8_t c : {0x28, 0x08, 0x01, 0x06, 0x0C}) {
      command(c);
    }
  }

  std::vector<std::string> misuses() const {
    std::vector<std::string> out;
    for (const Report& r : diag.reports()) {
      if (r.kind == Report::Kind::kMisuse) {
        out.push_back(r.message);
      }
    }
    return out;
  }

  Scheduler sched;
  Diagnostics diag;
  Hd44780 lcd{&sched, &diag};
  Timing timing;

 private:
  bool e_ = false;
  bool rs_ = false;
  bool rw_ = false;
  std::uint8_t db_ = 0;
};

const std::string kBlankRow(20, ' ');

TEST(Hd44780, PowersOnInEightBitOneLineModeWithDisplayOffAndBusyForTenMilliseconds) {
  LcdBus bus;
  EXPECT_FALSE(bus.lcd.four_bit());
  EXPECT_FALSE(bus.lcd.two_line());
  EXPECT_FALSE(bus.lcd.display_on());
  EXPECT_EQ(bus.lcd.ddram(0x00), 0x20);
  EXPECT_EQ(bus.lcd.address_counter(), 0);
  bus.sched.set_now(10 * kMs - 1);
  EXPECT_TRUE(bus.lcd.busy());
  bus.sched.set_now(10 * kMs);
  EXPECT_FALSE(bus.lcd.busy());
}

TEST(Hd44780, InitialisationByInstructionThenFourBitWritesReachDdram) {
  LcdBus bus;
  bus.init();
  EXPECT_TRUE(bus.lcd.four_bit());
  EXPECT_TRUE(bus.lcd.two_line());
  EXPECT_TRUE(bus.lcd.display_on());
  EXPECT_FALSE(bus.lcd.cursor_on());
  bus.text("Hello");
  EXPECT_EQ(bus.lcd.row(0), "Hello" + std::string(15, ' '));
  EXPECT_EQ(bus.lcd.address_counter(), 5);
  EXPECT_TRUE(bus.misuses().empty()) << bus.misuses().front();
}

TEST(Hd44780, EightBitModeLatchesEachPulseAsAnInstructionWithLowNibbleZero) {
  // From power-on a single 0x2 pulse is the whole function set 0x20: 4-bit, 1 line.
  LcdBus bus;
  bus.wait(20 * kMs);
  bus.pulse(false, false, 0x2);
  EXPECT_TRUE(bus.lcd.four_bit());
  EXPECT_FALSE(bus.lcd.two_line());
  bus.wait_ready();
  bus.command(0x28);
  EXPECT_TRUE(bus.lcd.two_line());
}

TEST(Hd44780, TheInitialisationSequenceResynchronisesAFourBitBusOutOfStep) {
  LcdBus bus;
  bus.init();
  bus.pulse(false, false, 0x0);  // a stray nibble: the controller now waits for a low nibble
  bus.wait(2 * kMs);
  for (std::uint8_t n : {0x3, 0x3, 0x3, 0x2}) {
    bus.pulse(false, false, n);
    bus.wait(5 * kMs);
  }
  bus.command(0x80);
  bus.text("ok");
  EXPECT_EQ(bus.lcd.row(0).substr(0, 2), "ok");
  EXPECT_TRUE(bus.misuses().empty()) << bus.misuses().front();
}

TEST(Hd44780, FortyCharactersFromAddressZeroFillRowZeroThenRowTwo) {
  LcdBus bus;
  bus.init();
  const std::string first = "ABCDEFGHIJKLMNOPQRST";
  const std::string second = "abcdefghijklmnopqrst";
  bus.text(first + second);
  EXPECT_EQ(bus.lcd.row(0), first);
  EXPECT_EQ(bus.lcd.row(2), second);
  EXPECT_EQ(bus.lcd.row(1), kBlankRow);
  EXPECT_EQ(bus.lcd.address_counter(), 0x40);
  bus.text("1");  // runs on into row 1
  EXPECT_EQ(bus.lcd.row(1), "1" + std::string(19, ' '));
}

TEST(Hd44780, RowsShowTheirDdramRanges) {
  LcdBus bus;
  bus.init();
  const std::uint8_t starts[] = {0x00, 0x40, 0x14, 0x54};
  for (int r = 0; r < 4; ++r) {
    bus.command(0x80 | starts[r]);
    bus.text(std::string(1, static_cast<char>('0' + r)) + std::string(18, '.') + "|");
  }
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(bus.lcd.row(r),
              std::string(1, static_cast<char>('0' + r)) + std::string(18, '.') + "|")
        << "row " << r;
  }
}

TEST(Hd44780, AddressCounterWrapsAtTheEndsOfTheLines) {
  struct Case {
    bool two_line;
    bool increment;
    std::uint8_t from;
    std::uint8_t next;
  };
  const Case cases[] = {
      {true, true, 0x27, 0x40},  {true, true, 0x67, 0x00},  {true, false, 0x40, 0x27},
      {true, false, 0x00, 0x67}, {false, true, 0x4F, 0x00}, {false, true, 0x27, 0x28},
  };
  for (const Case& c : cases) {
    LcdBus bus;
    bus.init();
    if (!c.two_line) {
      bus.command(0x20);  // 4-bit, 1 line
    }
    bus.command(c.increment ? 0x06 : 0x04);
    bus.command(0x80 | c.from);
    bus.text("x");
    EXPECT_EQ(bus.lcd.address_counter(), c.next)
        << "from 0x" << std::hex << int{c.from} << (c.two_line ? " 2-line" : " 1-line");
    EXPECT_EQ(bus.lcd.ddram(c.from), 'x');
    EXPECT_TRUE(bus.misuses().empty()) << bus.misuses().front();
  }
}

TEST(Hd44780, ClearIsBusyUntilExactlyOnePointFiveTwoMillisecondsAfterItsLastNibble) {
  LcdBus bus;
  bus.init();
  bus.command(0x04);  // decrement
  bus.command(0x85);
  bus.text("abc");
  bus.write(false, 0x01);
  // The driver waits cycle - high = 6 cycles after E falls.
  const Cycles fell = bus.sched.now() - 6;
  bus.sched.set_now(fell + 1'520 * kUs - 1);
  EXPECT_TRUE(bus.lcd.busy());
  bus.sched.set_now(fell + 1'520 * kUs);
  EXPECT_FALSE(bus.lcd.busy());
  EXPECT_EQ(bus.lcd.row(0), kBlankRow);
  EXPECT_EQ(bus.lcd.address_counter(), 0);
  bus.text("hi");  // clear set I/D back to increment
  EXPECT_EQ(bus.lcd.row(0).substr(0, 2), "hi");
}

TEST(Hd44780, AReadItCallsQuietFindsTheLinesAsLastDrivenAndReportsNothing) {
  // A status read held with E high through the end of the busy time, after a clear (the busy
  // flag falls) and after a data write (the flag falls, then the address counter moves 4 us
  // later): cycle by cycle, a quiet read sees what was driven at the rise and is not reported,
  // quiet reads begin at the read delay and end no later than the first change.
  struct Case {
    const char* what;
    bool rs;
    std::uint8_t byte;
  };
  for (const Case& c : {Case{"clear", false, 0x01}, Case{"data write", true, 'a'}}) {
    SCOPED_TRACE(c.what);
    LcdBus bus;
    bus.init();
    bus.write(c.rs, c.byte);
    bus.lcd.set_pins(false, false, true, 0);
    bus.wait(1);
    bus.lcd.set_pins(true, false, true, 0);
    const Cycles rose = bus.sched.now();
    const std::uint8_t driven = bus.lcd.data_out();
    EXPECT_FALSE(bus.lcd.read_is_quiet());
    Cycles first_quiet = kNever;
    Cycles first_change = kNever;
    int quiet_but_changed = 0;
    int quiet_but_reported = 0;
    for (Cycles t = 0; t < 2 * kMs; ++t) {
      const bool quiet = bus.lcd.read_is_quiet();
      const bool same = bus.lcd.data_out() == driven;
      if (quiet) {
        first_quiet = std::min(first_quiet, bus.sched.now());
        quiet_but_changed += same ? 0 : 1;
        const std::size_t reports = bus.diag.reports().size();
        bus.lcd.data_sampled();
        quiet_but_reported += bus.diag.reports().size() != reports ? 1 : 0;
      }
      if (!same && first_change == kNever) {
        first_change = bus.sched.now();
      }
      bus.wait(1);
    }
    EXPECT_EQ(quiet_but_changed, 0);
    EXPECT_EQ(quiet_but_reported, 0);
    EXPECT_EQ(first_quiet, rose + 4);  // 160 ns: 3.84 cycles
    ASSERT_NE(first_change, kNever);
    // Ended by the change: the line is no longer quiet once what is driven moved.
    bus.sched.set_now(first_change);
    EXPECT_FALSE(bus.lcd.read_is_quiet());
    // E falling ends the drive, and with it the quiet reads.
    bus.lcd.set_pins(true, false, true, bus.lcd.data_out());
    EXPECT_TRUE(bus.lcd.read_is_quiet());
    bus.lcd.set_pins(false, false, true, 0);
    EXPECT_FALSE(bus.lcd.read_is_quiet());
    // So does a change of the fault or of the oscillator's corner (either may move what the
    // module drives under a pulse held high).
    bus.wait(12);
    bus.lcd.set_pins(true, false, true, 0);
    bus.wait(4);
    EXPECT_TRUE(bus.lcd.read_is_quiet());
    bus.lcd.set_corner(Hd44780::Corner::kSlow);
    EXPECT_FALSE(bus.lcd.read_is_quiet());
    bus.lcd.set_pins(true, false, true, bus.lcd.data_out());
    EXPECT_TRUE(bus.lcd.read_is_quiet());
    bus.lcd.set_fault(Hd44780::Fault::kStuckBusy);
    EXPECT_FALSE(bus.lcd.read_is_quiet());
    EXPECT_TRUE(bus.misuses().empty());
  }
}

TEST(Hd44780, ShortInstructionsAreBusyForThirtySevenMicroseconds) {
  LcdBus bus;
  bus.init();
  bus.write(false, 0x0E);
  const Cycles fell = bus.sched.now() - 6;
  bus.sched.set_now(fell + 37 * kUs - 1);
  EXPECT_TRUE(bus.lcd.busy());
  bus.sched.set_now(fell + 37 * kUs);
  EXPECT_FALSE(bus.lcd.busy());
}

TEST(Hd44780, IsQuietFromTheEndOfTheLastWritesExecutionWhateverIsReadAfter) {
  LcdBus bus;
  EXPECT_EQ(bus.lcd.quiet_since(), 10 * kMs) << "busy after power-on";
  bus.init();
  bus.write(true, ' ');  // a blank over a blank: nothing visible changes, yet it is a write
  const Cycles fell = bus.sched.now() - 6;
  EXPECT_EQ(bus.lcd.quiet_since(), fell + 37 * kUs);
  bus.wait_ready();
  bus.read(false);
  EXPECT_EQ(bus.lcd.quiet_since(), fell + 37 * kUs) << "reads do not count";
  const std::uint64_t v = bus.lcd.version();
  const Cycles changed = bus.lcd.changed_at();
  bus.write(false, 0x01);  // clear: quiet only once its 1.52 ms have run
  EXPECT_EQ(bus.lcd.version(), v);
  EXPECT_EQ(bus.lcd.changed_at(), changed);
  EXPECT_EQ(bus.lcd.quiet_since(), bus.sched.now() - 6 + 1520 * kUs);
}

TEST(Hd44780, BusyFlagAndAddressCounterReadInTwoNibbles) {
  LcdBus bus;
  bus.init();
  bus.command(0xC5);  // DDRAM 0x45
  EXPECT_EQ(bus.read(false), 0x45);
  bus.write(true, 'x');
  // Busy: BF in DB7 of the first nibble, AC not yet moved.
  EXPECT_EQ(bus.read(false), 0x80 | 0x45);
  bus.wait(37 * kUs);
  // BF has fallen; the AC follows about 4 us later.
  EXPECT_EQ(bus.read(false), 0x45);
  bus.wait(4 * kUs);
  EXPECT_EQ(bus.read(false), 0x46);
}

TEST(Hd44780, ModuleDrivesTheDataLinesOnlyWhileReadAndEnableAreHigh) {
  LcdBus bus;
  bus.init();
  bus.lcd.set_pins(false, false, true, 0);
  EXPECT_FALSE(bus.lcd.drives_data());
  bus.wait(1);
  bus.lcd.set_pins(true, false, true, 0);
  EXPECT_TRUE(bus.lcd.drives_data());
  bus.wait(6);
  bus.lcd.set_pins(false, false, true, 0);
  EXPECT_FALSE(bus.lcd.drives_data());
  bus.wait(1);
  bus.lcd.set_pins(false, false, false, 0);
  bus.wait(6);
  bus.lcd.set_pins(true, false, false, 0);
  EXPECT_FALSE(bus.lcd.drives_data());
}

TEST(Hd44780, DataReadAnswersRamAndMovesTheAddressCounter) {
  LcdBus bus;
  bus.init();
  bus.text("AZ");
  bus.command(0x80);
  EXPECT_EQ(bus.read(true), 'A');
  bus.wait_ready();
  EXPECT_EQ(bus.read(true), 'Z');
  bus.wait_ready();
  EXPECT_EQ(bus.lcd.address_counter(), 2);
  EXPECT_TRUE(bus.misuses().empty()) << bus.misuses().front();
}

TEST(Hd44780, CgramWriteDefinesAGlyphShownByItsCodeAndItsMirror) {
  LcdBus bus;
  bus.init();
  const std::array<std::uint8_t, 8> arrow = {0x04, 0x0E, 0x15, 0x04, 0x04, 0x04, 0x04, 0x00};
  bus.command(0x40 | (1 * 8));
  for (std::uint8_t line : arrow) {
    bus.write(true, line | 0xE0);  // bits 7-5 are not part of the pattern
    bus.wait_ready();
  }
  EXPECT_EQ(bus.lcd.glyphs()[1], arrow);
  bus.command(0x80);
  bus.write(true, 0x01);
  bus.wait_ready();
  bus.write(true, 0x09);
  bus.wait_ready();
  EXPECT_EQ(bus.lcd.row(0).substr(0, 2), std::string("\x01\x09"));

  // Changing a glyph on screen is visible; changing one that is not shown is not.
  std::uint64_t v = bus.lcd.version();
  bus.command(0x40 | (2 * 8));
  bus.text("\x1F");
  EXPECT_EQ(bus.lcd.version(), v);
  bus.command(0x40 | (1 * 8 + 7));
  bus.text("\x1F");
  EXPECT_GT(bus.lcd.version(), v);
  EXPECT_TRUE(bus.misuses().empty()) << bus.misuses().front();
}

TEST(Hd44780, DisplayOffBlanksEveryRowAndOnShowsTheTextAgain) {
  LcdBus bus;
  bus.init();
  bus.text("kept");
  const std::uint64_t v = bus.lcd.version();
  bus.command(0x08);
  EXPECT_FALSE(bus.lcd.display_on());
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(bus.lcd.row(r), kBlankRow);
  }
  EXPECT_GT(bus.lcd.version(), v);
  const std::uint64_t off = bus.lcd.version();
  bus.command(0x0C);
  EXPECT_EQ(bus.lcd.row(0).substr(0, 4), "kept");
  EXPECT_GT(bus.lcd.version(), off);
}

// Data writes in every layout: the version moves exactly when a row or the cursor changes, and
// what the display keeps as shown is what it shows (the same display control again changes
// nothing).
TEST(Hd44780, DataWritesBumpTheVersionExactlyWhenTheRowsOrTheCursorChange) {
  struct Case {
    const char* name;
    std::uint8_t function_set;
    std::uint8_t control;  // display on, cursor on or off
    int shifts;            // display shifts left before the writes
  };
  const std::vector<Case> cases = {
      {"two lines", 0x28, 0x0C, 0},          {"two lines, cursor", 0x28, 0x0E, 0},
      {"two lines, shifted", 0x28, 0x0C, 7}, {"one line", 0x20, 0x0C, 0},
      {"one line, shifted", 0x20, 0x0C, 45},
  };
  const std::uint8_t codes[] = {'a', 'b', ' ', 0x01, 0x09};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    LcdBus bus;
    bus.init();
    bus.command(t.function_set);
    bus.command(t.control);
    for (int i = 0; i < t.shifts; ++i) {
      bus.command(0x18);
    }
    const int lines = t.function_set == 0x28 ? 2 : 1;
    std::uint32_t seed = 12345;
    for (int step = 0; step < 400; ++step) {
      seed = seed * 1103515245u + 12345u;
      if (step % 16 == 0) {
        const std::uint8_t offset = (seed >> 8) % (lines == 2 ? 40 : 80);
        const std::uint8_t line = lines == 2 ? (seed >> 20) % 2 : 0;
        bus.command(static_cast<std::uint8_t>(0x80 | (line * 0x40 + offset)));
      }
      const std::array<std::string, 4> before = {bus.lcd.row(0), bus.lcd.row(1), bus.lcd.row(2),
                                                 bus.lcd.row(3)};
      const std::uint64_t v = bus.lcd.version();
      bus.write(true, codes[(seed >> 16) % std::size(codes)]);
      bus.wait_ready();
      const std::array<std::string, 4> after = {bus.lcd.row(0), bus.lcd.row(1), bus.lcd.row(2),
                                                bus.lcd.row(3)};
      EXPECT_EQ(bus.lcd.version() != v, before != after || bus.lcd.cursor_on()) << "step " << step;
      const std::uint64_t w = bus.lcd.version();
      bus.command(t.control);
      EXPECT_EQ(bus.lcd.version(), w) << "step " << step;
    }
    EXPECT_TRUE(bus.misuses().empty()) << bus.misuses().front();
  }
}

TEST(Hd44780, VersionStaysWhenNothingVisibleChanges) {
  LcdBus bus;
  bus.init();
  bus.text("same");
  const std::uint64_t v = bus.lcd.version();
  bus.command(0x80);
  bus.text("s");  // the same code again
  bus.read(false);
  EXPECT_EQ(bus.lcd.version(), v);
}

TEST(Hd44780, KnowsWhenTheRowTextsLastChanged) {
  LcdBus bus;
  bus.init();
  EXPECT_EQ(bus.lcd.rows_changed_at(), 0u) << "rows blank since power-on";
  bus.wait(kMs);
  // The data write takes effect as E falls after the second nibble.
  const Cycles start = bus.sched.now();
  bus.write(true, 'A');
  const Cycles written = start + 2 * bus.timing.setup + bus.timing.cycle + bus.timing.high;
  EXPECT_EQ(bus.lcd.rows_changed_at(), written);
  bus.wait_ready();
  bus.wait(kMs);
  // Visible, but not in the row texts: the cursor; the same code written again.
  bus.command(0x0E);
  bus.command(0x80);
  bus.text("A");
  EXPECT_EQ(bus.lcd.rows_changed_at(), written);
  bus.wait(kMs);
  const Cycles off = bus.sched.now();
  bus.command(0x08);  // display off: every row reads blank
  EXPECT_GT(bus.lcd.rows_changed_at(), off);
  EXPECT_LT(bus.lcd.rows_changed_at(), bus.sched.now());
}

TEST(Hd44780, DisplayShiftMovesEveryLineWithinItsForty) {
  LcdBus bus;
  bus.init();
  bus.text("0123456789012345678901234567890123456789");
  bus.command(0x18);  // shift the display left
  EXPECT_EQ(bus.lcd.row(0), "12345678901234567890");
  EXPECT_EQ(bus.lcd.row(2), "1234567890123456789" + std::string("0"));
  bus.command(0x1C);  // and right again
  bus.command(0x1C);
  EXPECT_EQ(bus.lcd.row(0), "90123456789012345678");
  bus.command(0x02);  // home undoes the shift
  bus.wait_ready();
  EXPECT_EQ(bus.lcd.row(0), "01234567890123456789");
}

TEST(Hd44780, OneLineModeShowsOnlyRowsZeroAndTwo) {
  LcdBus bus;
  bus.init();
  bus.command(0x20);
  bus.command(0x01);
  bus.text(std::string(20, 'a') + std::string(20, 'b') + std::string(20, 'c'));
  EXPECT_EQ(bus.lcd.row(0), std::string(20, 'a'));
  EXPECT_EQ(bus.lcd.row(2), std::string(20, 'b'));
  EXPECT_EQ(bus.lcd.row(1), kBlankRow);
  EXPECT_EQ(bus.lcd.row(3), kBlankRow);
}

TEST(Hd44780, ARowOutsideTheGlassIsRejected) {
  LcdBus bus;
  EXPECT_THROW(bus.lcd.row(4), std::out_of_range);
  EXPECT_THROW(bus.lcd.row(-1), std::out_of_range);
}

// Each case breaks one rule once, after a correct initialisation, and expects exactly one report.
struct MisuseCase {
  const char* name;
  void (*act)(LcdBus&);
  const char* expected;
};

const MisuseCase kMisuseCases[] = {
    {"enable pulse too short",
     [](LcdBus& b) {
       b.timing.high = 5;  // 208 ns
       b.pulse(false, false, 0x8);
       b.timing.high = 6;
       b.pulse(false, false, 0x0);
       b.wait_ready();
     },
     "enable pulse high 208.3 ns"},
    {"enable cycle too short",
     [](LcdBus& b) {
       b.timing.cycle = 10;  // rise to rise 11 cycles: 458 ns
       b.pulse(false, false, 0x8);
       b.timing.cycle = 12;
       b.pulse(false, false, 0x0);
       b.wait_ready();
     },
     "enable cycle 458.3 ns"},
    {"data set-up too short",
     [](LcdBus& b) {
       b.timing.late_data = true;
       b.pulse(false, false, 0x8);
       b.timing.late_data = false;
       b.pulse(false, false, 0x0);
       b.wait_ready();
     },
     "write data set up 41.7 ns"},
    {"RS set-up too short",
     [](LcdBus& b) {
       b.timing.setup = 0;  // RS and E change at once
       b.write(true, 'a');
       b.timing.setup = 1;
       b.wait_ready();
     },
     "RS/R/W set up 0.0 ns"},
    {"RS hold too short",
     [](LcdBus& b) {
       b.lcd.set_pins(false, true, false, 0x1);
       b.wait(1);
       b.lcd.set_pins(true, true, false, 0x1);
       b.wait(6);
       b.lcd.set_pins(false, false, false, 0x1);  // RS drops with E
       b.wait(40 * kUs);
     },
     "RS/R/W changed together with E's fall"},
    {"data hold too short",
     [](LcdBus& b) {
       b.lcd.set_pins(false, true, false, 0x4);
       b.wait(1);
       b.lcd.set_pins(true, true, false, 0x4);
       b.wait(6);
       b.lcd.set_pins(false, true, false, 0x0);  // data moves with E
       b.wait(6);
       b.pulse(true, false, 0x1);
       b.wait(40 * kUs);
     },
     "DB4-DB7 changed together with E's fall"},
    {"data lines alone moved in the instant after a write's fall",
     [](LcdBus& b) {
       b.lcd.set_pins(false, true, false, 0x4);
       b.wait(1);
       b.lcd.set_pins(true, true, false, 0x4);
       b.wait(6);
       b.lcd.set_pins(false, true, false, 0x4);
       b.lcd.set_data_lines(0x0);
       b.wait(6);
       b.pulse(true, false, 0x1);
       b.wait(40 * kUs);
     },
     "DB4-DB7 changed 0.0 ns after E fell on a write"},
    {"data lines alone set up too short",
     [](LcdBus& b) {
       b.lcd.set_pins(false, false, false, 0x0);
       b.wait(1);
       b.lcd.set_pins(true, false, false, 0x0);
       b.wait(5);
       b.lcd.set_data_lines(0x8);
       b.wait(1);
       b.lcd.set_pins(false, false, false, 0x8);
       b.wait(6);
       b.pulse(false, false, 0x0);
       b.wait_ready();
     },
     "write data set up 41.7 ns"},
    {"RS moved during the pulse",
     [](LcdBus& b) {
       b.lcd.set_pins(false, false, false, 0x8);
       b.wait(1);
       b.lcd.set_pins(true, false, false, 0x8);
       b.wait(3);
       b.lcd.set_pins(true, true, false, 0x8);
       b.wait(3);
       b.lcd.set_pins(false, true, false, 0x8);
       b.wait(6);
       b.pulse(false, false, 0x0);
       b.wait(40 * kUs);
     },
     "changed while E is high"},
    {"instruction while busy",
     [](LcdBus& b) {
       b.write(false, 0x01);
       b.write(false, 0x80);
     },
     "instruction write while busy"},
    {"data while busy",
     [](LcdBus& b) {
       b.write(true, 'a');
       b.write(true, 'b');
     },
     "data write while busy"},
    {"write pulse between the nibbles of a read",
     [](LcdBus& b) {
       b.pulse(false, true, 0);
       b.pulse(false, false, 0x8);
     },
     "instruction write pulse follows the first nibble of a busy-flag read"},
    {"data read's second nibble missing",
     [](LcdBus& b) {
       b.pulse(true, true, 0);
       b.write(false, 0x80);
     },
     "instruction write pulse follows the first nibble of a data read"},
    {"data read right after a write",
     [](LcdBus& b) {
       b.text("a");
       b.read(true);
     },
     "data read right after a write"},
    {"DDRAM address that does not exist", [](LcdBus& b) { b.command(0xA8); },
     "DDRAM address 0x28 does not exist"},
    {"data lines read before they are valid",
     [](LcdBus& b) {
       b.lcd.set_pins(false, false, true, 0);
       b.wait(1);
       b.lcd.set_pins(true, false, true, 0);
       b.wait(3);  // 125 ns
       b.lcd.data_sampled();
       b.wait(3);
       b.lcd.data_sampled();  // 250 ns: fine
       b.lcd.set_pins(false, false, true, 0);
       b.wait(12);
       b.pulse(false, true, 0);
     },
     "data lines read 125.0 ns after E rose"},
};

TEST(Hd44780, EachBreachOfTheBusRulesIsReportedOnce) {
  for (const MisuseCase& c : kMisuseCases) {
    LcdBus bus;
    bus.init();
    ASSERT_TRUE(bus.misuses().empty()) << c.name;
    c.act(bus);
    const std::vector<std::string> found = bus.misuses();
    ASSERT_EQ(found.size(), 1u) << c.name << (found.empty() ? "" : ": " + found.front());
    EXPECT_NE(found.front().find(c.expected), std::string::npos) << c.name << ": " << found.front();
  }
}

TEST(Hd44780, AWriteWhileBusyIsLost) {
  LcdBus bus;
  bus.init();
  bus.write(true, 'a');
  bus.write(true, 'b');  // within the 37 us of 'a'
  bus.wait_ready();
  EXPECT_EQ(bus.lcd.row(0).substr(0, 2), "a ");
  EXPECT_EQ(bus.lcd.address_counter(), 1);
}

TEST(Hd44780, StuckBusyAnswersBusyAndTakesNothingWithoutCallingItMisuse) {
  LcdBus bus;
  bus.init();
  bus.text("ab");
  bus.lcd.set_fault(Hd44780::Fault::kStuckBusy);
  bus.wait(kMs);
  EXPECT_EQ(bus.read(false) & 0x80, 0x80);
  bus.write(true, 'x');
  bus.write(false, 0x01);  // clear
  bus.wait(10 * kMs);
  EXPECT_EQ(bus.read(false), 0x80 | 2);
  EXPECT_EQ(bus.lcd.row(0).substr(0, 3), "ab ");
  EXPECT_TRUE(bus.misuses().empty()) << bus.misuses().front();
  bus.lcd.set_fault(Hd44780::Fault::kNone);
  EXPECT_EQ(bus.read(false), 2);  // the nibble pairs stayed in step
  bus.text("c");
  EXPECT_EQ(bus.lcd.row(0).substr(0, 3), "abc");
  EXPECT_TRUE(bus.misuses().empty());
}

TEST(Hd44780, ADeadModuleLatchesNothingAndDrivesNothingTillEFallsAfterTheFault) {
  LcdBus bus;
  bus.init();
  bus.text("ab");
  bus.lcd.set_fault(Hd44780::Fault::kDead);
  bus.wait(kMs);
  bus.write(true, 'x');
  bus.lcd.set_pins(true, false, true, 0);  // a busy-flag read: nothing drives DB4-DB7
  EXPECT_FALSE(bus.lcd.drives_data());
  bus.wait(6);
  // The fault ends while E is high: this pulse is not seen, the next one is.
  bus.lcd.set_fault(Hd44780::Fault::kNone);
  bus.lcd.set_pins(true, false, true, 1);
  EXPECT_FALSE(bus.lcd.drives_data());
  bus.lcd.set_pins(false, false, true, 1);
  bus.wait(12);
  EXPECT_EQ(bus.lcd.row(0).substr(0, 3), "ab ");
  EXPECT_EQ(bus.read(false), 2);
  bus.text("c");
  EXPECT_EQ(bus.lcd.row(0).substr(0, 3), "abc");
  EXPECT_TRUE(bus.misuses().empty());
}

TEST(Hd44780, InitialisationStepsSentBeforeTheirWaitsAreReported) {
  struct Case {
    Cycles first_at;
    Cycles second_after;
    Cycles third_after;
    const char* expected;
  };
  const Case cases[] = {
      {12 * kMs, 5 * kMs, 200 * kUs, "function set 1 sent too early"},
      {16 * kMs, 1 * kMs, 200 * kUs, "function set 2 sent too early"},
      {16 * kMs, 5 * kMs, 50 * kUs, "function set 3 sent too early"},
  };
  for (const Case& c : cases) {
    LcdBus bus;
    bus.wait(c.first_at);
    bus.pulse(false, false, 0x3);
    bus.wait(c.second_after);
    bus.pulse(false, false, 0x3);
    bus.wait(c.third_after);
    bus.pulse(false, false, 0x3);
    const std::vector<std::string> found = bus.misuses();
    ASSERT_EQ(found.size(), 1u) << c.expected;
    EXPECT_NE(found.front().find(c.expected), std::string::npos) << found.front();
  }
}

TEST(Hd44780, AnInstructionDuringThePowerOnResetIsReportedAsBusy) {
  LcdBus bus;
  bus.wait(5 * kMs);
  bus.pulse(false, false, 0x3);
  const std::vector<std::string> found = bus.misuses();
  ASSERT_FALSE(found.empty());
  EXPECT_NE(found.front().find("while busy"), std::string::npos) << found.front();
}

// ---- the slow corner: 190 kHz and a supply that rises only to 2.7 V

// Cycles of `ns` stretched from 270 kHz to 190 kHz, rounded up as the model rounds.
Cycles slow(Cycles typical) { return (typical * 270 + 189) / 190; }

// The initialisation as a driver that polls BF once it can does it: waits with room for either
// corner before the 4-bit switch (40 ms, 5 ms, 200 us, 200 us), BF polled from there on.
void init_polled(LcdBus& bus) {
  bus.wait(40 * kMs);
  bus.pulse(false, false, 0x3);
  bus.wait(5 * kMs);
  bus.pulse(false, false, 0x3);
  bus.wait(200 * kUs);
  bus.pulse(false, false, 0x3);
  bus.wait(200 * kUs);
  bus.pulse(false, false, 0x2);
  bus.wait_ready();
  for (std::uint8_t c : {0x28, 0x08, 0x01, 0x06, 0x0C}) {
    bus.command(c);
  }
}

TEST(Hd44780, TheSlowCornerStretchesEveryExecutionTimeByTheOscillatorsRatio) {
  struct Case {
    const char* name;
    std::uint8_t instruction;
    Cycles typical;
  };
  const Case cases[] = {
      {"display control", 0x0E, 37 * kUs},
      {"set DDRAM address", 0x80, 37 * kUs},
      {"clear", 0x01, 1'520 * kUs},
      {"return home", 0x02, 1'520 * kUs},
  };
  for (const Case& c : cases) {
    LcdBus bus;
    bus.lcd.set_corner(Hd44780::Corner::kSlow);
    init_polled(bus);
    bus.write(false, c.instruction);
    const Cycles fell = bus.sched.now() - 6;
    bus.sched.set_now(fell + slow(c.typical) - 1);
    EXPECT_TRUE(bus.lcd.busy()) << c.name;
    bus.sched.set_now(fell + slow(c.typical));
    EXPECT_FALSE(bus.lcd.busy()) << c.name;
    EXPECT_TRUE(bus.misuses().empty()) << c.name << ": " << bus.misuses().front();
  }
  EXPECT_EQ(slow(37 * kUs), 1262u) << "52.6 us";
}

TEST(Hd44780, TheSlowCornerHoldsThePowerOnResetLongerAndWantsFortyMillisecondsBeforeInit) {
  LcdBus bus;
  bus.lcd.set_corner(Hd44780::Corner::kSlow);
  EXPECT_EQ(bus.lcd.corner(), Hd44780::Corner::kSlow);
  bus.sched.set_now(slow(10 * kMs) - 1);
  EXPECT_TRUE(bus.lcd.busy());
  bus.sched.set_now(slow(10 * kMs));
  EXPECT_FALSE(bus.lcd.busy());
  EXPECT_EQ(bus.lcd.quiet_since(), slow(10 * kMs));
  bus.sched.set_now(40 * kMs - 10);  // E falls 7 cycles later
  bus.pulse(false, false, 0x3);
  std::vector<std::string> found = bus.misuses();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found.front().find("function set 1 sent too early: it needs more than 40 ms after "
                               "power-on (supply rising only to 2.7 V)"),
            std::string::npos)
      << found.front();

  LcdBus in_time;
  in_time.lcd.set_corner(Hd44780::Corner::kSlow);
  in_time.sched.set_now(40 * kMs);
  in_time.pulse(false, false, 0x3);
  EXPECT_TRUE(in_time.misuses().empty()) << in_time.misuses().front();
}

// A driver that waits the datasheet's typical times, with no margin, instead of polling BF.
void init_and_write_by_delays(LcdBus& bus) {
  bus.wait(15 * kMs);
  bus.pulse(false, false, 0x3);
  bus.wait(4'100 * kUs);
  bus.pulse(false, false, 0x3);
  bus.wait(100 * kUs);
  bus.pulse(false, false, 0x3);
  bus.wait(37 * kUs);
  bus.pulse(false, false, 0x2);
  bus.wait(37 * kUs);
  for (std::uint8_t c : {0x28, 0x08, 0x01, 0x06, 0x0C}) {
    bus.write(false, c);
    bus.wait(c == 0x01 ? 1'520 * kUs : 37 * kUs);
  }
  for (char ch : std::string("delay")) {
    bus.write(true, static_cast<std::uint8_t>(ch));
    bus.wait(37 * kUs);
  }
}

TEST(Hd44780, ADelayBasedDriverWithNoMarginPassesTypicalAndIsReportedInTheSlowCorner) {
  LcdBus typical;
  init_and_write_by_delays(typical);
  EXPECT_TRUE(typical.misuses().empty()) << typical.misuses().front();
  EXPECT_EQ(typical.lcd.row(0).substr(0, 5), "delay");

  LcdBus slow_corner;
  slow_corner.lcd.set_corner(Hd44780::Corner::kSlow);
  init_and_write_by_delays(slow_corner);
  const std::vector<std::string> found = slow_corner.misuses();
  ASSERT_FALSE(found.empty());
  EXPECT_NE(found.front().find("more than 40 ms after power-on"), std::string::npos)
      << found.front();
  bool busy_write = false;
  for (const std::string& m : found) {
    busy_write = busy_write || m.find("while busy") != std::string::npos;
  }
  EXPECT_TRUE(busy_write) << "an instruction or data written inside the stretched 52.6 us";
  EXPECT_NE(slow_corner.lcd.row(0).substr(0, 5), "delay");
}

TEST(Hd44780, ADriverThatPollsTheBusyFlagPassesInTheSlowCorner) {
  LcdBus bus;
  bus.lcd.set_corner(Hd44780::Corner::kSlow);
  init_polled(bus);
  bus.text("polled");
  EXPECT_TRUE(bus.misuses().empty()) << bus.misuses().front();
  EXPECT_EQ(bus.lcd.row(0).substr(0, 6), "polled");
}

TEST(Hd44780, TheCornerSurvivesPowerOnAndACopy) {
  LcdBus bus;
  bus.lcd.set_corner(Hd44780::Corner::kSlow);
  bus.lcd.power_on();
  EXPECT_EQ(bus.lcd.corner(), Hd44780::Corner::kSlow);
  const Hd44780 copy = bus.lcd;
  EXPECT_EQ(copy.corner(), Hd44780::Corner::kSlow);
  bus.lcd.set_corner(Hd44780::Corner::kTypical);
  bus.sched.set_now(10 * kMs);
  EXPECT_FALSE(bus.lcd.busy()) << "back to the typical reset while it still stands";
}

TEST(Hd44780, ACopyKeepsTheScreenAndRunsOnItsOwn) {
  LcdBus bus;
  bus.init();
  bus.text("snap");
  Scheduler sched = bus.sched;
  Diagnostics diag;
  Hd44780 copy(&sched, &diag);
  copy = bus.lcd;  // the state; the copy stays wired to its own scheduler and diagnostics
  bus.text("!");
  EXPECT_EQ(copy.row(0).substr(0, 5), "snap ");
  EXPECT_EQ(bus.lcd.row(0).substr(0, 5), "snap!");
}

// The module's statements for skipped loop passes. A busy-flag poll after the first leaves it as
// it was but for the stamps of its edges, which moved by exactly the poll's period, and moving
// them on by k periods is what k more polls do; the first poll after a write (other nibble
// state) and a write itself do not leave it as it was. While it drives the data lines, what it
// drives stands until BF falls for the high nibble of a status read and until the AC catches up
// for either; a data read's stands for ever, and so does everything while it drives nothing.
TEST(Hd44780, AStatusPollLeavesTheModuleAsItWasButForTheStampsOfItsEdges) {
  LcdBus bus;
  bus.init();
  bus.write(true, 'x');
  const Cycles fell = bus.sched.now() - 6;
  const Cycles busy_end = fell + 37 * kUs;
  std::uint32_t moved = 0;
  const Hd44780 after_write = bus.lcd;
  const Cycles first = bus.sched.now();
  bus.read(false);
  bus.wait(20);
  const Cycles period = bus.sched.now() - first;
  EXPECT_FALSE(bus.lcd.left_as_was(after_write, period, moved)) << "the first poll after a write";
  const Hd44780 before = bus.lcd;
  bus.read(false);
  bus.wait(20);
  EXPECT_TRUE(bus.lcd.left_as_was(before, period, moved));
  EXPECT_NE(moved, 0u);
  std::uint32_t other = 0;
  EXPECT_FALSE(bus.lcd.left_as_was(before, period + 1, other));
  Hd44780 moved_on = bus.lcd;
  moved_on.move_stamps(moved, 3 * period);
  for (int k = 0; k < 3; ++k) {
    bus.read(false);
    bus.wait(20);
  }
  EXPECT_TRUE(bus.lcd == moved_on);
  EXPECT_LT(bus.sched.now(), busy_end) << "all polls while busy";
  const Hd44780 before_write = bus.lcd;
  bus.sched.set_now(busy_end + 10 * kUs);
  bus.write(true, 'y');
  EXPECT_FALSE(bus.lcd.left_as_was(before_write, bus.sched.now() - busy_end, moved));

  // What it drives, and until when.
  EXPECT_EQ(bus.lcd.stable_until(), kNever) << "E low: nothing driven";
  const Cycles y_fell = bus.sched.now() - 6;
  const auto pins = [&bus](bool e, bool rs) {
    bus.lcd.set_pins(e, rs, true, 0);
    bus.wait(12);
  };
  pins(false, false);
  pins(true, false);
  EXPECT_EQ(bus.lcd.stable_until(), y_fell + 37 * kUs) << "BF in the high nibble";
  pins(false, false);
  pins(true, false);
  EXPECT_EQ(bus.lcd.stable_until(), y_fell + 41 * kUs) << "the AC in the low nibble";
  pins(false, false);
  pins(false, true);
  pins(true, true);
  EXPECT_EQ(bus.lcd.stable_until(), kNever) << "a data read answers the data register";
  pins(false, true);
  EXPECT_EQ(bus.lcd.stable_until(), kNever);
}

}  // namespace
}  // namespace sim
