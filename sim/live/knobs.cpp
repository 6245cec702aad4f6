/*
 * Turns become a queue of single phase steps per knob; next_time bounds how far the run loop
 * advances the board, and apply_due then plays at most one step per knob and call.
 */
#include "live/knobs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>

namespace sim::live {

void Knobs::turn(int knob, int detents, Cycles now) {
  auto& k = knobs_[static_cast<std::size_t>(knob)];
  const int steps = std::abs(detents) * Board::encoder_steps_per_detent(knob);
  // Waiting steps keep their schedule; only an empty queue needs a start time. After a step at 100
  // ms, a turn at 103 ms starts at 105 ms, one at 108 ms at once.
  if (k.steps.empty()) {
    k.paced = k.stepped && k.last + kStepEvery >= now;
    k.next = k.paced ? k.last + kStepEvery : now;
  }
  for (int i = 0; i < steps; ++i) {
    k.steps.push_back(detents > 0 ? 1 : -1);
  }
}

Cycles Knobs::next_time() const {
  Cycles t = kNever;
  for (const Knob& k : knobs_) {
    if (!k.steps.empty()) {
      t = std::min(t, k.next);
    }
  }
  return t;
}

void Knobs::apply_due(Board& board, SessionLog* session) {
  const Cycles now = board.now();
  for (std::size_t i = 0; i < knobs_.size(); ++i) {
    Knob& k = knobs_[i];
    if (!k.steps.empty() && k.next <= now) {
      board.encoder_step(static_cast<int>(i), k.steps.front());
      if (session != nullptr) {
        session->knob_step(now, static_cast<int>(i), k.steps.front(), k.paced ? kStepEvery : 0);
      }
      k.steps.pop_front();
      k.last = now;
      k.stepped = true;
      // Counted from now, not from the due time, so a late call cannot squeeze steps together.
      k.next = now + kStepEvery;
      k.paced = true;
    }
  }
}

tui::KnobView Knobs::view(const Board& board, int knob) const {
  const Knob& k = knobs_[static_cast<std::size_t>(knob)];
  // Steps still queued count as turned already.
  const std::int64_t steps =
      board.encoder_turned(knob) + std::accumulate(k.steps.begin(), k.steps.end(), std::int64_t{0});
  return tui::KnobView{static_cast<int>(steps / Board::encoder_steps_per_detent(knob)),
                       board.encoder_phase(knob), static_cast<int>(k.steps.size())};
}

}  // namespace sim::live
