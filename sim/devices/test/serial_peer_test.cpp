// The serial peer's waveform in virtual time: edges of a frame in each framing, runs of frames
// without drift, the framing-error glitch, break and noise.

#include "devices/serial_peer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace sim {
namespace {

constexpr std::uint32_t kSlot = 10;

struct Line : OutputListener {
  explicit Line(Scheduler* s) : sched(s), peer(s, kSlot) { peer.set_listener(this); }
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
  line.peer.set_bit_rate(9600);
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
    EXPECT_THROW(peer.set_bit_rate(rate), std::invalid_argument) << rate;
  }
  EXPECT_EQ(peer.bit_rate(), SerialPeer::kDefaultBitRate);
}

TEST(SerialPeer, FramesCarryTheirDataParityAndStopBitsAtExactBitTimesInEveryFraming) {
  using P = SerialFraming::Parity;
  struct Case {
    SerialFraming framing;
    double rate;
    std::vector<std::uint8_t> bytes;
    // The level of each bit time from the first start bit on: start, data LSB first, parity,
    // stop bits, frame after frame (spaces only for reading).
    std::string bits;
  };
  const Case cases[] = {
      {{8, P::kNone, 1}, 115200, {0x55}, "0 10101010 1"},
      {{7, P::kEven, 2}, 9600, {0x55}, "0 1010101 0 11"},
      {{7, P::kEven, 2}, 9600, {0x57, 0x01}, "0 1110101 1 11  0 1000000 1 11"},
      {{7, P::kOdd, 1}, 19200, {'A'}, "0 1000001 1 1"},
      {{7, P::kOdd, 1}, 19200, {0x80}, "0 0000000 1 1"},  // bit 7 does not go out
      {{5, P::kNone, 2}, 50, {0xF3}, "0 11001 11"},
      {{6, P::kMark, 1}, 300, {0x00}, "0 000000 1 1"},
      {{8, P::kSpace, 2}, 1'234'567, {0xFF}, "0 11111111 0 11"},
      {{8, P::kEven, 1}, 2'000'000, {0x03}, "0 11000000 0 1"},
      {{8, P::kOdd, 2}, 115200, {0x80}, "0 00000001 0 11"},
      {{6, P::kEven, 1}, 57600, {0x3F}, "0 111111 0 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing.name() + " at " + std::to_string(c.rate));
    std::string bits;
    for (char b : c.bits) {
      if (b != ' ') {
        bits.push_back(b);
      }
    }
    Scheduler sched;
    Line line(&sched);
    sched.set_now(1000);
    line.peer.set_bit_rate(c.rate);
    line.peer.set_framing(c.framing);
    const Cycles end = line.peer.send(c.bytes);
    const double per_bit = static_cast<double>(kCpuHz) / c.rate;
    const auto edge = [&](std::size_t n) {
      return static_cast<Cycles>(std::llround(1000.0 + static_cast<double>(n) * per_bit));
    };
    ASSERT_EQ(bits.size(), c.bytes.size() * static_cast<std::size_t>(c.framing.bits()));
    EXPECT_EQ(end, edge(bits.size()));
    EXPECT_TRUE(line.level_at(999));
    for (std::size_t n = 0; n < bits.size(); ++n) {
      const bool want = bits[n] == '1';
      EXPECT_EQ(line.level_at(edge(n)), want) << "bit " << n << " at its start";
      EXPECT_EQ(line.level_at(edge(n + 1) - 1), want) << "bit " << n << " at its end";
    }
    EXPECT_TRUE(line.level_at(end + 10'000'000));
    // One edge per change of level: no glitches between bits.
    std::size_t changes = 0;
    for (std::size_t n = 0; n < bits.size(); ++n) {
      changes += (bits[n] == '1') != (n == 0 || bits[n - 1] == '1');
    }
    changes += bits.back() == '0';
    EXPECT_EQ(line.edges.size(), changes);
  }
}

TEST(SerialPeer, AFramingChangeAppliesToWhatIsQueuedNextWithoutBreakingTheRun) {
  Scheduler sched;
  Line line(&sched);
  line.peer.send({0xFF});  // 8N1: 10 bits
  line.peer.set_framing({7, SerialFraming::Parity::kEven, 2});
  const Cycles end = line.peer.send({0x00});  // 11 bits
  EXPECT_EQ(end, 4375u);                      // 21 bits of 208.33 from 0
  line.run_until(end);
  ASSERT_EQ(line.edges.size(), 4u);
  EXPECT_EQ(line.edges[2].first, 2083u);  // the second start bit
  EXPECT_EQ(line.edges[3].first, 3958u);  // 9 bits later: 7 data and the even parity bit low
  EXPECT_EQ(line.peer.send_error(), 4375u + 4583u) << "two frames of 11 bits";
}

TEST(SerialPeer, FramingsOutsideFiveToEightDataBitsOrOneToTwoStopBitsAreRejected) {
  Scheduler sched;
  SerialPeer peer(&sched, kSlot);
  const SerialFraming bad[] = {{4, SerialFraming::Parity::kNone, 1},
                               {9, SerialFraming::Parity::kNone, 1},
                               {8, SerialFraming::Parity::kNone, 0},
                               {8, SerialFraming::Parity::kNone, 3},
                               {8, static_cast<SerialFraming::Parity>('X'), 1}};
  for (const SerialFraming& f : bad) {
    EXPECT_THROW(peer.set_framing(f), std::invalid_argument) << f.data_bits << " " << f.stop_bits;
  }
  EXPECT_EQ(peer.framing(), SerialFraming{});
}

TEST(SerialFraming, TheShortFormReadsBackAndAnythingElseIsRefused) {
  const std::pair<const char*, const char*> good[] = {
      {"8N1", "8N1"}, {"7E2", "7E2"}, {"5o1", "5O1"}, {"6M2", "6M2"}, {"8s1", "8S1"}};
  for (const auto& [text, name] : good) {
    const auto f = SerialFraming::parse(text);
    ASSERT_TRUE(f.has_value()) << text;
    EXPECT_EQ(f->name(), name);
  }
  EXPECT_EQ(SerialFraming::parse("7E2"), (SerialFraming{7, SerialFraming::Parity::kEven, 2}));
  for (const char* text : {"", "8N", "8N12", "4N1", "9N1", "8N0", "8N3", "8X1", "N81", " 8N1"}) {
    EXPECT_FALSE(SerialFraming::parse(text).has_value()) << text;
  }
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
