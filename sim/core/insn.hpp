#pragma once
// One decoded Thumb instruction of ARMv6-M, as the core's dispatch table holds it. Branch
// targets and PC-relative addresses are resolved at decode time (the decode is per address).

#include <array>
#include <cstdint>
#include <string>

namespace sim::core {

// The registers and flags an operation reads and writes, as its row in the list below names
// them: registers by their operand field (a, b or c) or fixed (SP, LR), the register list in imm,
// and the flags. A flag an operation may keep (a shift by a register amount keeps C when the
// amount is 0) counts as read. kAny marks an operation whose effect the list does not spell out
// (system and exception instructions): it reads everything, so that a loop pass holding it is
// judged by all registers.
namespace operand {
inline constexpr std::uint32_t kSp = 1u << 13;
inline constexpr std::uint32_t kLr = 1u << 14;
inline constexpr std::uint32_t kFlagN = 1u << 16;
inline constexpr std::uint32_t kFlagZ = 1u << 17;
inline constexpr std::uint32_t kFlagC = 1u << 18;
inline constexpr std::uint32_t kFlagV = 1u << 19;
inline constexpr std::uint32_t kNZ = kFlagN | kFlagZ;
inline constexpr std::uint32_t kNZC = kNZ | kFlagC;
inline constexpr std::uint32_t kNZCV = kNZC | kFlagV;
inline constexpr std::uint32_t kRegA = 1u << 20;    // the register in a
inline constexpr std::uint32_t kRegB = 1u << 21;    // the register in b
inline constexpr std::uint32_t kRegC = 1u << 22;    // the register in c
inline constexpr std::uint32_t kList = 1u << 23;    // r0-r7 of the list in imm
inline constexpr std::uint32_t kListLr = 1u << 24;  // r0-r7 and LR of the list in imm
inline constexpr std::uint32_t kAny = 1u << 25;
}  // namespace operand

// Every operation of the decoded form, in the order of the Op enum, of the core's dispatch table
// and of the table of operand use, all of which are generated from this one list.
// OP(name, reads, writes) is an operation with the registers and flags it reads and writes (see
// operand above); BCOND(name, cond, reads) is B<cond> with its condition code, in encoding order
// (checked below), since the decoder forms them as kBeq + cond, and the flags it reads. Operand
// fields: a, b, c and imm as noted.
#define TRIVANE_CORE_OPS(OP, BCOND)                                                      \
  OP(Undecoded, kAny, 0)  /* table slot not filled yet */                                \
  OP(FetchFault, kAny, 0) /* the fetch faulted (the fault is already raised) */          \
  /* Shifts by immediate and register moves: a = d, c = m, imm = shift amount. */        \
  OP(LslImm, kRegC, kRegA | kNZC)                                                        \
  OP(LsrImm, kRegC, kRegA | kNZC) /* imm 1..32 */                                        \
  OP(AsrImm, kRegC, kRegA | kNZC) /* imm 1..32 */                                        \
  OP(MovsReg, kRegC, kRegA | kNZ)                                                        \
  /* Add and subtract: a = d, b = n, c = m or imm. */                                    \
  OP(AddsReg, kRegB | kRegC, kRegA | kNZCV)                                              \
  OP(SubsReg, kRegB | kRegC, kRegA | kNZCV)                                              \
  OP(AddsImm, kRegB, kRegA | kNZCV)                                                      \
  OP(SubsImm, kRegB, kRegA | kNZCV)                                                      \
  OP(MovsImm, 0, kRegA | kNZ) /* a = d */                                                \
  OP(CmpImm, kRegB, kNZCV)    /* b = n */                                                \
  /* Data processing on low registers: a = dn, c = m. */                                 \
  OP(Ands, kRegA | kRegC, kRegA | kNZ)                                                   \
  OP(Eors, kRegA | kRegC, kRegA | kNZ)                                                   \
  OP(LslsReg, kRegA | kRegC | kFlagC, kRegA | kNZ)                                       \
  OP(LsrsReg, kRegA | kRegC | kFlagC, kRegA | kNZ)                                       \
  OP(AsrsReg, kRegA | kRegC | kFlagC, kRegA | kNZ)                                       \
  OP(Adcs, kRegA | kRegC | kFlagC, kRegA | kNZCV)                                        \
  OP(Sbcs, kRegA | kRegC | kFlagC, kRegA | kNZCV)                                        \
  OP(RorsReg, kRegA | kRegC | kFlagC, kRegA | kNZ)                                       \
  OP(Tst, kRegB | kRegC, kNZ)                                                            \
  OP(Rsbs, kRegC, kRegA | kNZCV)                                                         \
  OP(CmpReg, kRegB | kRegC, kNZCV)                                                       \
  OP(Cmn, kRegB | kRegC, kNZCV)                                                          \
  OP(Orrs, kRegA | kRegC, kRegA | kNZ)                                                   \
  OP(Muls, kRegA | kRegC, kRegA | kNZ)                                                   \
  OP(Bics, kRegA | kRegC, kRegA | kNZ)                                                   \
  OP(Mvns, kRegC, kRegA | kNZ)                                                           \
  /* High register forms: any of r0-r15. */                                              \
  OP(AddHi, kRegA | kRegC, kRegA) /* a = dn, c = m */                                    \
  OP(CmpHi, kRegB | kRegC, kNZCV) /* b = n, c = m */                                     \
  OP(MovHi, kRegC, kRegA)         /* a = d, c = m */                                     \
  OP(Bx, kRegC, 0)                /* c = m */                                            \
  OP(Blx, kRegC, kLr)             /* c = m */                                            \
  /* Loads and stores: a = t, b = n, c = m (register offset) or imm (byte offset). */    \
  OP(LdrLit, 0, kRegA) /* imm = absolute address */                                      \
  OP(StrReg, kRegA | kRegB | kRegC, 0)                                                   \
  OP(StrhReg, kRegA | kRegB | kRegC, 0)                                                  \
  OP(StrbReg, kRegA | kRegB | kRegC, 0)                                                  \
  OP(LdrsbReg, kRegB | kRegC, kRegA)                                                     \
  OP(LdrReg, kRegB | kRegC, kRegA)                                                       \
  OP(LdrhReg, kRegB | kRegC, kRegA)                                                      \
  OP(LdrbReg, kRegB | kRegC, kRegA)                                                      \
  OP(LdrshReg, kRegB | kRegC, kRegA)                                                     \
  OP(StrImm, kRegA | kRegB, 0)                                                           \
  OP(LdrImm, kRegB, kRegA)                                                               \
  OP(StrbImm, kRegA | kRegB, 0)                                                          \
  OP(LdrbImm, kRegB, kRegA)                                                              \
  OP(StrhImm, kRegA | kRegB, 0)                                                          \
  OP(LdrhImm, kRegB, kRegA)                                                              \
  OP(Adr, 0, kRegA)       /* a = d, imm = value */                                       \
  OP(AddRdSp, kSp, kRegA) /* a = d, imm = offset */                                      \
  OP(AddSp, kSp, kSp)     /* imm = signed change of SP */                                \
  OP(Sxth, kRegC, kRegA)  /* a = d, c = m */                                             \
  OP(Sxtb, kRegC, kRegA)                                                                 \
  OP(Uxth, kRegC, kRegA)                                                                 \
  OP(Uxtb, kRegC, kRegA)                                                                 \
  OP(Rev, kRegC, kRegA)                                                                  \
  OP(Rev16, kRegC, kRegA)                                                                \
  OP(Revsh, kRegC, kRegA)                                                                \
  /* Multiple transfers: imm = register list (bit 14 LR for PUSH, bit 15 PC for POP), */ \
  /* c = count. */                                                                       \
  OP(Push, kSp | kListLr, kSp)                                                           \
  OP(Pop, kSp, kSp | kList)                                                              \
  OP(Stm, kRegB | kList, kRegB) /* b = n */                                              \
  OP(Ldm, kRegB, kRegB | kList) /* b = n */                                              \
  OP(Cpsie, kAny, 0)                                                                     \
  OP(Cpsid, kAny, 0)                                                                     \
  OP(Bkpt, kAny, 0) /* imm = comment */                                                  \
  OP(Nop, 0, 0)                                                                          \
  OP(Wfe, kAny, 0)                                                                       \
  OP(Wfi, kAny, 0)                                                                       \
  OP(Sev, kAny, 0)                                                                       \
  /* B<cond>: imm = target. */                                                           \
  BCOND(Beq, 0x0, kFlagZ)                                                                \
  BCOND(Bne, 0x1, kFlagZ)                                                                \
  BCOND(Bcs, 0x2, kFlagC)                                                                \
  BCOND(Bcc, 0x3, kFlagC)                                                                \
  BCOND(Bmi, 0x4, kFlagN)                                                                \
  BCOND(Bpl, 0x5, kFlagN)                                                                \
  BCOND(Bvs, 0x6, kFlagV)                                                                \
  BCOND(Bvc, 0x7, kFlagV)                                                                \
  BCOND(Bhi, 0x8, kFlagC | kFlagZ)                                                       \
  BCOND(Bls, 0x9, kFlagC | kFlagZ)                                                       \
  BCOND(Bge, 0xA, kFlagN | kFlagV)                                                       \
  BCOND(Blt, 0xB, kFlagN | kFlagV)                                                       \
  BCOND(Bgt, 0xC, kFlagN | kFlagZ | kFlagV)                                              \
  BCOND(Ble, 0xD, kFlagN | kFlagZ | kFlagV)                                              \
  OP(B, 0, 0)      /* imm = target */                                                    \
  OP(Svc, kAny, 0) /* imm = comment */                                                   \
  /* 32-bit instructions. */                                                             \
  OP(Bl, 0, kLr)    /* imm = target */                                                   \
  OP(Msr, kAny, 0)  /* a = SYSm, b = n */                                                \
  OP(Mrs, kAny, 0)  /* a = d, b = SYSm */                                                \
  OP(Barrier, 0, 0) /* DMB, DSB, ISB */                                                  \
  /* Faulting encodings: imm = the encoding (hw1 << 16 | hw2 for 32-bit ones), */        \
  /* c = size in bytes. */                                                               \
  OP(Undefined, kAny, 0)                                                                 \
  OP(Unpredictable, kAny, 0)

enum class Op : std::uint8_t {
#define TRIVANE_OP_ENUM(name, reads, writes) k##name,
#define TRIVANE_OP_ENUM_COND(name, cond, reads) k##name,
  TRIVANE_CORE_OPS(TRIVANE_OP_ENUM, TRIVANE_OP_ENUM_COND)
#undef TRIVANE_OP_ENUM_COND
#undef TRIVANE_OP_ENUM
};

// The number of operations, for tables indexed by Op.
#define TRIVANE_OP_COUNT(name, reads, writes) +1
#define TRIVANE_OP_COUNT_COND(name, cond, reads) +1
inline constexpr unsigned kOpCount = 0 TRIVANE_CORE_OPS(TRIVANE_OP_COUNT, TRIVANE_OP_COUNT_COND);
#undef TRIVANE_OP_COUNT_COND
#undef TRIVANE_OP_COUNT

// B<cond> for each condition code (0 EQ to 13 LE) is kBeq + cond.
#define TRIVANE_OP_IGNORE(name, reads, writes)
#define TRIVANE_OP_CHECK_COND(name, cond, reads)                                                \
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

// NOP and the hints that do nothing here, and MOV of a register other than SP or PC to itself
// (what assemblers emit for "nop" where they do not choose the NOP hint): one cycle, no effect.
constexpr bool is_no_op(const Insn& i) {
  return i.op == Op::kNop || (i.op == Op::kMovHi && i.a == i.c && i.a < 13);
}

// What an instruction reads and writes: bit n for rn, bits 16 to 19 for N, Z, C and V.
struct RegisterUse {
  std::uint32_t reads = 0;
  std::uint32_t writes = 0;
};
inline constexpr std::uint32_t kAllRegisters = 0xFFFFF;  // r0-r15 and the four flags

namespace detail {
struct OperandUse {
  std::uint32_t reads;
  std::uint32_t writes;
};
// Entry n is the use of op n, as the list gives it.
inline constexpr auto kOperandUse = [] {
  using namespace operand;
  return std::array<OperandUse, kOpCount>{{
#define TRIVANE_OP_USE(name, reads, writes) {(reads), (writes)},
#define TRIVANE_OP_USE_COND(name, cond, reads) {(reads), 0},
      TRIVANE_CORE_OPS(TRIVANE_OP_USE, TRIVANE_OP_USE_COND)
#undef TRIVANE_OP_USE_COND
#undef TRIVANE_OP_USE
  }};
}();

constexpr std::uint32_t registers_of(std::uint32_t use, const Insn& i) {
  using namespace operand;
  if ((use & kAny) != 0) {
    return kAllRegisters;
  }
  std::uint32_t out = use & kAllRegisters;
  out |= (use & kRegA) != 0 ? 1u << i.a : 0;
  out |= (use & kRegB) != 0 ? 1u << i.b : 0;
  out |= (use & kRegC) != 0 ? 1u << i.c : 0;
  out |= (use & kList) != 0 ? i.imm & 0xFFu : 0;
  out |= (use & kListLr) != 0 ? i.imm & 0x40FFu : 0;
  return out;
}
}  // namespace detail

// The registers and flags `i` reads and writes, from its operation's row in the list.
constexpr RegisterUse use_of(const Insn& i) {
  const detail::OperandUse& use = detail::kOperandUse[static_cast<unsigned>(i.op)];
  return {detail::registers_of(use.reads, i), detail::registers_of(use.writes, i)};
}

// The register an instruction only counts or compares: ADDS or SUBS of an immediate to a
// register itself, or CMP of a register with an immediate, whose result depends on that register
// only through the value and flags of x + imm or x - imm. kNotCounted for any other.
inline constexpr unsigned kNotCounted = 16;
constexpr unsigned counted_register(const Insn& i) {
  if ((i.op == Op::kAddsImm || i.op == Op::kSubsImm) && i.a == i.b) {
    return i.a;
  }
  return i.op == Op::kCmpImm ? i.b : kNotCounted;
}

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
