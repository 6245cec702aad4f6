#pragma once
// The register tables of the processor's private peripherals: each register's offset in its
// block and the name reports give it, written once in the model's own header.

#include <cstdint>
#include <span>

namespace sim::core {

struct CoreRegister {
  std::uint32_t offset;
  const char* name;
  const char* source;  // the block reports come from: "systick", "nvic", "scb"
};

// The entry of `table` at `offset`, or nullptr.
constexpr const CoreRegister* find_register(std::span<const CoreRegister> table,
                                            std::uint32_t offset) {
  for (const CoreRegister& r : table) {
    if (r.offset == offset) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace sim::core
