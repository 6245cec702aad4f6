// trivane-sim: runs the firmware image on the virtual board, from scenario scripts, headless, or
// live (in real time, with the terminal view, a serial pty and a gdb server). Exit codes: see
// scenario/exit_codes.hpp.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "board/board.hpp"
#include "live/live.hpp"
#include "measure/coverage.hpp"
#include "measure/profile.hpp"
#include "measure/recorder.hpp"
#include "measure/stats.hpp"
#include "picture/picture.hpp"
#include "scenario/board_target.hpp"
#include "scenario/exit_codes.hpp"
#include "scenario/junit.hpp"
#include "scenario/output_path.hpp"
#include "scenario/runner.hpp"
#include "scenario/screen_text.hpp"
#include "scenario/script.hpp"
#include "vcd/trace.hpp"
#include "version/version.hpp"

#ifndef TRIVANE_FIRMWARE_ELF
#define TRIVANE_FIRMWARE_ELF "build/target/firmware/trivane.elf"
#endif

namespace {

using scenario::kExitInternal;
using scenario::kExitOk;
using scenario::kExitUsage;
constexpr sim::Cycles kDefaultRun = 5 * sim::kCpuHz;
constexpr std::size_t kHelpWidth = 81;

// The image an installed trivane-sim runs by default: PREFIX/share/trivane/trivane.elf beside
// PREFIX/bin/trivane-sim; from the build tree, the image the build made.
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
  std::string vcd;
  std::string record;  // the live session as a scenario script
  bool skip = true;    // skip what the firmware waits on (exact to the cycle)
  // Measuring.
  std::string profile;
  std::string coverage;
  bool stats = false;
  std::string command;  // the command line, for the profile
  bool live = false;    // paced against the wall clock (decided in main)
  bool view = false;    // with the terminal view
};

// A bad command line; the message names the option and the value.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One row of the option table. `value` names the argument in --help; nullptr for a flag. `apply`
// throws std::invalid_argument with the reason when the value is bad.
struct OptionEntry {
  const char* name;
  const char* value;
  const char* help;
  std::function<void(Options&, const std::string&)> apply;
};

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

// Every option of trivane-sim: add new ones here.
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
      {"--gdb", "PORT", "serve the GDB remote protocol on 127.0.0.1:PORT (0: a free port)",
       [](Options& o, const std::string& v) {
         const std::uint64_t port = parse_seed(v);
         if (port > 65535) {
           throw std::invalid_argument("a TCP port is 0 to 65535");
         }
         o.gdb_port = static_cast<int>(port);
       }},
      {"--record", "FILE",
       "record a live session (knobs, lines, pty input; e: an expect) as a script to replay",
       [](Options& o, const std::string& v) { o.record = v; }},
      {"--vcd", "FILE", "trace the pins (display bus, select lines, A, B, RX, TX) into a VCD file",
       [](Options& o, const std::string& v) { o.vcd = v; }},
      {"--no-skip", nullptr,
       "run every instruction: no skipping of idle and polling loop passes, delay loops and "
       "runs of no-ops, and every serial bit sampled by its own event (same results, slower)",
       [](Options& o, const std::string&) { o.skip = false; }},
      {"--profile", "FILE",
       "write the cycle profile by function and line in the callgrind format (callgrind_annotate)",
       [](Options& o, const std::string& v) { o.profile = v; }},
      {"--coverage", "FILE",
       "write the image's line and branch coverage as an lcov tracefile (genhtml) and a summary",
       [](Options& o, const std::string& v) { o.coverage = v; }},
      {"--stats", nullptr,
       "print the firmware's figures: handler cycles, main loop passes, latencies, CPU load",
       [](Options& o, const std::string&) { o.stats = true; }},
      {"--version", nullptr, "print the version of trivane-sim",
       [](Options& o, const std::string&) { o.version = true; }},
      {"--help", nullptr, "show this help", [](Options& o, const std::string&) { o.help = true; }},
  };
  return table;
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
  if ((options.speed || options.serial_pty || options.gdb_port) && !options.scripts.empty()) {
    throw UsageError(
        "--speed, --serial and --gdb are for live runs; a script runs in virtual time");
  }
  if ((!options.profile.empty() || !options.coverage.empty() || options.stats) &&
      (options.speed || options.serial_pty || options.gdb_port)) {
    throw UsageError(
        "--profile, --coverage and --stats measure runs in virtual time, not live ones");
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
  return options;
}

