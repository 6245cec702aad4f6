// trivane-sim: runs the firmware image on the virtual board, from scenario scripts, headless, or
// live (in real time, with the terminal view, a serial pty and a gdb server). Exit codes: see
// scenario/exit_codes.hpp.
//
// The command line is read in options.cpp, --help written in help.cpp; here the inputs are
// checked and the board powered on, then batch.cpp runs it in virtual time or live_start.cpp
// against the wall clock.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch.hpp"
#include "board/board.hpp"
#include "help.hpp"
#include "live_start.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "scenario/board_script_target.hpp"
#include "scenario/exit_codes.hpp"
#include "scenario/junit.hpp"
#include "scenario/output_path.hpp"
#include "scenario/runner.hpp"
#include "scenario/script.hpp"
#include "vcd/trace.hpp"
#include "version/version.hpp"

namespace {

using scenario::kExitInternal;
using scenario::kExitOk;
using scenario::kExitUsage;

int run(const app::Options& options) {
  // Every file the run writes is checked first, then every script, then the image.
  if (!app::check_outputs(options)) {
    return kExitUsage;
  }
  // Every script is read and checked before the board runs at all.
  const auto script_error = [&](const std::string& path, const scenario::ScriptError& e) {
    std::fprintf(stderr, "trivane-sim: %s\n", e.what());
    scenario::JunitCase c;
    c.name = path;
    c.classname = "trivane-sim";
    c.result = scenario::JunitCase::Result::kError;
    c.message = e.what();
    c.details = e.what();
    app::write_junit(options.junit, {c});
    return kExitUsage;
  };
  std::vector<scenario::Script> scripts;
  for (const std::string& path : options.scripts) {
    try {
      scripts.push_back(scenario::load_script(path));
      scenario::check_pictures(scripts.back());
    } catch (const scenario::ScriptError& e) {
      return script_error(path, e);
    }
  }

  std::optional<sim::Board> powered;
  try {
    powered.emplace(options.firmware);
    powered->set_skipping(options.skip);
    if (options.slow_display) {
      powered->display_corner(sim::Board::DisplayCorner::kSlow);
    }
  } catch (const sim::LoadError& e) {
    // The reason follows the image's path, which is shown cut when long.
    std::string why = e.what();
    if (options.firmware.size() > scenario::kShownPathMax &&
        why.starts_with(options.firmware + ": ")) {
      why = scenario::quote_word(options.firmware, scenario::kShownPathMax) +
            why.substr(options.firmware.size());
    }
    std::fprintf(stderr, "trivane-sim: cannot load the firmware image: %s\n", why.c_str());
    return kExitUsage;
  }
  for (const scenario::Script& s : scripts) {
    try {
      scenario::check_variables(s, scenario::BoardScriptTarget(*powered));
      scenario::check_times(s, scenario::BoardScriptTarget(*powered));
    } catch (const scenario::ScriptError& e) {
      return script_error(s.file, e);
    }
  }

  // The pin trace follows every run; each script goes on in it after the previous one.
  std::unique_ptr<sim::vcd::PinTrace> trace;
  std::vector<sim::vcd::PinTrace::File> trace_files;
  if (!options.vcd.empty()) {
    trace_files.push_back({sim::vcd::PinTrace::Format::kVcd, options.vcd});
  }
  if (!options.sigrok.empty()) {
    trace_files.push_back({sim::vcd::PinTrace::Format::kSigrok, options.sigrok});
  }
  if (!trace_files.empty()) {
    try {
      trace = std::make_unique<sim::vcd::PinTrace>(trace_files, *powered);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "trivane-sim: %s\n", e.what());
      return kExitUsage;
    }
    powered->set_pin_observer(trace.get());
  }
  if (options.live) {
    return app::start_live(*powered, options, trace.get());
  }
  return app::run_batch(*powered, options, scripts, trace.get());
}

}  // namespace

int main(int argc, char** argv) {
  app::Options options;
  try {
    options = app::parse_options(argc, argv);
  } catch (const app::UsageError& e) {
    std::fprintf(stderr, "trivane-sim: %s (see trivane-sim --help)\n", e.what());
    return kExitUsage;
  }
  if (options.help) {
    app::print_help(std::cout);
    return kExitOk;
  }
  if (options.list) {
    app::print_command_list(std::cout);
    return kExitOk;
  }
  if (options.version) {
    std::printf("trivane-sim %s\n", sim::version());
    return kExitOk;
  }
  // Live when asked for by an option, or from a terminal; a script always runs in virtual time.
  options.view = !options.headless && !options.web && !options.measuring() &&
                 !options.budgeting() && options.scripts.empty() && isatty(STDIN_FILENO) != 0 &&
                 isatty(STDOUT_FILENO) != 0;
  options.live =
      options.scripts.empty() && (options.view || options.speed || options.serial_pty ||
                                  options.gdb_port || options.web || !options.record.empty());
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trivane-sim: internal error: %s\n", e.what());
    return kExitInternal;
  }
}
