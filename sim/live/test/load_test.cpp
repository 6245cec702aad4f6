#include "live/load.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace sim::live {
namespace {

TEST(LoadMeter, CountsSamplesOutsideTheIdleLoopAndInHandlersAsLoad) {
  LoadMeter meter({{0x100, 0x140}, {0x200, 0x210}});
  EXPECT_LT(meter.load(), 0) << "no figure before a whole window";
  // One window: 6 samples in the idle loop, 2 elsewhere, 2 in an exception handler at an idle
  // address (an interrupt taken inside the loop is work).
  const struct {
    std::uint32_t pc;
    bool handler;
  } samples[] = {{0x100, false}, {0x13F, false}, {0x200, false},  {0x20F, false}, {0x120, false},
                 {0x120, false}, {0x140, false}, {0x3000, false}, {0x120, true},  {0x100, true}};
  Cycles t = 0;
  for (const auto& s : samples) {
    meter.sample(s.pc, s.handler, t);
    t += LoadMeter::kWindow / 10;
  }
  meter.sample(0x100, false, t);  // closes the window
  EXPECT_NEAR(meter.load(), 4.0 / 11.0, 1e-9);
  meter.restart();
  EXPECT_LT(meter.load(), 0);
}

TEST(LoadMeter, LeavesTheStartUpOutAndMeasuresFromTheFirstVisitOfTheIdleLoop) {
  LoadMeter meter({{0x100, 0x140}});
  // Start-up: a long busy wait outside the idle loop, also in handlers at idle addresses.
  Cycles t = 0;
  for (; t < 12 * LoadMeter::kWindow; t += LoadMeter::kWindow / 100) {
    meter.sample(0x800, false, t);
    meter.sample(0x120, true, t);
  }
  EXPECT_LT(meter.load(), 0) << "no figure while the core has not reached the idle loop";
  // Then the main loop: one sample in four busy, over a whole window from the first idle one.
  const Cycles idle_from = t;
  for (int i = 0; t <= idle_from + LoadMeter::kWindow; t += LoadMeter::kWindow / 100, ++i) {
    meter.sample(i % 4 == 3 ? 0x800 : 0x120, false, t);
  }
  EXPECT_NEAR(meter.load(), 0.25, 0.02);
  meter.restart();
  meter.sample(0x800, false, t);
  meter.sample(0x800, false, t + 2 * LoadMeter::kWindow);
  EXPECT_LT(meter.load(), 0) << "after a reset, the start-up again gives no figure";
}

TEST(LoadMeter, GivesNoFigureWithoutIdleRangesAndJittersItsIntervals) {
  LoadMeter none({});
  none.sample(0x100, false, 0);
  none.sample(0x100, false, LoadMeter::kWindow * 2);
  EXPECT_LT(none.load(), 0);
  LoadMeter meter({{0, 1}});
  Cycles low = ~Cycles{0};
  Cycles high = 0;
  for (int i = 0; i < 1000; ++i) {
    const Cycles c = meter.next_interval(1000);
    low = std::min(low, c);
    high = std::max(high, c);
  }
  EXPECT_GE(low, 500u);
  EXPECT_LT(high, 1500u);
  EXPECT_GT(high - low, 500u) << "intervals vary, so samples do not lock onto the tick";
}

}  // namespace
}  // namespace sim::live
