#include "options.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "live/live.hpp"
#include "scenario/script.hpp"

#ifndef TRIVANE_FIRMWARE_ELF
#define TRIVANE_FIRMWARE_ELF "build/target/firmware/trivane.elf"
#endif

namespace app {

std::string default_firmware() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path installed =
        self.parent_path().parent_path() / "share" / "trivane" / "trivane.elf";
    if (std::filesystem::is_regular_file(installed, error)) {
      return installed.string();
    }
  }
  return TRIVANE_FIRMWARE_ELF;
}

namespace {

std::uint64_t parse_seed(const std::string& text) {
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || text[0] == '-') {
    throw std::invalid_argument("expected a whole number of 0 or more");
  }
  return v;
}

// Options that do not go together, checked after the whole command line is read.
void check_combinations(const Options& options) {
  if (options.stop_on_fail && (options.scripts.empty() || !options.gdb_port)) {
    throw UsageError(
        "--stop-on-fail holds a failing script for a debugger: it needs --script FILE and "
        "--gdb PORT");
  }
  if (options.stop_on_fail && options.history_mib == 0) {
    throw UsageError("--stop-on-fail keeps the history to step back in: leave out --history 0");
  }
  const bool live_only = options.speed || options.serial_pty || options.web ||
                         (options.gdb_port && !options.stop_on_fail);
  if (live_only && !options.scripts.empty()) {
    throw UsageError(
        "--speed, --serial, --gdb and --web are for live runs; a script runs in virtual time (with "
        "--stop-on-fail, --gdb serves a failing script)");
  }
  if (options.measuring() && live_only) {
    throw UsageError(
        "--profile, --coverage and --stats measure runs in virtual time, not live ones");
  }
  if (options.measuring() && options.stop_on_fail) {
    throw UsageError(
        "--profile, --coverage and --stats measure one run forward; a debugger going back in "
        "it would count code twice: leave them out with --stop-on-fail");
  }
  if (options.budgeting() && live_only) {
    throw UsageError("--budget measures runs in virtual time, not live ones");
  }
  if (options.budgeting() && options.measuring()) {
    throw UsageError(
        "--budget measures each script on its own; run --profile, --coverage and --stats apart");
  }
  if (!options.budget.empty() && !options.budget_update.empty()) {
    throw UsageError("--budget checks the figures, --budget-update writes them: give one");
  }
  if (options.budgeting() && options.stop_on_fail) {
    throw UsageError(
        "--budget measures one run forward; a debugger going back in it would count code twice: "
        "leave it out with --stop-on-fail");
  }
  if (options.run_for && !options.scripts.empty()) {
    throw UsageError("--for sets the length of a run without a script; a script sets its own");
  }
  if (!options.record.empty() && !options.scripts.empty()) {
    throw UsageError("--record records a live session; a script is already one");
  }
  if (!options.record.empty() && options.gdb_port) {
    throw UsageError("--record cannot replay what a debugger changes; leave out --gdb");
  }
  if (options.gdb_wait && !options.gdb_port) {
    throw UsageError("--gdb-wait holds the board for the debugger of --gdb PORT; give --gdb too");
  }
}

}  // namespace

