#pragma once
// Tick counter and four polled periodic software timers.
// The SysTick exception counts 1 ms ticks; callers poll timer IDs 1 to 4 from the main loop.

#include "cytypes.hpp"

#define Tempix_NUM_TIMERS 4u
#define Tempix_IN_USE 0x80000000u
#define Tempix_RELEASED 0xFFF00000u
#define Tempix_SYSCLK_KHZ 24000u

extern "C" {
extern volatile uint32 Tempix_TimerSCount[Tempix_NUM_TIMERS];
extern volatile uint32 Tempix_TimerPeriod[Tempix_NUM_TIMERS];
extern volatile uint32 Tempix_TimerStatus[Tempix_NUM_TIMERS];
extern volatile uint32 Tempix_SysTickCount;
extern uint8 Tempix_initVar;

void Tempix_Start(void);
void Tempix_Stop(void);
void Tempix_SysTickISR(void);
uint32 Tempix_GetTimer(uint32 timerValue);
uint32 Tempix_GetTimerStatus(uint32 timerID);
uint32 Tempix_GetTimerValue(uint32 timerID);
uint32 Tempix_GetSysTickValue(void);
void Tempix_ResetTimer(uint32 timerID, uint32 timerValue);
void Tempix_ReleaseTimer(uint32 timerID);
void Tempix_ReleaseAllTimers(void);
}
