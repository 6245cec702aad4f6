// Encoder scanner: phases from the inputs, the count rules per mode, jumps, wrap, the select
// output and the order in which the encoders are scanned.

#include <array>
#include <vector>

#include "firmware_test.hpp"

namespace {

using firmware_test::FirmwareTest;

// Field by field: the record has a padding byte that copies need not keep.
bool table_is_build_time() {
  const auto &initial = firmware_test::build_time_encoders();
  for (int e = 0; e < 3; e++) {
    const ENCODER_t &a = encoders[e];
    const ENCODER_t &b = initial[e];
    if (a.encoderMode != b.encoderMode || a.direction != b.direction || a.sLast != b.sLast ||
        a.counterValue != b.counterValue || a.lastCounterValue != b.lastCounterValue) {
      return false;
    }
  }
  return true;
}

// The zero-tick timer taken in SetUp keeps each scan due without moving the tick count. Cases that
// call reset_modules in a loop take this timer again before they scan.
class EncoderScanner : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    encScanTimer = Tempix_GetTimer(0u);  // due at every poll: every call scans
  }

  // Scans encoder `e` with its contacts at `phase`.
  static void scan(int e, int phase) {
    // encoder_update advances the index before it samples, so it is set to the predecessor: for e
    // = 0 this gives 2, which steps to 3 and wraps to 0.
    encoderIdx = (uint8)((e + 2) % 3);
    fake::pins::set_phase(e, phase);
    encoder_update();
    // A fatal assertion in a helper ends only the helper; the calling case goes on to its own
    // checks.
    ASSERT_EQ(encoderIdx, e);
  }
};

TEST_F(EncoderScanner, TheTableHoldsItsBuildTimeValues) {
  const auto &table = firmware_test::build_time_encoders();
  const uint8 modes[3] = {4u, 2u, 2u};
  for (int e = 0; e < 3; e++) {
    EXPECT_EQ(table[e].encoderMode, modes[e]) << "encoder " << e;
    EXPECT_EQ(table[e].direction, '-');
    EXPECT_EQ(table[e].sLast, 0u);
    EXPECT_EQ(table[e].counterValue, 32768u);
    // Unlike the count, this starts at 0. The first scan of an encoder copies 32768 into it, which
    // lets other cases tell which encoder was scanned.
    EXPECT_EQ(table[e].lastCounterValue, 0u);
  }
}

TEST_F(EncoderScanner, InitTakesAOneTickTimerAndTouchesNeitherPinsNorTable) {
  // Drops the timer taken in SetUp, so that encoder_init gets id 1, whose period and status lie at
  // index 0.
  firmware_test::reset_modules();
  encoder_init();
  EXPECT_EQ(encScanTimer, 1u);
  EXPECT_EQ(Tempix_TimerPeriod[0], 1u);
  EXPECT_EQ(Tempix_TimerStatus[0], 0x80000000u);
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_TRUE(table_is_build_time());
}

TEST_F(EncoderScanner, LevelsOfAAndBGiveTheGrayPhase) {
  // (A, B) -> phase; the scan starts one phase above, so the reading is accepted as a step.
  const std::array<std::array<uint8, 3>, 4> table = {{{0, 0, 0}, {0, 1, 1}, {1, 1, 2}, {1, 0, 3}}};
  for (const auto &[a, b, phase] : table) {
    // The difference must be odd or sLast would stay as it was. For phase 0, sLast is 1 and the
    // difference 255; for phase 3, sLast is 0 and the difference 3.
    encoders[1].sLast = (uint8)((phase + 1) % 4);
    encoderIdx = 0u;
    fake::pins::set_levels(1, a, b);
    encoder_update();
    EXPECT_EQ(encoders[1].sLast, phase) << "A " << int{a} << " B " << int{b};
  }
}

struct CountCase {
  const char *name;
  uint8 mode;
  std::vector<int> phases;  // scanned in turn, starting from sLast 0
  std::vector<int> counts;  // count change after each scan
};

