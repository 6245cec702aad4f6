#pragma once
// The line table of an image's DWARF debug info (read with Debian's libdw): which source line
// each range of code addresses comes from.

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct ElfLine {
  std::uint32_t begin = 0;  // first address of the range
  std::uint32_t end = 0;    // one past its last
  std::string file;         // as the compile unit names it, with its directory
  unsigned line = 0;
};

// Every range of the image's line table, by address, none empty or overlapping (where rows
// share an address, the last one holds it, as addr2line reads it). Empty when the image has no
// line table; throws ElfError when the file cannot be read.
std::vector<ElfLine> read_lines(const std::string& path);

}  // namespace sim
