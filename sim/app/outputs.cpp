#include "outputs.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "picture/picture.hpp"
#include "scenario/board_script_target.hpp"
#include "scenario/exit_codes.hpp"
#include "scenario/output_path.hpp"
#include "scenario/runner.hpp"
#include "scenario/script.hpp"
#include "vcd/trace.hpp"

namespace app {

namespace {

// True when `path` can be written (nothing to check when it is not given), after a message
// naming it when not.
bool writable(const std::string& path, const char* what) {
  if (path.empty()) {
    return true;
  }
  const std::string why = scenario::why_unwritable(path);
  if (!why.empty()) {
    std::fprintf(stderr, "trivane-sim: cannot write the %s %s: %s\n", what,
                 scenario::quote_word(path, scenario::kShownPathMax).c_str(), why.c_str());
    return false;
  }
  return true;
}

// FILE.png with "-SCRIPT" before the extension.
std::string with_suffix(const std::string& png, const std::string& suffix) {
  return png.substr(0, png.size() - 4) + "-" + suffix + ".png";
}

}  // namespace

bool check_outputs(const Options& options) {
  bool outputs = writable(options.junit, "JUnit file") && writable(options.record, "recording") &&
                 writable(options.vcd, "pin trace") && writable(options.sigrok, "sigrok session") &&
                 writable(options.budget_update, "budget file") &&
                 writable(options.profile, "profile") &&
                 writable(options.coverage, "coverage tracefile");
  if (!options.screenshot.empty()) {
    if (options.scripts.empty()) {
      outputs = outputs && writable(options.screenshot, "picture");
    }
    for (const std::string& script : options.scripts) {
      outputs = outputs && writable(end_picture(options, script), "picture");
    }
  }
  return outputs;
}

std::string stem_of(const std::string& name) {
  const std::string stem = std::filesystem::path(name).stem().string();
  return stem.empty() ? "run" : stem;
}

std::string end_picture(const Options& options, const std::string& name) {
  return options.scripts.size() > 1 ? with_suffix(options.screenshot, stem_of(name))
                                    : options.screenshot;
}

bool write_screen_picture(sim::Board& board, const std::string& path) {
  scenario::BoardScriptTarget target(board);
  try {
    scenario::write_picture(target, path);
  } catch (const sim::picture::PictureError& e) {
    std::fprintf(stderr, "trivane-sim: %s\n", e.what());
    return false;
  }
  return true;
}

bool write_end_picture(sim::Board& board, const std::string& path) {
  if (!write_screen_picture(board, path)) {
    return false;
  }
  std::printf("t=%s: picture of the screen written to %s\n",
              scenario::format_time(board.now()).c_str(), path.c_str());
  std::fflush(stdout);
  return true;
}

bool write_junit(const std::string& path, const std::vector<scenario::JunitCase>& cases) {
  if (path.empty()) {
    return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << scenario::junit_xml("trivane-sim", cases);
  out.close();
  if (!out) {
    std::fprintf(stderr, "trivane-sim: cannot write the JUnit file '%s'\n", path.c_str());
    return false;
  }
  return true;
}

int close_trace(sim::vcd::PinTrace* trace, sim::Cycles traced, int code) {
  if (trace != nullptr) {
    try {
      trace->close(traced);
      std::fprintf(stderr, "trivane-sim: %zu pin changes traced into %s\n", trace->changes(),
                   trace->path().c_str());
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "trivane-sim: %s\n", e.what());
      return std::max(code, scenario::kExitUsage);
    }
  }
  return code;
}

}  // namespace app
