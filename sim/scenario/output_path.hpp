#pragma once
// Checks of the files a run will write, made before the board runs so that a long run does not
// end without its output, and made without leaving anything behind when the run never comes.

#include <string>

#include "scenario/script.hpp"

namespace scenario {

// Why `path` cannot be written, or "" when it can: a file that is there is opened for writing
// and left unchanged; one that is not is created and removed again. A device or a pipe that is
// there (/dev/null, /dev/stdout) counts as writable.
std::string why_unwritable(const std::string& path);

// Checks the file of every screenshot command of the script. Throws ScriptError with the
// command's line and the column of its file.
void check_pictures(const Script& script);

}  // namespace scenario
