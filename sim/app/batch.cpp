#include "batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "live/live.hpp"
#include "measure/budget.hpp"
#include "measure/coverage.hpp"
#include "measure/execution_recorder.hpp"
#include "measure/measured_target.hpp"
#include "measure/profile.hpp"
#include "measure/stats.hpp"
#include "outputs.hpp"
#include "scenario/exit_codes.hpp"
#include "scenario/junit.hpp"
#include "scenario/runner.hpp"
#include "vcd/trace.hpp"

namespace app {

namespace {

using scenario::kExitOk;
using scenario::kExitUsage;
constexpr sim::Cycles kDefaultRun = 5 * sim::kCpuHz;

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

// A failed script's board stands where it failed: it waits there for a debugger, which can step
// back in the script's history, and the run goes on when the debugger has gone.
void hold_for_debugger(sim::Board& board, sim::History& history, const Options& options) {
  std::fprintf(stderr,
               "trivane-sim: the script stopped where it failed, at t=%.6f s; the history goes "
               "back to t=%.6f s. Waiting for a debugger (reverse-stepi, reverse-continue step "
               "back from there)\n",
               sim::seconds_from_cycles(board.now()), sim::seconds_from_cycles(history.start()));
  sim::live::LiveOptions live;
  live.view = false;
  live.gdb_port = options.gdb_port;
  live.firmware = options.firmware;
  live.kept_history = &history;
  live.debugger_only = true;
  sim::live::run_live(board, live);
}

// Runs one script or the headless watch on `board`; prints what it prints to stdout and a
// failure report to stderr. `exit` takes the case's exit code.
scenario::JunitCase run_case(sim::Board& board, const Options& options,
                             const scenario::Script* script, int& exit,
                             sim::measure::ExecutionRecorder* recorder) {
  board.diagnostics().set_echo(false);
  const std::string name = script != nullptr ? script->file : "headless run";
  sim::measure::MeasuredTarget target(board, recorder);
  // With --stop-on-fail, a history of the script's run, for a debugger to step back in.
  std::optional<sim::History> history;
  if (options.stop_on_fail && script != nullptr) {
    history.emplace(board, *history_options(options));
    target.set_history(&*history);
  }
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
  if (history && outcome.status != scenario::Outcome::Status::kPassed) {
    hold_for_debugger(board, *history, options);
  }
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

// Writes the profile, coverage and figures the options ask for, from everything `recorder` saw;
// answers `code`, or the usage exit code when a file cannot be written.
int write_measures(const sim::measure::ExecutionRecorder& recorder, const sim::Board& board,
                   const Options& options, int code) {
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
      sim::measure::write_callgrind(recorder, board, options.command, out);
    });
    std::fprintf(stderr, "trivane-sim: profile of %llu cycles in %s\n",
                 static_cast<unsigned long long>(recorder.cycles()), options.profile.c_str());
  }
  if (!options.coverage.empty()) {
    std::error_code ec;
    const sim::measure::OwnFiles files =
        sim::measure::own_files(sim::measure::coverage(recorder, board), options.firmware,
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
    sim::measure::Stats figures = sim::measure::stats(recorder);
    figures.worst_case_stack = sim::measure::worst_case_stack(options.firmware);
    sim::measure::write_stats(figures, "firmware figures of this run:", text);
    std::printf("%s", text.str().c_str());
    std::fflush(stdout);
  }
  return code;
}

// A scenario's name in a budget file: its script's path from the working folder (as make budgets
// runs them), or the headless run with its length.
std::string scenario_key(const scenario::Script* script, const Options& options) {
  if (script == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "headless run of %.6g s",
                  sim::seconds_from_cycles(options.run_for.value_or(kDefaultRun)));
    return text;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path = fs::path(script->file).lexically_normal();
  if (path.is_absolute()) {
    const fs::path relative = path.lexically_relative(fs::current_path(ec));
    if (!ec && !relative.empty() && *relative.begin() != "..") {
      return relative.string();
    }
  }
  return path.string();
}

// Checks or writes the budgets of what the run measured; answers `code`, the failed exit code
// when a figure went over its budget, or the usage one when the file cannot be written.
int finish_budgets(const Options& options, const std::vector<sim::measure::Budget>& baseline,
                   const std::vector<sim::measure::ScenarioFigures>& measured, int code) {
  if (!options.budget_update.empty()) {
    std::ofstream out(options.budget_update, std::ios::binary | std::ios::trunc);
    sim::measure::write_budgets(measured, baseline, out);
    out.close();
    if (!out) {
      std::fprintf(stderr, "trivane-sim: cannot write the budget file '%s'\n",
                   options.budget_update.c_str());
      return std::max(code, kExitUsage);
    }
    std::printf("budget: the figures of %zu scenario%s written into %s\n", measured.size(),
                measured.size() == 1 ? "" : "s", options.budget_update.c_str());
    std::fflush(stdout);
    return code;
  }
  std::size_t over = 0;
  std::size_t under = 0;
  for (const sim::measure::ScenarioFigures& f : measured) {
    const sim::measure::Budget* budget = nullptr;
    for (const sim::measure::Budget& b : baseline) {
      if (b.scenario == f.scenario) {
        budget = &b;
      }
    }
    const sim::measure::BudgetCheck check = sim::measure::check_budget(f, budget);
    std::printf("%s", check.report.c_str());
    over += check.over > 0;
    under += check.over == 0 && check.under > 0;
  }
  if (over > 0) {
    std::printf("budget: %zu of %zu scenarios over budget (%s)\n", over, measured.size(),
                options.budget.c_str());
  } else {
    std::printf("budget: %zu scenario%s within budget, %zu of them under it (%s)\n",
                measured.size(), measured.size() == 1 ? "" : "s", under, options.budget.c_str());
  }
  std::fflush(stdout);
  return over > 0 ? std::max(code, scenario::kExitFailed) : code;
}

}  // namespace