// Only the phase arrived at decides. In mode 4, going 3, 2, 1 is accepted without a count, and the
// step from 1 to 0 (difference 255, bit 1 set) adds 2 - 1 = +1. Rocking 1, 0, 1, 0 therefore gives
// +1 on both arrivals at 0.
TEST_F(EncoderScanner, CountsAStepWhenItArrivesAtAMultipleOfTheMode) {
  const std::vector<CountCase> cases = {
      {"mode 4 up through the phases", 4, {1, 2, 3, 0}, {0, 0, 0, -1}},
      {"mode 4 down through the phases", 4, {3, 2, 1, 0}, {0, 0, 0, +1}},
      {"mode 4 back and forth across 0", 4, {1, 0, 1, 0}, {0, +1, 0, +1}},
      {"mode 4 one step down and back", 4, {3, 0}, {0, -1}},
      {"mode 2 up", 2, {1, 2, 3, 0}, {0, -1, 0, -1}},
      {"mode 2 down", 2, {3, 2, 1, 0}, {0, +1, 0, +1}},
      {"mode 1 up", 1, {1, 2, 3, 0}, {-1, -1, -1, -1}},
      {"mode 1 down", 1, {3, 2, 1, 0}, {+1, +1, +1, +1}},
      {"unchanged inputs", 1, {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto &c : cases) {
    firmware_test::reset_modules();
    encScanTimer = Tempix_GetTimer(0u);
    encoders[1].encoderMode = c.mode;
    for (std::size_t i = 0; i < c.phases.size(); i++) {
      const uint16 before = encoders[1].counterValue;
      scan(1, c.phases[i]);
      // Both operands are promoted to int, so a step down shows as -1 and not as 65535.
      const int change = encoders[1].counterValue - before;
      EXPECT_EQ(change, c.counts[i]) << c.name << ", scan " << i;
      // The previous count is saved before the inputs are read, so it must match even when the
      // scan counts nothing.
      EXPECT_EQ(encoders[1].lastCounterValue, before) << c.name << ", scan " << i;
      // Direction is written only by a counted step; after other scans it still holds the earlier
      // sign.
      if (change != 0) {
        EXPECT_EQ(encoders[1].direction, change > 0 ? '+' : '-') << c.name << ", scan " << i;
      }
    }
    EXPECT_EQ(encoders[1].sLast, c.phases.back()) << c.name;
  }
}

TEST_F(EncoderScanner, ATwoPositionJumpIsDroppedAndTheNextStepCountsFromTheOldPhase) {
  // From 0 the jump to 2 is dropped; 3 then differs from 0 by one step down (+1 sense).
  const std::array<std::pair<uint8, int>, 3> modes = {{{1, +1}, {2, 0}, {4, 0}}};
  for (const auto &[mode, count] : modes) {
    firmware_test::reset_modules();
    encScanTimer = Tempix_GetTimer(0u);
    encoders[0].encoderMode = mode;
    // The difference is 2, an even number, so the scan returns before sLast or the count is
    // touched.
    scan(0, 2);
    EXPECT_EQ(encoders[0].sLast, 0u) << "mode " << int{mode};
    EXPECT_EQ(encoders[0].counterValue, 32768u) << "mode " << int{mode};
    // Measured from the kept phase 0, the difference is 3 and the step is accepted in each mode.
    // Phase 3 is a multiple of 1 but not of 2 or 4, so only mode 1 counts it.
    scan(0, 3);
    EXPECT_EQ(encoders[0].sLast, 3u) << "mode " << int{mode};
    EXPECT_EQ(encoders[0].counterValue - 32768, count) << "mode " << int{mode};
  }
}

TEST_F(EncoderScanner, AThreePositionJumpCountsAsOneStepTheOtherWay) {
  // With the table's mode 2, arriving at phase 1 would not count; mode 1 makes both scans visible
  // in the count.
  encoders[2].encoderMode = 1u;
  scan(2, 1);  // accepted, counted -1
  const uint16 before = encoders[2].counterValue;
  // The scanner sees only 0 - 1 = 255, the same difference as a single step back, and so adds 1.
  scan(2, 0);  // turned 1 -> 2 -> 3 -> 0 between samples
  EXPECT_EQ(encoders[2].counterValue - before, +1);
  EXPECT_EQ(encoders[2].direction, '+');
}

TEST_F(EncoderScanner, TheCountWrapsAndDirectionFollowsTheUnsignedComparison) {
  encoders[1].encoderMode = 1u;
  encoders[1].counterValue = 65535u;
  // 65535 + 2 - 1 is cut to 16 bits and gives 0. Since 65535 < 0 is false, direction becomes '-'
  // although the step was +1.
  scan(1, 3);  // +1
  EXPECT_EQ(encoders[1].counterValue, 0u);
  EXPECT_EQ(encoders[1].direction, '-');
  // The difference 0 - 3 is 253, whose bit 1 is clear, so the count goes from 0 to 65535 and
  // compares as a rise.
  scan(1, 0);  // -1
  EXPECT_EQ(encoders[1].counterValue, 65535u);
  EXPECT_EQ(encoders[1].direction, '+');
}

TEST_F(EncoderScanner, EachScanMovesToTheNextEncoderAndSelectsOnlyIt) {
  struct Case {
    uint8 entry;    // encoderIdx on entry
    uint8 scanned;  // encoder scanned
    const char *select;
  };
  const std::array<Case, 5> cases = {{{0, 1, "ENCC_Write(0xFD)"},
                                      {1, 2, "ENCC_Write(0xFB)"},
                                      {2, 0, "ENCC_Write(0xFE)"},
                                      {3, 0, "ENCC_Write(0xFE)"},
                                      {255, 0, "ENCC_Write(0xFE)"}}};
  // Entry 3 becomes 4 and is brought back by the range test, while 255 + 1 is already 0 after the
  // cast to uint8.
  for (const auto &[entry, scanned, select] : cases) {
    firmware_test::reset_modules();
    encScanTimer = Tempix_GetTimer(0u);
    encoderIdx = entry;
    encoder_update();
    EXPECT_EQ(encoderIdx, scanned) << "entry " << int{entry};
    // The select write must come before both reads, because the shared inputs carry only the
    // encoder selected at that moment.
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{select, "ENCA_Read", "ENCB_Read"}))
        << "entry " << int{entry};
    for (int e = 0; e < 3; e++) {
      // The contacts rest at phase 0, equal to sLast, so nothing counts; the saved count alone
      // marks the scanned encoder.
      EXPECT_EQ(encoders[e].lastCounterValue, e == scanned ? 32768u : 0u) << "entry " << int{entry};
    }
  }
}

