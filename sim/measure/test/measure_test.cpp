// The profile, coverage and figures of the real image on the board, against what is known of
// the image: the start-up screen's 3 s delay, one SysTick entry per tick, the handlers and the
// lines that run or do not.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "board/board.hpp"
#include "measure/coverage.hpp"
#include "measure/execution_recorder.hpp"
#include "measure/profile.hpp"
#include "measure/stats.hpp"

namespace sim::measure {
namespace {

constexpr Cycles kMs = kCpuHz / 1000;

std::uint32_t address_of(const Board& board, const std::string& name) {
  const std::optional<std::uint32_t> a = board.symbol(name);
  EXPECT_TRUE(a.has_value()) << name;
  return a.value_or(0);
}

// Calls of each function as a callgrind file gives them (names may be compressed to "(n)").
std::map<std::string, std::uint64_t> calls_in(const std::string& profile) {
  std::map<std::string, std::string> names;
  const auto name = [&](const std::string& field) {
    const std::size_t close = field.find(')');
    const std::string id = field.substr(0, close + 1);
    if (close + 2 < field.size()) {
      names[id] = field.substr(close + 2);
    }
    return names[id];
  };
  std::map<std::string, std::uint64_t> calls;
  std::istringstream in(profile);
  std::string line;
  std::string callee;
  while (std::getline(in, line)) {
    if (line.starts_with("fn=") || line.starts_with("cfn=")) {
      const std::string n = name(line.substr(line.find('=') + 1));
      if (line.starts_with("cfn=")) {
        callee = n;
      }
    } else if (line.starts_with("calls=")) {
      calls[callee] += std::stoull(line.substr(6));
    }
  }
  return calls;
}

std::uint64_t totals_in(const std::string& profile) {
  const std::size_t at = profile.find("\ntotals: ");
  return at == std::string::npos ? 0 : std::stoull(profile.substr(at + 9));
}

class Measure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    power_on_ = new Board(TRIVANE_FIRMWARE_ELF);
    booted_ = new Board(*power_on_);
    booted_->run_until(3200 * kMs);
  }
  static void TearDownTestSuite() {
    delete booted_;
    delete power_on_;
  }
  static Board* power_on_;
  static Board* booted_;
};
Board* Measure::power_on_ = nullptr;
Board* Measure::booted_ = nullptr;

TEST_F(Measure, ProfileOfTheStartUpAddsUpToTheRunAndShowsTheDelayAndOneHandlerCallPerTick) {
  Board board = *power_on_;
  ExecutionRecorder recorder;
  recorder.attach(board);
  ASSERT_EQ(board.run_until(3500 * kMs), Board::Stop::kTime);
  recorder.detach();
  EXPECT_EQ(recorder.cycles(), board.now());

  // The start-up screen stands for CyDelay(3000) with no interrupt enabled yet: 72 million
  // cycles from the one call in main_start_up, 91 % of the run or more.
  const std::uint32_t delay = address_of(board, "CyDelay");
  const Board::Function* start_up = board.function_at(address_of(board, "main_start_up"));
  ASSERT_NE(start_up, nullptr);
  std::uint64_t delay_from_start_up = 0;
  std::uint64_t calls_from_start_up = 0;
  for (const auto& [key, cost] : recorder.calls()) {
    if (key.second == delay && key.first - start_up->address < start_up->size) {
      delay_from_start_up += cost.cycles;
      calls_from_start_up += cost.calls;
    }
  }
  EXPECT_EQ(calls_from_start_up, 1u);
  EXPECT_GE(delay_from_start_up, 3000 * kMs);
  EXPECT_LE(delay_from_start_up, 3001 * kMs);
  EXPECT_GE(static_cast<double>(delay_from_start_up) / static_cast<double>(recorder.cycles()),
            0.85);

  std::ostringstream out;
  write_callgrind(recorder, board, "measure_test", out);
  const std::string profile = out.str();
  EXPECT_EQ(totals_in(profile), board.now());
  const std::uint64_t ticks = board.read_memory(address_of(board, "Tempix_SysTickCount"), 4);
  EXPECT_GT(ticks, 100u);
  EXPECT_EQ(calls_in(profile)["Tempix_SysTickISR"], ticks);
  std::uint64_t delay_calls = 0;
  for (const auto& [key, cost] : recorder.calls()) {
    delay_calls += key.second == delay ? cost.calls : 0;
  }
  EXPECT_EQ(calls_in(profile)["CyDelay"], delay_calls);
}

