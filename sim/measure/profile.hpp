#pragma once
// The cycle profile of a recorded run in the callgrind format (callgrind_annotate prints it,
// KCachegrind shows it): cycles and instructions by function and source line, and the calls
// between functions with their counts and inclusive costs. An exception entry appears as a call
// from the interrupted line to the handler. The file's totals are the cycles recorded.

#include <ostream>
#include <string>

#include "measure/execution_recorder.hpp"

namespace sim::measure {

// Writes the profile of what `recorder` recorded; `board` (any board with the same image) names
// functions and lines. `command` goes into the file's cmd: line.
void write_callgrind(const ExecutionRecorder& recorder, const Board& board,
                     const std::string& command, std::ostream& out);

}  // namespace sim::measure
