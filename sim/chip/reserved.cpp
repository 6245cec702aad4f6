#include "chip/reserved.hpp"

#include "chip/access.hpp"

namespace sim {

Reserved::Reserved(const char* name, std::uint32_t base, bool read_only, Diagnostics* diag)
    : table_{name,
             {},
             {},
             0xFFFF'FFFFu,
             1,
             0,
             "",
             read_only ? "word" : "register",
             read_only ? Access::kReadOnly : Access::kReadWrite},
      base_(base),
      diag_(diag) {}

std::uint32_t Reserved::read(std::uint32_t offset, unsigned /*size*/) {
  reports().refused_read(*diag_, locate(table_, offset));
  return 0;
}

void Reserved::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  reports().refused_write(*diag_, locate(table_, offset), value << chip::lanes(offset, size).shift);
}

bool Reserved::debug_read(std::uint32_t offset, std::uint32_t& /*value*/, std::string& why) {
  return reports().debug_readable(offset, why);
}

}  // namespace sim