TEST_F(Measure, AnObservedRunEndsInTheSameStateAsAnUnobservedOne) {
  Board plain = *booted_;
  Board observed = *booted_;
  ExecutionRecorder recorder;
  recorder.attach(observed);
  for (Board* b : {&plain, &observed}) {
    b->serial_send({'a', 'b', 'c', '\r'});
    b->run_for(7 * kMs);
    b->encoder_step(1, 1);
    b->run_for(3 * kMs);
    b->encoder_step(1, 1);
    b->run_for(20 * kMs);
  }
  recorder.detach();
  EXPECT_EQ(plain.now(), observed.now());
  EXPECT_EQ(plain.screen(), observed.screen());
  for (std::uint32_t a = 0x2000'0000; a < 0x2000'1000; a += 4) {
    ASSERT_EQ(plain.read_memory(a, 4), observed.read_memory(a, 4)) << std::hex << a;
  }
  EXPECT_EQ(recorder.cycles(), observed.now() - booted_->now());
}

TEST_F(Measure, CoverageOfTheStartUpHasTheStartUpCodeRunAndTheReceiveHandlerNot) {
  Board board = *power_on_;
  ExecutionRecorder recorder;
  recorder.attach(board);
  board.run_until(3300 * kMs);
  recorder.detach();
  const std::vector<FileCoverage> files = coverage(recorder, board);
  const Board::SourceLine* receive = board.source_line(address_of(board, "InterruptRX"));
  const Board::SourceLine* start_up = board.source_line(address_of(board, "main_start_up"));
  ASSERT_NE(receive, nullptr);
  ASSERT_NE(start_up, nullptr);
  const FileCoverage* main = nullptr;
  for (const FileCoverage& f : files) {
    main = f.file == start_up->file ? &f : main;
  }
  ASSERT_NE(main, nullptr) << start_up->file;
  EXPECT_EQ(main->lines.at(start_up->line), 1u);
  EXPECT_EQ(main->lines.at(receive->line), 0u);
  EXPECT_LT(main->lines_hit(), main->lines.size());
  EXPECT_GT(main->branches_found(), 0u);
  EXPECT_LE(main->branches_hit(), main->branches_found());

  std::ostringstream lcov;
  write_lcov(files, "t", lcov);
  const std::string text = lcov.str();
  EXPECT_NE(text.find("SF:" + start_up->file + "\n"), std::string::npos);
  EXPECT_NE(text.find("DA:" + std::to_string(receive->line) + ",0\n"), std::string::npos);
  EXPECT_NE(text.find("FNDA:1,main_start_up\n"), std::string::npos);
  EXPECT_NE(text.find("FNDA:0,InterruptRX\n"), std::string::npos);
}

// A checkout with two firmware sources and a build folder whose image sits where the target
// build puts it (build/target/firmware also has a folder named firmware above the image).
class OwnFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        std::filesystem::temp_directory_path() / ("trivane-own-files-" + std::to_string(getpid()));
    for (const char* f : {"firmware/main.cpp", "firmware/Generated_Source/PSoC4/Tempix.cpp"}) {
      std::filesystem::create_directories((root_ / f).parent_path());
      std::ofstream(root_ / f) << "\n";
    }
    std::filesystem::create_directories(root_ / "build/target/firmware");
    image_ = (root_ / "build/target/firmware/trivane.elf").string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static std::vector<FileCoverage> line_table_files() {
    std::vector<FileCoverage> files;
    for (const char* name :
         {"../../../../../../libgcc/config/arm/lib1funcs.S",
          "../../../newlib/libc/string/strnlen.c", "firmware/main.cpp",
          "firmware/Generated_Source/PSoC4/Tempix.cpp", "firmware", "main.cpp"}) {
      FileCoverage f;
      f.file = name;
      files.push_back(f);
    }
    return files;
  }
  static std::vector<std::string> names(const std::vector<FileCoverage>& files) {
    std::vector<std::string> out;
    for (const FileCoverage& f : files) {
      out.push_back(f.file);
    }
    return out;
  }

  std::filesystem::path root_;
  std::string image_;
};

