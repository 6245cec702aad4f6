/*
 * Turns a seed into a random Thumb program that has a known end: its branches go forward only, and
 * its register- and SP-based loads and stores stay inside the RAM window. Generation takes two
 * passes. The first draws the start state and emits groups of instructions while tracking the
 * stack pointer, leaving branch targets and literal offsets open as fix-up records. The second, in
 * finish, picks the targets, fills the literal pool, patches the halfwords and writes the byte
 * image. A listing keyed by address is kept in step, so a report can show the final encoding and
 * text of an instruction.
 */
#include "test/diff_thumb_gen.hpp"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace sim::diff {
namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text longer than 159 characters is cut off by vsnprintf, not overrun. The attribute on the
// declaration above lets the compiler check the arguments against the format.
std::string format(const char* fmt, ...) {
  char buf[160];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// There is no range check: n must be 0 to 15.
const char* reg_name(unsigned n) {
  static constexpr std::array<const char*, 16> kNames = {"r0",  "r1", "r2", "r3", "r4",  "r5",
                                                         "r6",  "r7", "r8", "r9", "r10", "r11",
                                                         "r12", "sp", "lr", "pc"};
  return kNames[n];
}

// Only bits 0 to 7 of the list are read. LR has no bit among them, so push passes it as extra. A
// size above 1 means something already follows the brace and a comma is due.
std::string reg_list(unsigned list, const char* extra) {
  std::string s = "{";
  for (unsigned i = 0; i < 8; ++i) {
    if (list & (1u << i)) {
      s += (s.size() > 1 ? ", " : "");
      s += reg_name(i);
    }
  }
  if (extra != nullptr) {
    s += (s.size() > 1 ? ", " : "");
    s += extra;
  }
  return s + "}";
}

// Indexed by the four-bit condition field. Values 14 and 15 are not conditions in this encoding
// (they are UDF and SVC), which is why there are 14 names and kBranchCond draws below 14.
constexpr std::array<const char*, 14> kConditions = {"eq", "ne", "cs", "cc", "mi", "pl", "vs",
                                                     "vc", "hi", "ls", "ge", "lt", "gt", "le"};

// Builds one program and is then spent, since run moves the result out. The rule that holds it
// together is that sp_ equals the SP the program will really have at the point being emitted,
// whichever path led there.
class Generator {
 public:
  // The tracked SP is kept 0x40 bytes away from both ends of the window. The upper margin means an
  // SP-relative access has at least 15 words above SP to choose from.
  Generator(std::uint64_t seed, const GenOptions& options) : rng_(seed), o_(options) {
    p_.seed = seed;
    p_.base = o_.code_base;
    sp_lo_ = o_.ram_base + 0x40;
    sp_hi_ = o_.ram_base + o_.ram_size - 0x40;
  }

  Program run() {
    for (unsigned i = 0; i < 16; ++i) {
      p_.regs[i] = value();
    }
    // Both bounds can be drawn, in word steps. The random values just given to r13 and r15 are
    // replaced here and below, as neither may be arbitrary.
    sp_ = sp_lo_ + 4 * below((sp_hi_ - sp_lo_) / 4 + 1);
    p_.regs[13] = sp_;
    p_.regs[15] = o_.code_base;
    // Four random bits moved to bits 31 to 28, which are N, Z, C and V.
    p_.flags = static_cast<std::uint32_t>(below(16)) << 28;
    p_.ram.resize(o_.ram_size);
    for (std::uint8_t& b : p_.ram) {
      b = static_cast<std::uint8_t>(rng_());
    }

    // A group adds at most two pool words (kLoadStoreReg can need both an offset and a base), so
    // asking for three free ones keeps the pool within its limit. The code limit is tested before
    // a group, so the last group may run past it.
    while (addr() - o_.code_base < o_.max_code_bytes && pool_.size() + 3 <= o_.max_pool_words) {
      group();
      bounds_.push_back(Boundary{addr(), sp_});
    }
    finish();
    // Leaves p_ moved-from, so run can be called only once on a generator.
    return std::move(p_);
  }

 private:
  // A place where a branch may land: the end of a group, with the SP tracked there. Places inside
  // a group are not recorded, because landing between a literal load and its use would leave the
  // base register with an arbitrary value.
  struct Boundary {
    std::uint32_t addr;
    std::uint32_t sp;
  };
  enum class Branch { kCond, kB, kBl, kBxBlx, kMovPc, kAddPc };
  // What is needed to complete a branch once the later boundaries are known. At emission time the
  // code it will jump to does not exist yet.
  struct BranchFix {
    Branch type;
    std::size_t hw;         // index of the branch's (first) halfword
    std::uint32_t addr;     // address of the instruction that branches
    std::uint32_t sp;       // SP on the way in
    std::uint32_t min;      // lowest allowed target
    unsigned pool = 0;      // literal that carries the target (register branches)
    std::uint32_t tag = 0;  // bit 0 to add to a register target
  };
  // An LDR whose offset is still zero, because the pool's address depends on the final code
  // length.
  struct LiteralFix {
    std::size_t hw;
    unsigned pool;
  };

  // Derived from the halfwords emitted so far, so it is the address of the next instruction. Read
  // it before appending to hw_, not after.
  std::uint32_t addr() const { return o_.code_base + 2 * static_cast<std::uint32_t>(hw_.size()); }
  std::uint32_t ram_end() const { return o_.ram_base + o_.ram_size; }
  // Uniform over 0 to n - 1. n must be at least 1: with 0 the upper bound wraps to 0xFFFFFFFF. The
  // standard fixes the engine's sequence but not how the distribution maps it, so a seed names the
  // same program only under the same standard library.
  std::uint32_t below(std::uint32_t n) {
    return static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_));
  }
  bool chance(unsigned percent) { return below(100) < percent; }
  // r0 to r7, the registers a three-bit field can name.
  unsigned low() { return below(8); }
  template <typename T, std::size_t kN>
  T pick(const std::array<T, kN>& choices) {
    return choices[below(kN)];
  }

  // Register and operand values, weighted towards the edges of the arithmetic.
  std::uint32_t value() {
    static constexpr std::array<std::uint32_t, 16> kEdges = {
        0,      1,          2,          0x7F,       0x80,       0xFF,       0x7FFF,     0x8000,
        0xFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFF8000, 0x00010000};
    // A quarter of the draws are edge values, a quarter are 0 to 63 and the remaining half are
    // arbitrary 32-bit words.
    switch (below(4)) {
      case 0:
        return pick(kEdges);
      case 1:
        return below(64);
      default:
        return static_cast<std::uint32_t>(rng_());
    }
  }
  std::uint32_t imm8() {
    static constexpr std::array<std::uint32_t, 6> kEdges = {0, 1, 0x7F, 0x80, 0xFE, 0xFF};
    return chance(30) ? pick(kEdges) : below(256);
  }

  void emit(std::uint16_t hw, Kind kind, std::string text) {
    // The listing entry has to be made before the push, which moves addr() on. For branches and
    // pool loads this encoding is provisional, and finish replaces it.
    p_.listing[addr()] = Instruction{hw, 2, kind, std::move(text)};
    hw_.push_back(hw);
  }
  void emit32(std::uint16_t hw1, std::uint16_t hw2, Kind kind, std::string text) {
    // The listing packs the first halfword into the upper 16 bits, while hw_ keeps the two in
    // memory order.
    p_.listing[addr()] =
        Instruction{static_cast<std::uint32_t>(hw1) << 16 | hw2, 4, kind, std::move(text)};
    hw_.push_back(hw1);
    hw_.push_back(hw2);
  }
  // LDR rt, =value from the pool after the code.
  unsigned literal(unsigned rt, std::uint32_t v) {
    // Equal values are not merged: each load owns its pool word, so finish can write a branch
    // target into one without changing what another load reads.
    pool_.push_back(v);
    const auto index = static_cast<unsigned>(pool_.size() - 1);
    // hw_.size() is the index the LDR is about to take, so this record must be made before emit.
    literals_.push_back(LiteralFix{hw_.size(), index});
    emit(static_cast<std::uint16_t>(0x4800 | rt << 8), Kind::kLdrLiteral,
         format("ldr %s, =0x%08x", reg_name(rt), v));
    return index;
  }
  // An aligned address in the data window with room for `bytes` from it.
  std::uint32_t ram_address(std::uint32_t align, std::uint32_t bytes) {
    // The + 1 admits the last position that fits. With a 4096-byte window, align 4 and bytes 4
    // there are 1024 choices, the highest at offset 4092. The result is aligned only if ram_base
    // is, and ARMv6-M faults on unaligned accesses. bytes must not exceed the window.
    return o_.ram_base + align * below((o_.ram_size - bytes) / align + 1);
  }

  void group() {
    // Weights: arithmetic dominates as in real code; branches skip code, so they stay rarer.
    static constexpr std::array<std::pair<Kind, unsigned>, 32> kWeights = {{
        {Kind::kShiftImm, 6},
        {Kind::kAddSubReg, 5},
        {Kind::kAddSubImm3, 4},
        {Kind::kImm8, 7},
        {Kind::kDataProcessing, 14},
        {Kind::kMuls, 2},
        {Kind::kHiAdd, 3},
        {Kind::kHiCmp, 3},
        {Kind::kHiMov, 3},
        {Kind::kExtendReverse, 5},
        {Kind::kAdr, 2},
        {Kind::kAddRdSp, 2},
        {Kind::kLdrLiteral, 2},
        {Kind::kLoadStoreImm, 7},
        {Kind::kLoadStoreReg, 7},
        {Kind::kLoadStoreSp, 3},
        {Kind::kAdjustSp, 2},
        {Kind::kPush, 2},
        {Kind::kPop, 2},
        {Kind::kLdm, 2},
        {Kind::kStm, 2},
        {Kind::kBranchCond, 4},
        {Kind::kBranch, 1},
        {Kind::kBl, 1},
        {Kind::kBxBlx, 1},
        {Kind::kPcWrite, 1},
        {Kind::kSpWrite, 1},
        {Kind::kMrs, 2},
        {Kind::kMsr, 2},
        {Kind::kCps, 1},
        {Kind::kBarrier, 1},
        {Kind::kNop, 1},
    }};
    unsigned total = 0;
    for (const auto& w : kWeights) {
      total += w.second;
    }
    unsigned roll = below(total);
    Kind kind = Kind::kNop;
    // Walks the table, taking each weight off the roll until it falls inside one. The weights add
    // up to 101. A roll of 8 passes kShiftImm (6), leaving 2, which is below 5 and so selects
    // kAddSubReg.
    for (const auto& w : kWeights) {
      if (roll < w.second) {
        kind = w.first;
        break;
      }
      roll -= w.second;
    }
    emit_kind(kind);
  }

  // Emits one instruction of the kind, preceded where needed by loads that set up its registers.
  // Those carry their own kind in the listing. A case that changes SP must change sp_ by the same
  // amount.
  void emit_kind(Kind kind) {
    switch (kind) {
      case Kind::kShiftImm: {
        static constexpr std::array<const char*, 3> kNames = {"lsls", "lsrs", "asrs"};
        const unsigned op = below(3);
        const unsigned rd = low(), rm = low();
        // LSL takes 0..31; LSR and ASR take 1..32, 32 encoded as 0.
        unsigned amount = chance(40) ? pick(std::array<unsigned, 4>{0, 1, 31, 32}) : below(33);
        // Brings a draw from 0 to 32 into the range of the chosen shift, so the text and the
        // encoding agree: 32 becomes 31 for LSL, and 0 becomes 32 for LSR and ASR.
        if (op == 0) {
          amount = std::min(amount, 31u);
        } else if (amount == 0) {
          amount = 32;
        }
        emit(static_cast<std::uint16_t>(op << 11 | (amount & 31) << 6 | rm << 3 | rd), kind,
             format("%s %s, %s, #%u", kNames[op], reg_name(rd), reg_name(rm), amount));
        break;
      }
      case Kind::kAddSubReg: {
        const unsigned sub = below(2), rd = low(), rn = low(), rm = low();
        // For example subs r1, r2, r3 gives 0x1800 | 0x200 | 0xC0 | 0x10 | 1 = 0x1AD1.
        emit(static_cast<std::uint16_t>(0x1800 | sub << 9 | rm << 6 | rn << 3 | rd), kind,
             format("%s %s, %s, %s", sub ? "subs" : "adds", reg_name(rd), reg_name(rn),
                    reg_name(rm)));
        break;
      }
      case Kind::kAddSubImm3: {
        const unsigned sub = below(2), rd = low(), rn = low(), imm = below(8);
        emit(static_cast<std::uint16_t>(0x1C00 | sub << 9 | imm << 6 | rn << 3 | rd), kind,
             format("%s %s, %s, #%u", sub ? "subs" : "adds", reg_name(rd), reg_name(rn), imm));
        break;
      }
      case Kind::kImm8: {
        // The position of a name is its two-bit opcode, so the order must not change. The same
        // holds for the name tables of kShiftImm, kDataProcessing and kLoadStoreReg.
        static constexpr std::array<const char*, 4> kNames = {"movs", "cmp", "adds", "subs"};
        const unsigned op = below(4), rd = low(), imm = imm8();
        emit(static_cast<std::uint16_t>(0x2000 | op << 11 | rd << 8 | imm), kind,
             format("%s %s, #%u", kNames[op], reg_name(rd), imm));
        break;
      }
      case Kind::kDataProcessing: {
        static constexpr std::array<const char*, 16> kNames = {
            "ands", "eors", "lsls", "lsrs", "asrs", "adcs", "sbcs", "rors",
            "tst",  "rsbs", "cmp",  "cmn",  "orrs", "muls", "bics", "mvns"};
        unsigned op = below(15);
        // Closes the gap at 13: a draw of 12 stays orrs, 13 becomes 14 (bics) and 14 becomes 15
        // (mvns).
        op = op >= 13 ? op + 1 : op;  // MULS is its own kind
        const unsigned rdn = low(), rm = low();
        const bool shift = op == 2 || op == 3 || op == 4 || op == 7;
        // With rm equal to rdn, loading the amount would overwrite the value to be shifted, so
        // that case keeps whatever the register holds.
        if (shift && rm != rdn && chance(60)) {
          // Shift amounts come from the bottom byte: cover 0, 1..31, 32 and beyond.
          static constexpr std::array<std::uint32_t, 12> kAmounts = {
              0, 1, 2, 15, 31, 32, 33, 63, 64, 255, 0x100, 0xFFFFFF1F};
          const std::uint32_t amount = pick(kAmounts);
          // MOVS holds eight bits, so the two larger amounts come from the pool. They test that
          // only the bottom byte counts: 0x100 shifts by 0 and 0xFFFFFF1F by 31.
          if (amount <= 0xFF) {
            emit(static_cast<std::uint16_t>(0x2000 | rm << 8 | amount), Kind::kImm8,
                 format("movs %s, #%u", reg_name(rm), amount));
          } else {
            literal(rm, amount);
          }
        }
        const std::string text = op == 9
                                     ? format("rsbs %s, %s, #0", reg_name(rdn), reg_name(rm))
                                     : format("%s %s, %s", kNames[op], reg_name(rdn), reg_name(rm));
        emit(static_cast<std::uint16_t>(0x4000 | op << 6 | rm << 3 | rdn), kind, text);
        break;
      }
      case Kind::kMuls: {
        const unsigned rdm = low(), rn = low();
        // 0x4340 is the data-processing base with opcode 13, 0x4000 | 13 << 6, the one that
        // kDataProcessing skips.
        emit(static_cast<std::uint16_t>(0x4340 | rn << 3 | rdm), kind,
             format("muls %s, %s, %s", reg_name(rdm), reg_name(rn), reg_name(rdm)));
        break;
      }
      case Kind::kHiAdd:
      case Kind::kHiMov: {
        // Destination never SP or PC (those would move the stack or branch); any source, PC
        // reading as this instruction's address + 4.
        unsigned d = below(14);
        // The draw is 0 to 13 and 13 stands in for LR, so r0 to r12 and LR are equally likely.
        d = d == 13 ? 14 : d;
        const unsigned m = below(16);
        const bool add = kind == Kind::kHiAdd;
        // The destination's top bit sits apart in bit 7, while the source is a plain four-bit
        // field. mov r9, r2 gives 0x4600 | 0x80 | 0x10 | 1 = 0x4691.
        emit(static_cast<std::uint16_t>((add ? 0x4400 : 0x4600) | (d >> 3) << 7 | m << 3 | (d & 7)),
             kind, format("%s %s, %s", add ? "add" : "mov", reg_name(d), reg_name(m)));
        break;
      }
      case Kind::kHiCmp: {
        // At least one high register, neither of them PC.
        unsigned n = below(15), m = below(15);
        // This encoding is UNPREDICTABLE with two low registers, so one of them, picked at random,
        // is redrawn from r8 to LR.
        if (n < 8 && m < 8) {
          (chance(50) ? n : m) = 8 + below(7);
        }
        emit(static_cast<std::uint16_t>(0x4500 | (n >> 3) << 7 | m << 3 | (n & 7)), kind,
             format("cmp %s, %s", reg_name(n), reg_name(m)));
        break;
      }
      case Kind::kExtendReverse: {
        static constexpr std::array<std::pair<std::uint16_t, const char*>, 7> kOps = {{
            {0xB200, "sxth"},
            {0xB240, "sxtb"},
            {0xB280, "uxth"},
            {0xB2C0, "uxtb"},
            {0xBA00, "rev"},
            {0xBA40, "rev16"},
            {0xBAC0, "revsh"},
        }};
        const auto [base, name] = pick(kOps);
        const unsigned rd = low(), rm = low();
        emit(static_cast<std::uint16_t>(base | rm << 3 | rd), kind,
             format("%s %s, %s", name, reg_name(rd), reg_name(rm)));
        break;
      }
      case Kind::kAdr: {
        const unsigned rd = low(), imm = imm8();
        // The base is the PC rounded down to a word. At 0x102 with imm 1 that is (0x106 & ~3) + 4
        // = 0x108. addr() is still this instruction's address here, because the arguments are
        // evaluated before emit runs.
        emit(static_cast<std::uint16_t>(0xA000 | rd << 8 | imm), kind,
             format("adr %s, 0x%08x", reg_name(rd), ((addr() + 4) & ~3u) + 4 * imm));
        break;
      }
      case Kind::kAddRdSp: {
        const unsigned rd = low(), imm = imm8();
        // Only computes an address, so the sum may lie beyond the window.
        emit(static_cast<std::uint16_t>(0xA800 | rd << 8 | imm), kind,
             format("add %s, sp, #%u", reg_name(rd), 4 * imm));
        break;
      }
      case Kind::kLdrLiteral: {
        // Any word ahead: code, pool or the blank flash after them.
        const unsigned rt = low(), imm = imm8();
        // Not entered in literals_, so finish leaves the drawn immediate alone.
        emit(static_cast<std::uint16_t>(0x4800 | rt << 8 | imm), kind,
             format("ldr %s, [pc, #%u]", reg_name(rt), 4 * imm));
        break;
      }
      case Kind::kLoadStoreImm: {
        struct Form {
          std::uint16_t base;
          unsigned size;
          const char* name;
        };
        static constexpr std::array<Form, 6> kForms = {{{0x6000, 4, "str"},
                                                        {0x6800, 4, "ldr"},
                                                        {0x7000, 1, "strb"},
                                                        {0x7800, 1, "ldrb"},
                                                        {0x8000, 2, "strh"},
                                                        {0x8800, 2, "ldrh"}}};
        const Form f = pick(kForms);
        const unsigned rt = low(), rn = low(), imm = below(32);
        const std::uint32_t ea = ram_address(f.size, f.size);
        // Works backwards from the wanted address. The immediate counts in units of the access
        // size, so strh with imm 5 adds 10 and the base register gets ea - 10. Loading the base in
        // the same group means no branch can skip it.
        literal(rn, ea - imm * f.size);
        emit(static_cast<std::uint16_t>(f.base | imm << 6 | rn << 3 | rt), kind,
             format("%s %s, [%s, #%u]", f.name, reg_name(rt), reg_name(rn), imm * f.size));
        break;
      }
      case Kind::kLoadStoreReg: {
        static constexpr std::array<const char*, 8> kNames = {"str", "strh", "strb", "ldrsb",
                                                              "ldr", "ldrh", "ldrb", "ldrsh"};
        static constexpr std::array<unsigned, 8> kSizes = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned op = below(8), size = kSizes[op];
        const unsigned rt = low(), rn = low();
        unsigned rm = low();
        // Base and offset need separate registers, since each is loaded with its own value. On a
        // clash the next one is taken, with r7 wrapping to r0.
        rm = rm == rn ? (rm + 1) % 8 : rm;
        const std::uint32_t ea = ram_address(size, size);
        // The offset register: small, negative or anything that still lands the sum in the window.
        const std::uint32_t offset =
            chance(50) ? below(256) & ~(size - 1)
            : chance(50)
                ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(below(4096) & ~(size - 1)))
                : static_cast<std::uint32_t>(rng_()) & ~(size - 1);
        // Small offsets use MOVS, which saves a pool word but also sets N and Z. LDR leaves the
        // flags alone.
        if (offset <= 0xFF) {
          emit(static_cast<std::uint16_t>(0x2000 | rm << 8 | offset), Kind::kImm8,
               format("movs %s, #%u", reg_name(rm), offset));
        } else {
          literal(rm, offset);
        }
        // The subtraction and the processor's addition both wrap at 32 bits, so they cancel for
        // any offset. For ea 0x20000100 and offset 0xFFFFFFF0 (-16) the base is 0x20000110.
        literal(rn, ea - offset);
        emit(static_cast<std::uint16_t>(0x5000 | op << 9 | rm << 6 | rn << 3 | rt), kind,
             format("%s %s, [%s, %s]", kNames[op], reg_name(rt), reg_name(rn), reg_name(rm)));
        break;
      }
      case Kind::kLoadStoreSp: {
        const bool load = chance(50);
        const unsigned rt = low();
        // Words from SP up to the last one in the window, capped at the largest eight-bit
        // immediate. sp_ never exceeds sp_hi_, so the subtraction cannot wrap.
        const unsigned room = std::min<std::uint32_t>(255, (ram_end() - 4 - sp_) / 4);
        const unsigned imm = below(room + 1);
        emit(static_cast<std::uint16_t>((load ? 0x9800 : 0x9000) | rt << 8 | imm), kind,
             format("%s %s, [sp, #%u]", load ? "ldr" : "str", reg_name(rt), 4 * imm));
        break;
      }
      case Kind::kAdjustSp: {
        const bool add = chance(50);
        // Room in words before SP would pass its bound. At the bound it is 0, and the instruction
        // becomes a valid add or sub of #0. 127 is the largest seven-bit immediate.
        const std::uint32_t room = add ? (sp_hi_ - sp_) / 4 : (sp_ - sp_lo_) / 4;
        const unsigned imm = below(std::min<std::uint32_t>(room, 127) + 1);
        sp_ = add ? sp_ + 4 * imm : sp_ - 4 * imm;
        emit(static_cast<std::uint16_t>((add ? 0xB000 : 0xB080) | imm), kind,
             format("%s sp, #%u", add ? "add" : "sub", 4 * imm));
        break;
      }
      case Kind::kPush: {
        const bool lr = chance(40);
        unsigned list = below(256);
        // An empty register list is UNPREDICTABLE, so one low register is put in when LR is not
        // pushed either.
        list = (list == 0 && !lr) ? 1u << low() : list;
        const unsigned bytes = 4 * (std::popcount(list) + (lr ? 1 : 0));
        // Too close to the lower bound, so a pop is emitted instead, and kPop turns to push in the
        // same way. If the bounds are at least 64 bytes apart, one switch suffices: push fails
        // only within 32 bytes of sp_lo_, and a pop moves SP by at most 32.
        if (sp_ - bytes < sp_lo_) {
          emit_kind(Kind::kPop);
          return;
        }
        sp_ -= bytes;
        emit(static_cast<std::uint16_t>(0xB400 | (lr ? 0x100 : 0) | list), kind,
             "push " + reg_list(list, lr ? "lr" : nullptr));
        break;
      }
      case Kind::kPop: {
        // Starting at 1 keeps the list from being empty. PC is never popped, as that would branch
        // to whatever the stack holds.
        const unsigned list = 1 + below(255);
        const unsigned bytes = 4 * std::popcount(list);
        if (sp_ + bytes > sp_hi_) {
          emit_kind(Kind::kPush);
          return;
        }
        sp_ += bytes;
        emit(static_cast<std::uint16_t>(0xBC00 | list), kind, "pop " + reg_list(list, nullptr));
        break;
      }
      case Kind::kLdm:
      case Kind::kStm: {
        const bool load = kind == Kind::kLdm;
        const unsigned rn = low();
        unsigned list = 1 + below(255);
        // STM stores an UNKNOWN value for a base register that is not the lowest in the list.
        if (!load && (list & (1u << rn)) && (list & ((1u << rn) - 1))) {
          // With rn 3 and list 0x0A (r1 and r3), the bits below r3 give 0x02, so r3 is dropped.
          // The list cannot become empty, because a lower register was just found in it. This must
          // come before the byte count.
          list &= ~(1u << rn);
        }
        const unsigned bytes = 4 * std::popcount(list);
        literal(rn, ram_address(4, bytes));
        // Affects the text only. LDM does not write the base back when it also loads it, and the
        // encoding has no separate bit for this.
        const bool writeback = !load || !(list & (1u << rn));
        emit(static_cast<std::uint16_t>((load ? 0xC800 : 0xC000) | rn << 8 | list), kind,
             format("%s %s%s, ", load ? "ldm" : "stm", reg_name(rn), writeback ? "!" : "") +
                 reg_list(list, nullptr));
        break;
      }
      case Kind::kBranchCond:
        branch(Branch::kCond, 0xD000 | below(14) << 8, kind);
        break;
      case Kind::kBranch:
        branch(Branch::kB, 0xE000, kind);
        break;
      case Kind::kBl:
        branch(Branch::kBl, 0xF000, kind);
        break;
      case Kind::kBxBlx: {
        const unsigned rm = low();
        // The 0 holds the place of the target, which finish writes into the pool by this index.
        // The branch must follow the load directly, because finish finds the load two bytes before
        // it. The tag 1 is the Thumb bit, which BX and BLX need to stay in Thumb state.
        const unsigned pool = literal(rm, 0);
        branch(Branch::kBxBlx, (chance(50) ? 0x4700 : 0x4780) | rm << 3, kind, pool, 1);
        break;
      }
      case Kind::kPcWrite: {
        // Both write the PC without interworking: bit 0 of the result is ignored.
        const unsigned rm = low();
        const unsigned pool = literal(rm, 0);
        const bool add = chance(50);
        branch(add ? Branch::kAddPc : Branch::kMovPc, (add ? 0x4487 : 0x4687) | rm << 3, kind, pool,
               below(2));
        break;
      }
      case Kind::kSpWrite: {
        // A new stack pointer inside the window, word aligned.
        const unsigned rm = low();
        const std::uint32_t sp = sp_lo_ + 4 * below((sp_hi_ - sp_lo_) / 4 + 1);
        const bool add = chance(50);
        // Adding reaches the new SP only if sp_ is the real one, so sp_ may be updated only after
        // this. A move down wraps: from 0x20000200 to 0x20000100 the literal is 0xFFFFFF00.
        literal(rm, add ? sp - sp_ : sp);
        sp_ = sp;
        emit(static_cast<std::uint16_t>((add ? 0x4485 : 0x4685) | rm << 3), kind,
             format("%s sp, %s", add ? "add" : "mov", reg_name(rm)));
        break;
      }
      case Kind::kMrs: {
        static constexpr std::array<std::pair<unsigned, const char*>, 11> kSpecial = {{
            {0, "apsr"},
            {1, "iapsr"},
            {2, "eapsr"},
            {3, "xpsr"},
            {5, "ipsr"},
            {6, "epsr"},
            {7, "iepsr"},
            {8, "msp"},
            {9, "psp"},
            {16, "primask"},
            {20, "control"},
        }};
        const auto [sysm, name] = pick(kSpecial);
        unsigned rd = below(14);
        // SP is left out as a destination, since writing it would break the match with sp_.
        rd = rd == 13 ? 14 : rd;
        emit32(0xF3EF, static_cast<std::uint16_t>(0x8000 | rd << 8 | sysm), kind,
               format("mrs %s, %s", reg_name(rd), name));
        break;
      }
      case Kind::kMsr: {
        // The stack pointers and CONTROL are in the MRS table but not here: writing them could
        // move or switch the stack without sp_ following.
        static constexpr std::array<std::pair<unsigned, const char*>, 5> kSpecial = {{
            {0, "apsr_nzcvq"},
            {1, "iapsr_nzcvq"},
            {2, "eapsr_nzcvq"},
            {3, "xpsr_nzcvq"},
            {16, "primask"},
        }};
        const auto [sysm, name] = pick(kSpecial);
        // Unicorn keeps a Q flag (APSR bit 27) that the ARMv6-M APSR does not have: an MSR
        // writes it there and MRS reads it back, where the architecture reads 0. The source
        // value therefore has bit 27 clear.
        const unsigned rn = low();
        literal(rn, value() & ~(1u << 27));
        emit32(static_cast<std::uint16_t>(0xF380 | rn), static_cast<std::uint16_t>(0x8800 | sysm),
               kind, format("msr %s, %s", name, reg_name(rn)));
        break;
      }
      case Kind::kCps: {
        const bool disable = chance(50);
        emit(disable ? 0xB672 : 0xB662, kind, disable ? "cpsid i" : "cpsie i");
        break;
      }
      case Kind::kBarrier: {
        static constexpr std::array<std::pair<std::uint16_t, const char*>, 3> kBarriers = {{
            {0x8F4F, "dsb sy"},
            {0x8F5F, "dmb sy"},
            {0x8F6F, "isb sy"},
        }};
        const auto [hw2, name] = pick(kBarriers);
        emit32(0xF3BF, hw2, kind, name);
        break;
      }
      case Kind::kNop:
        emit(0xBF00, kind, "nop");
        break;
      // Not in kWeights, so it is never drawn.
      case Kind::kCount:
        break;
    }
  }

  void branch(Branch type, unsigned encoding, Kind kind, unsigned pool = 0, std::uint32_t tag = 0) {
    const std::uint32_t at = addr();
    const bool wide = type == Branch::kBl;
    // Recorded before emission, while hw_.size() and addr() still point at the branch. The lowest
    // target is the instruction after it: a BL at 0x110 may go to 0x114 or later.
    branches_.push_back(BranchFix{type, hw_.size(), at, sp_, at + (wide ? 4u : 2u), pool, tag});
    if (wide) {
      emit32(static_cast<std::uint16_t>(encoding), 0xF800, kind, "");
    } else {
      emit(static_cast<std::uint16_t>(encoding), kind, "");
    }
  }

  // Picks a target among the next few boundaries that share the branch's SP and are in reach.
  std::uint32_t choose_target(const BranchFix& b) {
    // Distances count from the PC, the branch address + 4. The conditional form has a signed
    // eight-bit halfword offset, so at most 127 * 2 = 254 forward, and B has eleven bits, so 1023
    // * 2 = 2046. For the other forms the bound is meant to be no limit.
    std::int64_t reach = 1 << 30;
    if (b.type == Branch::kCond) {
      reach = 254;
    } else if (b.type == Branch::kB) {
      reach = 2046;
    }
    std::vector<std::uint32_t> candidates;
    for (const Boundary& bound : bounds_) {
      // A boundary with another SP is skipped: landing there would make sp_ wrong for the code
      // that follows, and its stack accesses could leave the window.
      if (bound.addr < b.min || bound.sp != b.sp) {
        continue;
      }
      // bounds_ is in ascending order, so the search can end at the first one out of reach. The
      // difference is signed because the instruction right after a two-byte branch lies at -2.
      if (static_cast<std::int64_t>(bound.addr) - (b.addr + 4) > reach || candidates.size() == 6) {
        break;
      }
      candidates.push_back(bound.addr);
    }
    // The boundary closing the branch's own group has the lowest allowed address and the same SP,
    // so there is normally at least one candidate. Getting here means that invariant was broken.
    if (candidates.empty()) {
      throw std::logic_error(format("no branch target for 0x%08x", b.addr));
    }
    return candidates[below(static_cast<std::uint32_t>(candidates.size()))];
  }

  // The order matters: the code length fixes the pool's address, branches write their targets into
  // pool_, literal loads get their offsets, and only then is the pool appended and turned into
  // bytes.
  void finish() {
    // Taken before the padding, so it is the address just after the last instruction. It is also
    // the last boundary, so a branch may jump straight to the end.
    p_.end = addr();
    if (addr() % 4 != 0) {
      hw_.push_back(0xBF00);  // pads the pool to a word; never executed
    }
    const std::uint32_t pool_base = addr();

    for (const BranchFix& b : branches_) {
      const std::uint32_t target = choose_target(b);
      Instruction& insn = p_.listing.at(b.addr);
      const auto offset = static_cast<std::int32_t>(target - (b.addr + 4));
      switch (b.type) {
        case Branch::kCond: {
          const unsigned cond = (hw_[b.hw] >> 8) & 15;
          // The offset is stored in halfwords. A branch to the next instruction has offset -2,
          // which becomes 0xFF. The low eight bits were zero until now, so the OR leaves the
          // condition intact.
          hw_[b.hw] = static_cast<std::uint16_t>(hw_[b.hw] | ((offset >> 1) & 0xFF));
          insn.text = format("b%s 0x%08x", kConditions[cond], target);
          break;
        }
        case Branch::kB:
          hw_[b.hw] = static_cast<std::uint16_t>(hw_[b.hw] | ((offset >> 1) & 0x7FF));
          insn.text = format("b 0x%08x", target);
          break;
        case Branch::kBl: {
          // imm32 = S:I1:I2:imm10:imm11:0 with J1 = NOT(I1) XOR S, J2 = NOT(I2) XOR S.
          const auto u = static_cast<std::uint32_t>(offset);
          // For an offset of 0x100, s, i1 and i2 are 0, so j1 and j2 are 1 and the halfwords are
          // 0xF000 and 0xF880.
          const unsigned s = (u >> 24) & 1, i1 = (u >> 23) & 1, i2 = (u >> 22) & 1;
          const unsigned j1 = (i1 ^ 1) ^ s, j2 = (i2 ^ 1) ^ s;
          hw_[b.hw] = static_cast<std::uint16_t>(0xF000 | s << 10 | ((u >> 12) & 0x3FF));
          hw_[b.hw + 1] =
              static_cast<std::uint16_t>(0xD000 | j1 << 13 | j2 << 11 | ((u >> 1) & 0x7FF));
          insn.text = format("bl 0x%08x", target);
          break;
        }
        case Branch::kBxBlx:
        case Branch::kMovPc:
        case Branch::kAddPc: {
          // ADD adds to the PC, so it needs the distance rather than the address. At 0x120 with
          // target 0x122 the literal is 0xFFFFFFFE, and the sum wraps to 0x122. The value is even
          // before the tag, so the OR works as an addition.
          const std::uint32_t v =
              (b.type == Branch::kAddPc ? target - (b.addr + 4) : target) | b.tag;
          pool_[b.pool] = v;
          const unsigned rm = (hw_[b.hw] >> 3) & 15;
          const char* name = b.type == Branch::kBxBlx   ? ((hw_[b.hw] & 0x80) ? "blx" : "bx")
                             : b.type == Branch::kMovPc ? "mov pc,"
                                                        : "add pc,";
          insn.text = format("%s %s  ; to 0x%08x", name, reg_name(rm), target);
          // The load was listed with its placeholder 0, so its text is rewritten to show the value
          // it really loads.
          Instruction& load = p_.listing.at(b.addr - 2);
          load.text = format("ldr %s, =0x%08x", reg_name(rm), v);
          break;
        }
      }
      // Copies the patched halfwords back, since the listing still has the encoding from before
      // the offset was known.
      insn.encoding =
          insn.size == 4 ? static_cast<std::uint32_t>(hw_[b.hw]) << 16 | hw_[b.hw + 1] : hw_[b.hw];
    }

    for (const LiteralFix& l : literals_) {
      const std::uint32_t at = o_.code_base + 2 * static_cast<std::uint32_t>(l.hw);
      // An LDR at 0x102 using pool word 2 of a pool at 0x180 needs 0x188 - 0x104 = 0x84, which is
      // stored as 0x21.
      const std::uint32_t offset = pool_base + 4 * l.pool - ((at + 4) & ~3u);
      // 255 words is the furthest the immediate reaches. Code and pool size both add to the
      // distance, so GenOptions with limits that are too large end here.
      if (offset > 1020) {
        throw std::logic_error(format("literal of 0x%08x out of reach", at));
      }
      hw_[l.hw] = static_cast<std::uint16_t>(hw_[l.hw] | offset / 4);
      p_.listing.at(at).encoding = hw_[l.hw];
    }
    // Little-endian: the low halfword goes first, and the loop below puts the low byte first.
    // 0x12345678 ends up as 78 56 34 12.
    for (const std::uint32_t word : pool_) {
      hw_.push_back(static_cast<std::uint16_t>(word));
      hw_.push_back(static_cast<std::uint16_t>(word >> 16));
    }
    for (const std::uint16_t h : hw_) {
      p_.image.push_back(static_cast<std::uint8_t>(h));
      p_.image.push_back(static_cast<std::uint8_t>(h >> 8));
    }
  }

  // Drives every random choice, so adding, removing or reordering a draw changes the programs that
  // existing seeds produce.
  std::mt19937_64 rng_;
  GenOptions o_;
  Program p_;
  // Holds code only until finish appends the padding and the pool. From then on addr() no longer
  // marks the end of the code.
  std::vector<std::uint16_t> hw_;
  // SP after the instructions emitted so far, for each path that reaches this point.
  std::uint32_t sp_ = 0;
  std::uint32_t sp_lo_ = 0;
  std::uint32_t sp_hi_ = 0;
  std::vector<Boundary> bounds_;
  std::vector<BranchFix> branches_;
  std::vector<LiteralFix> literals_;
  std::vector<std::uint32_t> pool_;
};

}  // namespace

