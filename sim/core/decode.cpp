// Thumb decoder of ARMv6-M: every 16-bit encoding and the 32-bit BL, MSR, MRS, DMB, DSB, ISB.
//
// UNPREDICTABLE encodings decode to kUnpredictable, which the core executes as a HardFault (the
// Cortex-M0 faults on most of them, and a fault is what a test wants to see). The cases:
// PUSH, POP, LDM and STM with an empty list; CMP (high registers) with two low registers or PC;
// ADD (high registers) with PC as both operands; BLX PC; BX and BLX with non-zero bits 2:0; CPS
// with any other form than CPSIE i / CPSID i; MSR and MRS with SP or PC or an unknown SYSm, and
// any 32-bit encoding whose should-be bits differ. STM storing its base register when that is
// not the lowest one in the list stores the unchanged base value (the architecture leaves the
// value UNKNOWN); LDM loading its base register does not write back, as defined.

#include <bit>

#include "core/insn.hpp"

namespace sim::core {
namespace {

constexpr std::uint8_t u8(unsigned v) { return static_cast<std::uint8_t>(v); }

Insn make(Op op, unsigned a = 0, unsigned b = 0, unsigned c = 0, std::uint32_t imm = 0) {
  return Insn{op, u8(a), u8(b), u8(c), imm};
}

Insn undefined16(std::uint16_t hw) { return make(Op::kUndefined, 0, 0, 2, hw); }
Insn unpredictable16(std::uint16_t hw) { return make(Op::kUnpredictable, 0, 0, 2, hw); }

std::uint32_t sign_extend(std::uint32_t value, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (value ^ m) - m;
}

Insn decode_data_processing(std::uint16_t hw) {
  const unsigned dn = hw & 7;
  const unsigned m = (hw >> 3) & 7;
  static constexpr Op kOps[16] = {Op::kAnds,    Op::kEors, Op::kLslsReg, Op::kLsrsReg,
                                  Op::kAsrsReg, Op::kAdcs, Op::kSbcs,    Op::kRorsReg,
                                  Op::kTst,     Op::kRsbs, Op::kCmpReg,  Op::kCmn,
                                  Op::kOrrs,    Op::kMuls, Op::kBics,    Op::kMvns};
  const Op op = kOps[(hw >> 6) & 15];
  if (op == Op::kTst || op == Op::kCmpReg || op == Op::kCmn) {
    return make(op, 0, dn, m);
  }
  return make(op, dn, dn, m);
}

Insn decode_special(std::uint16_t hw) {
  const unsigned dn = ((hw >> 4) & 8) | (hw & 7);
  const unsigned m = (hw >> 3) & 15;
  switch ((hw >> 8) & 3) {
    case 0:
      if (dn == 15 && m == 15) {
        return unpredictable16(hw);
      }
      return make(Op::kAddHi, dn, dn, m);
    case 1:
      if ((dn < 8 && m < 8) || dn == 15 || m == 15) {
        return unpredictable16(hw);
      }
      return make(Op::kCmpHi, 0, dn, m);
    case 2:
      return make(Op::kMovHi, dn, 0, m);
    default:
      if ((hw & 7) != 0) {
        return unpredictable16(hw);
      }
      if ((hw & 0x80) != 0) {
        if (m == 15) {
          return unpredictable16(hw);
        }
        return make(Op::kBlx, 0, 0, m);
      }
      return make(Op::kBx, 0, 0, m);
  }
}

Insn decode_load_store_reg(std::uint16_t hw) {
  static constexpr Op kOps[8] = {Op::kStrReg, Op::kStrhReg, Op::kStrbReg, Op::kLdrsbReg,
                                 Op::kLdrReg, Op::kLdrhReg, Op::kLdrbReg, Op::kLdrshReg};
  return make(kOps[(hw >> 9) & 7], hw & 7, (hw >> 3) & 7, (hw >> 6) & 7);
}

Insn decode_misc(std::uint16_t hw) {
  const unsigned list = hw & 0xFF;
  switch ((hw >> 8) & 15) {
    case 0x0: {
      const std::uint32_t imm = (hw & 0x7F) * 4u;
      return make(Op::kAddSp, 0, 0, 0, (hw & 0x80) != 0 ? 0u - imm : imm);
    }
    case 0x2: {
      static constexpr Op kOps[4] = {Op::kSxth, Op::kSxtb, Op::kUxth, Op::kUxtb};
      return make(kOps[(hw >> 6) & 3], hw & 7, 0, (hw >> 3) & 7);
    }
    case 0x4:
    case 0x5: {
      const std::uint32_t regs = list | ((hw & 0x100) != 0 ? 1u << 14 : 0u);
      if (regs == 0) {
        return unpredictable16(hw);
      }
      return make(Op::kPush, 0, 0, static_cast<unsigned>(std::popcount(regs)), regs);
    }
    case 0x6:
      if (hw == 0xB662) {
        return make(Op::kCpsie);
      }
      if (hw == 0xB672) {
        return make(Op::kCpsid);
      }
      if ((hw & 0xFFE0) == 0xB660) {
        return unpredictable16(hw);
      }
      return undefined16(hw);
    case 0xA: {
      static constexpr Op kOps[4] = {Op::kRev, Op::kRev16, Op::kUndecoded, Op::kRevsh};
      const Op op = kOps[(hw >> 6) & 3];
      if (op == Op::kUndecoded) {
        return undefined16(hw);
      }
      return make(op, hw & 7, 0, (hw >> 3) & 7);
    }
    case 0xC:
    case 0xD: {
      const std::uint32_t regs = list | ((hw & 0x100) != 0 ? 1u << 15 : 0u);
      if (regs == 0) {
        return unpredictable16(hw);
      }
      return make(Op::kPop, 0, 0, static_cast<unsigned>(std::popcount(regs)), regs);
    }
    case 0xE:
      return make(Op::kBkpt, 0, 0, 0, list);
    case 0xF:
      if ((hw & 0xF) != 0) {
        return undefined16(hw);  // IT does not exist on ARMv6-M
      }
      switch ((hw >> 4) & 15) {
        case 2:
          return make(Op::kWfe);
        case 3:
          return make(Op::kWfi);
        case 4:
          return make(Op::kSev);
        default:
          return make(Op::kNop);  // NOP, YIELD and the unallocated hints
      }
    default:
      return undefined16(hw);  // CBZ, CBNZ and the other Thumb-2 forms
  }
}

Insn decode_32(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc) {
  const std::uint32_t both = static_cast<std::uint32_t>(hw1) << 16 | hw2;
  const Insn undefined = make(Op::kUndefined, 0, 0, 4, both);
  const Insn unpredictable = make(Op::kUnpredictable, 0, 0, 4, both);
  if ((hw1 & 0xF800) != 0xF000 || (hw2 & 0x8000) == 0) {
    return undefined;
  }
  if ((hw2 & 0xD000) == 0xD000) {
    const std::uint32_t s = (hw1 >> 10) & 1;
    const std::uint32_t j1 = (hw2 >> 13) & 1;
    const std::uint32_t j2 = (hw2 >> 11) & 1;
    const std::uint32_t i1 = 1 ^ j1 ^ s;
    const std::uint32_t i2 = 1 ^ j2 ^ s;
    const std::uint32_t offset =
        s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FFu) << 12 | (hw2 & 0x7FFu) << 1;
    return make(Op::kBl, 0, 0, 0, pc + 4 + sign_extend(offset, 25));
  }
  if ((hw2 & 0xD000) != 0x8000) {
    return undefined;
  }
  const unsigned op1 = (hw1 >> 4) & 0x7F;
  auto valid_sysm = [](unsigned sysm) {
    return sysm <= 3 || (sysm >= 5 && sysm <= 9) || sysm == 16 || sysm == 20;
  };
  if ((op1 & 0x7E) == 0x38) {  // MSR
    const unsigned n = hw1 & 15;
    const unsigned sysm = hw2 & 0xFF;
    if ((hw1 & 0x10) != 0 || (hw2 & 0xFF00) != 0x8800 || n == 13 || n == 15 || !valid_sysm(sysm)) {
      return unpredictable;
    }
    return make(Op::kMsr, sysm, n);
  }
  if (op1 == 0x3B) {  // DSB, DMB, ISB
    const unsigned opc = (hw2 >> 4) & 15;
    if (opc < 4 || opc > 6) {
      return undefined;
    }
    if (hw1 != 0xF3BF || (hw2 & 0xFF00) != 0x8F00) {
      return unpredictable;
    }
    return make(Op::kBarrier, opc);
  }
  if ((op1 & 0x7E) == 0x3E) {  // MRS
    const unsigned d = (hw2 >> 8) & 15;
    const unsigned sysm = hw2 & 0xFF;
    if ((hw1 & 0x1F) != 0x0F || (hw2 & 0xF000) != 0x8000 || d == 13 || d == 15 ||
        !valid_sysm(sysm)) {
      return unpredictable;
    }
    return make(Op::kMrs, d, sysm);
  }
  return undefined;  // including UDF.W
}

}  // namespace

