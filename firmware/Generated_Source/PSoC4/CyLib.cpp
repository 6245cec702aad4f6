// System library: cycle-counted busy waits and the run-time vector table.

#include "CyLib.hpp"

#include "cyfitter_cfg.hpp"

// The delays are written in assembly so that their cycle counts do not depend on the compiler.
// Cortex-M0 with zero flash wait states: SUBS/CMP/MOVS/NOP 1 cycle, LDR 2, BNE/BEQ 3 when taken
// and 1 when not, BX 3.
//
// CyDelay(ms), per millisecond:
//   LDR r1 (2) + 5999 x (SUBS 1 + BNE 3) - 2 for the last BNE not taken + SUBS (1) + BNE (3)
//   = 2 + 23996 - 2 + 1 + 3 = 24000 cycles = 1 ms at 24 MHz.
// The last millisecond is 2 cycles short (its BNE falls through); entry (CMP, BEQ: 2) and return
// (BX: 3) add 5, the caller's BL 4 more: 24000 x ms + 7 cycles in all, 0.03 % long for 1 ms and
// 0.00001 % for 3000 ms.
//
// CyDelayUs(us), per microsecond:
//   MOVS r1 (1) + 5 x (SUBS 1 + BNE 3) - 2 + NOP (1) + SUBS (1) + BNE (3) = 24 cycles = 1 us.
// Plus 12 cycles of call, entry and return, which the display driver's waits allow for.
static_assert(CYDEV_BCLK__SYSCLK__KHZ == 24000u, "the delay loops are counted for 24 MHz");

#if defined(__arm__)
__asm__(
    "  .syntax unified\n"
    "  .section .text.CyDelay,\"ax\",%progbits\n"
    "  .global CyDelay\n"
    "  .type CyDelay, %function\n"
    "  .thumb_func\n"
    "  .p2align 3\n"
    "CyDelay:\n"
    "  cmp r0, #0\n"
    "  beq 3f\n"
    "1:\n"
    "  ldr r1, 4f\n"
    "2:\n"
    "  subs r1, #1\n"
    "  bne 2b\n"
    "  subs r0, #1\n"
    "  bne 1b\n"
    "3:\n"
    "  bx lr\n"
    "  .p2align 2\n"
    "4:\n"
    "  .word 5999\n"
    "  .size CyDelay, . - CyDelay\n"
    "\n"
    "  .section .text.CyDelayUs,\"ax\",%progbits\n"
    "  .global CyDelayUs\n"
    "  .type CyDelayUs, %function\n"
    "  .thumb_func\n"
    "  .p2align 3\n"
    "CyDelayUs:\n"
    "  cmp r0, #0\n"
    "  beq 3f\n"
    "1:\n"
    "  movs r1, #5\n"
    "2:\n"
    "  subs r1, #1\n"
    "  bne 2b\n"
    "  nop\n"
    "  subs r0, #1\n"
    "  bne 1b\n"
    "3:\n"
    "  bx lr\n"
    "  .size CyDelayUs, . - CyDelayUs\n");
#endif  // Host builds of the platform layer supply their own delays.

extern "C" cyisraddress CyIntSetSysVector(uint8 number, cyisraddress address) {
  // Only the 16 system entries; an IRQ entry is bound by its interrupt component.
  if (number >= CY_INT_IRQ_BASE) {
    return nullptr;
  }
  const cyisraddress previous = CyRamVectors[number];
  CyRamVectors[number] = address;
  return previous;
}
