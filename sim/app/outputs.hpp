#pragma once
// What a run of trivane-sim writes besides its printed output: the check of every output file
// before the board runs, pictures of the screen, the JUnit file and the end of the pin trace.

#include <string>
#include <vector>

#include "board/board.hpp"
#include "options.hpp"
#include "scenario/junit.hpp"

namespace sim::vcd {
class PinTrace;
}

namespace app {

// True when every file the options name for writing can be written, after a message naming
// each one that cannot. Checked before anything runs, so that a long run does not end without
// its output; the check leaves no file behind.
bool check_outputs(const Options& options);

// The name of a script's file without its folder and extension, for names of pictures.
std::string stem_of(const std::string& name);

// The picture --screenshot asks for at the end of a run; with several scripts one each.
std::string end_picture(const Options& options, const std::string& name);

// Writes a picture of the board's display; false (after a message) when it cannot be written.
bool write_screen_picture(sim::Board& board, const std::string& path);

// The same for the picture at the end of a run, which also says where it went, as a script's
// screenshot command does.
bool write_end_picture(sim::Board& board, const std::string& path);

// Writes the JUnit file (nothing when `path` is empty); false (after a message) when it cannot
// be written.
bool write_junit(const std::string& path, const std::vector<scenario::JunitCase>& cases);

// Ends the pin trace (if any) at `traced` and says how many changes it holds; answers `code`, or
// the usage exit code when the trace cannot be finished.
int close_trace(sim::vcd::PinTrace* trace, sim::Cycles traced, int code);

}  // namespace app
