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

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "time/scheduler.hpp"

namespace scenario {

class Recorder {
 public:
  // `origin` says where the session came from, for the script's first comment.
  explicit Recorder(const std::string& origin);

  void knob_step(sim::Cycles at, int encoder, int direction);
  void serial(sim::Cycles at, double baud, const std::vector<std::uint8_t>& bytes,
              const sim::SerialFraming& framing = {});
  void expect_screen(sim::Cycles at, const std::array<std::string, 4>& rows);
  // The end of the session: the script runs on to it, so a replay is as long as the session.
  void end(sim::Cycles at);

  const std::string& text() const { return text_; }
  std::size_t actions() const { return actions_; }

 private:
  void at(sim::Cycles when);

  std::string text_;
  sim::Cycles last_at_ = 0;
  bool any_at_ = false;
  double baud_ = 0;
  sim::SerialFraming framing_;
  std::size_t actions_ = 0;
};

// TIME as the script writes it: seconds with 9 decimals, e.g. "3.512345667s" (exact to the cycle).
std::string exact_time(sim::Cycles at);

}  // namespace scenario
