/*
 * Reads an image's DWARF line tables through libdw and returns address ranges with their source
 * lines. The rows of each compile unit become ranges that run from one row's address to the next
 * row's. These are sorted by start address and then trimmed so that none overlap, which works only
 * on sorted input.
 */
#include "elf/lines.hpp"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "elf/elf.hpp"

namespace sim {

std::vector<ElfLine> read_lines(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ElfError(path + ": cannot open for its line table");
  }
  std::vector<ElfLine> out;
  Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
  if (dw != nullptr) {
    Dwarf_Off offset = 0;
    Dwarf_Off next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dw, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die cu;
      Dwarf_Lines* lines = nullptr;
      std::size_t count = 0;
      if (dwarf_offdie(dw, offset + header, &cu) != nullptr &&
          dwarf_getsrclines(&cu, &lines, &count) == 0) {
        // Rows in address order within each sequence; a row holds the addresses up to the next
        // row's, and an end-of-sequence row ends the range.
        for (std::size_t i = 0; i + 1 < count; ++i) {
          Dwarf_Line* row = dwarf_onesrcline(lines, i);
          Dwarf_Line* following = dwarf_onesrcline(lines, i + 1);
          bool end_sequence = false;
          Dwarf_Addr begin = 0;
          Dwarf_Addr end = 0;
          int line = 0;
          if (row == nullptr || following == nullptr ||
              dwarf_lineendsequence(row, &end_sequence) != 0 || end_sequence ||
              dwarf_lineaddr(row, &begin) != 0 || dwarf_lineaddr(following, &end) != 0 ||
              dwarf_lineno(row, &line) != 0 || end <= begin) {
            continue;
          }
          const char* file = dwarf_linesrc(row, nullptr, nullptr);
          out.push_back(ElfLine{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end),
                                file != nullptr ? file : "", static_cast<unsigned>(line)});
        }
      }
      offset = next;
    }
    dwarf_end(dw);
  }
  close(fd);
  // The sort must be stable, so that ranges with equal starts keep their table order and the
  // earlier one wins below.
  std::stable_sort(out.begin(), out.end(),
                   [](const ElfLine& a, const ElfLine& b) { return a.begin < b.begin; });
  // Overlaps (the same code in two compile units' tables) go to the first range.
  std::vector<ElfLine> merged;
  for (ElfLine& l : out) {
    // The last kept range has the highest end so far, so one comparison is enough: after
    // 0x100-0x110, a range 0x108-0x118 is cut to 0x110-0x118, and 0x104-0x10c is dropped.
    if (!merged.empty() && l.begin < merged.back().end) {
      if (l.end <= merged.back().end) {
        continue;
      }
      l.begin = merged.back().end;
    }
    merged.push_back(std::move(l));
  }
  return merged;
}

}  // namespace sim
