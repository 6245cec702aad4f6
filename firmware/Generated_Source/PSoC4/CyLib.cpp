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

// Both are leaves that keep sp and lr as they are: their call-frame information (.debug_frame, as
// the compiler's own) says only where each starts and ends, so a debugger can unwind out of them.
#if defined(__arm__)
__asm__(
    "  .syntax unified\n"
    "  .cfi_sections .debug_frame\n"
    "  .section .text.CyDelay,\"ax\",%progbits\n"
    "  .global CyDelay\n"
    "  .type CyDelay, %function\n"
    "  .thumb_func\n"
    "  .p2align 3\n"
    "CyDelay:\n"
    "  .cfi_startproc\n"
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
    "  .cfi_endproc\n"
    "  .size CyDelay, . - CyDelay\n"
    "\n"
    "  .section .text.CyDelayUs,\"ax\",%progbits\n"
    "  .global CyDelayUs\n"
    "  .type CyDelayUs, %function\n"
    "  .thumb_func\n"
    "  .p2align 3\n"
    "CyDelayUs:\n"
    "  .cfi_startproc\n"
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
    "  .cfi_endproc\n"
    "  .size CyDelayUs, . - CyDelayUs\n");
#endif  // Host builds of the platform layer supply their own delays.

// Call-frame information for the helpers that come from libgcc's assembly without any (or, for
// __udivsi3, with its first instruction left out: libgcc's rows start at the Thumb address, one
// byte late), written here in .debug_frame's own form so that a debugger stopped in them can
// unwind to the caller. The rows describe the code of the toolchain's libgcc for ARMv6-M; the
// image check compares that code with the bytes these rows were written for. The addresses are
// relocated without the Thumb bit (R_ARM_ABS32_NOI); weak references pull in nothing.
//   __aeabi_uidivmod (8 bytes), __aeabi_idiv0 (2), __udivsi3's first instruction: sp and lr
//   untouched.
//   __gnu_thumb1_case_uqi (18 bytes): push {r1} at +0, pop {r1} at +14.
#if defined(__arm__)
__asm__(
    "  .weak __aeabi_uidivmod, __aeabi_idiv0, __udivsi3, __gnu_thumb1_case_uqi\n"
    "  .pushsection .debug_frame,\"\",%progbits\n"
    "  .p2align 2\n"
    ".Lhelpers_cie:\n"
    "  .4byte 2f - 1f\n"
    "1:\n"
    "  .4byte 0xffffffff\n"  // CIE id
    "  .byte 1\n"            // version
    "  .asciz \"\"\n"        // no augmentation
    "  .uleb128 2\n"         // code alignment: one Thumb halfword
    "  .sleb128 -4\n"        // data alignment: one word
    "  .byte 14\n"           // return address in lr
    "  .byte 0x0c, 13, 0\n"  // DW_CFA_def_cfa sp, 0
    "  .p2align 2\n"         // DW_CFA_nop
    "2:\n"
    "  .4byte 2f - 1f\n"
    "1:\n"
    "  .4byte .Lhelpers_cie\n"
    "  .reloc ., R_ARM_ABS32_NOI, __aeabi_uidivmod\n"
    "  .4byte 0, 8\n"
    "  .p2align 2\n"
    "2:\n"
    "  .4byte 2f - 1f\n"
    "1:\n"
    "  .4byte .Lhelpers_cie\n"
    "  .reloc ., R_ARM_ABS32_NOI, __aeabi_idiv0\n"
    "  .4byte 0, 2\n"
    "  .p2align 2\n"
    "2:\n"
    "  .4byte 2f - 1f\n"
    "1:\n"
    "  .4byte .Lhelpers_cie\n"
    "  .reloc ., R_ARM_ABS32_NOI, __udivsi3\n"
    "  .4byte 0, 1\n"
    "  .p2align 2\n"
    "2:\n"
    "  .4byte 2f - 1f\n"
    "1:\n"
    "  .4byte .Lhelpers_cie\n"
    "  .reloc ., R_ARM_ABS32_NOI, __gnu_thumb1_case_uqi\n"
    "  .4byte 0, 18\n"
    "  .byte 0x41\n"     // DW_CFA_advance_loc 1: after push {r1}
    "  .byte 0x0e, 4\n"  // DW_CFA_def_cfa_offset 4
    "  .byte 0x81, 1\n"  // DW_CFA_offset r1 at cfa - 4
    "  .byte 0x47\n"     // DW_CFA_advance_loc 7: after pop {r1}
    "  .byte 0x0e, 0\n"  // DW_CFA_def_cfa_offset 0
    "  .byte 0xc1\n"     // DW_CFA_restore r1
    "  .p2align 2\n"
    "2:\n"
    "  .popsection\n");
#endif

extern "C" cyisraddress CyIntSetSysVector(uint8 number, cyisraddress address) {
  // Only the 16 system entries; an IRQ entry is bound by its interrupt component.
  if (number >= CY_INT_IRQ_BASE) {
    return nullptr;
  }
  const cyisraddress previous = CyRamVectors[number];
  CyRamVectors[number] = address;
  return previous;
}
