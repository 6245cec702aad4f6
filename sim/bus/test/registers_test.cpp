// Register tables: finding a register by offset, its name, and the one wording of the reports
// for accesses a model does not answer.

#include "bus/registers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

constexpr RegisterField kCtrlFields[] = {
    {"EN", 1u << 0, "on"},
    {"MODE", 3u << 4, "mode"},
};

using enum Access;

// A block of two copies, 0x100 apart, each with these registers.
constexpr Register kRegisters[] = {
    {0x00, "CTRL", "control", kReadWrite, 0x31, kCtrlFields},
    {0x04, "STATUS", "status", kReadOnly, 0, {}, ReadEffect::kNone, Stable::kAsk},
    {0x08, "FIFO_RD", "pops the FIFO", kReadOnly, 0, {}, ReadEffect::kPops, Stable::kNo},
    {0x0C, "FIFO_WR", "pushes the FIFO", kWriteOnly},
    {0x10, "FLAGS", "flags", kWriteOneToClear, 0, {}, ReadEffect::kClears, Stable::kNo},
    not_modelled({0x14, "SPI", "SPI control"}),
    repeated({0x20, "SEL%s", "selects"}, 3, 8),
};
constexpr auto kIndex = index_registers<0x40 / 4>(kRegisters);
constexpr RegisterTable kTable{"TEST", kRegisters, kIndex, 0x30, 2, 0x100, "PRT%s"};

TEST(RegisterTableTest, FindsEachRegisterItsArrayElementAndItsCopyByOffset) {
  struct Case {
    std::uint32_t offset;
    const char* name;  // "" where no register is
    unsigned element;
    unsigned copy;
  };
  const Case cases[] = {
      {0x000, "PRT0_CTRL", 0, 0},
      {0x003, "PRT0_CTRL", 0, 0},  // any byte of the word
      {0x104, "PRT1_STATUS", 0, 1},
      {0x020, "PRT0_SEL0", 0, 0},
      {0x130, "PRT1_SEL2", 2, 1},
      {0x024, "", 0, 0},  // between the array's elements
      {0x038, "", 0, 0},  // past the last element
      {0x200, "", 0, 2},  // past the last copy
      {0x0FC, "", 0, 0},  // in a copy's stride but outside its registers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.offset));
    const RegisterAt at = locate(kTable, c.offset);
    EXPECT_EQ(at.offset, c.offset & ~3u);
    EXPECT_EQ(register_name(kTable, at), c.name);
    if (at.reg != nullptr) {
      EXPECT_EQ(at.element, c.element);
      EXPECT_EQ(at.copy, c.copy);
    }
  }
}

TEST(RegisterTableTest, ConstantsComeFromTheTableAtCompileTime) {
  static_assert(register_at(kTable, 0x00).reset == 0x31);
  static_assert(fields_mask(register_at(kTable, 0x00)) == 0x31);
  static_assert(register_at(kTable, 0x28).count == 3);
  EXPECT_EQ(field_name(kTable, 0x100, 1u << 5), "PRT1_CTRL.MODE");
  EXPECT_EQ(field_name(kTable, 0x000, 1u << 0), "PRT0_CTRL.EN");
}

