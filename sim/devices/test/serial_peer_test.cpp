// The serial peer's 8N1 waveform in virtual time: edges of a frame, runs of frames without
// drift, the framing-error glitch, break and noise.

#include "devices/serial_peer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace sim {
namespace {

constexpr std::uint32_t kSlot = 10;

struct Line : OutputListener {
  explicit Line(Scheduler* s) : sched(s), peer(s, kSlot) { peer.rebind(s, this); }
  void outputs_changed() override { edges.push_back({sched->now(), peer.level()}); }
  void run_until(Cycles t) {
    while (sched->next_time() <= t) {
      sched->set_now(sched->next_time());
      sched->run_due();
    }
    sched->set_now(t);
  }
  // The level at time t, running there first.
  bool level_at(Cycles t) {
    run_until(t);
    return peer.level();
  }
  Scheduler* sched;
  SerialPeer peer;
  std::vector<std::pair<Cycles, bool>> edges;
};

TEST(SerialPeer, OneByteAt115200HasItsStartDataAndStopEdgesAtExactBitTimes) {
  Scheduler sched;
  Line line(&sched);
  sched.set_now(1000);
  // 0x55 LSB first toggles at every bit: 208.33 cycles each, rounded once per edge.
  const Cycles end = line.peer.send({0x55});
  EXPECT_EQ(end, 1000u + 2083u);
  const Cycles edge[] = {1000, 1208, 1417, 1625, 1833, 2042, 2250, 2458, 2667, 2875};
  for (int i = 0; i < 10; ++i) {
    const bool after = i % 2 == 1;  // start bit low, then 1, 0, ..., stop high
    EXPECT_EQ(line.level_at(edge[i] - 1), !after) << "just before edge " << i;
    EXPECT_EQ(line.level_at(edge[i]), after) << "at edge " << i;
  }
  EXPECT_EQ(line.edges.size(), 10u);
  EXPECT_EQ(line.peer.idle_at(), end);
}

TEST(SerialPeer, ALongRunOfFramesDoesNotDrift) {
  Scheduler sched;
  Line line(&sched);
  const Cycles end = line.peer.send(std::vector<std::uint8_t>(1000, 0x00));
  // 0x00: one falling edge per frame (start) and one rise (stop).
  line.run_until(end);
  ASSERT_EQ(line.edges.size(), 2000u);
  // Frame 999 starts after 9990 bits: exactly 2,081,250 cycles (whole-bit rounding would give
  // 2,077,920).
  EXPECT_EQ(line.edges[2 * 999].first, 2'081'250u);
  EXPECT_EQ(end, 2'083'333u);
  EXPECT_TRUE(line.peer.level());
}

TEST(SerialPeer, BytesQueuedWhileSendingFollowBackToBackAndLaterOnesStartWhenIdle) {
  Scheduler sched;
  Line line(&sched);
  line.peer.send({0xFF});
  sched.set_now(500);  // mid-frame
  const Cycles end = line.peer.send({0xFF});
  EXPECT_EQ(end, 4167u);  // 20 bits of 208.33 from 0
  line.run_until(10'000);
  ASSERT_EQ(line.edges.size(), 4u);
  EXPECT_EQ(line.edges[2].first, 2083u);  // second start bit right after the first stop bit
  EXPECT_EQ(line.peer.send({0xFF}), 10'000u + 2083u);
}

TEST(SerialPeer, TheErrorCharacterStartsWithAGlitchShorterThanHalfABit) {
  Scheduler sched;
  Line line(&sched);
  const Cycles end = line.peer.send_error();
  line.run_until(end);
  ASSERT_EQ(line.edges.size(), 2u);
  const Cycles width = line.edges[1].first - line.edges[0].first;
  EXPECT_EQ(width, 52u);  // a quarter of 208.33
  EXPECT_LT(width, 208u / 2);
  EXPECT_EQ(end, 4167u);  // the frame and a frame of idle line
  EXPECT_TRUE(line.peer.level());
}

TEST(SerialPeer, ABreakHoldsTheLineLowForItsDurationThenFramesFollow) {
  Scheduler sched;
  Line line(&sched);
  sched.set_now(100);
  const Cycles end = line.peer.send_break(50'000);
  EXPECT_EQ(end, 50'100u);
  EXPECT_TRUE(line.level_at(99));
  EXPECT_FALSE(line.level_at(100));
  EXPECT_FALSE(line.level_at(50'099));
  EXPECT_TRUE(line.level_at(50'100));
  EXPECT_EQ(line.peer.send({0x00}), 50'100u + 2083u);
}

TEST(SerialPeer, ABitRateChangeAppliesToWhatIsQueuedNext) {
  Scheduler sched;
  Line line(&sched);
  line.peer.send({0xFF});
  line.peer.set_baud(9600);
  const Cycles end = line.peer.send({0x00});
  EXPECT_EQ(end, 2083u + 25'000u);  // 2500 cycles per bit
  line.run_until(end);
  ASSERT_EQ(line.edges.size(), 4u);
  EXPECT_EQ(line.edges[3].first, 2083u + 22'500u);  // stop bit after start and 8 data bits
}

TEST(SerialPeer, BitRatesOutsideTheClockAreRejected) {
  Scheduler sched;
  SerialPeer peer(&sched, kSlot);
  const double rates[] = {0.0, -9600.0, 48e6, std::nan(""), HUGE_VAL};
  for (double rate : rates) {
    EXPECT_THROW(peer.set_baud(rate), std::invalid_argument) << rate;
  }
  EXPECT_EQ(peer.baud(), SerialPeer::kDefaultBaud);
}

TEST(SerialPeer, NoiseIsShortGlitchesThatRepeatWithTheSeed) {
  auto run = [](std::uint64_t seed) {
    Scheduler sched;
    Line line(&sched);
    const Cycles end = line.peer.send_noise(100'000, seed);
    EXPECT_EQ(end, 100'000u);
    line.run_until(end);
    EXPECT_TRUE(line.peer.level());
    return line.edges;
  };
  const auto a = run(5);
  EXPECT_EQ(a, run(5));
  EXPECT_NE(a, run(6));
  ASSERT_GE(a.size(), 100u);
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    EXPECT_FALSE(a[i].second);
    EXPECT_LE(a[i + 1].first - a[i].first, 53u) << "glitch at " << a[i].first;
  }
}

}  // namespace
}  // namespace sim