int run_batch(sim::Board& powered, const Options& options,
              const std::vector<scenario::Script>& scripts, sim::vcd::PinTrace* trace) {
  // Profile, coverage and figures follow every case; their files were checked at the start.
  std::unique_ptr<sim::measure::ExecutionRecorder> recorder;
  if (options.measuring()) {
    recorder = std::make_unique<sim::measure::ExecutionRecorder>();
  }
  // Budgets measure each case on its own recorder; the baseline is read before anything runs
  // (with --budget-update, for the margins it states, when there is one).
  std::vector<sim::measure::Budget> baseline;
  std::vector<sim::measure::ScenarioFigures> measured;
  const std::string& budget_file = options.budget.empty() ? options.budget_update : options.budget;
  if (options.budgeting() &&
      (!options.budget.empty() || std::filesystem::exists(options.budget_update))) {
    try {
      baseline = sim::measure::read_budgets(budget_file);
    } catch (const sim::measure::BudgetError& e) {
      std::fprintf(stderr, "trivane-sim: %s\n", e.what());
      return kExitUsage;
    }
  }
  const auto case_recorder = [&]() {
    return options.budgeting() ? std::make_unique<sim::measure::ExecutionRecorder>() : nullptr;
  };
  const auto measure_case = [&](const sim::measure::ExecutionRecorder* own, const sim::Board& b,
                                const scenario::Script* script) {
    if (own != nullptr) {
      measured.push_back(sim::measure::scenario_figures(*own, b, scenario_key(script, options)));
    }
  };
  sim::Cycles traced = 0;
  std::vector<scenario::JunitCase> cases;
  int code = kExitOk;
  int this_code = kExitOk;
  const auto account = [&](scenario::JunitCase c) {
    code = std::max(code, this_code);
    cases.push_back(std::move(c));
  };
  if (scripts.empty()) {
    const auto own = case_recorder();
    account(run_case(powered, options, nullptr, this_code, own ? own.get() : recorder.get()));
    measure_case(own.get(), powered, nullptr);
    traced = powered.now();
  } else {
    for (const scenario::Script& s : scripts) {
      sim::Board board = powered;  // each script starts from power-on
      if (trace) {
        board.set_pin_observer(trace);
        trace->restart(board, traced);
      }
      const auto own = case_recorder();
      account(run_case(board, options, &s, this_code, own ? own.get() : recorder.get()));
      measure_case(own.get(), board, &s);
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
  code = close_trace(trace, traced, code);
  if (options.budgeting()) {
    code = finish_budgets(options, baseline, measured, code);
  }
  if (recorder != nullptr) {
    code = write_measures(*recorder, powered, options, code);
  }
  if (!write_junit(options.junit, cases)) {
    return std::max(code, kExitUsage);
  }
  return code;
}

}  // namespace app
