// The knobs as the view shows them, against the board they turn, also after going back in time.

#include "live/knobs.hpp"

#include <gtest/gtest.h>

#include "history/history.hpp"

namespace sim::live {
namespace {

// Plays every step asked for, one every Knobs::kStepEvery, through the history.
void play(Knobs& knobs, Board& board, History& history) {
  while (knobs.next_time() != kNever) {
    if (knobs.next_time() > board.now()) {
      history.run_until(knobs.next_time());
    }
    knobs.apply_due(board);
  }
}

TEST(LiveKnobs, ShowEachKnobAsTheBoardStoodAtTheTimeGoneTo) {
  Board board(TRIVANE_FIRMWARE_ELF);
  History history(board);
  Knobs knobs;
  history.run_until(kCpuHz / 2);
  const Cycles before = board.now();
  knobs.turn(0, 1, board.now());
  knobs.turn(1, -3, board.now());
  EXPECT_EQ(knobs.view(board, 0).detents, 1) << "a turn still to play counts";
  play(knobs, board, history);
  history.run_until(board.now() + kCpuHz / 2);
  const Cycles end = board.now();

  // Going back clears the turns under way (they belong to the future left behind); what the
  // knobs show then is where their shafts stood.
  struct Case {
    const char* when;
    Cycles t;
    int knob0;
    int knob1;
  };
  const Case cases[] = {
      {"after the turns", end - kCpuHz / 4, 1, -3},
      {"before them", before, 0, 0},
      {"half way through knob 0's four steps", before + 2 * Knobs::kStepEvery, 0, -1},
      {"at the end again", end, 1, -3},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(history.go_to(c.t)) << c.when;
    knobs.clear();
    EXPECT_EQ(knobs.view(board, 0).detents, c.knob0) << c.when;
    EXPECT_EQ(knobs.view(board, 1).detents, c.knob1) << c.when;
    EXPECT_EQ(knobs.view(board, 0).pending, 0) << c.when;
  }
}

}  // namespace
}  // namespace sim::live
