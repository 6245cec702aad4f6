// Skipping what the firmware waits on changes nothing the firmware or a person can see: every
// scenario script and a seeded set of random scenarios run with skipping and without, and the
// traces of both runs must be the same event by event: every device and core register access
// (address, value, cycle), every exception entry (number, cycle), every pin change (pin, level,
// cycle), then the screens, the time, the instruction count and the findings. Deliberately wrong
// skips (one cycle short, one pass across the next event) must show up as a difference.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/cpu.hpp"
#include "image.hpp"
#include "scenario/board_script_target.hpp"
#include "scenario/script.hpp"

namespace trivane::system {
namespace {

// One thing the trace saw.
struct Event {
  enum class Kind : std::uint8_t { kRead, kWrite, kException, kPin };
  Kind kind;
  std::uint32_t what;   // address, exception number or pin
  std::uint32_t value;  // value read or written, or pin level
  sim::Cycles at;
  bool operator==(const Event&) const = default;
};

std::string text(const Event& e) {
  static constexpr const char* kNames[] = {"read", "write", "exception", "pin"};
  char line[96];
  std::snprintf(line, sizeof line, "%s 0x%08x = 0x%08x at cycle %llu",
                kNames[static_cast<int>(e.kind)], e.what, e.value,
                static_cast<unsigned long long>(e.at));
  return line;
}

class Trace final : public sim::TraceObserver, public sim::PinObserver {
 public:
  void register_access(std::uint32_t address, unsigned /*size*/, std::uint32_t value, bool write,
                       sim::Cycles at) override {
    events.push_back({write ? Event::Kind::kWrite : Event::Kind::kRead, address, value, at});
  }
  void exception_entered(unsigned number, sim::Cycles, std::uint32_t, std::uint32_t,
                         sim::Cycles start, unsigned) override {
    events.push_back({Event::Kind::kException, number, 0, start});
  }
  void pin_changed(sim::Pin pin, bool level, sim::Cycles at) override {
    events.push_back({Event::Kind::kPin, static_cast<std::uint32_t>(pin), level ? 1u : 0u, at});
  }

