#pragma once
// Firmware variables by name, for scripts and front ends: a symbol of the image, and inside it
// array elements and struct fields, e.g. `encoders[1].counterValue`.
//
// Addresses come from the symbol table; element types, array bounds and field offsets from the
// image's DWARF debug info (read with Debian's libdw). Without debug info only whole variables
// of 1, 2 or 4 bytes can be named, taken as unsigned.

#include <cstdint>
#include <string>
#include <string_view>

#include "elf/elf.hpp"

namespace sim {

struct ElfVariable {
  std::uint32_t address = 0;
  unsigned size = 0;  // 1, 2 or 4 bytes
  bool is_signed = false;
  std::string type;  // as the debug info names it, e.g. "uint16"; "" without debug info
};

// Resolves NAME followed by any chain of [INDEX] and .FIELD to one value of 1, 2 or 4 bytes.
// Throws std::invalid_argument with the reason (no such symbol, field or index, not a value).
ElfVariable locate_variable(const ElfImage& image, std::string_view expression);

}  // namespace sim
