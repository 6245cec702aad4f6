#pragma once
// Records a live session as a scenario script that replays it exactly: every knob phase step and
// every chunk of serial input at the cycle it reached the board, and, on request, an
// `expect screen` of what the display showed then. Replayed with `trivane-sim --script`, the same
// actions reach the board at the same cycles, so the screens follow at the same virtual times.
//
// Each action is preceded by `at TIME`, written in nanoseconds (9 decimals of a second), which
// reads back as the same cycle; sends are `nowait`, so an action during a send keeps its time.
// A chunk sent at another rate or framing than the one before is preceded by `baud` (exact) or
// `framing`; the script starts at 8N1.
//
// A knob's steps that follow each other at one interval (a knob turned by one key) are one
// `turn ENC DETENTS every INTERVAL` (or `step`, for a count that is no whole number of detents)
// at the cycle of the first step. Such a command returns one interval after its last step, so
// it is written so only when the next action comes no earlier; an action that overlaps it (a
// key, a line, an expect, the end of the session during the turn) leaves the turn's last step
// to its own `at` and `step`, and steps of several knobs at once each to their own: the replay
// stays exact either way.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "time/scheduler.hpp"

namespace scenario {

class SessionRecorder {
 public:
  // `origin` says where the session came from, for the script's first comment.
  explicit SessionRecorder(const std::string& origin);

  // A phase step of knob `encoder` at `at`. `every` is nonzero when the step was due that long
  // after the knob's previous step and came at the first cycle the board reached from then on,
  // as a replayed `turn ... every` makes it.
  void knob_step(sim::Cycles at, int encoder, int direction, sim::Cycles every = 0);
  void serial(sim::Cycles at, double bit_rate, const std::vector<std::uint8_t>& bytes,
              const sim::SerialFraming& framing = {});
  void expect_screen(sim::Cycles at, const std::array<std::string, 4>& rows);
  // The end of the session: the script runs on to it, so a replay is as long as the session.
  void end(sim::Cycles at);

  // The script and its count of commands; complete once end() has been called.
  const std::string& text() const { return text_; }
  std::size_t actions() const { return actions_; }

 private:
  // Knob steps at one interval, not yet written.
  struct Run {
    int encoder = 0;
    int direction = 0;
    sim::Cycles every = 0;
    std::vector<sim::Cycles> at;
  };
  void at(sim::Cycles when);
  // Writes the pending run of steps, before an action at `next`.
  void flush_run(sim::Cycles next);
  void single_step(sim::Cycles when, int encoder, int direction);

  std::optional<Run> run_;
  std::string text_;
  sim::Cycles last_at_ = 0;
  bool any_at_ = false;
  double bit_rate_ = 0;
  sim::SerialFraming framing_;
  std::size_t actions_ = 0;
};

// TIME as the script writes it: seconds with 9 decimals, e.g. "3.512345667s" (exact to the cycle).
std::string exact_time(sim::Cycles at);
// A DURATION that reads back as the same cycles, in the largest of ms, us and ns that is exact:
// "5ms", "85us", "41ns".
std::string exact_duration(sim::Cycles duration);

}  // namespace scenario
