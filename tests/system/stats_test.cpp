// trivane-sim --stats on a fixed script prints the figures the shared functions compute from a
// recorder on the same run: the worst interrupt latency, by the definition it names, and the
// stack's high-water mark against the worst case of the image's size figures.

#include "measure/stats.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "image.hpp"
#include "measure/recorder.hpp"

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

TEST(StatsFigures, OfAScriptAreTheSharedComputationOfTheSameRun) {
  const std::string script =
      std::string(TRIVANE_SOURCE_DIR) + "/tests/system/scripts/back_to_back_lines.scn";
  std::ifstream in(script);
  std::stringstream text;
  text << in.rdbuf();
  sim::Board board = Image::power_on();
  sim::measure::Recorder recorder;
  recorder.attach(board);
  ASSERT_TRUE(passed(run_script(board, text.str())));
  recorder.detach();
  const sim::measure::Stats expected = sim::measure::stats(recorder);
  ASSERT_NE(expected.worst_latency_exception, 0u);
  const sim::measure::WorstCaseStack worst = sim::measure::worst_case_stack(Image::path());
  ASSERT_TRUE(worst.bytes.has_value()) << worst.why;

  const std::string out = run_program("'" + std::string(TRIVANE_SIM) + "' --firmware '" +
                                      Image::path() + "' --script '" + script + "' --stats 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex(R"(worst interrupt latency +([0-9]+) cycles \(([^;]+); ([^)]+)\))")))
      << out;
  EXPECT_EQ(std::stoull(m[1].str()), expected.worst_latency);
  EXPECT_EQ(m[2].str(), sim::measure::exception_name(expected.worst_latency_exception));
  EXPECT_EQ(m[3].str(), sim::measure::kLatencyDefinition);
  // At least the entry: the latency's definition includes it.
  EXPECT_GE(std::stoull(m[1].str()), sim::measure::kExceptionEntryCycles);

  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(R"(stack high-water mark +([0-9]+) bytes of the computed worst case ([0-9]+) )")))
      << out;
  EXPECT_EQ(std::stoul(m[1].str()), expected.deepest_stack);
  EXPECT_EQ(std::stoul(m[2].str()), *worst.bytes);
  EXPECT_GT(expected.deepest_stack, 0u);
  EXPECT_LE(expected.deepest_stack, *worst.bytes);
}

}  // namespace
}  // namespace trivane::system
