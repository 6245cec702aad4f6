// The encoder rows on the real image: counting by each knob's mode in both senses, redraws only
// on change, rows past 20 characters, and contact bounce.

#include <optional>
#include <vector>

#include "image.hpp"

namespace trivane::system {
namespace {

std::string expect_screen(const Screen& s) {
  std::string line = "expect screen";
  for (const std::string& r : s) {
    line += " \"" + r + "\"";
  }
  return line + "\n";
}

TEST(EncoderRows, EachKnobCountsOnePerDetentClockwiseUpAndCounterClockwiseDown) {
  const struct {
    int enc;
    int detents;
    const char* row;
  } cases[] = {
      {0, 1, "enc:0 v:32769 c:1   "},  {0, -1, "enc:0 v:32767 c:-1  "},
      {1, 3, "enc:1 v:32771 c:3   "},  {1, -2, "enc:1 v:32766 c:-2  "},
      {2, 12, "enc:2 v:32780 c:12  "}, {2, -1, "enc:2 v:32767 c:-1  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("encoder " + std::to_string(c.enc) + ", " + std::to_string(c.detents));
    sim::Board board = Image::started();
    Screen expected = started_screen();
    expected[static_cast<std::size_t>(c.enc) + 1] = c.row;
    EXPECT_TRUE(
        passed(run_script(board, "turn " + std::to_string(c.enc) + " " + std::to_string(c.detents) +
                                     "\n" + expect_screen(expected))));
    EXPECT_EQ(count_of(board, c.enc), 32768 + c.detents);
  }
}

TEST(EncoderRows, KnobZeroCountsOncePerFourPhaseStepsAndKnobsOneAndTwoOncePerTwo) {
  sim::Board board = Image::started();
  EXPECT_TRUE(passed(run_script(board, R"(
    step 0 3
    expect row 1 "enc:0 v:32768 c:0"
    step 0 1
    expect row 1 "enc:0 v:32769 c:1"
    step 1 1
    expect row 2 "enc:1 v:32768 c:0"
    step 1 1
    expect row 2 "enc:1 v:32769 c:1"
    step 2 -1
    expect row 3 "enc:2 v:32768 c:0"
    step 2 -3
    expect row 3 "enc:2 v:32766 c:-2"
  )")));
}

TEST(EncoderRows, JigglingKnobZeroOffItsDetentCountsOnlyOnTheReturn) {
  // Counter-clockwise leaves phase 0 for 1; the clockwise return is a +1 on arrival at 0. The
  // other way round (0, 3, 0) counts -1 on the return.
  sim::Board board = Image::started();
  EXPECT_TRUE(passed(run_script(board, R"(
    step 0 -1
    expect row 1 "enc:0 v:32768 c:0"
    step 0 1
    expect row 1 "enc:0 v:32769 c:1"
    step 0 -1
    step 0 1
    expect row 1 "enc:0 v:32770 c:2"
    step 0 1
    expect row 1 "enc:0 v:32770 c:2"
    step 0 -1
    expect row 1 "enc:0 v:32769 c:1"
  )")));
}

TEST(EncoderRows, StepsFasterThanTheScanAreMissedRatherThanMiscounted) {
  // Two phase steps between two samples of a knob look like no step at all.
  sim::Board board = Image::started();
  EXPECT_TRUE(passed(run_script(board, R"(
    step 1 2 every 0s
    wait 20ms
    expect row 2 "enc:1 v:32768 c:0"
    step 1 2 every 10ms
    expect row 2 "enc:1 v:32769 c:1"
  )")));
}

// Counts falling edges of the display's enable line: each one latches a nibble.
class EnableCounter final : public sim::PinObserver {
 public:
  void pin_changed(sim::Pin pin, bool level, sim::Cycles) override {
    if (pin == sim::Pin::kLcdE && !level) {
      ++falls;
    }
  }
  int falls = 0;
};

TEST(EncoderRows, TheDisplayIsWrittenOnlyWhenACountMoves) {
  sim::Board board = Image::started();
  ASSERT_TRUE(passed(run_script(board, "wait 20ms\n")));
  EnableCounter bus;
  board.set_pin_observer(&bus);
  ASSERT_TRUE(passed(run_script(board, "wait 300ms\n")));
  EXPECT_EQ(bus.falls, 0) << "no input, no display writes";

  // A step that does not count (phase 1 of knob 1) writes nothing either.
  ASSERT_TRUE(passed(run_script(board, "step 1 1\nwait 50ms\n")));
  EXPECT_EQ(bus.falls, 0);

  // The counted step redraws row 2 until the next scan moves on, then the bus is quiet again.
  ASSERT_TRUE(passed(run_script(board, "step 1 1 every 0s\nwait 10ms\n")));
  EXPECT_GT(bus.falls, 0);
  const int after_redraw = bus.falls;
  ASSERT_TRUE(passed(run_script(board, "wait 300ms\n")));
  EXPECT_EQ(bus.falls, after_redraw) << "the row is not written again until the count moves";
  Screen expected = started_screen();
  expected[2] = "enc:1 v:32769 c:1   ";
  EXPECT_EQ(board.screen(), expected);
  board.set_pin_observer(nullptr);
}

TEST(EncoderRows, RowsPastTwentyCharactersDropBlanksBetweenFieldsAndStayOnTheirRow) {
  // The count is set one detent short of the target and the knob turned once, so the row is
  // drawn by the firmware's own redraw path.
  const struct {
    int enc;
    unsigned count;  // after the turn
    int detents;
    const char* row;
  } cases[] = {
      {1, 31769, -1, "enc:1 v:31769 c:-999"},  // 20 characters as they are
      {1, 42767, 1, "enc:1 v:42767 c:9999"},   //
      {1, 31768, -1, "enc:1 v:31768c:-1000"},  // 21: the blank before c: goes
      {0, 42768, 1, "enc:0 v:42768c:10000"},   //
      {2, 65535, 1, "enc:2 v:65535c:32767"},   //
      {0, 22768, -1, "enc:0v:22768c:-10000"},  // 22: the blank before v: goes too
      {1, 0, -1, "enc:1v:    0c:-32768"},      //
      {2, 0, 1, "enc:2v:    0c:-32768"},       // +1 from 65535 wraps to 0
      {0, 65535, -1, "enc:0 v:65535c:32767"},  // -1 from 0 wraps to 65535
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    sim::Board board = Image::started();
    set_count(board, c.enc, static_cast<std::uint16_t>(c.count - static_cast<unsigned>(c.detents)));
    Screen expected = started_screen();
    expected[static_cast<std::size_t>(c.enc) + 1] = c.row;
    EXPECT_TRUE(
        passed(run_script(board, "turn " + std::to_string(c.enc) + " " + std::to_string(c.detents) +
                                     "\nwait 20ms\n" + expect_screen(expected))));
  }
}

TEST(Bounce, ContactBounceWellUnderTheScanPeriodLeavesEveryCountRight) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    sim::Board board = Image::started();
    for (int enc = 0; enc < 3; ++enc) {
      board.encoder_bounce(enc, 300 * kUs, seed * 10 + static_cast<unsigned>(enc));
    }
    EXPECT_TRUE(passed(run_script(board, R"(
      turn 0 5
      turn 0 -2
      turn 1 -7 every 5ms
      turn 2 4 every 4ms
      wait 20ms
      expect screen "Trivane Dial Monitor" "enc:0 v:32771 c:3" "enc:1 v:32761 c:-7" "enc:2 v:32772 c:4"
    )")));
  }
}

// Logs every level change of the shared encoder inputs.
class InputLog final : public sim::PinObserver {
 public:
  void pin_changed(sim::Pin pin, bool level, sim::Cycles at) override {
    if (pin == sim::Pin::kEncA || pin == sim::Pin::kEncB) {
      changes.push_back({pin, level, at});
    }
  }
  struct Change {
    sim::Pin pin;
    bool level;
    sim::Cycles at;
    bool operator==(const Change&) const = default;
  };
  std::vector<Change> changes;
};

TEST(Bounce, TheSameSeedRepeatsARunExactly) {
  // Bounce as long as the scan period; what matters here is that a seed gives the same run.
  const auto run = [](std::optional<std::uint64_t> seed) {
    sim::Board board = Image::started();
    if (seed) {
      board.encoder_bounce(0, 3 * kMs, *seed);
      board.encoder_bounce(1, 3 * kMs, *seed + 1);
    }
    InputLog log;
    board.set_pin_observer(&log);
    EXPECT_TRUE(passed(run_script(board, "turn 0 6 every 4ms\nturn 1 -9 every 3ms\nwait 20ms\n")));
    board.set_pin_observer(nullptr);
    return std::pair{log.changes, board.screen()};
  };
  const auto first = run(7);
  const auto again = run(7);
  const auto quiet = run(std::nullopt);
  EXPECT_EQ(first.first, again.first) << "the inputs change at the same times";
  EXPECT_EQ(first.second, again.second);
  EXPECT_GT(first.first.size(), quiet.first.size()) << "the contacts did bounce";
}

}  // namespace
}  // namespace trivane::system
