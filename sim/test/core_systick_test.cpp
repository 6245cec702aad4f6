// SysTick: the down-count at each cycle, COUNTFLAG, the exception at each wrap, and a reload
// programmed as the firmware programs it.

#include <vector>

#include "core_harness.hpp"

namespace sim::test {
namespace {

constexpr std::uint32_t kEnable = 1;
constexpr std::uint32_t kTickint = 2;
constexpr std::uint32_t kClksource = 4;
constexpr std::uint32_t kCountflag = 1u << 16;
constexpr std::uint32_t kPendstset = 1u << 26;
constexpr Cycles kStart = 1000;

class CoreSystickTest : public CoreTest {
 protected:
  void SetUp() override {
    program({0xe7fe});
    scheduler.set_now(kStart);
  }
  // Moves virtual time to `at` and runs the events due, as the core does between instructions.
  void at(Cycles t) {
    scheduler.set_now(t);
    scheduler.run_due();
  }
  bool tick_pending() { return (read_scs(kIcsr) & kPendstset) != 0; }
  // Reload 99 (period 100), started at kStart.
  void start(std::uint32_t csr) {
    write_scs(kSystRvr, 99);
    write_scs(kSystCvr, 0);
    write_scs(kSystCsr, csr);
  }
};

TEST_F(CoreSystickTest, TheCounterLoadsReloadOneCycleAfterEnableAndCountsDownEachCycle) {
  start(kEnable | kClksource);
  struct Point {
    Cycles after;
    std::uint32_t value;
  };
  const std::vector<Point> points = {{0, 0},   {1, 99},   {2, 98},  {50, 50},  {99, 1},
                                     {100, 0}, {101, 99}, {200, 0}, {201, 99}, {1050, 50}};
  for (const Point& p : points) {
    scheduler.set_now(kStart + p.after);
    EXPECT_EQ(read_scs(kSystCvr), p.value) << "at start + " << p.after;
  }
}

TEST_F(CoreSystickTest, CountflagIsSetByEachWrapAndClearedByReadingIt) {
  start(kEnable | kClksource);
  scheduler.set_now(kStart + 99);
  EXPECT_EQ(read_scs(kSystCsr), kEnable | kClksource);
  scheduler.set_now(kStart + 100);
  EXPECT_EQ(read_scs(kSystCsr), kEnable | kClksource | kCountflag);
  EXPECT_EQ(read_scs(kSystCsr) & kCountflag, 0u) << "the read cleared it";
  scheduler.set_now(kStart + 450);
  EXPECT_EQ(read_scs(kSystCsr) & kCountflag, kCountflag) << "wraps at 200, 300 and 400";
  scheduler.set_now(kStart + 460);
  write_scs(kSystCvr, 5);
  scheduler.set_now(kStart + 1000);
  write_scs(kSystCvr, 0);
  EXPECT_EQ(read_scs(kSystCsr) & kCountflag, 0u) << "writing CVR clears it too";
}

TEST_F(CoreSystickTest, WithTickintEachWrapPendsTheSystickException) {
  start(kEnable | kClksource | kTickint);
  at(kStart + 99);
  EXPECT_FALSE(tick_pending());
  at(kStart + 100);
  EXPECT_TRUE(tick_pending());
  write_scs(kIcsr, 1u << 25);  // PENDSTCLR
  at(kStart + 199);
  EXPECT_FALSE(tick_pending());
  at(kStart + 200);
  EXPECT_TRUE(tick_pending());
  write_scs(kSystCsr, kEnable | kClksource);  // TICKINT off
  write_scs(kIcsr, 1u << 25);
  at(kStart + 1000);
  EXPECT_FALSE(tick_pending());
}

TEST_F(CoreSystickTest, ANewReloadTakesEffectAtTheNextWrap) {
  start(kEnable | kClksource | kTickint);
  scheduler.set_now(kStart + 50);
  write_scs(kSystRvr, 9);
  scheduler.set_now(kStart + 99);
  EXPECT_EQ(read_scs(kSystCvr), 1u);
  at(kStart + 100);
  EXPECT_TRUE(tick_pending());
  write_scs(kIcsr, 1u << 25);
  scheduler.set_now(kStart + 101);
  EXPECT_EQ(read_scs(kSystCvr), 9u);
  at(kStart + 109);
  EXPECT_FALSE(tick_pending());
  at(kStart + 110);
  EXPECT_TRUE(tick_pending());
}

TEST_F(CoreSystickTest, StoppingTheCounterFreezesItAndWritingCvrRestartsFromReload) {
  start(kEnable | kClksource);
  scheduler.set_now(kStart + 30);
  write_scs(kSystCsr, kClksource);
  scheduler.set_now(kStart + 500);
  EXPECT_EQ(read_scs(kSystCvr), 70u);
  write_scs(kSystCsr, kEnable | kClksource);
  scheduler.set_now(kStart + 510);
  EXPECT_EQ(read_scs(kSystCvr), 60u);
  write_scs(kSystCvr, 1234);
  EXPECT_EQ(read_scs(kSystCvr), 0u);
  scheduler.set_now(kStart + 511);
  EXPECT_EQ(read_scs(kSystCvr), 99u);
}

TEST_F(CoreSystickTest, TheReferenceClockIsNotModelledAndStandsStill) {
  start(kEnable);
  scheduler.set_now(kStart + 500);
  EXPECT_EQ(read_scs(kSystCvr), 0u);
  ASSERT_FALSE(diag.reports().empty());
  EXPECT_EQ(diag.reports().back().message, "counting the external reference clock is not modelled");
  EXPECT_EQ(diag.reports().back().kind, Report::Kind::kNote);
}

TEST_F(CoreSystickTest, CalibIsReadOnly) {
  const std::uint32_t calib = read_scs(kSystCalib);
  write_scs(kSystCalib, 0);
  EXPECT_EQ(read_scs(kSystCalib), calib);
  EXPECT_NE(misuses().find("write of 0x00000000 to SYST_CALIB (0xe000e01c), which is read-only"),
            std::string::npos)
      << misuses();
}

TEST_F(CoreSystickTest, AMillisecondTickRunsItsHandlerOncePerMillisecond) {
  constexpr std::uint32_t kHandler = 0x300;
  handler(15, kHandler, {0x3701, 0x4770});  // adds r7, #1; bx lr
  // The firmware's SysTick_Config(24000): reload 23999, lowest priority, CVR 0, then CSR.
  write_scs(kSystRvr, 23999);
  write_scs(kShpr3, 0xC0000000);
  write_scs(kSystCvr, 0);
  write_scs(kSystCsr, kEnable | kTickint | kClksource);
  std::vector<Cycles> entries;
  cpu.add_breakpoint(kHandler);
  while (cpu.run(kStart + 10 * 24000 + 100) == CpuStop::kBreakpoint) {
    entries.push_back(scheduler.now());
  }
  ASSERT_EQ(entries.size(), 10u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The wrap at start + 24000 (i + 1) pends it; entry takes 16 cycles after the instruction
    // (b ., 3 cycles) in which the wrap fell.
    const Cycles wrap = kStart + 24000 * (i + 1);
    EXPECT_GE(entries[i], wrap + 16) << i;
    EXPECT_LE(entries[i], wrap + 16 + 2) << i;
  }
  EXPECT_EQ(cpu.reg(7), 10u);
}

}  // namespace
}  // namespace sim::test