  std::vector<Event> events;
};

// What the display controller's timing went by at the end of each of a scenario's runs (the
// stamps a skipped busy poll moves on), in order.
using Timings = std::vector<sim::Board::DisplayTiming>;
Timings* timings_of_run = nullptr;  // where run() collects them, while it runs a scenario

// Runs the board on for `cycles`, and notes the display's timing where the run ended.
void run_for(sim::Board& board, sim::Cycles cycles) {
  board.run_for(cycles);
  if (timings_of_run != nullptr) {
    timings_of_run->push_back(board.display_timing());
  }
}

// What a run ends with, besides its trace.
struct Ending {
  Screen screen;
  sim::Cycles now = 0;
  std::uint64_t instructions = 0;
  std::size_t misuses = 0;
  std::vector<std::string> reports;
  std::uint64_t overflows = 0;
  std::array<std::uint16_t, 3> counts{};
  std::string outcome;  // a script's status, line and report
  bool operator==(const Ending&) const = default;
};

Ending ending_of(const sim::Board& board) {
  Ending e;
  e.screen = board.screen();
  e.now = board.now();
  e.instructions = board.cpu().instructions();
  e.misuses = board.diagnostics().misuse_count();
  for (const sim::Report& r : board.diagnostics().reports()) {
    e.reports.push_back(sim::Diagnostics::format(r));
  }
  e.overflows = board.serial_overflows().characters;
  for (int enc = 0; enc < 3; ++enc) {
    e.counts[static_cast<std::size_t>(enc)] = count_of(board, enc);
  }
  return e;
}

struct Recorded {
  std::vector<Event> events;
  Timings timings;
  Ending ending;
  sim::Cpu::SkipCounts skipped;
  sim::Board::SerialFrames frames;  // received in one event, or begun so and finished bit by bit
};

// Runs `scenario` on a copy of `start`, skipping or not (or with a planted wrong skip).
template <typename Scenario>
Recorded run(const sim::Board& start, bool skipping, Scenario&& scenario,
             sim::Cpu::PlantedFault planted = sim::Cpu::PlantedFault::kNone) {
  sim::Board board = start;
  board.diagnostics().set_echo(false);
  board.set_skipping(skipping);
  board.cpu().plant_skip_fault(planted);
  const sim::Cpu::SkipCounts before = board.cpu().skip_counts();
  const sim::Board::SerialFrames frames_before = board.serial_frames();
  Trace trace;
  board.set_trace_observer(&trace);
  board.set_pin_observer(&trace);
  Timings timings;
  timings_of_run = &timings;
  std::string outcome = scenario(board);
  timings_of_run = nullptr;
  timings.push_back(board.display_timing());
  board.set_trace_observer(nullptr);
  board.set_pin_observer(nullptr);
  Recorded r{std::move(trace.events), std::move(timings), ending_of(board),
             board.cpu().skip_counts(), board.serial_frames()};
  r.frames.whole -= frames_before.whole;
  r.frames.fallen_back -= frames_before.fallen_back;
  r.ending.outcome = std::move(outcome);
  r.skipped.passes -= before.passes;
  r.skipped.iterations -= before.iterations;
  r.skipped.cycles -= before.cycles;
  r.skipped.device_passes -= before.device_passes;
  return r;
}

// Empty when both runs are the same; else the first difference.
std::string difference(const Recorded& a, const Recorded& b) {
  const std::size_t n = std::min(a.events.size(), b.events.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!(a.events[i] == b.events[i])) {
      return "event " + std::to_string(i) + ": without skipping " + text(a.events[i]) +
             ", with skipping " + text(b.events[i]);
    }
  }
  if (a.events.size() != b.events.size()) {
    return "the traces differ in length: " + std::to_string(a.events.size()) + " and " +
           std::to_string(b.events.size()) + " events";
  }
  for (std::size_t i = 0; i < std::min(a.timings.size(), b.timings.size()); ++i) {
    const sim::Board::DisplayTiming& x = a.timings[i];
    const sim::Board::DisplayTiming& y = b.timings[i];
    if (!(x == y)) {
      return "the display's timing after run " + std::to_string(i) + ": without skipping E rose " +
             std::to_string(x.e_rise) + ", fell " + std::to_string(x.e_fall) + ", RS/R/W moved " +
             std::to_string(x.control_changed) + ", data moved " + std::to_string(x.data_changed) +
             "; with skipping " + std::to_string(y.e_rise) + ", " + std::to_string(y.e_fall) +
             ", " + std::to_string(y.control_changed) + ", " + std::to_string(y.data_changed) +
             " (busy until " + std::to_string(x.busy_until) + " and " +
             std::to_string(y.busy_until) + ")";
    }
  }
  if (a.timings.size() != b.timings.size()) {
    return "the runs were cut into different numbers of slices";
  }
  const Ending& x = a.ending;
  const Ending& y = b.ending;
  if (x.screen != y.screen) {
    return "the final screens differ";
  }
  if (x.now != y.now || x.instructions != y.instructions) {
    return "time or instruction count differ: " + std::to_string(x.now) + "/" +
           std::to_string(x.instructions) + " and " + std::to_string(y.now) + "/" +
           std::to_string(y.instructions);
  }
  if (!(x == y)) {
    return "the findings, counts or outcomes differ";
  }
  return "";
}

std::string outcome_text(const scenario::Outcome& o) {
  return std::to_string(static_cast<int>(o.status)) + ":" + std::to_string(o.line) + ":" +
         o.message + ":" + std::to_string(o.end);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A script without its screenshot commands (pictures are written outside the board).
std::string without_screenshots(const std::string& source) {
  std::istringstream in(source);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 10, "screenshot") != 0) {
      out += line + "\n";
    }
  }
  return out;
}

std::vector<std::filesystem::path> scenario_scripts() {
  std::vector<std::filesystem::path> scripts;
  for (const char* dir : {"/tests/system/scripts", "/examples"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(TRIVANE_SOURCE_DIR + std::string(dir))) {
      if (entry.path().extension() == ".scn") {
        scripts.push_back(entry.path());
      }
    }
  }
  std::sort(scripts.begin(), scripts.end());
  return scripts;
}

