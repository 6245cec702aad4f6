#pragma once
// One decoded Thumb instruction of ARMv6-M, as the core's dispatch table holds it. Branch
// targets and PC-relative addresses are resolved at decode time (the decode is per address).

#include <cstdint>
#include <string>

namespace sim::core {

enum class Op : std::uint8_t {
  kUndecoded,   // table slot not filled yet
  kFetchFault,  // the fetch faulted (the fault is already raised)
  // Shifts by immediate and register moves: a = d, c = m, imm = shift amount.
  kLslImm,
  kLsrImm,  // imm 1..32
  kAsrImm,  // imm 1..32
  kMovsReg,
  // Add and subtract: a = d, b = n, c = m or imm.
  kAddsReg,
  kSubsReg,
  kAddsImm,
  kSubsImm,
  kMovsImm,  // a = d
  kCmpImm,   // b = n
  // Data processing on low registers: a = dn, c = m.
  kAnds,
  kEors,
  kLslsReg,
  kLsrsReg,
  kAsrsReg,
  kAdcs,
  kSbcs,
  kRorsReg,
  kTst,
  kRsbs,
  kCmpReg,
  kCmn,
  kOrrs,
  kMuls,
  kBics,
  kMvns,
  // High register forms: any of r0-r15.
  kAddHi,  // a = dn, c = m
  kCmpHi,  // b = n, c = m
  kMovHi,  // a = d, c = m
  kBx,     // c = m
  kBlx,    // c = m
  // Loads and stores: a = t, b = n, c = m (register offset) or imm (byte offset).
  kLdrLit,  // imm = absolute address
  kStrReg,
  kStrhReg,
  kStrbReg,
  kLdrsbReg,
  kLdrReg,
  kLdrhReg,
  kLdrbReg,
  kLdrshReg,
  kStrImm,
  kLdrImm,
  kStrbImm,
  kLdrbImm,
  kStrhImm,
  kLdrhImm,
  kAdr,      // a = d, imm = value
  kAddRdSp,  // a = d, imm = offset
  kAddSp,    // imm = signed change of SP
  kSxth,     // a = d, c = m
  kSxtb,
  kUxth,
  kUxtb,
  kRev,
  kRev16,
  kRevsh,
  // Multiple transfers: imm = register list (bit 14 LR for PUSH, bit 15 PC for POP), c = count.
  kPush,
  kPop,
  kStm,  // b = n
  kLdm,  // b = n
  kCpsie,
  kCpsid,
  kBkpt,  // imm = comment
  kNop,
  kWfe,
  kWfi,
  kSev,
  // B<cond>, one op per condition in encoding order (EQ to LE): imm = target.
  kBeq,
  kBne,
  kBcs,
  kBcc,
  kBmi,
  kBpl,
  kBvs,
  kBvc,
  kBhi,
  kBls,
  kBge,
  kBlt,
  kBgt,
  kBle,
  kB,    // imm = target
  kSvc,  // imm = comment
  // 32-bit instructions.
  kBl,       // imm = target
  kMsr,      // a = SYSm, b = n
  kMrs,      // a = d, b = SYSm
  kBarrier,  // DMB, DSB, ISB
  // Faulting encodings: imm = the encoding (hw1 << 16 | hw2 for 32-bit ones), c = size in bytes.
  kUndefined,
  kUnpredictable,
};

struct Insn {
  Op op = Op::kUndecoded;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::uint8_t c = 0;
  std::uint32_t imm = 0;
};

// Whether a halfword is the first half of a 32-bit instruction.
constexpr bool is_32bit(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

// Decodes the instruction at `pc`; hw2 is used only when hw1 starts a 32-bit instruction.
Insn decode(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc);

// Size in bytes of a decoded instruction.
constexpr unsigned insn_size(const Insn& insn) {
  switch (insn.op) {
    case Op::kBl:
    case Op::kMsr:
    case Op::kMrs:
    case Op::kBarrier:
      return 4;
    case Op::kUndefined:
    case Op::kUnpredictable:
      return insn.c;
    default:
      return 2;
  }
}

}  // namespace sim::core
