#pragma once
// Our minimal Cortex-M0 core header: SysTick, NVIC priorities and the global interrupt enable.
// The register blocks sit at the core's fixed addresses on the chip; host builds point them at
// plain memory owned by the test doubles, so the same functions run in unit tests.

#include "cytypes.hpp"

typedef enum {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  SVCall_IRQn = -5,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
} IRQn_Type;

struct SysTick_Type {
  volatile uint32 CTRL;   // control and status
  volatile uint32 LOAD;   // reload value, 24 bits
  volatile uint32 VAL;    // current value; any write clears it
  volatile uint32 CALIB;  // calibration, read only
};

struct NVIC_Type {
  volatile uint32 ISER[1];
  uint32 reserved0[31];
  volatile uint32 ICER[1];
  uint32 reserved1[31];
  volatile uint32 ISPR[1];
  uint32 reserved2[31];
  volatile uint32 ICPR[1];
  uint32 reserved3[31];
  uint32 reserved4[64];
  volatile uint32 IP[8];  // one byte per line, top two bits implemented
};

struct SCB_Type {
  volatile uint32 CPUID;
  volatile uint32 ICSR;
  uint32 reserved0;
  volatile uint32 AIRCR;
  volatile uint32 SCR;
  volatile uint32 CCR;
  uint32 reserved1;
  volatile uint32 SHP[2];  // SHPR2, SHPR3
  volatile uint32 SHCSR;
};

#define __NVIC_PRIO_BITS 2u

constexpr uint32 SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFu;
constexpr uint32 SysTick_CTRL_CLKSOURCE_Msk = 1u << 2;
constexpr uint32 SysTick_CTRL_TICKINT_Msk = 1u << 1;
constexpr uint32 SysTick_CTRL_ENABLE_Msk = 1u << 0;

#if defined(__arm__)
#define SysTick ((SysTick_Type *)0xE000E010u)
#define NVIC ((NVIC_Type *)0xE000E100u)
#define SCB ((SCB_Type *)0xE000ED00u)

static inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
#else
extern "C" SysTick_Type SysTick_HostBlock;
extern "C" NVIC_Type NVIC_HostBlock;
extern "C" SCB_Type SCB_HostBlock;
#define SysTick (&SysTick_HostBlock)
#define NVIC (&NVIC_HostBlock)
#define SCB (&SCB_HostBlock)

extern "C" void __enable_irq(void);
extern "C" void __disable_irq(void);
#endif

// Byte lane of a priority within its 32-bit register.
static inline uint32 NVIC_PrioShift(int32 irq) { return ((uint32)irq & 3u) * 8u; }

// Sets an exception or interrupt line to one of the four levels 0 (highest) to 3 (lowest).
// Only the top two bits of each priority byte exist, so the level is held as level << 6.
static inline void NVIC_SetPriority(IRQn_Type irq, uint32 priority) {
  const uint32 shift = NVIC_PrioShift(irq);
  const uint32 value = ((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu) << shift;
  if ((int32)irq < 0) {
    // System handlers 8..15 live in SHPR2 (index 0) and SHPR3 (index 1).
    volatile uint32 *reg = &SCB->SHP[(((uint32)irq & 0xFu) - 8u) >> 2];
    *reg = (*reg & ~(0xFFu << shift)) | value;
  } else {
    volatile uint32 *reg = &NVIC->IP[(uint32)irq >> 2];
    *reg = (*reg & ~(0xFFu << shift)) | value;
  }
}

// Programs the SysTick to raise its exception every `ticks` processor clocks, at the lowest
// priority. Answers 1 and changes nothing when ticks - 1 does not fit the 24-bit reload.
static inline uint32 SysTick_Config(uint32 ticks) {
  if ((ticks - 1u) > SysTick_LOAD_RELOAD_Msk) {
    return 1u;
  }
  SysTick->LOAD = ticks - 1u;
  NVIC_SetPriority(SysTick_IRQn, (1u << __NVIC_PRIO_BITS) - 1u);
  SysTick->VAL = 0u;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0u;
}