// "exit codes: 0 passed, 1 ..., 4 internal error."
std::string exit_codes_text() {
  std::string text = "exit codes:";
  for (const scenario::ExitCode& e : scenario::kExitCodes) {
    text += " " + std::to_string(e.code) + " " + e.meaning +
            (e.code == scenario::kExitCodes.back().code ? "." : ",");
  }
  return text;
}

// `text` broken into lines of at most `width` characters at spaces, each ended by a newline.
std::string wrapped(const std::string& text, std::size_t width) {
  std::string out;
  std::string line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

void print_help(std::ostream& out) {
  out << "usage: trivane-sim [options]\n"
         "Runs the trivane firmware image on the virtual board.\n\noptions:\n";
  // Every description starts in one column, after the longest option with its value; a long one
  // goes on in that column.
  const auto left_of = [](const OptionEntry& o) {
    return std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
  };
  std::size_t column = 0;
  for (const OptionEntry& o : option_table()) {
    column = std::max(column, left_of(o).size() + 2);
  }
  for (const OptionEntry& o : option_table()) {
    std::string left = left_of(o);
    left.resize(column, ' ');
    const std::string help = wrapped(o.help, kHelpWidth - column);
    for (std::size_t start = 0; start < help.size();) {
      const std::size_t end = help.find('\n', start);
      out << (start == 0 ? left : std::string(column, ' ')) << help.substr(start, end - start)
          << "\n";
      start = end + 1;
    }
  }
  out << "\nFrom a terminal, without --script or --headless, the board runs live in the terminal\n"
         "view: the display, the knobs (keys z/x, c/v, b/n; Shift turns 10 detents), a serial\n"
         "input line (Tab) and the status; q or Ctrl-C quits. --speed, --serial and --gdb make\n"
         "any run without a script live: paced against the wall clock, until --for has passed\n"
         "or the run is stopped; while a debugger holds the target, virtual time stands still.\n";
  out << "\nWithout --script the board runs headless for --for (5s) and prints the screen, with\n"
         "its virtual time, each time it changes. Printed screens show every display position\n"
         "in one column: user glyphs (codes 0-15) as '"
      << scenario::kGlyphPlaceholder << "', other codes outside printable ASCII as '"
      << scenario::kOtherPlaceholder
      << "';\n"
         "failure reports give row texts exactly, with \\xHH escapes.\n"
         "\nscript commands (one a line, # starts a comment; durations like 3s, 2.5ms, 85us;\n"
         "texts in double quotes with \\r \\n \\t \\\\ \\\" \\xHH; --list shows them alone):\n";
  for (const scenario::CommandHelp& c : scenario::command_help()) {
    out << "  " << c.syntax << "\n      " << c.what << "\n";
  }
  out << "\n" << wrapped(exit_codes_text(), kHelpWidth);
  out << "\nfirmware image by default: " << default_firmware() << "\n";
}
// Progress of long runs on standard error: nothing for the first two seconds of wall time, then
// about once a second (overwriting one line on a terminal).
class ProgressLine {
 public:
  explicit ProgressLine(std::string name)
      : name_(std::move(name)),
        start_(Clock::now()),
        last_(start_),
        terminal_(isatty(STDERR_FILENO) != 0) {}
  ~ProgressLine() { done(); }

  void operator()(sim::Cycles now, sim::Cycles goal, bool goal_is_end) {
    if (++calls_ % 64 != 0) {
      return;
    }
    const Clock::time_point t = Clock::now();
    if (t - start_ < std::chrono::seconds(2) || t - last_ < std::chrono::seconds(1)) {
      return;
    }
    last_ = t;
    const double wall = std::chrono::duration<double>(t - start_).count();
    char line[160];
    if (goal_is_end) {
      std::snprintf(line, sizeof line, "%s: %.1f of %.1f s virtual (%.2f virtual s per wall s)",
                    name_.c_str(), sim::seconds_from_cycles(now), sim::seconds_from_cycles(goal),
                    sim::seconds_from_cycles(now) / wall);
    } else {
      std::snprintf(line, sizeof line, "%s: %.1f s virtual (%.2f virtual s per wall s)",
                    name_.c_str(), sim::seconds_from_cycles(now),
                    sim::seconds_from_cycles(now) / wall);
    }
    std::fprintf(stderr, terminal_ ? "\r\033[Ktrivane-sim: %s" : "trivane-sim: %s\n", line);
    shown_ = true;
  }
  void done() {
    if (shown_ && terminal_) {
      std::fprintf(stderr, "\r\033[K");
    }
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::string name_;
  Clock::time_point start_;
  Clock::time_point last_;
  bool terminal_;
  bool shown_ = false;
  unsigned calls_ = 0;
};

// What the models noted as not modelled, for reports of faults.
std::string notes_of(const sim::Board& board) {
  std::string out;
  for (const sim::Report& r : board.diagnostics().reports()) {
    if (r.kind == sim::Report::Kind::kNote) {
      out += "  " + sim::Diagnostics::format(r) + "\n";
    }
  }
  return out;
}

scenario::JunitCase::Result junit_result(scenario::Outcome::Status s) {
  switch (s) {
    case scenario::Outcome::Status::kPassed:
      return scenario::JunitCase::Result::kPassed;
    case scenario::Outcome::Status::kFailed:
      return scenario::JunitCase::Result::kFailure;
    case scenario::Outcome::Status::kFault:
    case scenario::Outcome::Status::kError:
      return scenario::JunitCase::Result::kError;
  }
  return scenario::JunitCase::Result::kError;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Writes the JUnit file; false (after a message) when it cannot be written.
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

// The name of a script's file without its folder and extension, for names of pictures.
std::string stem_of(const std::string& name) {
  const std::string stem = std::filesystem::path(name).stem().string();
  return stem.empty() ? "run" : stem;
}

// FILE.png with "-SCRIPT" before the extension.
std::string with_suffix(const std::string& png, const std::string& suffix) {
  return png.substr(0, png.size() - 4) + "-" + suffix + ".png";
}

// Where the picture of a failed case goes: beside the JUnit file, named after both, and never
// over another case's picture of the same run.
std::string failure_picture(const std::string& junit, const std::string& name) {
  static std::set<std::string> used;
  std::filesystem::path base(junit);
  base.replace_extension();
  std::string path = base.string() + "-" + stem_of(name) + ".png";
  for (int n = 2; used.contains(path); ++n) {
    path = base.string() + "-" + stem_of(name) + "-" + std::to_string(n) + ".png";
  }
  used.insert(path);
  return path;
}

// Writes a picture of the board's display; false (after a message) when it cannot be written.
bool write_screen_picture(sim::Board& board, const std::string& path) {
  scenario::BoardTarget target(board);
  try {
    scenario::write_picture(target, path);
  } catch (const sim::picture::PictureError& e) {
    std::fprintf(stderr, "trivane-sim: %s\n", e.what());
    return false;
  }
  return true;
}

// The picture --screenshot asks for at the end of a run; with several scripts one each.
std::string end_picture(const Options& options, const std::string& name) {
  return options.scripts.size() > 1 ? with_suffix(options.screenshot, stem_of(name))
                                    : options.screenshot;
}

// The same for the picture at the end of a run, which also says where it went, as a script's
// screenshot command does.
bool write_end_picture(sim::Board& board, const std::string& path) {
  if (!write_screen_picture(board, path)) {
    return false;
  }
  std::printf("t=%s: picture of the screen written to %s\n",
              scenario::format_time(board.now()).c_str(), path.c_str());
  std::fflush(stdout);
  return true;
}

// The board as the runner drives it, telling a recorder of the knob steps and lines it causes.
class MeasuredTarget final : public scenario::BoardTarget {
 public:
  MeasuredTarget(sim::Board& board, sim::measure::Recorder* recorder)
      : BoardTarget(board), board_(board), recorder_(recorder) {}

  void encoder_step(int enc, int dir) override {
    BoardTarget::encoder_step(enc, dir);
    if (recorder_ != nullptr) {
      recorder_->knob_step(enc, board_.now());
    }
  }

  // Each CR or LF that ends a line: its stop bit's end, and what the top row shows for it.
  sim::Cycles serial_send(const std::vector<std::uint8_t>& bytes) override {
    const sim::Cycles start = std::max(board_.now(), board_.serial_idle_at());
    const sim::Cycles end = BoardTarget::serial_send(bytes);
    if (recorder_ != nullptr && !bytes.empty()) {
      const double frame = static_cast<double>(end - start) / static_cast<double>(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n') {
          if (!line_.empty()) {
            const auto at = start + static_cast<sim::Cycles>(frame * static_cast<double>(i + 1));
            recorder_->line_sent(at, line_.substr(0, 20));
          }
          line_.clear();
        } else if (line_.size() < 40) {
          line_.push_back(static_cast<char>(bytes[i]));
        }
      }
    }
    return end;
  }

 private:
  sim::Board& board_;
  sim::measure::Recorder* recorder_;
  std::string line_;
};

// Runs one script or the headless watch on `board`; prints what it prints to stdout and a
// failure report to stderr. `exit` takes the case's exit code.
scenario::JunitCase run_case(sim::Board& board, const Options& options,
                             const scenario::Script* script, int& exit,
                             sim::measure::Recorder* recorder) {
  board.diagnostics().set_echo(false);
  const std::string name = script != nullptr ? script->file : "headless run";
  MeasuredTarget target(board, recorder);
  if (recorder != nullptr) {
    recorder->attach(board);
  }
  std::ostringstream printed;
  // Print output goes to stdout as it comes, and into the JUnit case.
  struct Tee : std::streambuf {
    std::ostringstream* copy;
    int overflow(int c) override {
      if (c != EOF) {
        std::cout.put(static_cast<char>(c));
        copy->put(static_cast<char>(c));
      }
      return c;
    }
    int sync() override {
      std::cout.flush();
      return 0;
    }
  } tee;
  tee.copy = &printed;
  std::ostream out(&tee);
  scenario::Runner runner(target, out, options.seed);
  ProgressLine progress(name);
  const auto start = std::chrono::steady_clock::now();
  scenario::Outcome outcome;
  if (script != nullptr) {
    runner.set_progress([&](sim::Cycles now, sim::Cycles goal) { progress(now, goal, false); });
    outcome = runner.run(*script);
  } else {
    const sim::Cycles length = options.run_for.value_or(kDefaultRun);
    const sim::Cycles end = board.now() + length;
    runner.set_progress([&](sim::Cycles now, sim::Cycles) { progress(now, end, true); });
    outcome = runner.watch(length, name);
  }
  out.flush();
  progress.done();
  if (recorder != nullptr) {
    recorder->detach();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  scenario::JunitCase c;
  c.name = name;
  c.classname = "trivane-sim";
  c.result = junit_result(outcome.status);
  c.seconds = wall;
  c.virtual_seconds = sim::seconds_from_cycles(outcome.end);
  c.output = printed.str();
  if (outcome.status != scenario::Outcome::Status::kPassed) {
    std::string report = outcome.message;
    if (outcome.status == scenario::Outcome::Status::kFault) {
      const std::string notes = notes_of(board);
      if (!notes.empty()) {
        report += "the models noted:\n" + notes;
      }
    }
    if (!options.junit.empty()) {
      // A picture of what the display showed, for whoever reads the CI report.
      const std::string picture = failure_picture(options.junit, name);
      if (write_screen_picture(board, picture)) {
        report += "picture of the screen: " + picture + "\n";
        c.attachments.push_back(picture);
      }
    }
    std::fprintf(stderr, "%s", report.c_str());
    c.message = first_line(outcome.message);
    c.details = report;
  }
  exit = scenario::exit_code(outcome.status);
  if (!options.screenshot.empty() && !write_end_picture(board, end_picture(options, name))) {
    exit = std::max(exit, kExitUsage);
  }
  if (script != nullptr) {
    if (outcome.status == scenario::Outcome::Status::kPassed) {
      std::printf("PASS %s (%.6f s virtual, %.2f s wall)\n", name.c_str(), c.virtual_seconds, wall);
    } else {
      std::printf("FAIL %s (%.6f s virtual, %.2f s wall; reproduce with --seed %llu)\n",
                  name.c_str(), c.virtual_seconds, wall,
                  static_cast<unsigned long long>(options.seed));
    }
  }
  std::fflush(stdout);
  return c;
}

// True when `path` can be written (nothing to check when it is not given), after a message
// naming it when not. Checked before anything runs, so that a long run does not end without its
// output; the check leaves no file behind.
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

int run(const Options& options) {
  // Every file the run writes is checked first, then every script, then the image.
  bool outputs = writable(options.junit, "JUnit file") && writable(options.record, "recording") &&
                 writable(options.vcd, "pin trace") && writable(options.profile, "profile") &&
                 writable(options.coverage, "coverage tracefile");
  if (!options.screenshot.empty()) {
    if (options.scripts.empty()) {
      outputs = outputs && writable(options.screenshot, "picture");
    }
    for (const std::string& script : options.scripts) {
      outputs = outputs && writable(end_picture(options, script), "picture");
    }
  }
  if (!outputs) {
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
    write_junit(options.junit, {c});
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
      scenario::check_variables(s, scenario::BoardTarget(*powered));
      scenario::check_times(s, scenario::BoardTarget(*powered));
    } catch (const scenario::ScriptError& e) {
      return script_error(s.file, e);
    }
  }

  // The pin trace follows every run; each script goes on in it after the previous one.
  std::unique_ptr<sim::vcd::PinTrace> trace;
  if (!options.vcd.empty()) {
    try {
      trace = std::make_unique<sim::vcd::PinTrace>(options.vcd, *powered);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "trivane-sim: %s\n", e.what());
      return kExitUsage;
    }
    powered->set_pin_observer(trace.get());
  }
  sim::Cycles traced = 0;
  const auto close_trace = [&](int code) {
    if (trace) {
      try {
        trace->close(traced);
        std::fprintf(stderr, "trivane-sim: %zu pin changes traced into %s\n", trace->changes(),
                     trace->path().c_str());
      } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "trivane-sim: %s\n", e.what());
        return std::max(code, kExitUsage);
      }
    }
    return code;
  };
  if (options.live) {
    sim::live::LiveOptions live;
    live.view = options.view;
    live.speed = options.speed.value_or(1.0);
    live.run_for = options.run_for;
    live.serial_pty = options.serial_pty;
    live.gdb_port = options.gdb_port;
    live.trace = trace.get();
    live.firmware = options.firmware;
    live.record = options.record;
    int code = sim::live::run_live(*powered, live);
    traced = powered->now() + (trace ? trace->offset() : 0);
    if (!options.screenshot.empty() && !write_end_picture(*powered, options.screenshot)) {
      code = std::max(code, kExitUsage);
    }
    return close_trace(code);
  }

  // Profile, coverage and figures follow every case; their files were checked at the start.
  std::unique_ptr<sim::measure::Recorder> recorder;
  if (!options.profile.empty() || !options.coverage.empty() || options.stats) {
    recorder = std::make_unique<sim::measure::Recorder>();
  }
  const auto write_measures = [&](int code) {
    if (recorder == nullptr) {
      return code;
    }
    const auto write = [&](const std::string& path, const char* what, const auto& body) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      body(out);
      out.close();
      if (!out) {
        std::fprintf(stderr, "trivane-sim: cannot write the %s '%s'\n", what, path.c_str());
        code = std::max(code, kExitUsage);
      }
    };
    if (!options.profile.empty()) {
      write(options.profile, "profile", [&](std::ostream& out) {
        sim::measure::write_callgrind(*recorder, *powered, options.command, out);
      });
      std::fprintf(stderr, "trivane-sim: profile of %llu cycles in %s\n",
                   static_cast<unsigned long long>(recorder->cycles()), options.profile.c_str());
    }
    if (!options.coverage.empty()) {
      std::error_code ec;
      const sim::measure::OwnFiles files =
          sim::measure::own_files(sim::measure::coverage(*recorder, *powered), options.firmware,
                                  std::filesystem::current_path(ec).string());
      write(options.coverage, "coverage tracefile", [&](std::ostream& out) {
        sim::measure::write_lcov(files.own, "trivane", out, files.root);
      });
      std::ostringstream summary;
      sim::measure::write_coverage_summary(files.own, summary);
      if (!files.others.empty()) {
        summary << "the image's library code, not in the tracefile (no sources here):\n";
        sim::measure::write_coverage_summary(files.others, summary);
      }
      std::fprintf(stderr, "trivane-sim: coverage of the firmware's files in %s:\n%s",
                   options.coverage.c_str(), summary.str().c_str());
      if (files.root.empty() && !files.own.empty()) {
        std::fprintf(stderr,
                     "trivane-sim: the firmware's sources are neither above the image's folder "
                     "nor in the working folder; %s names them relative to the checkout (run "
                     "genhtml there)\n",
                     options.coverage.c_str());
      }
    }
    if (options.stats) {
      std::ostringstream text;
      sim::measure::Stats figures = sim::measure::stats(*recorder);
      figures.worst_case_stack = sim::measure::worst_case_stack(options.firmware);
      sim::measure::write_stats(figures, "firmware figures of this run:", text);
      std::printf("%s", text.str().c_str());
      std::fflush(stdout);
    }
    return code;
  };

  std::vector<scenario::JunitCase> cases;
  int code = kExitOk;
  int this_code = kExitOk;
  const auto account = [&](scenario::JunitCase c) {
    code = std::max(code, this_code);
    cases.push_back(std::move(c));
  };
  if (scripts.empty()) {
    account(run_case(*powered, options, nullptr, this_code, recorder.get()));
    traced = powered->now();
  } else {
    for (const scenario::Script& s : scripts) {
      sim::Board board = *powered;  // each script starts from power-on
      if (trace) {
        board.set_pin_observer(trace.get());
        trace->restart(board, traced);
      }
      account(run_case(board, options, &s, this_code, recorder.get()));
      traced += board.now();
    }
  }
  if (scripts.size() > 1) {
    const auto passed = std::count_if(cases.begin(), cases.end(), [](const auto& c) {
      return c.result == scenario::JunitCase::Result::kPassed;
    });
    std::printf("%td passed, %td failed\n", passed,
                static_cast<std::ptrdiff_t>(cases.size()) - passed);
    std::fflush(stdout);
  }
  code = close_trace(code);
  code = write_measures(code);
  if (!write_junit(options.junit, cases)) {
    return std::max(code, kExitUsage);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "trivane-sim: %s (see trivane-sim --help)\n", e.what());
    return kExitUsage;
  }
  if (options.help) {
    print_help(std::cout);
    return kExitOk;
  }
  if (options.list) {
    for (const scenario::CommandHelp& c : scenario::command_help()) {
      std::cout << c.syntax << "  -- " << c.what << "\n";
    }
    return kExitOk;
  }
  if (options.version) {
    std::printf("trivane-sim %s\n", sim::version());
    return kExitOk;
  }
  // Live when asked for by an option, or from a terminal; a script always runs in virtual time.
  const bool measuring = !options.profile.empty() || !options.coverage.empty() || options.stats;
  options.view = !options.headless && !measuring && options.scripts.empty() &&
                 isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0;
  options.live = options.scripts.empty() && (options.view || options.speed || options.serial_pty ||
                                             options.gdb_port || !options.record.empty());
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trivane-sim: internal error: %s\n", e.what());
    return kExitInternal;
  }
}
