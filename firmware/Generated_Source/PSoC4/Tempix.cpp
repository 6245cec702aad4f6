// Tick counter and four polled periodic software timers.
// The SysTick exception only counts; every timer decision is taken inside the caller's poll.

#include "Tempix.hpp"

#include "CyLib.hpp"
#include "core_cm0.hpp"
#include "cyfitter_cfg.hpp"

// One tick is one millisecond of the system clock: the timer pool's clock is the chip's.
static_assert(Tempix_SYSCLK_KHZ == CYDEV_BCLK__SYSCLK__KHZ,
              "the tick reload must follow the system clock");

extern "C" {

volatile uint32 Tempix_TimerSCount[Tempix_NUM_TIMERS];
volatile uint32 Tempix_TimerPeriod[Tempix_NUM_TIMERS];
volatile uint32 Tempix_TimerStatus[Tempix_NUM_TIMERS];
volatile uint32 Tempix_SysTickCount;
uint8 Tempix_initVar;

}  // extern "C"

namespace {

// Every ID names one of the four slots: the low two bits of ID - 1 (so 5 names slot 0, 0 slot 3).
inline uint32 SlotOf(uint32 timerID) { return (timerID - 1u) & (Tempix_NUM_TIMERS - 1u); }

}  // namespace

extern "C" {

void Tempix_Start(void) {
  if (Tempix_initVar == 0u) {
    Tempix_initVar = 1u;
    Tempix_ReleaseAllTimers();
    // Bound before the tick's exception is enabled below.
    (void)CyIntSetSysVector(CY_INT_SYSTICK_IRQN, &Tempix_SysTickISR);
  }
  // 24000 cycles always fit the 24-bit reload, so the answer carries no information.
  (void)SysTick_Config(Tempix_SYSCLK_KHZ);
}

void Tempix_Stop(void) { SysTick->CTRL = 0u; }

void Tempix_SysTickISR(void) {
  // Sole writer of the count: a plain read, add and write is safe.
  Tempix_SysTickCount = Tempix_SysTickCount + 1u;
}

uint32 Tempix_GetTimer(uint32 timerValue) {
  for (uint32 slot = 0u; slot < Tempix_NUM_TIMERS; slot++) {
    if ((Tempix_TimerStatus[slot] & Tempix_IN_USE) == 0u) {
      Tempix_TimerSCount[slot] = Tempix_SysTickCount;
      Tempix_TimerPeriod[slot] = timerValue;
      Tempix_TimerStatus[slot] = Tempix_IN_USE;
      return slot + 1u;
    }
  }
  return 0u;
}

uint32 Tempix_GetTimerStatus(uint32 timerID) {
  if (timerID == 0u) {
    return 0u;
  }
  const uint32 slot = SlotOf(timerID);
  if ((Tempix_TimerStatus[slot] & Tempix_IN_USE) == 0u) {
    return 0u;
  }
  const uint32 sysTickCnt = Tempix_SysTickCount;
  const uint32 delta = sysTickCnt - Tempix_TimerSCount[slot];
  if (Tempix_TimerPeriod[slot] > delta) {
    return 0u;
  }
  // Advance by exactly one period, never to the present count, so due points never drift and
  // missed periods are answered on the following polls.
  Tempix_TimerSCount[slot] = Tempix_TimerSCount[slot] + Tempix_TimerPeriod[slot];
  return 1u;
}

uint32 Tempix_GetTimerValue(uint32 timerID) {
  const uint32 slot = SlotOf(timerID);
  const uint32 sysTickCnt = Tempix_SysTickCount;
  return sysTickCnt - Tempix_TimerSCount[slot];
}

uint32 Tempix_GetSysTickValue(void) { return Tempix_SysTickCount; }

void Tempix_ResetTimer(uint32 timerID, uint32 timerValue) {
  const uint32 slot = SlotOf(timerID);
  if (timerValue != 0u) {
    Tempix_TimerPeriod[slot] = timerValue;
  }
  Tempix_TimerSCount[slot] = Tempix_SysTickCount;
  Tempix_TimerStatus[slot] = Tempix_TimerStatus[slot] & Tempix_IN_USE;
}

void Tempix_ReleaseTimer(uint32 timerID) {
  // Only IDs 1 to 4 name a slot here; any other ID is ignored rather than written past the pool.
  if ((timerID == 0u) || (timerID > Tempix_NUM_TIMERS)) {
    return;
  }
  const uint32 slot = timerID - 1u;
  Tempix_TimerStatus[slot] = 0u;
  Tempix_TimerSCount[slot] = Tempix_RELEASED;
  Tempix_TimerPeriod[slot] = Tempix_RELEASED;
}

void Tempix_ReleaseAllTimers(void) {
  for (uint32 timerID = 1u; timerID <= Tempix_NUM_TIMERS; timerID++) {
    Tempix_ReleaseTimer(timerID);
  }
}

}  // extern "C"
