#pragma once
// Our core's side of a differential comparison.

#include <cstdio>
#include <string>

#include "core/cpu.hpp"
#include "test/diff_unicorn.hpp"

namespace sim::diff {

inline ArmState state_of(const Cpu& cpu) {
  ArmState s;
  for (unsigned i = 0; i < 16; ++i) {
    s.r[i] = cpu.reg(i);
  }
  s.flags = cpu.xpsr() & kFlagsMask;
  return s;
}

// The first few bytes at which two copies of a memory differ, one line each.
inline std::string memory_difference(std::uint32_t base, const std::uint8_t* ours,
                                     const std::uint8_t* theirs, std::uint32_t size) {
  std::string out;
  unsigned shown = 0;
  for (std::uint32_t i = 0; i < size && shown < 8; ++i) {
    if (ours[i] != theirs[i]) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "  [0x%08x]: ours 0x%02x, unicorn 0x%02x\n", base + i, ours[i],
                    theirs[i]);
      out += buf;
      ++shown;
    }
  }
  return out;
}

}  // namespace sim::diff