// Indexed by the numeric value of the kind, so the names must follow the order of the enum. A
// missing name would compile and leave a null pointer at the end of the array. kCount itself must
// not be passed.
const char* kind_name(Kind kind) {
  static constexpr std::array<const char*, kKindCount> kNames = {"shift by immediate",
                                                                 "add/sub register",
                                                                 "add/sub imm3",
                                                                 "mov/cmp/add/sub imm8",
                                                                 "data processing",
                                                                 "muls",
                                                                 "add high",
                                                                 "cmp high",
                                                                 "mov high",
                                                                 "extend/reverse",
                                                                 "adr",
                                                                 "add rd, sp",
                                                                 "ldr literal",
                                                                 "load/store imm",
                                                                 "load/store reg",
                                                                 "load/store sp",
                                                                 "add/sub sp",
                                                                 "push",
                                                                 "pop",
                                                                 "ldm",
                                                                 "stm",
                                                                 "b<cond>",
                                                                 "b",
                                                                 "bl",
                                                                 "bx/blx",
                                                                 "mov/add pc",
                                                                 "mov/add sp",
                                                                 "mrs",
                                                                 "msr",
                                                                 "cpsid/cpsie",
                                                                 "barrier",
                                                                 "nop"};
  return kNames[static_cast<unsigned>(kind)];
}

// Uses a new Generator for each call, so the result depends on the seed and options alone and not
// on earlier programs.
Program generate(std::uint64_t seed, const GenOptions& options) {
  return Generator(seed, options).run();
}

// The gap after a two-byte encoding is as wide as a second halfword, so the texts line up in a
// column.
std::string format_instruction(std::uint32_t address, const Instruction& insn) {
  return insn.size == 4
             ? format("0x%08x: %04x %04x  %s", address, insn.encoding >> 16, insn.encoding & 0xFFFF,
                      insn.text.c_str())
             : format("0x%08x: %04x       %s", address, insn.encoding, insn.text.c_str());
}

}  // namespace sim::diff
