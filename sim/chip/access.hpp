#pragma once
// Helpers shared by the register models: sub-word accesses of 32-bit registers (the text of
// their reports comes from bus/registers.hpp).

#include <cstdint>

namespace sim::chip {

// A bus access of `size` bytes at `offset`, seen as a 32-bit register access: the register's
// aligned offset, the value moved into its byte lanes and the lanes that are written.
struct Lanes {
  std::uint32_t reg;   // offset of the 32-bit register
  unsigned shift;      // bit position of the access inside the register
  std::uint32_t mask;  // bits of the register that the access covers
};

constexpr Lanes lanes(std::uint32_t offset, unsigned size) {
  const unsigned shift = (offset & 3u) * 8u;
  const std::uint32_t width = size >= 4 ? 0xFFFF'FFFFu : ((1u << (size * 8u)) - 1u);
  return Lanes{offset & ~3u, shift, width << shift};
}

// The bytes of a 32-bit register value that a read of `size` bytes at `offset` returns.
constexpr std::uint32_t read_lanes(std::uint32_t value, std::uint32_t offset, unsigned size) {
  const Lanes l = lanes(offset, size);
  return (value & l.mask) >> l.shift;
}

// Writes the covered bits of `value` (already moved into its lanes) into `reg`.
constexpr void merge(std::uint32_t& reg, std::uint32_t value, std::uint32_t mask) {
  reg = (reg & ~mask) | (value & mask);
}

constexpr std::uint32_t field(std::uint32_t value, unsigned lsb, unsigned width) {
  return (value >> lsb) & ((1u << width) - 1u);
}

}  // namespace sim::chip
