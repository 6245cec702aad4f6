#pragma once
// One decoded Thumb instruction of ARMv6-M, as the core's dispatch table holds it. Branch
// targets and PC-relative addresses are resolved at decode time (the decode is per address).

#include <cstdint>
#include <string>

namespace sim::core {

// Every operation of the decoded form, in the order of the Op enum and of the core's dispatch
// table, both of which are generated from this one list. OP(name) is an operation;
// BCOND(name, cond) is B<cond> with its condition code, in encoding order (checked below), since
// the decoder forms them as kBeq + cond. Operand use: a, b, c and imm as noted.
#define TRIVANE_CORE_OPS(OP, BCOND)                                                      \
  OP(Undecoded)  /* table slot not filled yet */                                         \
  OP(FetchFault) /* the fetch faulted (the fault is already raised) */                   \
  /* Shifts by immediate and register moves: a = d, c = m, imm = shift amount. */        \
  OP(LslImm)                                                                             \
  OP(LsrImm) /* imm 1..32 */                                                             \
  OP(AsrImm) /* imm 1..32 */                                                             \
  OP(MovsReg)                                                                            \
  /* Add and subtract: a = d, b = n, c = m or imm. */                                    \
  OP(AddsReg)                                                                            \
  OP(SubsReg)                                                                            \
  OP(AddsImm)                                                                            \
  OP(SubsImm)                                                                            \
  OP(MovsImm) /* a = d */                                                                \
  OP(CmpImm)  /* b = n */                                                                \
  /* Data processing on low registers: a = dn, c = m. */                                 \
  OP(Ands)                                                                               \
  OP(Eors)                                                                               \
  OP(LslsReg)                                                                            \
  OP(LsrsReg)                                                                            \
  OP(AsrsReg)                                                                            \
  OP(Adcs)                                                                               \
  OP(Sbcs)                                                                               \
  OP(RorsReg)                                                                            \
  OP(Tst)                                                                                \
  OP(Rsbs)                                                                               \
  OP(CmpReg)                                                                             \
  OP(Cmn)                                                                                \
  OP(Orrs)                                                                               \
  OP(Muls)                                                                               \
  OP(Bics)                                                                               \
  OP(Mvns)                                                                               \
  /* High register forms: any of r0-r15. */                                              \
  OP(AddHi) /* a = dn, c = m */                                                          \
  OP(CmpHi) /* b = n, c = m */                                                           \
  OP(MovHi) /* a = d, c = m */                                                           \
  OP(Bx)    /* c = m */                                                                  \
  OP(Blx)   /* c = m */                                                                  \
  /* Loads and stores: a = t, b = n, c = m (register offset) or imm (byte offset). */    \
  OP(LdrLit) /* imm = absolute address */                                                \
  OP(StrReg)                                                                             \
  OP(StrhReg)                                                                            \
  OP(StrbReg)                                                                            \
  OP(LdrsbReg)                                                                           \
  OP(LdrReg)                                                                             \
  OP(LdrhReg)                                                                            \
  OP(LdrbReg)                                                                            \
  OP(LdrshReg)                                                                           \
  OP(StrImm)                                                                             \
  OP(LdrImm)                                                                             \
  OP(StrbImm)                                                                            \
  OP(LdrbImm)                                                                            \
  OP(StrhImm)                                                                            \
  OP(LdrhImm)                                                                            \
  OP(Adr)     /* a = d, imm = value */                                                   \
  OP(AddRdSp) /* a = d, imm = offset */                                                  \
  OP(AddSp)   /* imm = signed change of SP */                                            \
  OP(Sxth)    /* a = d, c = m */                                                         \
  OP(Sxtb)                                                                               \
  OP(Uxth)                                                                               \
  OP(Uxtb)                                                                               \
  OP(Rev)                                                                                \
  OP(Rev16)                                                                              \
  OP(Revsh)                                                                              \
  /* Multiple transfers: imm = register list (bit 14 LR for PUSH, bit 15 PC for POP), */ \
  /* c = count. */                                                                       \
  OP(Push)                                                                               \
  OP(Pop)                                                                                \
  OP(Stm) /* b = n */                                                                    \
  OP(Ldm) /* b = n */                                                                    \
  OP(Cpsie)                                                                              \
  OP(Cpsid)                                                                              \
  OP(Bkpt) /* imm = comment */                                                           \
  OP(Nop)                                                                                \
  OP(Wfe)                                                                                \
  OP(Wfi)                                                                                \
  OP(Sev)                                                                                \
  /* B<cond>: imm = target. */                                                           \
  BCOND(Beq, 0x0)                                                                        \
  BCOND(Bne, 0x1)                                                                        \
  BCOND(Bcs, 0x2)                                                                        \
  BCOND(Bcc, 0x3)                                                                        \
  BCOND(Bmi, 0x4)                                                                        \
  BCOND(Bpl, 0x5)                                                                        \
  BCOND(Bvs, 0x6)                                                                        \
  BCOND(Bvc, 0x7)                                                                        \
  BCOND(Bhi, 0x8)                                                                        \
  BCOND(Bls, 0x9)                                                                        \
  BCOND(Bge, 0xA)                                                                        \
  BCOND(Blt, 0xB)                                                                        \
  BCOND(Bgt, 0xC)                                                                        \
  BCOND(Ble, 0xD)                                                                        \
  OP(B)   /* imm = target */                                                             \
  OP(Svc) /* imm = comment */                                                            \
  /* 32-bit instructions. */                                                             \
  OP(Bl)      /* imm = target */                                                         \
  OP(Msr)     /* a = SYSm, b = n */                                                      \
  OP(Mrs)     /* a = d, b = SYSm */                                                      \
  OP(Barrier) /* DMB, DSB, ISB */                                                        \
  /* Faulting encodings: imm = the encoding (hw1 << 16 | hw2 for 32-bit ones), */        \
  /* c = size in bytes. */                                                               \
  OP(Undefined)                                                                          \
  OP(Unpredictable)

enum class Op : std::uint8_t {
#define TRIVANE_OP_ENUM(name) k##name,
#define TRIVANE_OP_ENUM_COND(name, cond) k##name,
  TRIVANE_CORE_OPS(TRIVANE_OP_ENUM, TRIVANE_OP_ENUM_COND)
#undef TRIVANE_OP_ENUM_COND
#undef TRIVANE_OP_ENUM
};

// The number of operations, for tables indexed by Op.
#define TRIVANE_OP_COUNT(name) +1
#define TRIVANE_OP_COUNT_COND(name, cond) +1
inline constexpr unsigned kOpCount = 0 TRIVANE_CORE_OPS(TRIVANE_OP_COUNT, TRIVANE_OP_COUNT_COND);
#undef TRIVANE_OP_COUNT_COND
#undef TRIVANE_OP_COUNT

// B<cond> for each condition code (0 EQ to 13 LE) is kBeq + cond.
#define TRIVANE_OP_IGNORE(name)
#define TRIVANE_OP_CHECK_COND(name, cond)                                                       \
  static_assert(static_cast<unsigned>(Op::k##name) == static_cast<unsigned>(Op::kBeq) + (cond), \
                "B<cond> operations follow their condition codes");
TRIVANE_CORE_OPS(TRIVANE_OP_IGNORE, TRIVANE_OP_CHECK_COND)
#undef TRIVANE_OP_CHECK_COND
#undef TRIVANE_OP_IGNORE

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
