#pragma once
// Runs of trivane-sim in virtual time: each script from power-on, or the headless watch without
// one; the JUnit file, the pictures, and the measures (profile, coverage, figures) of the runs.

#include <vector>

#include "board/board.hpp"
#include "options.hpp"
#include "scenario/script.hpp"

namespace sim::vcd {
class PinTrace;
}

namespace app {

// Runs every script of `scripts` on a copy of the powered-on `board` (without scripts, the
// headless watch on `board` itself); `trace` (if any) follows every run one after the other and
// is finished here. Answers the exit code of the worst case.
int run_batch(sim::Board& board, const Options& options,
              const std::vector<scenario::Script>& scripts, sim::vcd::PinTrace* trace);

}  // namespace app
