#pragma once
// The live start of trivane-sim: the board paced against the wall clock, with the terminal view
// or headless, and what the options ask of it (pty, gdb server, recording, pin trace).

#include "board/board.hpp"
#include "options.hpp"

namespace sim::vcd {
class PinTrace;
}

namespace app {

// Runs `board` live as the options say; `trace` (if any) already observes it and is finished
// here. Answers the exit code.
int start_live(sim::Board& board, const Options& options, sim::vcd::PinTrace* trace);

}  // namespace app