// A random scenario from the running state: knob turns at random speeds, with and without
// bounce, serial lines at three bit rates (the firmware's 117,647, 115,200 and a sender 11 %
// slow, whose bits read wrong) and in framings shorter and longer than 8N1, bursts of lines back to
// back (which overflow the receive FIFO), framing errors, breaks and idle stretches.
std::string random_scenario(sim::Board& board, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  const auto line = [&] {
    std::vector<std::uint8_t> bytes;
    const std::uint64_t n = pick(0, 45);
    for (std::uint64_t i = 0; i < n; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(pick(0x20, 0x7E)));
    }
    bytes.push_back(pick(0, 3) == 0 ? '\n' : '\r');
    return bytes;
  };
  static constexpr double kRates[] = {115200.0, 117647.0, 105000.0};
  board.serial_bit_rate(kRates[pick(0, 2)]);
  // Mostly 8N1; also frames one bit shorter or longer than the receiver's.
  using P = sim::SerialFraming::Parity;
  static constexpr sim::SerialFraming kFramings[] = {
      {}, {}, {7, P::kEven, 1}, {7, P::kNone, 1}, {8, P::kOdd, 2}};
  board.serial_framing(kFramings[pick(0, 4)]);
  const sim::Cycles end = board.now() + 600 * kMs;
  while (board.now() < end) {
    switch (pick(0, 7)) {
      case 0:
      case 1: {  // a knob turned some steps, one every few milliseconds
        const int enc = static_cast<int>(pick(0, 2));
        const int dir = pick(0, 1) == 0 ? 1 : -1;
        const sim::Cycles gap = pick(300, 8000) * kUs;
        for (std::uint64_t n = pick(1, 8); n > 0; --n) {
          board.encoder_step(enc, dir);
          run_for(board, gap);
        }
        break;
      }
      case 2:  // bounce on or off for a knob
        board.encoder_bounce(static_cast<int>(pick(0, 2)),
                             pick(0, 1) == 0 ? 0 : pick(20, 400) * kUs, seed);
        break;
      case 3:  // a line
        board.serial_send(line());
        break;
      case 4:  // a burst of lines back to back
        for (std::uint64_t n = pick(2, 5); n > 0; --n) {
          board.serial_send(line());
        }
        break;
      case 5:
        if (pick(0, 1) == 0) {
          board.serial_send_error();
        } else {
          board.serial_send_break(pick(100, 2000) * kUs);
        }
        break;
      default:  // idle
        run_for(board, pick(1, 80) * kMs + pick(0, 999));
        break;
    }
    run_for(board, pick(0, 3000));
  }
  board.run_until(std::max(board.now(), board.serial_idle_at()) + 60 * kMs);
  return "";
}

std::size_t events_compared = 0;
std::uint64_t device_passes_compared = 0;
sim::Board::SerialFrames frames_compared;

TEST(SkipEquivalence, EveryScenarioScriptRunsTheSameWithAndWithoutSkipping) {
  const std::vector<std::filesystem::path> scripts = scenario_scripts();
  ASSERT_GE(scripts.size(), 10u);
  for (const std::filesystem::path& path : scripts) {
    SCOPED_TRACE(path.string());
    const std::string source = without_screenshots(read_file(path));
    const auto scenario = [&](sim::Board& board) {
      scenario::BoardScriptTarget target(board);
      std::ostringstream out;
      scenario::Runner runner(target, out, 7);
      try {
        return outcome_text(runner.run(scenario::parse_script(source, path.string()))) + out.str();
      } catch (const scenario::ScriptError& e) {
        return std::string("script error: ") + e.what();
      }
    };
    const Recorded plain = run(Image::power_on(), false, scenario);
    const Recorded skipped = run(Image::power_on(), true, scenario);
    EXPECT_EQ(difference(plain, skipped), "");
    events_compared += plain.events.size();
    frames_compared.whole += skipped.frames.whole;
    frames_compared.fallen_back += skipped.frames.fallen_back;
  }
}

TEST(SkipEquivalence, RandomScenariosRunTheSameWithAndWithoutSkipping) {
  constexpr std::uint64_t kSeeds = 16;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto scenario = [&](sim::Board& board) { return random_scenario(board, seed); };
    const Recorded plain = run(Image::started(), false, scenario);
    const Recorded skipped = run(Image::started(), true, scenario);
    EXPECT_EQ(difference(plain, skipped), "");
    EXPECT_GT(skipped.skipped.cycles, 0u);  // the runs compared did skip
    device_passes_compared += skipped.skipped.device_passes;
    EXPECT_EQ(plain.frames.whole, 0u);
    events_compared += plain.events.size();
    frames_compared.whole += skipped.frames.whole;
    frames_compared.fallen_back += skipped.frames.fallen_back;
  }
  // The serial lines of the seeds were received a frame at a time with skipping, and the
  // display's busy polls skipped.
  EXPECT_GT(frames_compared.whole, 1000u);
  EXPECT_GT(device_passes_compared, 1000u);
  std::printf(
      "skip equivalence: %zu events compared so far; %llu serial frames taken whole; %llu "
      "passes skipped that wrote the display\n",
      events_compared, static_cast<unsigned long long>(frames_compared.whole),
      static_cast<unsigned long long>(device_passes_compared));
}

