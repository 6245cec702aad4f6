// The tick count's wrap from 2^32 - 1 to 0, 49.7 days after power-on, brought within reach by
// setting the count a few seconds short of it with the scenario command `set var`.

#include <cstdio>
#include <vector>

#include "image.hpp"

namespace trivane::system {
namespace {

constexpr std::uint32_t kTicksBeforeWrap = 4000;  // 4 s of ticks

struct Sample {
  sim::Cycles at;
  std::uint32_t tick;
  std::uint32_t due;     // the scan timer's due point: where its current period began
  std::uint8_t scanned;  // encoderIdx: the knob scanned last
};

std::uint32_t read(const sim::Board& board, const sim::Board::Variable& v) {
  return board.read_memory(v.address, v.size);
}
std::uint32_t read(const sim::Board& board, const std::string& name) {
  return read(board, board.variable(name));
}

// Samples the tick, the scan timer and the scanned knob every 10 us for `length`.
std::vector<Sample> sample(sim::Board& board, sim::Cycles length) {
  const std::uint32_t slot = (read(board, "encScanTimer") - 1) & 3;
  const sim::Board::Variable due =
      board.variable("Tempix_TimerSCount[" + std::to_string(slot) + "]");
  const sim::Board::Variable tick = board.variable("Tempix_SysTickCount");
  const sim::Board::Variable scanned = board.variable("encoderIdx");
  std::vector<Sample> out;
  const sim::Cycles end = board.now() + length;
  while (board.now() < end) {
    EXPECT_EQ(board.run_for(10 * kUs), sim::Board::Stop::kTime);
    out.push_back({board.now(), read(board, tick), read(board, due),
                   static_cast<std::uint8_t>(read(board, scanned))});
  }
  return out;
}

// The board started with the tick count 4 s short of the wrap, run to 100 ms before it.
sim::Board near_the_wrap() {
  sim::Board board = Image::power_on();
  // The count stands still until the timer pool starts after the 3 s start-up screen.
  EXPECT_TRUE(passed(run_script(board, "wait 100ms\nset var Tempix_SysTickCount " +
                                           std::to_string(0u - kTicksBeforeWrap) +
                                           "\nuntil row 3 \"enc:2 v:32768 c:0\" within 3.5s\n")));
  const std::uint32_t left = 0u - read(board, "Tempix_SysTickCount");
  EXPECT_GT(left, 3900u);
  EXPECT_LE(left, kTicksBeforeWrap);
  EXPECT_EQ(board.run_for((left - 100) * kMs), sim::Board::Stop::kTime);
  return board;
}

TEST(TickWrap, ScansKeepTheirPeriodAndTheScanTimerItsDuePointsAcrossTheWrap) {
  sim::Board board = near_the_wrap();
  const std::vector<Sample> s = sample(board, 200 * kMs);
  ASSERT_FALSE(s.empty());
  EXPECT_GT(s.front().tick, 0xFFFF'FF00u) << "the window starts before the wrap";
  EXPECT_LT(s.back().tick, 0x100u) << "and ends after it";

  std::vector<sim::Cycles> tick_at;
  std::vector<sim::Cycles> scan_at;
  std::uint32_t max_lag = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const Sample& a = s[i - 1];
    const Sample& b = s[i];
    if (b.tick != a.tick) {
      EXPECT_EQ(b.tick, a.tick + 1) << "the count steps by one, also from 2^32 - 1 to 0";
      tick_at.push_back(b.at);
    }
    if (b.due != a.due) {
      EXPECT_EQ(b.due, a.due + 1) << "each due point is one period after the last";
    }
    if (b.scanned != a.scanned) {
      EXPECT_EQ(b.scanned, (a.scanned + 1) % 3) << "the knobs are scanned in turn";
      scan_at.push_back(b.at);
    }
    max_lag = std::max(max_lag, b.tick - b.due);  // modulo 2^32, as the firmware computes it
  }
  // Without redraws a scan follows each tick at once: within a sample of it.
  EXPECT_LE(max_lag, 1u);
  ASSERT_GT(tick_at.size(), 150u);
  EXPECT_EQ(scan_at.size(), tick_at.size()) << "one scan per tick, none lost or doubled";
  sim::Cycles shortest = ~sim::Cycles{0};
  sim::Cycles longest = 0;
  for (std::size_t i = 1; i < scan_at.size(); ++i) {
    shortest = std::min(shortest, scan_at[i] - scan_at[i - 1]);
    longest = std::max(longest, scan_at[i] - scan_at[i - 1]);
  }
  std::printf("scan intervals across the wrap: %.3f to %.3f ms; largest lag of the due point %u\n",
              static_cast<double>(shortest) / kMs, static_cast<double>(longest) / kMs, max_lag);
  EXPECT_GE(shortest, kMs - 20 * kUs);
  EXPECT_LE(longest, kMs + 20 * kUs);
}

TEST(TickWrap, RowsKeepUpdatingWhileAKnobTurnsAcrossTheWrap) {
  sim::Board board = near_the_wrap();
  const std::uint32_t before = read(board, "Tempix_SysTickCount");
  // Twenty phase steps every 10 ms: from 100 ms before the wrap to 100 ms after it.
  EXPECT_TRUE(passed(run_script(board, R"(
    turn 1 10
    expect row 2 "enc:1 v:32778 c:10"
    turn 2 -3 every 5ms
    expect screen "Trivane Dial Monitor" "enc:0 v:32768 c:0" "enc:1 v:32778 c:10" "enc:2 v:32765 c:-3"
  )")));
  const std::uint32_t after = read(board, "Tempix_SysTickCount");
  EXPECT_GT(before, 0xFFFF'0000u);
  EXPECT_LT(after, 0x1000u) << "the turns went across the wrap";
  EXPECT_TRUE(no_misuse(board));
  EXPECT_FALSE(board.fault().has_value());
}

}  // namespace
}  // namespace trivane::system
