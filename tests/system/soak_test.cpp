// A seeded soak on the real image: the three knobs turned at random, some of them with contact
// bounce, while the serial line carries lines at safe rates, bursts of random bytes, framing
// errors and breaks. Nothing may fault or misuse the hardware, each knob without bounce must end
// on exactly the detents turned, the first line after a quiet gap shows exactly, and the
// process's memory stays flat. A few virtual minutes by default; TRIVANE_SOAK_SECONDS sets the
// length (3600 for the hour) and TRIVANE_SOAK_SEED the seed.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "image.hpp"

namespace trivane::system {
namespace {

constexpr std::uint64_t kDefaultSeconds = 180;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    return fallback;
  }
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n == 0) {
    ADD_FAILURE() << name << "=" << v << " is not a positive whole number";
    return fallback;
  }
  return n;
}

// The resident set of this process in kB (VmRSS), 0 where /proc does not tell.
std::uint64_t rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kb = 0;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

struct Knob {
  bool bounces = false;
  int steps_left = 0;
  int dir = 1;
  sim::Cycles every = 0;
  sim::Cycles next = 0;
  long detents = 0;  // net detents turned
};

struct Figures {
  std::uint64_t turns = 0;
  std::uint64_t steps = 0;
  std::uint64_t safe_lines = 0;
  std::uint64_t burst_bytes = 0;
  std::uint64_t errors = 0;
  std::uint64_t breaks = 0;
};

