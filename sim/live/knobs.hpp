#pragma once
// The knobs as the keys turn them: phase steps asked for, played out on the board one every
// kStepEvery per knob, slow enough for the firmware's scanner to see every step. What the view
// shows of a knob comes from the board (where its shaft stands) and the steps still to play, so
// a board taken back in time shows the knob as it stood then.

#include <array>
#include <deque>

#include "board/board.hpp"
#include "live/session_log.hpp"
#include "time/scheduler.hpp"
#include "tui/view.hpp"

namespace sim::live {

class Knobs {
 public:
  // A knob's contacts move one phase step per this much virtual time (the scanner samples each
  // knob every 3 ms).
  static constexpr Cycles kStepEvery = 5 * kCpuHz / 1000;

  void turn(int knob, int detents, Cycles now);
  // When the next step is due; kNever when none is asked for.
  Cycles next_time() const;
  // Makes the steps that are due by the board's time; each goes into `session` when given, with
  // kStepEvery when it was due that long after the knob's previous step (so the recording can
  // write a turn as one command).
  void apply_due(Board& board, SessionLog* session = nullptr);
  void clear() { knobs_ = {}; }
  tui::KnobView view(const Board& board, int knob) const;

 private:
  struct Knob {
    std::deque<int> steps;
    Cycles next = 0;
    Cycles last = 0;
    bool stepped = false;  // `last` is the time of a step
    bool paced = false;    // `next` is kStepEvery after `last`
  };
  std::array<Knob, tui::kKnobs> knobs_{};
};

}  // namespace sim::live
