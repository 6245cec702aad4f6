// Data-processing instructions: result, flags and cycles, one table per group. Each row's
// encoding is checked against what the GNU assembler makes of its text.

#include <utility>
#include <vector>

#include "core_harness.hpp"

namespace sim::test {
namespace {

constexpr unsigned kNone = 16;  // no register result to check
constexpr unsigned kSp = 13;

struct AluCase {
  const char* text;
  std::uint16_t encoding;
  std::vector<std::pair<unsigned, std::uint32_t>> in;
  unsigned flags_in;
  unsigned reg;
  std::uint32_t result;
  unsigned flags_out;
};

class CoreAluTest : public CoreTest {
 protected:
  void check(const std::vector<AluCase>& cases) {
    expect_encodings(cases);
    for (const AluCase& t : cases) {
      SCOPED_TRACE(t.text);
      program({t.encoding});
      cpu.set_reg(kSp, 0x20000800);
      for (const auto& [reg, value] : t.in) {
        cpu.set_reg(reg, value);
      }
      set_flags(t.flags_in);
      EXPECT_EQ(step_cycles(), 1u);
      EXPECT_EQ(last_stop, CpuStop::kLimit);
      if (t.reg != kNone) {
        EXPECT_EQ(cpu.reg(t.reg), t.result) << std::hex << cpu.reg(t.reg);
      }
      for (const auto& [reg, value] : t.in) {
        if (reg != t.reg) {
          EXPECT_EQ(cpu.reg(reg), reg == kSp ? (value & ~3u) : value) << "r" << reg;
        }
      }
      EXPECT_EQ(flags(), t.flags_out);
      EXPECT_EQ(cpu.reg(15), kCode + 2);
    }
  }
};

TEST_F(CoreAluTest, ShiftsSetCarryFromTheLastBitShiftedOut) {
  check({
      {"lsls r0, r1, #4", 0x0108, {{1, 0x18000001}}, 0, 0, 0x80000010, kN | kC},
      {"lsls r0, r1, #0 @ keeps C", 0x0008, {{1, 0}}, kC | kV, 0, 0, kZ | kC | kV},
      {"lsrs r0, r1, #1", 0x0848, {{1, 3}}, 0, 0, 1, kC},
      {"lsrs r0, r1, #32", 0x0808, {{1, 0x80000000}}, 0, 0, 0, kZ | kC},
      {"asrs r0, r1, #32", 0x1008, {{1, 0x80000000}}, 0, 0, 0xFFFFFFFF, kN | kC},
      {"asrs r0, r1, #3", 0x10c8, {{1, 0xFFFFFFF4}}, kV, 0, 0xFFFFFFFE, kN | kC | kV},
      {"lsls r0, r1 @ by 32", 0x4088, {{0, 1}, {1, 32}}, 0, 0, 0, kZ | kC},
      {"lsls r0, r1 @ by 33", 0x4088, {{0, 1}, {1, 33}}, kC, 0, 0, kZ},
      {"lsls r0, r1 @ by 256 is by 0",
       0x4088,
       {{0, 0x80000001}, {1, 0x100}},
       kC,
       0,
       0x80000001,
       kN | kC},
      {"lsrs r0, r1 @ by 32", 0x40c8, {{0, 0x80000000}, {1, 32}}, 0, 0, 0, kZ | kC},
      {"lsrs r0, r1 @ by 5", 0x40c8, {{0, 0x10}, {1, 5}}, 0, 0, 0, kZ | kC},
      {"lsrs r0, r1 @ by 33", 0x40c8, {{0, 0x80000000}, {1, 33}}, kC, 0, 0, kZ},
      {"asrs r0, r1 @ by 40", 0x4108, {{0, 0x80000000}, {1, 40}}, 0, 0, 0xFFFFFFFF, kN | kC},
      {"asrs r0, r1 @ by 0", 0x4108, {{0, 0x40000000}, {1, 0}}, kC, 0, 0x40000000, kC},
      {"rors r0, r1 @ by 1", 0x41c8, {{0, 1}, {1, 1}}, 0, 0, 0x80000000, kN | kC},
      {"rors r0, r1 @ by 32", 0x41c8, {{0, 0x80000001}, {1, 32}}, 0, 0, 0x80000001, kN | kC},
      {"rors r0, r1 @ by 0", 0x41c8, {{0, 0x80000001}, {1, 0}}, 0, 0, 0x80000001, kN},
  });
}

TEST_F(CoreAluTest, AddSubtractAndCompareSetCarryAndOverflow) {
  check({
      {"adds r0, r1, r2 @ overflow", 0x1888, {{1, 0x7FFFFFFF}, {2, 1}}, 0, 0, 0x80000000, kN | kV},
      {"adds r0, r1, r2 @ carry", 0x1888, {{1, 0xFFFFFFFF}, {2, 1}}, 0, 0, 0, kZ | kC},
      {"subs r0, r1, r2 @ equal", 0x1a88, {{1, 5}, {2, 5}}, 0, 0, 0, kZ | kC},
      {"subs r0, r1, r2 @ borrow", 0x1a88, {{1, 0}, {2, 1}}, kC, 0, 0xFFFFFFFF, kN},
      {"subs r0, r1, r2 @ overflow", 0x1a88, {{1, 0x80000000}, {2, 1}}, 0, 0, 0x7FFFFFFF, kC | kV},
      {"adds r0, r1, #7", 0x1dc8, {{1, 0xFFFFFFFA}}, 0, 0, 1, kC},
      {"subs r0, r1, #1", 0x1e48, {{1, 1}}, 0, 0, 0, kZ | kC},
      {"movs r3, #200 @ keeps C and V", 0x23c8, {}, kN | kZ | kC | kV, 3, 200, kC | kV},
      {"cmp r3, #200", 0x2bc8, {{3, 100}}, kC, kNone, 0, kN},
      {"adds r3, #255", 0x33ff, {{3, 1}}, kZ, 3, 256, 0},
      {"subs r3, #1", 0x3b01, {{3, 0}}, 0, 3, 0xFFFFFFFF, kN},
      {"adcs r0, r1 @ with carry", 0x4148, {{0, 1}, {1, 1}}, kC, 0, 3, 0},
      {"adcs r0, r1 @ carry out", 0x4148, {{0, 0xFFFFFFFF}, {1, 0}}, kC, 0, 0, kZ | kC},
      {"sbcs r0, r1 @ borrow in", 0x4188, {{0, 5}, {1, 3}}, 0, 0, 1, kC},
      {"sbcs r0, r1 @ borrow out", 0x4188, {{0, 5}, {1, 5}}, 0, 0, 0xFFFFFFFF, kN},
      {"rsbs r0, r1, #0", 0x4248, {{1, 1}}, 0, 0, 0xFFFFFFFF, kN},
      {"rsbs r0, r1, #0 @ of 0", 0x4248, {{1, 0}}, 0, 0, 0, kZ | kC},
      {"rsbs r0, r1, #0 @ of INT_MIN", 0x4248, {{1, 0x80000000}}, 0, 0, 0x80000000, kN | kV},
      {"cmp r0, r1", 0x4288, {{0, 3}, {1, 3}}, 0, kNone, 0, kZ | kC},
      {"cmp r0, r1 @ signed overflow",
       0x4288,
       {{0, 0x7FFFFFFF}, {1, 0xFFFFFFFF}},
       0,
       kNone,
       0,
       kN | kV},
      {"cmn r0, r1", 0x42c8, {{0, 0xFFFFFFFF}, {1, 1}}, 0, kNone, 0, kZ | kC},
      {"cmp r8, r0", 0x4580, {{8, 1}, {0, 2}}, kC, kNone, 0, kN},
  });
}

TEST_F(CoreAluTest, LogicalOperationsAndMultiplyKeepCarryAndOverflow) {
  check({
      {"ands r0, r1", 0x4008, {{0, 0xF0F0}, {1, 0x0F0F}}, kC | kV, 0, 0, kZ | kC | kV},
      {"eors r0, r1", 0x4048, {{0, 0xFFFFFFFF}, {1, 0x7FFFFFFF}}, 0, 0, 0x80000000, kN},
      {"tst r0, r1", 0x4208, {{0, 0xF0}, {1, 0x0F}}, kC, kNone, 0, kZ | kC},
      {"orrs r0, r1", 0x4308, {{0, 0}, {1, 0}}, kN, 0, 0, kZ},
      {"bics r0, r1", 0x4388, {{0, 0xFF}, {1, 0x0F}}, kV, 0, 0xF0, kV},
      {"mvns r0, r1", 0x43c8, {{1, 0}}, 0, 0, 0xFFFFFFFF, kN},
      {"muls r0, r1, r0 @ wraps",
       0x4348,
       {{0, 0x10000}, {1, 0x10000}},
       kC | kV,
       0,
       0,
       kZ | kC | kV},
      {"muls r0, r1, r0 @ signed", 0x4348, {{0, 0xFFFFFFFF}, {1, 5}}, 0, 0, 0xFFFFFFFB, kN},
  });
}

TEST_F(CoreAluTest, ExtendsAndByteReversalsLeaveTheFlags) {
  const unsigned all = kN | kZ | kC | kV;
  check({
      {"sxth r0, r1", 0xb208, {{1, 0x12348000}}, all, 0, 0xFFFF8000, all},
      {"sxtb r0, r1", 0xb248, {{1, 0x1234567F}}, all, 0, 0x7F, all},
      {"uxth r0, r1", 0xb288, {{1, 0xFFFF1234}}, all, 0, 0x1234, all},
      {"uxtb r0, r1", 0xb2c8, {{1, 0xFFFFFF80}}, all, 0, 0x80, all},
      {"rev r0, r1", 0xba08, {{1, 0x12345678}}, 0, 0, 0x78563412, 0},
      {"rev16 r0, r1", 0xba48, {{1, 0x12345678}}, 0, 0, 0x34127856, 0},
      {"revsh r0, r1", 0xbac8, {{1, 0x12345680}}, 0, 0, 0xFFFF8056, 0},
  });
}

TEST_F(CoreAluTest, HighRegisterFormsReachEveryRegisterWithoutFlags) {
  check({
      {"add r0, r8", 0x4440, {{0, 1}, {8, 2}}, kZ, 0, 3, kZ},
      {"add r8, r0", 0x4480, {{8, 5}, {0, 6}}, 0, 8, 11, 0},
      {"add sp, r1 @ keeps SP word aligned", 0x448d, {{1, 0x13}}, 0, kSp, 0x20000810, 0},
      {"mov r8, r0", 0x4680, {{0, 0xABC}}, kN, 8, 0xABC, kN},
      {"mov r0, pc @ reads the instruction address + 4", 0x4678, {}, 0, 0, kCode + 4, 0},
      {"add r0, pc", 0x4478, {{0, 1}}, 0, 0, kCode + 5, 0},
      {"mov sp, r1", 0x468d, {{1, 0x20000807}}, 0, kSp, 0x20000804, 0},
      {"add r0, sp, #1020", 0xa8ff, {}, 0, 0, 0x20000800 + 1020, 0},
      {"add sp, #508", 0xb07f, {}, 0, kSp, 0x20000800 + 508, 0},
      {"sub sp, #508", 0xb0ff, {}, 0, kSp, 0x20000800 - 508, 0},
      {"adr r0, .+12 @ the next word + 8", 0xa002, {}, 0, 0, kCode + 4 + 8, 0},
  });
}

}  // namespace
}  // namespace sim::test
