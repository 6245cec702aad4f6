// The stack's high-water mark, measured as a debug probe measures it (the board fills the stack
// region at power-on), over every system scenario script and every interleaving window, against
// the worst case the size report computes from the compiler's stack usage.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "image.hpp"
#include "interleave.hpp"
#include "scenario/script.hpp"

#ifndef TRIVANE_SIZE_REPORT
#error "TRIVANE_SIZE_REPORT, TRIVANE_SU_DIR and TRIVANE_SCRIPT_DIRS name the report and its inputs"
#endif

namespace trivane::system {
namespace {

// "Worst-case stack: N bytes" from the size report.
unsigned computed_worst_case() {
  const std::string command = std::string("'") + TRIVANE_SIZE_REPORT + "' '" + Image::path() +
                              "' --su-dir '" + TRIVANE_SU_DIR + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run " + command);
  }
  unsigned bytes = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::sscanf(line, "Worst-case stack: %u bytes", &bytes);
  }
  if (pclose(pipe) != 0 || bytes == 0) {
    throw std::runtime_error(command + " gave no worst-case stack");
  }
  return bytes;
}

TEST(StackHighWater, TheDeepestUseMeasuredStaysWithinTheComputedWorstCase) {
  const unsigned computed = computed_worst_case();
  unsigned deepest = 0;
  std::string where;
  // Screenshots the scripts take go to a scratch folder (the examples' into its build/).
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("trivane-stack-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch / "build");
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(scratch);
  int scripts = 0;
  std::istringstream dirs(TRIVANE_SCRIPT_DIRS);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".scn") {
        continue;
      }
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      sim::Board board = Image::power_on();
      try {
        (void)run_script(board, text.str());
      } catch (const scenario::ScriptError&) {
        continue;  // a malformed script on purpose: it never runs
      }
      ++scripts;
      const unsigned used = board.stack_use().deepest;
      if (used > deepest) {
        deepest = used;
        where = entry.path().filename().string();
      }
    }
  }
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(scratch);
  for (const Window w : kWindows) {
    const WindowResult& r = interleaving(w);
    if (r.deepest_stack > deepest) {
      deepest = r.deepest_stack;
      where = r.name;
    }
  }
  std::printf(
      "stack: deepest measured %u bytes (%s) over %d scripts and %zu windows; computed "
      "worst case %u bytes\n",
      deepest, where.c_str(), scripts, std::size(kWindows), computed);
  EXPECT_GT(scripts, 5);
  EXPECT_GT(deepest, 0u) << "the fill was overwritten somewhere";
  EXPECT_LE(deepest, computed);
}

}  // namespace
}  // namespace trivane::system