Insn decode(std::uint16_t hw, std::uint16_t hw2, std::uint32_t pc) {
  const unsigned lo = hw & 7;
  const unsigned mid = (hw >> 3) & 7;
  const unsigned imm5 = (hw >> 6) & 31;
  const unsigned r8 = (hw >> 8) & 7;
  const unsigned imm8 = hw & 0xFF;
  switch (hw >> 11) {
    case 0x00:
      return imm5 == 0 ? make(Op::kMovsReg, lo, 0, mid) : make(Op::kLslImm, lo, 0, mid, imm5);
    case 0x01:
      return make(Op::kLsrImm, lo, 0, mid, imm5 == 0 ? 32 : imm5);
    case 0x02:
      return make(Op::kAsrImm, lo, 0, mid, imm5 == 0 ? 32 : imm5);
    case 0x03: {
      const unsigned third = (hw >> 6) & 7;
      switch ((hw >> 9) & 3) {
        case 0:
          return make(Op::kAddsReg, lo, mid, third);
        case 1:
          return make(Op::kSubsReg, lo, mid, third);
        case 2:
          return make(Op::kAddsImm, lo, mid, 0, third);
        default:
          return make(Op::kSubsImm, lo, mid, 0, third);
      }
    }
    case 0x04:
      return make(Op::kMovsImm, r8, 0, 0, imm8);
    case 0x05:
      return make(Op::kCmpImm, 0, r8, 0, imm8);
    case 0x06:
      return make(Op::kAddsImm, r8, r8, 0, imm8);
    case 0x07:
      return make(Op::kSubsImm, r8, r8, 0, imm8);
    case 0x08:
      if ((hw & 0x400) == 0) {
        return decode_data_processing(hw);
      }
      return decode_special(hw);
    case 0x09:
      return make(Op::kLdrLit, r8, 0, 0, ((pc + 4) & ~3u) + imm8 * 4u);
    case 0x0A:
    case 0x0B:
      return decode_load_store_reg(hw);
    case 0x0C:
      return make(Op::kStrImm, lo, mid, 0, imm5 * 4u);
    case 0x0D:
      return make(Op::kLdrImm, lo, mid, 0, imm5 * 4u);
    case 0x0E:
      return make(Op::kStrbImm, lo, mid, 0, imm5);
    case 0x0F:
      return make(Op::kLdrbImm, lo, mid, 0, imm5);
    case 0x10:
      return make(Op::kStrhImm, lo, mid, 0, imm5 * 2u);
    case 0x11:
      return make(Op::kLdrhImm, lo, mid, 0, imm5 * 2u);
    case 0x12:
      return make(Op::kStrImm, r8, 13, 0, imm8 * 4u);
    case 0x13:
      return make(Op::kLdrImm, r8, 13, 0, imm8 * 4u);
    case 0x14:
      return make(Op::kAdr, r8, 0, 0, ((pc + 4) & ~3u) + imm8 * 4u);
    case 0x15:
      return make(Op::kAddRdSp, r8, 13, 0, imm8 * 4u);
    case 0x16:
    case 0x17:
      return decode_misc(hw);
    case 0x18:
    case 0x19: {
      if (imm8 == 0) {
        return unpredictable16(hw);
      }
      const Op op = (hw & 0x800) != 0 ? Op::kLdm : Op::kStm;
      return make(op, 0, r8, static_cast<unsigned>(std::popcount(imm8)), imm8);
    }
    case 0x1A:
    case 0x1B: {
      const unsigned cond = (hw >> 8) & 15;
      if (cond == 14) {
        return undefined16(hw);  // UDF
      }
      if (cond == 15) {
        return make(Op::kSvc, 0, 0, 0, imm8);
      }
      const auto op = static_cast<Op>(static_cast<unsigned>(Op::kBeq) + cond);
      return make(op, 0, 0, 0, pc + 4 + sign_extend(imm8 << 1, 9));
    }
    case 0x1C:
      return make(Op::kB, 0, 0, 0, pc + 4 + sign_extend((hw & 0x7FFu) << 1, 12));
    default:
      return decode_32(hw, hw2, pc);
  }
}

}  // namespace sim::core