TEST_F(EncoderScanner, OnlyTheSelectedEncodersContactsAreRead) {
  // Mode 1 counts each accepted step, so taking phase 1 or 3 from another encoder would change
  // both the count and sLast.
  encoders[0].encoderMode = 1u;
  fake::pins::set_phase(1, 1);  // encoder 1 turned, encoder 0 at rest
  fake::pins::set_phase(2, 3);
  scan(0, 0);
  EXPECT_EQ(encoders[0].counterValue, 32768u);
  EXPECT_EQ(encoders[0].sLast, 0u);
}

TEST_F(EncoderScanner, ATimerThatIsNotDueChangesNothing) {
  struct Case {
    const char *name;
    // Called after reset_modules, so that each timer belongs to the freshly reset pool.
    uint32 (*make_timer)();
  };
  const std::array<Case, 3> cases = {{
      {"no timer", [] { return 0u; }},
      {"a timer not yet due",
       [] {
         const uint32 id = Tempix_GetTimer(5u);
         Tempix_SysTickCount = 4u;
         return id;
       }},
      {"a released timer",
       [] {
         const uint32 id = Tempix_GetTimer(0u);
         Tempix_ReleaseTimer(id);
         return id;
       }},
  }};
  for (const auto &c : cases) {
    firmware_test::reset_modules();
    encScanTimer = c.make_timer();
    encoderIdx = 1u;
    // Encoder 2 is next after index 1 and is one step away from its sLast, so a scan made by
    // mistake would show in the index, the table and the select writes.
    fake::pins::set_phase(2, 1);
    encoder_update();
    EXPECT_EQ(encoderIdx, 1u) << c.name;
    EXPECT_TRUE(table_is_build_time()) << c.name;
    EXPECT_TRUE(fake::calls().empty()) << c.name;
    EXPECT_TRUE(fake::pins::select_writes().empty()) << c.name;
  }
}

}  // namespace
