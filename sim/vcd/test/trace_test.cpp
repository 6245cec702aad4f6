// Pin traces of the real image: the first enable pulses of the display bus, read back from the
// VCD file, against the pin changes the board reports and the display controller's timing.

#include "vcd/trace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "vcd/reader.hpp"

namespace sim::vcd {
namespace {

constexpr Cycles kMs = kCpuHz / 1000;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/trivane-vcd-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Hands every pin change to the trace and keeps a copy in cycles.
class Tee final : public PinObserver {
 public:
  explicit Tee(PinTrace& trace) : trace_(trace) {}
  void pin_changed(Pin pin, bool level, Cycles at) override {
    trace_.pin_changed(pin, level, at);
    if (pin == Pin::kLcdE) {
      e.push_back({at, level});
    }
  }
  struct Edge {
    Cycles at;
    bool level;
  };
  std::vector<Edge> e;

 private:
  PinTrace& trace_;
};

// The level of a signal at `time`, from its changes.
bool level_at(const std::vector<Trace::Change>& changes, std::uint64_t time) {
  bool level = false;
  for (const Trace::Change& c : changes) {
    if (c.time > time) {
      break;
    }
    level = c.level;
  }
  return level;
}

struct Pulse {
  std::uint64_t rise;
  std::uint64_t fall;
};

std::vector<Pulse> pulses(const std::vector<Trace::Change>& changes) {
  std::vector<Pulse> out;
  for (std::size_t i = 1; i + 1 < changes.size(); ++i) {
    if (changes[i].level && !changes[i + 1].level) {
      out.push_back({changes[i].time, changes[i + 1].time});
    }
  }
  return out;
}

TEST(PinTrace, RecordsTheDisplayInitialisationAsTheImageDrivesIt) {
  TempDir dir;
  const std::string path = dir.file("start.vcd");
  Board board(TRIVANE_FIRMWARE_ELF);
  PinTrace trace(path, board);
  Tee tee(trace);
  board.set_pin_observer(&tee);
  board.run_until(60 * kMs);
  board.set_pin_observer(nullptr);
  trace.close(board.now());

  const Trace t = parse(read_file(path));
  EXPECT_EQ(t.timescale, "1ns");
  for (const char* name : {"LCD_DB4", "LCD_DB5", "LCD_DB6", "LCD_DB7", "LCD_E", "LCD_RS", "LCD_RW",
                           "ENCC0", "ENCC1", "ENCC2", "ENCA", "ENCB", "RX"}) {
    EXPECT_EQ(t.signals.count(name), 1u) << name;
  }
  const std::vector<Pulse> e = pulses(t.at("LCD_E"));
  ASSERT_GE(e.size(), 6u) << "the initialisation sends at least four nibbles and a byte";

  // Widths and times in the file are the board's own edges, to the nanosecond.
  ASSERT_GE(tee.e.size(), 2 * e.size());
  for (std::size_t i = 0; i < e.size(); ++i) {
    ASSERT_TRUE(tee.e[2 * i].level);
    EXPECT_EQ(e[i].rise, ns_from_cycles(tee.e[2 * i].at)) << "pulse " << i;
    EXPECT_EQ(e[i].fall, ns_from_cycles(tee.e[2 * i + 1].at)) << "pulse " << i;
    // The driver holds E high for a 2-cycle store and at least 8 NOPs; the controller needs
    // 230 ns high and 500 ns from one rise to the next.
    EXPECT_GE(tee.e[2 * i + 1].at - tee.e[2 * i].at, 10u) << "pulse " << i;
    EXPECT_GE(e[i].fall - e[i].rise, 230u) << "pulse " << i;
    if (i > 0) {
      EXPECT_GE(e[i].rise - e[i - 1].rise, 500u) << "pulse " << i;
    }
  }
  std::printf("first E pulses (ns high): %llu %llu %llu %llu %llu %llu\n",
              static_cast<unsigned long long>(e[0].fall - e[0].rise),
              static_cast<unsigned long long>(e[1].fall - e[1].rise),
              static_cast<unsigned long long>(e[2].fall - e[2].rise),
              static_cast<unsigned long long>(e[3].fall - e[3].rise),
              static_cast<unsigned long long>(e[4].fall - e[4].rise),
              static_cast<unsigned long long>(e[5].fall - e[5].rise));

  // Initialisation by instruction: nibbles 3, 3, 3, 2 with RS = 0 and R/W = 0, latched on the
  // falling edge, the first more than 15 ms after power-on, then waits of 4.1 ms and 100 us.
  const unsigned expected[] = {0x3, 0x3, 0x3, 0x2};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t at = e[i].fall - 1;
    unsigned nibble = 0;
    for (int bit = 0; bit < 4; ++bit) {
      nibble |= static_cast<unsigned>(level_at(t.at("LCD_DB" + std::to_string(4 + bit)), at))
                << bit;
    }
    EXPECT_EQ(nibble, expected[i]) << "nibble " << i;
    EXPECT_FALSE(level_at(t.at("LCD_RS"), at)) << "nibble " << i;
    EXPECT_FALSE(level_at(t.at("LCD_RW"), at)) << "nibble " << i;
  }
  EXPECT_GT(e[0].rise, 15'000'000u);
  EXPECT_GT(e[1].rise - e[0].fall, 4'100'000u);
  EXPECT_GT(e[2].rise - e[1].fall, 100'000u);
  EXPECT_GT(e[3].rise - e[2].fall, 100'000u);
}

TEST(PinTrace, TheCommandLineWritesATraceAndNamesAFileItCannotWrite) {
  TempDir dir;
  const std::string path = dir.file("run.vcd");
  const std::string sim = TRIVANE_SIM;
  const std::string log = dir.file("log");
  int status =
      std::system((sim + " --headless --for 100ms --vcd " + path + " > " + log + " 2>&1").c_str());
  ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(log);
  const Trace t = parse(read_file(path));
  EXPECT_GE(pulses(t.at("LCD_E")).size(), 6u);
  // The select lines all start low, as the chip configuration leaves them.
  EXPECT_FALSE(t.at("ENCC0").front().level);
  EXPECT_NE(read_file(log).find("pin changes traced into " + path), std::string::npos);

  const std::string bad = dir.file("no/such/dir/run.vcd");
  status =
      std::system((sim + " --headless --for 10ms --vcd " + bad + " > " + log + " 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(read_file(log).find("cannot write the pin trace '" + bad + "'"), std::string::npos)
      << read_file(log);
}

}  // namespace
}  // namespace sim::vcd
