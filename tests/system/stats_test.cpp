// trivane-sim --stats on a fixed script prints the figures the shared functions compute from a
// recorder on the same run: the worst interrupt latency, by the definition it names, and the
// stack's high-water mark against the worst case of the image's size figures.

#include "measure/stats.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "image.hpp"
#include "measure/execution_recorder.hpp"

#ifndef TRIVANE_SIM
#error "TRIVANE_SIM names the trivane-sim program"
#endif

namespace trivane::system {
namespace {

std::string run_program(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run " + command);
  }
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, n);
  }
  const int status = pclose(pipe);
  if (status != 0) {
    throw std::runtime_error(command + " exited with status " + std::to_string(status) + ":\n" +
                             out);
  }
  return out;
}

// The line of `text` that starts with `head`, or "".
std::string line_of(const std::string& text, const std::string& head) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(head)) {
      return line;
    }
  }
  return "";
}

TEST(StatsFigures, OfAScriptAreTheSharedComputationOfTheSameRun) {
  const std::string script =
      std::string(TRIVANE_SOURCE_DIR) + "/tests/system/scripts/back_to_back_lines.scn";
  std::ifstream in(script);
  std::stringstream text;
  text << in.rdbuf();
  sim::Board board = Image::power_on();
  sim::measure::ExecutionRecorder recorder;
  recorder.attach(board);
  ASSERT_TRUE(passed(run_script(board, text.str())));
  recorder.detach();
  const sim::measure::Stats expected = sim::measure::stats(recorder);
  ASSERT_NE(expected.worst_latency_exception, 0u);
  const sim::measure::WorstCaseStack worst = sim::measure::worst_case_stack(Image::path());
  ASSERT_TRUE(worst.bytes.has_value()) << worst.why;

  const std::string out = run_program("'" + std::string(TRIVANE_SIM) + "' --firmware '" +
                                      Image::path() + "' --script '" + script + "' --stats 2>&1");
  // "  worst interrupt latency    N cycles (NAME; DEFINITION)"
  const std::string latency = line_of(out, "  worst interrupt latency ");
  unsigned long long cycles = 0;
  char name[64] = "";
  ASSERT_EQ(
      std::sscanf(latency.c_str(), " worst interrupt latency %llu cycles (%63[^;]", &cycles, name),
      2)
      << out;
  EXPECT_EQ(cycles, expected.worst_latency);
  EXPECT_EQ(name, sim::measure::exception_name(expected.worst_latency_exception));
  EXPECT_NE(latency.find(std::string("; ") + sim::measure::kLatencyDefinition + ")"),
            std::string::npos)
      << latency;
  // At least the entry: the latency's definition includes it.
  EXPECT_GE(cycles, sim::measure::kExceptionEntryCycles);

  const std::string stack = line_of(out, "  stack high-water mark ");
  unsigned deepest = 0;
  unsigned computed = 0;
  ASSERT_EQ(
      std::sscanf(stack.c_str(), " stack high-water mark %u bytes of the computed worst case %u",
                  &deepest, &computed),
      2)
      << out;
  EXPECT_EQ(deepest, expected.deepest_stack);
  EXPECT_EQ(computed, *worst.bytes);
  EXPECT_GT(expected.deepest_stack, 0u);
  EXPECT_LE(expected.deepest_stack, *worst.bytes);
}

}  // namespace
}  // namespace trivane::system