TEST(Soak, RandomKnobsAndLinesNeitherFaultNorMiscountNorGrow) {
  const std::uint64_t seconds = env_or("TRIVANE_SOAK_SECONDS", kDefaultSeconds);
  const std::uint64_t seed = env_or("TRIVANE_SOAK_SEED", 13);
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };

  sim::Board board = Image::started();
  board.diagnostics().set_echo(false);
  const std::uint64_t rss_before = rss_kb();
  const sim::Cycles start = board.now();
  const sim::Cycles end = start + seconds * sim::kCpuHz;

  std::array<Knob, 3> knobs{};
  for (int k = 0; k < 3; ++k) {
    Knob& knob = knobs[static_cast<std::size_t>(k)];
    knob.bounces = pick(0, 2) == 0;
    if (knob.bounces) {
      board.encoder_bounce(k, pick(100, 5000) * kUs, seed * 7 + static_cast<std::uint64_t>(k));
    }
    knob.next = start + pick(0, 500) * kMs;
  }
  Figures f;
  sim::Cycles serial_next = start;

  while (board.now() < end) {
    sim::Cycles goal = std::min(end, serial_next);
    for (const Knob& knob : knobs) {
      goal = std::min(goal, knob.next);
    }
    if (goal > board.now()) {
      const sim::Board::Stop stop = board.run_until(goal);
      ASSERT_EQ(stop, sim::Board::Stop::kTime)
          << "at " << sim::seconds_from_cycles(board.now()) << " s, seed " << seed;
    }
    for (int k = 0; k < 3; ++k) {
      Knob& knob = knobs[static_cast<std::size_t>(k)];
      if (knob.next > board.now()) {
        continue;
      }
      if (knob.steps_left == 0) {
        // A new turn: 1 to 6 detents; a knob without bounce at a rate the scan follows
        // (10 to 30 ms a phase step), one with bounce at any rate from 3 ms.
        const int detents = static_cast<int>(pick(1, 6));
        knob.dir = pick(0, 1) == 0 ? 1 : -1;
        knob.steps_left = detents * sim::Board::encoder_steps_per_detent(k);
        knob.every = (knob.bounces ? pick(3, 30) : pick(10, 30)) * kMs;
        knob.detents += knob.dir * detents;
        ++f.turns;
      }
      board.encoder_step(k, knob.dir);
      ++f.steps;
      --knob.steps_left;
      // After the last step of a turn, a rest of up to a second.
      knob.next = board.now() + knob.every + (knob.steps_left == 0 ? pick(0, 1000) * kMs : 0);
    }
    if (serial_next <= board.now()) {
      const std::uint64_t what = pick(0, 9);
      sim::Cycles done = board.now();
      if (what < 5) {
        // A line of printable text, after a gap longer than the line step takes.
        std::vector<std::uint8_t> line(pick(1, 40));
        for (std::uint8_t& c : line) {
          c = static_cast<std::uint8_t>(pick(0x20, 0x7E));
        }
        line.push_back('\r');
        done = board.serial_send(line);
        ++f.safe_lines;
      } else if (what < 7) {
        // A burst of any bytes, CR and LF and 0 included, faster than the lines are taken.
        std::vector<std::uint8_t> burst(pick(1, 200));
        for (std::uint8_t& c : burst) {
          c = static_cast<std::uint8_t>(pick(0, 255));
        }
        done = board.serial_send(burst);
        f.burst_bytes += burst.size();
      } else if (what < 9) {
        done = board.serial_send_error();
        ++f.errors;
      } else {
        done = board.serial_send_break(pick(1, 100) * kMs);
        ++f.breaks;
      }
      serial_next = done + pick(20, 300) * kMs;
    }
  }

  // Turns under way at the end are finished at their rate.
  for (int k = 0; k < 3; ++k) {
    Knob& knob = knobs[static_cast<std::size_t>(k)];
    if (knob.steps_left > 0 && knob.next > board.now()) {
      ASSERT_EQ(board.run_until(knob.next), sim::Board::Stop::kTime);
    }
    for (; knob.steps_left > 0; --knob.steps_left) {
      board.encoder_step(k, knob.dir);
      ++f.steps;
      ASSERT_EQ(board.run_for(knob.every), sim::Board::Stop::kTime);
    }
  }
  // Quiet: every knob at rest and its bounce settled, the line idle; then one line on its own.
  ASSERT_EQ(board.run_until(std::max(board.now(), board.serial_idle_at()) + 500 * kMs),
            sim::Board::Stop::kTime);
  EXPECT_TRUE(passed(run_script(board,
                                "send \"\\r\"\nwait 50ms\nsend \"soak done\\r\"\n"
                                "until row 0 \"soak done\" within 50ms\n")));
  EXPECT_FALSE(board.fault().has_value());
  EXPECT_TRUE(no_misuse(board));
  for (int k = 0; k < 3; ++k) {
    const Knob& knob = knobs[static_cast<std::size_t>(k)];
    const auto expected = static_cast<std::uint16_t>(32768 + knob.detents);
    std::printf("knob %d%s: %+ld detents turned, count %u (expected %u)\n", k,
                knob.bounces ? " (bounce)" : "", knob.detents, count_of(board, k), expected);
    if (!knob.bounces) {
      EXPECT_EQ(count_of(board, k), expected) << "knob " << k << ", seed " << seed;
    }
  }
  const std::uint64_t rss_after = rss_kb();
  const sim::Board::SerialOverflows overflows = board.serial_overflows();
  std::printf(
      "soak: %llu s virtual, seed %llu: %llu turns (%llu phase steps), %llu lines, %llu burst "
      "bytes, %llu framing errors, %llu breaks, %llu overflows (%llu characters lost)\n"
      "memory: %llu kB resident before, %llu kB after\n",
      static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(seed),
      static_cast<unsigned long long>(f.turns), static_cast<unsigned long long>(f.steps),
      static_cast<unsigned long long>(f.safe_lines), static_cast<unsigned long long>(f.burst_bytes),
      static_cast<unsigned long long>(f.errors), static_cast<unsigned long long>(f.breaks),
      static_cast<unsigned long long>(overflows.count),
      static_cast<unsigned long long>(overflows.characters),
      static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(rss_after));
  // Loose: a leak per event would grow by far more than this over thousands of events.
  if (rss_before > 0) {
    EXPECT_LT(rss_after, rss_before * 2 + 64 * 1024) << "resident memory grew";
  }
}

}  // namespace
}  // namespace trivane::system