TEST_F(OwnFiles, AreTheFirmwareFolderFilesWrittenByTheirPathInTheCheckoutAboveTheImage) {
  const sim::measure::OwnFiles split = own_files(line_table_files(), image_, "/");
  EXPECT_EQ(split.root, root_.string());
  EXPECT_EQ(names(split.own),
            (std::vector<std::string>{"firmware/main.cpp",
                                      "firmware/Generated_Source/PSoC4/Tempix.cpp"}));
  EXPECT_EQ(
      names(split.others),
      (std::vector<std::string>{"../../../../../../libgcc/config/arm/lib1funcs.S",
                                "../../../newlib/libc/string/strnlen.c", "firmware", "main.cpp"}));
  std::ostringstream lcov;
  write_lcov(split.own, "t", lcov, split.root);
  EXPECT_NE(lcov.str().find("\nSF:" + (root_ / "firmware/main.cpp").string() + "\n"),
            std::string::npos)
      << lcov.str();
}

TEST_F(OwnFiles, AreFoundFromTheWorkingFolderForAnImageOutsideTheCheckout) {
  const sim::measure::OwnFiles split =
      own_files(line_table_files(), "/nonexistent/share/trivane/trivane.elf", root_.string());
  EXPECT_EQ(split.root, root_.string());
  EXPECT_EQ(split.own.size(), 2u);
}

TEST_F(OwnFiles, KeepTheirLineTableNamesWhereNoCheckoutHoldsThem) {
  std::filesystem::remove(root_ / "firmware/main.cpp");
  const sim::measure::OwnFiles split = own_files(line_table_files(), image_, "/");
  EXPECT_EQ(split.root, "");
  EXPECT_EQ(names(split.own),
            (std::vector<std::string>{"firmware/main.cpp",
                                      "firmware/Generated_Source/PSoC4/Tempix.cpp"}));
  EXPECT_EQ(split.others.size(), 4u);
}

TEST_F(Measure, FiguresOfARunWithAKnobAndALineCountEveryTickPassAndLatency) {
  Board board = *booted_;
  ExecutionRecorder recorder;
  recorder.attach(board);
  const std::uint32_t count_at = address_of(board, "Tempix_SysTickCount");
  const std::uint64_t ticks_before = board.read_memory(count_at, 4);
  board.run_for(20 * kMs);
  for (int i = 0; i < 2; ++i) {
    board.encoder_step(2, 1);
    recorder.knob_step(2, board.now());
    board.run_for(10 * kMs);
  }
  const Cycles end = board.serial_send({'h', 'i', '\r'});
  recorder.line_sent(end, "hi");
  board.run_until(end + 20 * kMs);
  recorder.detach();
  const Stats s = stats(recorder);
  EXPECT_EQ(s.systick.count, board.read_memory(count_at, 4) - ticks_before);
  // Entry and return alone take 16 cycles each.
  EXPECT_GE(s.systick.min, 32u);
  EXPECT_LE(s.systick.min, s.systick.median);
  EXPECT_EQ(s.receive.count, 3u);
  EXPECT_GT(s.idle_pass.count, 100u);
  EXPECT_GT(s.scan_pass.count, 10u);
  EXPECT_LT(s.idle_pass.max, s.scan_pass.min);
  // Knob 2 counts once per two phase steps: one row change.
  EXPECT_EQ(s.knob_to_row.count, 1u);
  EXPECT_EQ(s.line_to_visible.count, 1u);
  EXPECT_GT(s.line_to_visible.min, 0u);
  ASSERT_TRUE(s.load.has_value());
  EXPECT_GT(*s.load, 0.0);
  EXPECT_LT(*s.load, 1.0);
  EXPECT_EQ(board.row(0).substr(0, 2), "hi");
}

