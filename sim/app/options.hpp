#pragma once
// trivane-sim's command line: the options a run takes, parsed from one table (options.cpp), and
// the checks of options that do not go together.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "time/scheduler.hpp"
#include "web/server.hpp"

namespace app {

// The image an installed trivane-sim runs by default: PREFIX/share/trivane/trivane.elf beside
// PREFIX/bin/trivane-sim; from the build tree, the image the build made.
std::string default_firmware();

struct Options {
  std::string firmware = default_firmware();
  std::vector<std::string> scripts;
  bool headless = false;
  std::optional<sim::Cycles> run_for;
  std::uint64_t seed = 0;
  std::string junit;
  std::string screenshot;
  bool list = false;
  bool help = false;
  bool version = false;
  // Live runs.
  std::optional<double> speed;  // virtual seconds per wall second; 0 as fast as possible
  bool serial_pty = false;
  std::optional<int> gdb_port;
  bool gdb_wait = false;  // the board waits at the reset vector for a debugger
  // Time travel: the history's memory bound in MiB (0: no history), and a failing script
  // stopped for a debugger with its history.
  std::size_t history_mib = 256;
  bool stop_on_fail = false;
  std::string vcd;
  std::string sigrok;                          // the pin trace as a sigrok session file
  std::string record;                          // the live session as a scenario script
  std::optional<sim::web::ListenAddress> web;  // serve the board's page here
  bool skip = true;           // skip what the firmware waits on (exact to the cycle)
  bool slow_display = false;  // the display's slow corner (--display-corner slow)
  // Measuring.
  std::string profile;
  std::string coverage;
  bool stats = false;
  std::string command;  // the command line, for the profile
  bool live = false;    // paced against the wall clock (decided in main)
  bool view = false;    // with the terminal view

  bool measuring() const { return !profile.empty() || !coverage.empty() || stats; }
  // Cycle budgets: each case measured on its own, checked against or written into a file.
  std::string budget;
  std::string budget_update;
  bool budgeting() const { return !budget.empty() || !budget_update.empty(); }
};

// A bad command line; the message names the option and the value.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One row of the option table. `value` names the argument in --help; nullptr for a flag (a
// value starting with FILE is a path, which may not be empty). `apply` throws
// std::invalid_argument with the reason when the value is bad.
struct OptionEntry {
  const char* name;
  const char* value;
  const char* help;
  std::function<void(Options&, const std::string&)> apply;
};

// Every option of trivane-sim, in the order --help lists them.
const std::vector<OptionEntry>& option_table();

// The history a run keeps (--history): nullopt for none.
std::optional<sim::History::Options> history_options(const Options& options);

// The options of a command line (argv[0] is the program); throws UsageError.
Options parse_options(int argc, char** argv);

}  // namespace app
