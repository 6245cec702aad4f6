// CPUSS vector-table switch, SRSS clock checks and the peripheral clock dividers.

#include <gtest/gtest.h>

#include <vector>

#include "chip/clock_dividers.hpp"
#include "chip/cpuss.hpp"
#include "chip/memory_map.hpp"
#include "chip/srss.hpp"
#include "harness.hpp"

namespace sim {
namespace {

using test::has_report;

class VectorRecorder : public VectorTableSwitch {
 public:
  void set_vector_base(std::uint32_t base) override { bases.push_back(base); }
  std::vector<std::uint32_t> bases;
};

class CpussTest : public ::testing::Test {
 protected:
  CpussTest() { diag.set_echo(false); }
  Diagnostics diag;
  VectorRecorder vectors;
  Cpuss cpuss{chip::kCpussBase, &diag, &vectors};
};

TEST_F(CpussTest, VectInRamMovesTheVectorTableBetweenFlashAndSram) {
  cpuss.reset();
  ASSERT_EQ(vectors.bases, (std::vector<std::uint32_t>{0x0000'0000}));
  cpuss.write(Cpuss::kConfig, 1, 4);
  EXPECT_EQ(vectors.bases.back(), 0x2000'0000u);
  EXPECT_EQ(cpuss.read(Cpuss::kConfig, 4), 1u);
  cpuss.write(Cpuss::kConfig, 0, 4);
  EXPECT_EQ(vectors.bases.back(), 0x0000'0000u);
  // A byte write reaches the same bit.
  cpuss.write(Cpuss::kConfig, 1, 1);
  EXPECT_EQ(vectors.bases.back(), 0x2000'0000u);
  EXPECT_FALSE(diag.has_misuse());
}

TEST_F(CpussTest, OtherCpussRegistersAreNotesAndOffsetsBeyondThemAreMisuse) {
  EXPECT_EQ(cpuss.read(0x004, 4), 0u);
  EXPECT_FALSE(diag.has_misuse());
  EXPECT_TRUE(has_report(diag, Report::Kind::kNote, "0x40000004"));
  cpuss.write(0x800, 1, 4);
  EXPECT_TRUE(has_report(diag, Report::Kind::kMisuse, "0x40000800"));
}

TEST(SrssTest, OnlyTheImoDirectUndividedClockAt25IsAccepted) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t value;
    bool misuse;
  };
  const Case cases[] = {
      {Srss::kClkSelect, 0x0000'0000, false},  // IMO, direct, no divider
      {Srss::kClkSelect, 0x0004'0000, false},  // HALF_EN alone changes no clock
      {Srss::kClkSelect, 0x0000'0001, true},   // DIRECT_SEL leaves the IMO
      {Srss::kClkSelect, 0x0001'0000, true},   // HFCLK_SEL
      {Srss::kClkSelect, 0x0008'0000, true},   // SYSCLK_DIV = 1: 12 MHz
      {Srss::kClkImoTrim2, 25, false},        {Srss::kClkImoTrim2, 24, true},
      {Srss::kClkImoTrim2, 48, true},
  };
  for (const Case& c : cases) {
    Diagnostics diag;
    diag.set_echo(false);
    Srss srss(chip::kSrssBase, &diag);
    srss.reset();
    srss.write(c.offset, c.value, 4);
    EXPECT_EQ(diag.has_misuse(), c.misuse) << std::hex << c.offset << " = " << c.value;
    EXPECT_EQ(srss.read(c.offset, 4), c.value);
  }
}

TEST(SrssTest, TheImoTrimResetsTo24MHzAndOtherRegistersAreNotes) {
  Diagnostics diag;
  diag.set_echo(false);
  Srss srss(chip::kSrssBase, &diag);
  srss.reset();
  EXPECT_EQ(srss.read(Srss::kClkImoTrim2, 4) & 0x3F, 25u);
  srss.write(0x0000, 0x1234, 4);
  EXPECT_EQ(srss.read(0x0000, 4), 0u);
  EXPECT_FALSE(diag.has_misuse());
  EXPECT_TRUE(has_report(diag, Report::Kind::kNote, "0x400b0000"));
}

class DividerTest : public ::testing::Test {
 protected:
  DividerTest() {
    diag.set_echo(false);
    clocks.reset();
  }
  Scheduler sched;
  Diagnostics diag;
  ClockDividers clocks{chip::kClockDividersBase, &sched, &diag};
};

TEST_F(DividerTest, Scb0GetsTheSelectedEnabledDividerAsItsClock) {
  EXPECT_FALSE(clocks.clock(ClockDividers::kDestScb0).running);
  sched.set_now(500);
  clocks.write(0x000, 0x8000'0010, 4);  // A00: enabled, ratio 17
  EXPECT_FALSE(clocks.clock(ClockDividers::kDestScb0).running) << "not yet selected";
  clocks.write(0x208, 0x10, 4);  // CLK_SELECT2 = A0
  const ClockDividers::Clock c = clocks.clock(ClockDividers::kDestScb0);
  EXPECT_TRUE(c.running);
  EXPECT_EQ(c.period, 17u);
  EXPECT_EQ(c.origin, 500u);
  EXPECT_FALSE(clocks.clock(0).running) << "other destinations stay unclocked";
  clocks.write(0x000, 0x0000'0010, 4);  // disabled
  EXPECT_FALSE(clocks.clock(ClockDividers::kDestScb0).running);
  EXPECT_FALSE(diag.has_misuse());
}

TEST_F(DividerTest, BanksBAndCAndTheirSelectValuesAreDistinct) {
  clocks.write(0x044, 0x8000'0003, 4);  // B01: ratio 4
  clocks.write(0x088, 0x8000'0007, 4);  // C02: ratio 8
  clocks.write(0x208, 0x21, 4);
  EXPECT_EQ(clocks.clock(ClockDividers::kDestScb0).period, 4u);
  clocks.write(0x208, 0x32, 4);
  EXPECT_EQ(clocks.clock(ClockDividers::kDestScb0).period, 8u);
  clocks.write(0x208, 0x02, 4);  // DIVIDER_ABC = 0: no divider
  EXPECT_FALSE(clocks.clock(ClockDividers::kDestScb0).running);
  EXPECT_EQ(clocks.read(0x088, 4), 0x8000'0007u);
}

TEST_F(DividerTest, ReprogrammingARunningDividerRestartsItsPhase) {
  clocks.write(0x000, 0x8000'0010, 4);
  clocks.write(0x208, 0x10, 4);
  sched.set_now(1000);
  clocks.write(0x000, 0x8000'0010, 4);  // same value: the counter runs on
  EXPECT_EQ(clocks.clock(ClockDividers::kDestScb0).origin, 0u);
  clocks.write(0x000, 0x8000'000B, 4);
  EXPECT_EQ(clocks.clock(ClockDividers::kDestScb0).origin, 1000u);
  EXPECT_EQ(clocks.clock(ClockDividers::kDestScb0).period, 12u);
}

TEST_F(DividerTest, RegistersTheChipDoesNotHaveAreMisuse) {
  clocks.write(0x010, 1, 4);  // a fifth A divider
  EXPECT_TRUE(has_report(diag, Report::Kind::kMisuse, "0x40020010"));
  diag.clear();
  clocks.write(0x208, 0x15, 4);  // A5
  EXPECT_TRUE(has_report(diag, Report::Kind::kMisuse, "CLK_SELECT2 selects divider 5"));
  EXPECT_FALSE(clocks.clock(ClockDividers::kDestScb0).running);
}

TEST(ClockBlocksTest, EveryRegisterAnswersAsItsTableEntrySays) {
  Scheduler sched;
  Diagnostics diag;
  diag.set_echo(false);
  VectorRecorder vectors;
  Cpuss cpuss{chip::kCpussBase, &diag, &vectors};
  Srss srss{chip::kSrssBase, &diag};
  ClockDividers clocks{chip::kClockDividersBase, &sched, &diag};
  struct Case {
    Device& model;
    RegisterReports reports;
  };
  const Case cases[] = {
      {cpuss, RegisterReports(Cpuss::registers(), "cpuss", chip::kCpussBase)},
      {srss, RegisterReports(Srss::registers(), "srss", chip::kSrssBase)},
      {clocks, RegisterReports(ClockDividers::registers(), "clk", chip::kClockDividersBase)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reports.table().block);
    test::expect_model_follows_table(c.model, c.reports, diag);
  }
}

}  // namespace
}  // namespace sim