TEST(RegisterTableTest, AccessesTheModelDoesNotAnswerAreReportedInOneWording) {
  struct Case {
    std::uint32_t offset;
    bool write;
    Report::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {0x104, true, Report::Kind::kMisuse,
       "write of 0x00000005 to PRT1_STATUS (0x40000104), which is read-only"},
      {0x00C, false, Report::Kind::kNote,
       "read of PRT0_FIFO_WR (0x4000000c), which is write-only, answers 0"},
      {0x014, false, Report::Kind::kNote,
       "read of PRT0_SPI (0x40000014), which is not modelled, answers 0"},
      {0x014, true, Report::Kind::kNote,
       "write of 0x00000005 to PRT0_SPI (0x40000014), which is not modelled, ignored"},
      {0x018, false, Report::Kind::kNote,
       "read of TEST register 0x40000018, which is not modelled, answers 0"},
      {0x11C, true, Report::Kind::kNote,
       "write of 0x00000005 to TEST register 0x4000011c, which is not modelled, ignored"},
      {0x038, false, Report::Kind::kMisuse, "read of 0x40000038, which is no TEST register"},
      {0x200, true, Report::Kind::kMisuse,
       "write of 0x00000005 to 0x40000200, which is no TEST register"},
  };
  const RegisterReports reports(kTable, "test", 0x4000'0000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Diagnostics diag;
    diag.set_echo(false);
    const RegisterAt at = locate(kTable, c.offset);
    EXPECT_FALSE(c.write ? at.writable() : at.readable());
    if (c.write) {
      reports.refused_write(diag, at, 5);
    } else {
      reports.refused_read(diag, at);
    }
    ASSERT_EQ(diag.reports().size(), 1u);
    EXPECT_EQ(diag.reports()[0].kind, c.kind);
    EXPECT_EQ(diag.reports()[0].source, "test");
    EXPECT_EQ(diag.reports()[0].message, c.message);
  }
}

TEST(RegisterTableTest, TheModelAnswersWhatTheTableLetsThrough) {
  struct Case {
    std::uint32_t offset;
    bool readable;
    bool writable;
  };
  const Case cases[] = {
      {0x000, true, true}, {0x004, true, false},  {0x008, true, false}, {0x00C, false, true},
      {0x010, true, true}, {0x014, false, false}, {0x128, true, true},  {0x038, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.offset));
    const RegisterAt at = locate(kTable, c.offset);
    EXPECT_EQ(at.readable(), c.readable);
    EXPECT_EQ(at.writable(), c.writable);
    Diagnostics diag;
    diag.set_echo(false);
    const RegisterReports reports(kTable, "test", 0);
    reports.refused_read(diag, at);
    reports.refused_write(diag, at, 0);
    EXPECT_EQ(diag.reports().size(), (c.readable ? 0u : 1u) + (c.writable ? 0u : 1u))
        << "a refusal is reported exactly where the model does not answer";
  }
}

TEST(RegisterTableTest, DebuggerAccessAndSkippingFollowWhatAReadDoes) {
  struct Case {
    std::uint32_t offset;
    const char* read_refused;   // "" where a debugger may read
    const char* write_refused;  // "" where a debugger may write
    Cycles stable;
  };
  const Case cases[] = {
      {0x000, "", "", kNever},
      {0x004, "", "PRT0_STATUS (0x40000004) is read-only", 0},  // kAsk: the model answers
      {0x008, "reading PRT0_FIFO_RD (0x40000008) would change the chip (pops the FIFO)",
       "PRT0_FIFO_RD (0x40000008) is read-only", 0},
      {0x00C, "PRT0_FIFO_WR (0x4000000c) is write-only", "", 0},
      {0x010, "", "", 0},  // a read clears it: the model shows it through its own peek
      {0x014, "PRT0_SPI (0x40000014) is not modelled", "PRT0_SPI (0x40000014) is not modelled", 0},
      {0x018, "TEST register 0x40000018 is not modelled",
       "TEST register 0x40000018 is not modelled", 0},
      {0x038, "no TEST register at 0x40000038", "no TEST register at 0x40000038", 0},
  };
  const RegisterReports reports(kTable, "test", 0x4000'0000);
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.offset));
    std::string why;
    EXPECT_EQ(reports.debug_readable(c.offset, why), *c.read_refused == '\0');
    EXPECT_EQ(why, c.read_refused);
    why.clear();
    EXPECT_EQ(reports.debug_writable(c.offset, why), *c.write_refused == '\0');
    EXPECT_EQ(why, c.write_refused);
    EXPECT_EQ(reports.stable_until(c.offset), c.stable);
  }
}

}  // namespace
}  // namespace sim