// Every option of trivane-sim: a new one is one row here (its help line included) and its field
// in Options.
const std::vector<OptionEntry>& option_table() {
  static const std::vector<OptionEntry> table = {
      {"--firmware", "FILE", "firmware image to run (default: the image the build made)",
       [](Options& o, const std::string& v) { o.firmware = v; }},
      {"--script", "FILE", "run a scenario script (again for more, each from power-on)",
       [](Options& o, const std::string& v) { o.scripts.push_back(v); }},
      {"--headless", nullptr, "no terminal view: print the screen each time it changes",
       [](Options& o, const std::string&) { o.headless = true; }},
      {"--for", "DURATION", "length of a run without a script in virtual time, e.g. 10s (5s)",
       [](Options& o, const std::string& v) { o.run_for = scenario::parse_duration(v); }},
      {"--seed", "N", "seed of the contact bounce, so a run repeats exactly (0)",
       [](Options& o, const std::string& v) { o.seed = parse_seed(v); }},
      {"--junit", "FILE", "write the result as JUnit XML, one case per script",
       [](Options& o, const std::string& v) { o.junit = v; }},
      {"--screenshot", "FILE.png",
       "write a picture of the display at the end of the run (several scripts: FILE-SCRIPT.png)",
       [](Options& o, const std::string& v) {
         if (v.size() < 5 || v.substr(v.size() - 4) != ".png") {
           throw std::invalid_argument("a picture is a PNG file: the name ends in .png");
         }
         o.screenshot = v;
       }},
      {"--list", nullptr, "list the script commands, one a line",
       [](Options& o, const std::string&) { o.list = true; }},
      {"--speed", "N|max", "pace of a live run: N times real time, or max (1)",
       [](Options& o, const std::string& v) {
         o.speed = sim::live::parse_speed(v);
         if (!o.speed) {
           throw std::invalid_argument("expected a number above 0 or 'max'");
         }
       }},
      {"--serial", "pty",
       "connect the serial port to a new pseudo-terminal (prints its path); its bytes go on the "
       "line at the rate and stop bits the terminal program sets",
       [](Options& o, const std::string& v) {
         if (v != "pty") {
           throw std::invalid_argument("the serial port connects only to 'pty'");
         }
         o.serial_pty = true;
       }},
      {"--web", "[ADDR:]PORT",
       "serve the board as a page on 127.0.0.1:PORT, or ADDR:PORT (0: a free port); prints its "
       "address",
       [](Options& o, const std::string& v) {
         std::string error;
         o.web = sim::web::parse_listen_address(v, error);
         if (!o.web) {
           throw std::invalid_argument(error);
         }
       }},
      {"--gdb", "PORT", "serve the GDB remote protocol on 127.0.0.1:PORT (0: a free port)",
       [](Options& o, const std::string& v) {
         const std::uint64_t port = parse_seed(v);
         if (port > 65535) {
           throw std::invalid_argument("a TCP port is 0 to 65535");
         }
         o.gdb_port = static_cast<int>(port);
       }},
      {"--gdb-wait", nullptr,
       "hold the board at the reset vector until a debugger attaches to --gdb (virtual time "
       "stands still until then)",
       [](Options& o, const std::string&) { o.gdb_wait = true; }},
      {"--history", "MIB",
       "memory for going back in time (gdb's reverse-stepi, reverse-continue; the views' [ ] { "
       "}): snapshots of the board every 100 ms of virtual time, about 180 MiB a minute; full, "
       "the oldest go (256 MiB; 0: none). An input given in the past starts a new future: what "
       "the history held after it is dropped",
       [](Options& o, const std::string& v) {
         const std::uint64_t mib = parse_seed(v);
         if (mib > 65536) {
           throw std::invalid_argument("at most 65536 MiB");
         }
         o.history_mib = static_cast<std::size_t>(mib);
       }},
      {"--stop-on-fail", nullptr,
       "with --script and --gdb: a failing script stops where it failed, with its history, and "
       "waits for a debugger to step back from there; the run ends when it goes",
       [](Options& o, const std::string&) { o.stop_on_fail = true; }},
      {"--record", "FILE",
       "record a live session (knobs, lines, pty input; e: an expect) as a script to replay",
       [](Options& o, const std::string& v) { o.record = v; }},
      {"--vcd", "FILE", "trace the pins (display bus, select lines, A, B, RX, TX) into a VCD file",
       [](Options& o, const std::string& v) { o.vcd = v; }},
      {"--sr", "FILE.sr",
       "trace the same pins into a sigrok session file (PulseView, sigrok-cli), one sample a "
       "cycle",
       [](Options& o, const std::string& v) {
         if (v.size() < 4 || v.substr(v.size() - 3) != ".sr") {
           throw std::invalid_argument("a sigrok session file's name ends in .sr");
         }
         o.sigrok = v;
       }},
      {"--no-skip", nullptr,
       "run every instruction: no skipping of idle and polling loop passes, delay loops and "
       "runs of no-ops, and every serial bit sampled by its own event (same results, slower)",
       [](Options& o, const std::string&) { o.skip = false; }},
      {"--display-corner", "KIND",
       "the display module's corner: typical (default) or slow, its slowest oscillator (190 "
       "kHz: execution times 270/190 as long) after a 2.7 V power-on (40 ms before it takes "
       "its initialisation); a driver that only waits the typical times is reported there",
       [](Options& o, const std::string& v) {
         if (v != "typical" && v != "slow") {
           throw std::invalid_argument("the display's corners are typical and slow");
         }
         o.slow_display = v == "slow";
       }},
      {"--profile", "FILE",
       "write the cycle profile by function and line in the callgrind format (callgrind_annotate)",
       [](Options& o, const std::string& v) { o.profile = v; }},
      {"--coverage", "FILE",
       "write the image's line and branch coverage as an lcov tracefile (genhtml) and a summary",
       [](Options& o, const std::string& v) { o.coverage = v; }},
      {"--budget", "FILE",
       "check each script's cycles by function (self and with callees) and its deepest stack "
       "against the budget FILE; over budget fails with a table, under budget says so",
       [](Options& o, const std::string& v) { o.budget = v; }},
      {"--budget-update", "FILE",
       "write each script's cycles by function and deepest stack into the budget FILE (its "
       "margins and the scenarios not run are kept)",
       [](Options& o, const std::string& v) { o.budget_update = v; }},
      {"--stats", nullptr,
       "print the firmware's figures: handler cycles, main loop passes, latencies, CPU load",
       [](Options& o, const std::string&) { o.stats = true; }},
      {"--version", nullptr, "print the version of trivane-sim",
       [](Options& o, const std::string&) { o.version = true; }},
      {"--help", nullptr, "show this help", [](Options& o, const std::string&) { o.help = true; }},
  };
  return table;
}

std::optional<sim::History::Options> history_options(const Options& options) {
  if (options.history_mib == 0) {
    return std::nullopt;
  }
  return sim::History::Options{sim::History::kDefaultStride, options.history_mib << 20};
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 0; i < argc; ++i) {
    options.command += (i == 0 ? "" : " ") + std::string(argv[i]);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const OptionEntry* entry = nullptr;
    for (const OptionEntry& s : option_table()) {
      if (name == s.name || (name == "-h" && std::string_view(s.name) == "--help")) {
        entry = &s;
      }
    }
    if (entry == nullptr) {
      throw UsageError(arg.starts_with('-') ? "unknown option " + scenario::quote_word(arg)
                                            : "unexpected argument " + scenario::quote_word(arg) +
                                                  " (a script is given with --script)");
    }
    std::string value;
    if (entry->value == nullptr) {
      if (eq != std::string::npos) {
        throw UsageError("option " + name + " takes no value");
      }
    } else if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      throw UsageError("option " + name + " needs a value " + entry->value);
    }
    try {
      if (entry->value != nullptr && value.empty() &&
          std::string_view(entry->value).starts_with("FILE")) {
        throw std::invalid_argument("an empty path names no file");
      }
      entry->apply(options, value);
    } catch (const std::invalid_argument& e) {
      // Built once, on the way out of the loop, and each + after the first appends to the same
      // rvalue string: no temporaries to save.
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation)
      throw UsageError("bad value " + scenario::quote_word(value) + " of " + name + ": " +
                       e.what());
    }
  }
  check_combinations(options);
  return options;
}

}  // namespace app
