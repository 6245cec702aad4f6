#pragma once
// Runs scenario scripts on a ScriptTarget in virtual time, and the headless watch of the display.
//
// A run ends at the first command that fails (an expect that does not hold, an until that times
// out) or at the first stop of the board: a firmware fault (HardFault, lockup, unmapped access)
// or a hardware misuse that a model reported. Output of `print` goes to the given stream, and so
// do the notes of the models as they come (a receive overflow, say; they fail nothing); the
// report of a failure is in the Outcome, for the caller to print.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include "scenario/script.hpp"
#include "scenario/script_target.hpp"

namespace scenario {

struct Outcome {
  // kError: the script could not go on (a variable that is not there, a file not written).
  enum class Status { kPassed, kFailed, kFault, kError };
  Status status = Status::kPassed;
  int line = 0;         // line of the command that failed or was running; 0 when none
  std::string message;  // the full report: where, expected and actual, the screen, the time
  sim::Cycles end = 0;  // virtual time when the run ended
};

// Conventional exit codes of trivane-sim for each status (2 is a bad script or option).
int exit_code(Outcome::Status status);

// Checks every variable the script names against the target's image, before anything runs.
// Throws ScriptError at the first one that is not there.
void check_variables(const Script& script, const ScriptTarget& target);

// Checks every `at` that the script reaches, before anything runs, where this is known: when
// the commands before it take a known time (wait, at, turn, step, send-break, and those that take
// none) or at least more than it allows. Throws ScriptError with the column of its TIME. An `at`
// after an until or a send (whose end depends on what the serial line still sends) is checked
// again when it runs.
void check_times(const Script& script, const ScriptTarget& target);

// Writes a picture of the target's display as PNG. Throws sim::picture::PictureError.
void write_picture(const ScriptTarget& target, const std::string& path);

class Runner {
 public:
  // Told of the virtual time now and of the time the current command runs to, between chunks.
  using Progress = std::function<void(sim::Cycles now, sim::Cycles goal)>;

  Runner(ScriptTarget& target, std::ostream& out, std::uint64_t seed = 0);
  void set_progress(Progress progress) { progress_ = std::move(progress); }

  Outcome run(const Script& script);

  // Runs for `duration` and prints the screen, with the virtual time of its last change, each
  // time it changes; a change counts once the display has been still (no write, not busy) for
  // kSettle, so a row being written is shown complete. The screen at the start is printed first.
  Outcome watch(sim::Cycles duration, const std::string& name = "headless run");

  // Longest stretch run without a progress call. Until and watch run on to the next change of
  // the display or the end of its settle time, where their answer can change, so no settled
  // state is missed.
  static constexpr sim::Cycles kChunk = sim::kCpuHz / 100;  // 10 ms

 private:
  struct Stopped {};  // unwinds a run once outcome_ holds the result

  void execute(const Command& cmd);
  void advance_to(sim::Cycles until);
  void check_stop(ScriptTarget::Stop stop, sim::Cycles goal);
  void run_to_display_change(sim::Cycles goal);
  void wait_for_rows(const Command& cmd);
  bool settled() const;
  const sim::Board::Variable& variable(const Command& cmd);
  void expect_var(const Command& cmd);
  void set_var(const Command& cmd);
  [[noreturn]] void fail_rows(const Command& cmd, const std::string& headline);
  // `column` points into the current command's line when it is above 0.
  [[noreturn]] void finish(Outcome::Status status, const std::string& message, int column = 0);
  std::string where(int column) const;
  // Prints the notes the models made since the last call.
  void print_notes();
  std::uint64_t bounce_seed(int enc) const;

  ScriptTarget& target_;
  std::ostream& out_;
  std::uint64_t seed_;
  Progress progress_;
  std::size_t misuses_before_ = 0;
  std::size_t reports_seen_ = 0;
  std::string file_;
  const Command* current_ = nullptr;
  Outcome outcome_;
  std::map<std::string, sim::Board::Variable> variables_;
};

}  // namespace scenario
