#pragma once
// Lockstep of a whole firmware image on our core and on Unicorn, compared at the end of every
// basic block (each taken branch): r0-r15, the flags, PRIMASK and all of SRAM.
//
// Our core runs on a bus of the board's flash and SRAM (chip/memory_map.hpp) and one recording
// device over the peripherals (0x40000000-0x400FFFFF) that answers every read with the bytes last
// written there (0 before), so a polled busy flag reads 0 and read-modify-write sequences keep
// their bits. Each peripheral access our core makes is logged; Unicorn's accesses to the same
// window are matched against the log in order (address, size, and for writes the value), and
// its reads are answered with the logged values.
//
// The core's own registers (SysTick, NVIC, SCB at 0xE000E000) are not replayed: our core models
// them, and Unicorn, which has none, sees plain memory there that reads back what was written
// (0 before). That matches the chip for the start-up code's writes and read-modify-writes of
// enables and priorities; a read where it does not match shows up as a divergence. No
// interrupts are raised: the run must stay within code that does not depend on them.

#include <cstdint>
#include <string>

#include "elf/elf.hpp"

namespace sim::diff {

struct LockstepOptions {
  std::uint64_t max_instructions = 1'000'000;
  // For checks of the harness itself: the replayed read with this index (from 0) returns its
  // logged value with bit 0 inverted to Unicorn.
  std::uint64_t flip_read = ~std::uint64_t{0};
};

struct LockstepResult {
  std::uint64_t instructions = 0;  // executed on both engines
  std::uint64_t blocks = 0;        // comparisons made
  std::uint64_t device_reads = 0;  // replayed to Unicorn
  std::uint64_t device_writes = 0;
  std::string failure;  // "" when the engines agreed throughout
};

LockstepResult run_lockstep(const ElfImage& image, const LockstepOptions& options = {});

}  // namespace sim::diff
