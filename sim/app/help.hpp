#pragma once
// trivane-sim --help and --list.

#include <ostream>

namespace app {

// The usage: every option of the table with its description in one column, how runs go, the
// script commands and the exit codes.
void print_help(std::ostream& out);

// The script commands, one a line.
void print_command_list(std::ostream& out);

}  // namespace app
