#pragma once
// The register description of the chip as the board models it, in the CMSIS SVD format that IDE
// debuggers read (Cortex-Debug's peripheral view, pyOCD, probe-rs): every block the board lists
// with its register table (Board::register_blocks), each register with its address, access,
// reset value, fields and what a read does. Made from the models' tables alone, so it says what
// the virtual board does, including the readings chosen where the chip's facts were unclear.
//
// Arrays and the repeated copies of a block (the GPIO ports) are written out register by
// register, named as the board's reports name them (GPIO_PRT1_DR, CLK_DIVIDER_A0): every reader
// sees the same registers, whether it expands dim elements and clusters or not.

#include <ostream>
#include <string>

namespace sim::svd {

// Writes the description; `version` goes into the device's version element. Registers a table
// names without modelling them are left out.
void write_svd(std::ostream& out, const std::string& version);

// One line a modelled register (every element and copy): address, block, name, SVD access, read
// action (or "-"), from the tables' own lookup of each word of each block; for checking a parsed
// description against the tables.
void write_register_list(std::ostream& out);

}  // namespace sim::svd
