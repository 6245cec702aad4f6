#pragma once
// Random but valid ARMv6-M programs for differential runs: straight-line Thumb code whose every
// branch goes forward (so each program ends), whose every data access lands aligned inside a
// known RAM window, and which avoids the encodings the architecture leaves UNPREDICTABLE.
//
// A program is a list of groups. Most groups are one instruction; a memory access is preceded by
// the literal loads that point its base register into the window, and a register branch by the
// load of its target. Branch targets are group boundaries at which SP holds the value it has at
// the branch, so every path through the program sees the same stack window.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chip/memory_map.hpp"

namespace sim::diff {

// The instruction kinds the generator emits (one counter each in coverage checks).
enum class Kind {
  kShiftImm,
  kAddSubReg,
  kAddSubImm3,
  kImm8,
  kDataProcessing,
  kMuls,
  kHiAdd,
  kHiCmp,
  kHiMov,
  kExtendReverse,
  kAdr,
  kAddRdSp,
  kLdrLiteral,
  kLoadStoreImm,
  kLoadStoreReg,
  kLoadStoreSp,
  kAdjustSp,
  kPush,
  kPop,
  kLdm,
  kStm,
  kBranchCond,
  kBranch,
  kBl,
  kBxBlx,
  kPcWrite,  // MOV PC, Rm and ADD PC, Rm
  kSpWrite,  // MOV SP, Rm and ADD SP, Rm
  kMrs,
  kMsr,  // to the APSR or PRIMASK
  kCps,
  kBarrier,
  kNop,
  kCount,
};
inline constexpr unsigned kKindCount = static_cast<unsigned>(Kind::kCount);
const char* kind_name(Kind kind);

struct Instruction {
  std::uint32_t encoding;  // hw1 << 16 | hw2 for 32-bit ones, else the halfword
  unsigned size;           // 2 or 4
  Kind kind;
  std::string text;  // assembler syntax
};

struct Program {
  std::uint64_t seed = 0;
  std::uint32_t base = 0;           // first instruction
  std::uint32_t end = 0;            // execution is complete when the next instruction would be here
  std::vector<std::uint8_t> image;  // bytes from base: the code, then its literal pool
  std::map<std::uint32_t, Instruction> listing;  // by address
  std::array<std::uint32_t, 16> regs{};          // initial state; r15 = base
  std::uint32_t flags = 0;                       // initial N Z C V in bits 31..28
  std::vector<std::uint8_t> ram;                 // initial contents of the data window
};

struct GenOptions {
  std::uint32_t code_base = 0x1000;  // in flash
  std::uint32_t ram_base = chip::kSramBase;
  std::uint32_t ram_size = chip::kSramSize;
  std::uint32_t max_code_bytes = 480;  // with the pool, keeps every literal in LDR's reach
  unsigned max_pool_words = 120;
};

Program generate(std::uint64_t seed, const GenOptions& options = {});

// "0x00001004: 4a03      ldr r2, [pc, #12]"
std::string format_instruction(std::uint32_t address, const Instruction& insn);

}  // namespace sim::diff