TEST(SkipEquivalence, TheStartUpSkipsItsDelaysAndIdlePasses) {
  const auto scenario = [](sim::Board& board) {
    board.run_until(3500 * kMs);
    return std::string();
  };
  const Recorded plain = run(Image::power_on(), false, scenario);
  const Recorded skipped = run(Image::power_on(), true, scenario);
  EXPECT_EQ(difference(plain, skipped), "");
  EXPECT_EQ(plain.skipped.cycles, 0u);
  // The 3 s delay in closed form, the idle main loop after it in whole passes.
  EXPECT_GT(skipped.skipped.iterations, 3000u * 5000u / 4096u);
  EXPECT_GT(skipped.skipped.passes, 1000u);
  EXPECT_GT(skipped.skipped.cycles, 3 * sim::kCpuHz);
}

TEST(SkipEquivalence, APlantedWrongSkipShowsAsADifference) {
  // Two lines back to back: the second one's bits are sampled while the first is written to the
  // display, whose bus waits are runs of no-ops.
  const auto scenario = [](sim::Board& board) {
    const std::string line = "two lines at once\r";
    board.serial_send(std::vector<std::uint8_t>(line.begin(), line.end()));
    board.serial_send(std::vector<std::uint8_t>(line.begin(), line.end()));
    board.run_for(5 * kMs);
    board.encoder_step(1, 1);
    board.run_for(5 * kMs);
    board.encoder_step(1, 1);
    board.run_for(20 * kMs);
    return std::string();
  };
  const Recorded plain = run(Image::started(), false, scenario);
  EXPECT_EQ(difference(plain, run(Image::started(), true, scenario)), "");
  for (const auto planted :
       {sim::Cpu::PlantedFault::kOneCycleShort, sim::Cpu::PlantedFault::kAcrossEvent,
        sim::Cpu::PlantedFault::kNoOpRunPastEvent, sim::Cpu::PlantedFault::kKeptAcrossChange,
        sim::Cpu::PlantedFault::kAcrossReadEvent}) {
    SCOPED_TRACE(static_cast<int>(planted));
    const Recorded wrong = run(Image::started(), true, scenario, planted);
    const std::string found = difference(plain, wrong);
    EXPECT_NE(found, "");
    std::printf("planted fault %d found: %s\n", static_cast<int>(planted), found.c_str());
  }
}

// The display's busy poll, skipped: lines (each cleared first, so 1.52 ms of polls) and knob
// rows (37 us waits for each character), run in uneven slices so that runs end inside waits.
// With skipping it is the same as without, event by event and in the display's timing at the
// end of every slice; each planted wrong skip of a pass that writes the display shows.
TEST(SkipEquivalence, APlantedWrongSkipOfTheBusyPollShowsAsADifference) {
  const auto scenario = [](sim::Board& board) {
    const std::string line = "busy poll\r";
    for (int n = 0; n < 3; ++n) {
      board.serial_send(std::vector<std::uint8_t>(line.begin(), line.end()));
      for (int k = 0; k < 40; ++k) {
        run_for(board, 2003 + 1009 * static_cast<sim::Cycles>(k % 7));
      }
      board.encoder_step(n, 1);
      board.encoder_step(n, 1);
      for (int k = 0; k < 40; ++k) {
        run_for(board, 1301 + 2111 * static_cast<sim::Cycles>(k % 5));
      }
      run_for(board, 3 * kMs);
    }
    return std::string();
  };
  const Recorded plain = run(Image::started(), false, scenario);
  const Recorded skipped = run(Image::started(), true, scenario);
  EXPECT_EQ(difference(plain, skipped), "");
  EXPECT_GT(skipped.skipped.device_passes, 100u);
  for (const auto planted :
       {sim::Cpu::PlantedFault::kOnePassPastStable, sim::Cpu::PlantedFault::kStampsNotMoved,
        sim::Cpu::PlantedFault::kReplayDropsPinChange}) {
    SCOPED_TRACE(static_cast<int>(planted));
    const Recorded wrong = run(Image::started(), true, scenario, planted);
    const std::string found = difference(plain, wrong);
    EXPECT_NE(found, "");
    std::printf("planted fault %d found: %s\n", static_cast<int>(planted), found.c_str());
  }
}

}  // namespace
}  // namespace trivane::system
