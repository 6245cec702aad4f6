// Timer pool: slot hand-out, due points, catch-up, wrap, ID reduction and the start/stop states.

#include <array>
#include <ostream>
#include <tuple>

#include "Generated_Source/PSoC4/CyLib.hpp"
#include "Generated_Source/PSoC4/core_cm0.hpp"
#include "firmware_test.hpp"

namespace {

using firmware_test::FirmwareTest;

// Checks the timer pool by setting the tick count, calling the pool and comparing its slots with
// expected values. An ID is the slot index plus one, and 0 means no timer. A poll compares the
// count minus the slot's start with its period; when due, it answers 1 and moves the start on by
// one period, not to the current count. The first group of tests sets the count by hand without
// starting the tick, while the second goes through start, stop and the tick handler. Slots are
// compared whole, so an unwanted write to a neighbour also shows.
struct Slot {
  uint32 start;
  uint32 period;
  uint32 status;
  // Member-wise comparison, which also lets two pool snapshots be compared with one ==.
  bool operator==(const Slot &) const = default;
  friend std::ostream &operator<<(std::ostream &os, const Slot &s) {
    // Hex stays set on a stream, so std::dec at the end restores it for whatever the test message
    // prints next.
    return os << std::hex << "{start 0x" << s.start << ", period 0x" << s.period << ", status 0x"
              << s.status << "}" << std::dec;
  }
};

// Returns a copy, so a snapshot taken before a call stays as it was while the pool changes.
std::array<Slot, 4> pool() {
  std::array<Slot, 4> slots{};
  for (uint32 i = 0; i < 4; i++) {
    slots[i] = {Tempix_TimerSCount[i], Tempix_TimerPeriod[i], Tempix_TimerStatus[i]};
  }
  return slots;
}

// These tests never let time pass, so the count stays where they put it.
class TimerPool : public FirmwareTest {};

TEST_F(TimerPool, HandsOutTheLowestFreeIdAndZeroWhenAllFourAreInUse) {
  Tempix_SysTickCount = 77u;
  for (uint32 id = 1; id <= 4; id++) {
    EXPECT_EQ(Tempix_GetTimer(10u * id), id);
    // The slot takes the current count as its start, the given period, and a status with just the
    // in-use bit.
    EXPECT_EQ(
        (Slot{Tempix_TimerSCount[id - 1], Tempix_TimerPeriod[id - 1], Tempix_TimerStatus[id - 1]}),
        (Slot{77u, 10u * id, 0x80000000u}));
  }
  const auto full = pool();
  // Slots claimed earlier must survive a refused request, hence the comparison of the whole pool.
  EXPECT_EQ(Tempix_GetTimer(5u), 0u);
  EXPECT_EQ(pool(), full);

  Tempix_ReleaseTimer(2u);
  EXPECT_EQ(Tempix_GetTimer(5u), 2u);
}

TEST_F(TimerPool, AnswersOneAtEachDuePointAndZeroInBetween) {
  const uint32 c = 1000u;
  Tempix_SysTickCount = c;
  const uint32 id = Tempix_GetTimer(3u);
  // (count, answer) in poll order; the second poll at C + 3 finds the timer moved on.
  const std::array<std::pair<uint32, uint32>, 9> polls = {{{c, 0},
                                                           {c + 1, 0},
                                                           {c + 2, 0},
                                                           {c + 3, 1},
                                                           {c + 3, 0},
                                                           {c + 4, 0},
                                                           {c + 5, 0},
                                                           {c + 6, 1},
                                                           {c + 6, 0}}};
  // The first poll at C + 3 moves the start to C + 3, so the second one sees 0 elapsed. The next
  // due point is then C + 6.
  for (const auto &[count, answer] : polls) {
    Tempix_SysTickCount = count;
    EXPECT_EQ(Tempix_GetTimerStatus(id), answer) << "at count C + " << count - c;
  }
}

TEST_F(TimerPool, CatchesUpMissedPeriodsOnePollAtATimeWithoutShiftingLaterDuePoints) {
  const uint32 c = 500u;
  Tempix_SysTickCount = c;
  const uint32 id = Tempix_GetTimer(3u);
  Tempix_SysTickCount = c + 7u;
  // 7 elapsed covers two periods of 3: the start goes to C + 3, where 4 are left, then to C + 6,
  // where 1 is left and the third poll answers 0. The next due point is C + 9, as if no poll had
  // been late.
  EXPECT_EQ(Tempix_GetTimerStatus(id), 1u);
  EXPECT_EQ(Tempix_GetTimerStatus(id), 1u);
  EXPECT_EQ(Tempix_GetTimerStatus(id), 0u);
  EXPECT_EQ(Tempix_TimerSCount[0], c + 6u);
  Tempix_SysTickCount = c + 8u;
  EXPECT_EQ(Tempix_GetTimerStatus(id), 0u);
  Tempix_SysTickCount = c + 9u;
  EXPECT_EQ(Tempix_GetTimerStatus(id), 1u);
}

TEST_F(TimerPool, ATimerOfPeriodZeroIsDueAtEveryPollEvenWhileTheCountStandsStill) {
  Tempix_SysTickCount = 42u;
  const uint32 id = Tempix_GetTimer(0u);
  for (int i = 0; i < 5; i++) {
    // 0 elapsed already reaches a period of 0, and adding 0 leaves the start where it was.
    EXPECT_EQ(Tempix_GetTimerStatus(id), 1u);
  }
  EXPECT_EQ(Tempix_TimerSCount[0], 42u);
}

TEST_F(TimerPool, DuePointsAreTakenModuloTwoToThe32AcrossTheWrapOfTheCount) {
  Tempix_SysTickCount = 0xFFFFFFF0u;
  const uint32 id = Tempix_GetTimer(32u);
  Tempix_SysTickCount = 15u;
  // 15 minus 0xFFFFFFF0 is 31 in 32-bit unsigned arithmetic, one short of the period. A signed or
  // wider difference would break this.
  EXPECT_EQ(Tempix_GetTimerStatus(id), 0u);
  EXPECT_EQ(Tempix_GetTimerValue(id), 31u);
  Tempix_SysTickCount = 16u;
  EXPECT_EQ(Tempix_GetTimerStatus(id), 1u);
  // 0xFFFFFFF0 plus 32 wraps to 0x10, so the start passes the wrap together with the count.
  EXPECT_EQ(Tempix_TimerSCount[0], 0x00000010u);
}

TEST_F(TimerPool, PollsOfIdZeroOrOfAFreeSlotAnswerZeroAndTouchNoSlot) {
  for (int i = 0; i < 4; i++) {
    Tempix_GetTimer(0u);  // every slot in use and due at every poll
  }
  Tempix_ReleaseTimer(3u);
  Tempix_TimerPeriod[2] = 0u;  // a free slot that would be due if it were in use
  const auto before = pool();
  // ID 0 would reduce to slot 3, which is in use and due. The answer 0 shows that the poll rejects
  // ID 0 before it works out a slot.
  EXPECT_EQ(Tempix_GetTimerStatus(0u), 0u);
  EXPECT_EQ(Tempix_GetTimerStatus(3u), 0u);
  EXPECT_EQ(pool(), before);
}

TEST_F(TimerPool, ReducesIdsOutsideOneToFourToTheLowTwoBitsOfIdMinusOne) {
  // (id, slot) for values, status polls and resets; for a poll ID 0 stays "no timer".
  const std::array<std::pair<uint32, uint32>, 7> cases = {
      {{1u, 0u}, {5u, 0u}, {6u, 1u}, {8u, 3u}, {9u, 0u}, {0xFFFFFFFFu, 2u}, {0u, 3u}}};
  for (const auto &[id, slot] : cases) {
    // A round needs an empty pool, because the claims below rely on receiving slots 0 to 3 in
    // order.
    firmware_test::reset_modules();
    for (uint32 i = 0; i < 4; i++) {
      Tempix_SysTickCount = 100u * i;  // slot i starts at 100 i with period i + 2
      Tempix_GetTimer(i + 2u);
    }
    Tempix_SysTickCount = 1000u;
    auto expected = pool();
    // For ID 6, 6 - 1 = 5 has the low bits 1, so slot 1 answers: 1000 - 100 = 900. ID 0 wraps to
    // 0xFFFFFFFF and reaches slot 3, giving 700.
    EXPECT_EQ(Tempix_GetTimerValue(id), 1000u - 100u * slot) << "id " << id;
    if (id != 0u) {
      EXPECT_EQ(Tempix_GetTimerStatus(id), 1u) << "id " << id;
      // Each slot is long overdue, but one poll moves its start by just one period.
      expected[slot].start += slot + 2u;
    }
    EXPECT_EQ(pool(), expected) << "id " << id;
    // Unlike a poll, a reset accepts ID 0 and changes slot 3.
    Tempix_ResetTimer(id, 50u);
    expected[slot].start = 1000u;
    expected[slot].period = 50u;
    EXPECT_EQ(pool(), expected) << "id " << id;
  }
}

TEST_F(TimerPool, ResetRestartsThePeriodAtTheCallAndKeepsThePeriodForZero) {
  Tempix_SysTickCount = 10u;
  const uint32 id = Tempix_GetTimer(4u);
  Tempix_SysTickCount = 13u;
  // The start becomes 13 and the period stays 4, so at 16 only 3 have elapsed.
  Tempix_ResetTimer(id, 0u);
  EXPECT_EQ(Tempix_TimerPeriod[0], 4u);
  Tempix_SysTickCount = 16u;
  EXPECT_EQ(Tempix_GetTimerStatus(id), 0u);  // due at 14 without the reset, now at 17
  Tempix_SysTickCount = 17u;
  EXPECT_EQ(Tempix_GetTimerStatus(id), 1u);
}

TEST_F(TimerPool, ResetClearsTheLowStatusBitsAndNeitherClaimsNorFreesASlot) {
  Tempix_GetTimer(1u);
  // Sets low bits by hand to show that a reset clears them and keeps the in-use bit.
  Tempix_TimerStatus[0] = 0x80000005u;
  Tempix_ResetTimer(1u, 0u);
  EXPECT_EQ(Tempix_TimerStatus[0], 0x80000000u);

  Tempix_SysTickCount = 30u;
  Tempix_ResetTimer(2u, 0u);  // slot 1 untouched since reset
  // A reset writes the start even in a free slot, but does not set the in-use bit. With period 0
  // the slot would be due at once, so only that missing bit makes the poll answer 0.
  EXPECT_EQ((Slot{Tempix_TimerSCount[1], Tempix_TimerPeriod[1], Tempix_TimerStatus[1]}),
            (Slot{30u, 0u, 0u}));
  EXPECT_EQ(Tempix_GetTimerStatus(2u), 0u);
}

TEST_F(TimerPool, ReleaseWritesTheReleasedValuesAndTheValueOfAFreeSlotFollowsThem) {
  Tempix_SysTickCount = 1234u;
  EXPECT_EQ(Tempix_GetTimerValue(2u), 1234u);  // untouched slot: start count 0
  // Two claims, so that the second one takes slot 1 and the release has a neighbour in use.
  Tempix_GetTimer(7u);
  Tempix_GetTimer(7u);
  Tempix_ReleaseTimer(2u);
  EXPECT_EQ((Slot{Tempix_TimerSCount[1], Tempix_TimerPeriod[1], Tempix_TimerStatus[1]}),
            (Slot{0xFFF00000u, 0xFFF00000u, 0u}));
  // Subtracting 0xFFF00000 equals adding 0x00100000 in 32 bits, so the value of a released slot
  // still grows with the count.
  EXPECT_EQ(Tempix_GetTimerValue(2u), 1234u + 0x00100000u);
  EXPECT_EQ(Tempix_GetTimerStatus(1u), 0u);  // slot 0 still in use, not yet due
  EXPECT_EQ(Tempix_TimerStatus[0], 0x80000000u);
}

TEST_F(TimerPool, ReleaseOfAnIdOutsideOneToFourWritesNothing) {
  for (int i = 0; i < 4; i++) {
    Tempix_GetTimer(9u);
  }
  const auto before = pool();
  // Release does not reduce IDs as the other calls do: reduced, 5 would free slot 0 and 6 would
  // free slot 1. The pool is full, so such a write would show.
  for (uint32 id : {0u, 5u, 6u, 0x80000000u, 0xFFFFFFFFu}) {
    Tempix_ReleaseTimer(id);
    EXPECT_EQ(pool(), before) << "id " << id;
  }
}

class TimerPoolStart : public FirmwareTest {};

TEST_F(TimerPoolStart, FirstStartReleasesEarlierIdsBindsTheHandlerAndProgramsAOneMsTick) {
  const uint32 early = Tempix_GetTimer(1u);
  // Values other than 0 in both registers make it visible whether the start clears the counter and
  // keeps the neighbouring priority bytes.
  SysTick_HostBlock.VAL = 1234u;
  SCB_HostBlock.SHP[1] = 0x00123456u;
  // A value the register is not expected to hold, so the check also fails if no binding happens.
  uint32 ctrl_at_binding = 0xFFFFFFFFu;
  fake::set_call_hook([&](const std::string &call) {
    if (call == "CyIntSetSysVector(15)") {
      ctrl_at_binding = SysTick_HostBlock.CTRL;
    }
  });

  Tempix_Start();

  EXPECT_EQ(Tempix_initVar, 1u);
  EXPECT_EQ(Tempix_GetTimerStatus(early), 0u);
  for (uint32 slot = 0; slot < 4; slot++) {
    EXPECT_EQ((Slot{Tempix_TimerSCount[slot], Tempix_TimerPeriod[slot], Tempix_TimerStatus[slot]}),
              (Slot{0xFFF00000u, 0xFFF00000u, 0u}));
  }
  // The early ID is free again and is the lowest, so the next claim receives it. Code that kept an
  // ID from before the first start would share it.
  EXPECT_EQ(Tempix_GetTimer(1u), early);
  EXPECT_EQ(CyRamVectors[15], &Tempix_SysTickISR);
  EXPECT_EQ(ctrl_at_binding, 0u) << "handler must be bound before the tick is enabled";
  // SysTick counts from the reload value down to 0, so 23999 gives 24000 cycles, which is 1 ms at
  // 24 MHz.
  EXPECT_EQ(SysTick_HostBlock.LOAD, 23999u);
  EXPECT_EQ(SysTick_HostBlock.VAL, 0u);
  // Bits 0 to 2 of this register switch on the counter, its interrupt and the processor clock as
  // its source.
  EXPECT_EQ(SysTick_HostBlock.CTRL, 7u);
  EXPECT_EQ(SCB_HostBlock.SHP[1], 0xC0123456u) << "SysTick at priority 3, other bytes kept";
}

TEST_F(TimerPoolStart, ALaterStartReleasesNothingAndOnlyReprogramsTheTick) {
  Tempix_Start();
  const uint32 id = Tempix_GetTimer(5u);
  Tempix_SysTickCount = 99u;
  SysTick_HostBlock.VAL = 777u;
  // Drops the binding recorded by the first start, so an empty log afterwards proves there was no
  // second one.
  fake::calls().clear();
  const auto before = pool();

  Tempix_Start();

  EXPECT_EQ(pool(), before);
  EXPECT_EQ(Tempix_SysTickCount, 99u);
  EXPECT_EQ(Tempix_TimerStatus[id - 1], 0x80000000u);
  EXPECT_TRUE(fake::calls().empty()) << "no second binding";
  EXPECT_EQ(SysTick_HostBlock.VAL, 0u);
  EXPECT_EQ(SysTick_HostBlock.CTRL, 7u);
}

TEST_F(TimerPoolStart, TheTickCountsOnlyWhileRunningAndStoppedTimeCountsForNoTimer) {
  // Without this the tick would be masked, and a count of 0 would prove nothing about the timer
  // being stopped.
  __enable_irq();
  fake::core::elapse_ms(5);
  EXPECT_EQ(Tempix_SysTickCount, 0u) << "no tick before the first start";

  Tempix_Stop();  // while not started: the first start must still release
  EXPECT_EQ(Tempix_initVar, 0u);
  Tempix_Start();
  const uint32 id = Tempix_GetTimer(10u);
  fake::core::elapse_ms(4);
  EXPECT_EQ(Tempix_GetSysTickValue(), 4u);

  Tempix_Stop();
  EXPECT_EQ(SysTick_HostBlock.CTRL, 0u);
  // The count stands still for these 100 ms, so the timer keeps its 4 elapsed ticks and needs 6
  // more after the restart.
  fake::core::elapse_ms(100);
  EXPECT_EQ(Tempix_GetSysTickValue(), 4u);
  EXPECT_EQ(Tempix_GetTimerValue(id), 4u);

  Tempix_Start();
  fake::core::elapse_ms(5);
  // 4 + 5 = 9 ticks of 10 have elapsed; the next millisecond makes the timer due.
  EXPECT_EQ(Tempix_GetTimerStatus(id), 0u);
  fake::core::elapse_ms(1);
  EXPECT_EQ(Tempix_GetTimerStatus(id), 1u);
  EXPECT_EQ(Tempix_GetSysTickValue(), 10u);
}

TEST_F(TimerPoolStart, TheTickHandlerAddsOneAndWrapsTheCount) {
  // Two calls cross the wrap: 0xFFFFFFFE to 0xFFFFFFFF, then to 0. The elapsed-time subtraction in
  // the polls relies on the count running through without a gap.
  Tempix_SysTickCount = 0xFFFFFFFEu;
  Tempix_SysTickISR();
  EXPECT_EQ(Tempix_SysTickCount, 0xFFFFFFFFu);
  Tempix_SysTickISR();
  EXPECT_EQ(Tempix_SysTickCount, 0u);
}

}  // namespace