TEST_F(Measure, InterruptLatencyRunsFromPendingToTheHandlersFirstInstructionEntryIncluded) {
  Board board = *booted_;
  ExecutionRecorder recorder;
  recorder.attach(board);
  // 1000 characters back to back over 87 ticks: SysTick and the receive handler wait for each
  // other at times.
  const Cycles end = board.serial_send(std::vector<std::uint8_t>(1000, 'x'));
  board.run_until(end + 5 * kMs);
  recorder.detach();
  const Stats s = stats(recorder);
  std::uint64_t worst = 0;
  unsigned interrupts = 0;
  unsigned chained = 0;
  std::set<Cycles> returns;
  for (const ExecutionRecorder::ExceptionRun& r : recorder.exception_runs()) {
    returns.insert(r.returned);
  }
  for (const ExecutionRecorder::ExceptionRun& r : recorder.exception_runs()) {
    ASSERT_LE(r.pended, r.entered);
    // A full entry, or a tail-chain at the other handler's return: the 8 cycles from the start
    // of the returning instruction less its own first cycle.
    if (returns.contains(r.entered)) {
      ++chained;
      EXPECT_EQ(r.handler_start - r.entered, 7u) << r.number;
    } else {
      EXPECT_EQ(r.handler_start - r.entered, kExceptionEntryCycles) << r.number;
    }
    EXPECT_EQ(interrupt_latency(r), r.handler_start - r.pended);
    if (is_interrupt(r)) {
      ++interrupts;
      worst = std::max(worst, interrupt_latency(r));
    }
  }
  EXPECT_GT(interrupts, 30u);
  EXPECT_GT(chained, 0u) << "the two handlers wait for each other at times";
  EXPECT_EQ(s.worst_latency, worst);
  EXPECT_GE(s.worst_latency, kExceptionEntryCycles);
  // Some interrupt waited for the other handler, beyond the entry.
  EXPECT_GT(s.worst_latency, kExceptionEntryCycles + 10);
  // The stack the run used, as the board measures it, and a sane amount of it.
  EXPECT_EQ(s.deepest_stack, board.stack_use().deepest);
  EXPECT_GT(s.deepest_stack, 32u);
  EXPECT_LT(s.deepest_stack, 1024u);
}

// trivane.size files beside an image, and what worst_case_stack makes of each.
TEST(WorstCaseStack, IsReadFromTheFiguresBesideTheImageAndRefusedWhenMissingBadOrStale) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("trivane-worst-stack-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path image = dir / "trivane.elf";
  const fs::path figures = dir / "trivane.size";
  struct Case {
    const char* text;  // nullptr: no file
    bool stale;
    std::optional<std::uint32_t> bytes;
    const char* why;
  };
  const Case cases[] = {
      {"# a comment\nflash 4280\nworst_case_stack 292\n", false, 292, ""},
      {nullptr, false, std::nullopt, "no "},
      {"flash 4280\n", false, std::nullopt, "has no worst_case_stack"},
      {"worst_case_stack 29x\n", false, std::nullopt, "trivane.size:1: bad worst_case_stack '29x'"},
      {"flash 1\nworst_case_stack \n", false, std::nullopt, ":2: bad worst_case_stack ''"},
      {"worst_case_stack 0\n", false, std::nullopt, "bad worst_case_stack '0'"},
      {"worst_case_stack 292\n", true, std::nullopt, "is older than the image"},
  };
  for (const Case& c : cases) {
    fs::remove(figures);
    std::ofstream(image) << "elf";
    if (c.text != nullptr) {
      std::ofstream(figures) << c.text;
    }
    const auto now = fs::last_write_time(image);
    if (c.text != nullptr) {
      fs::last_write_time(figures, c.stale ? now - std::chrono::seconds(5) : now);
    }
    const WorstCaseStack w = worst_case_stack(image.string());
    EXPECT_EQ(w.bytes, c.bytes) << (c.text ? c.text : "(no file)");
    EXPECT_NE(w.why.find(c.why), std::string::npos) << w.why;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sim::measure
