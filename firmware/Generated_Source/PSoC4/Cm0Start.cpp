// Start-up code: the flash vector table, the reset handler and the steps that run before main.
//
// Order after reset:
//   1. copy the initialised data from flash to RAM, zero the zero-initialised data;
//   2. fill the 48-entry RAM vector table with the default handlers;
//   3. apply the chip configuration (clocks, pins, serial clock; masks interrupts);
//   4. make the RAM table the active one (CPUSS_CONFIG.VECT_IN_RAM), so handlers can be bound at
//      run time;
//   5. run the static constructors, if any, and call main.

#include "CyLib.hpp"
#include "cydevice.hpp"
#include "cyfitter_cfg.hpp"
#include "cytypes.hpp"

extern "C" {
// Placed by the linker script.
extern uint32 __data_load_start[];
extern uint32 __data_start[];
extern uint32 __data_end[];
extern uint32 __bss_start[];
extern uint32 __bss_end[];
extern char __StackTop[];
extern cyisraddress __preinit_array_start[];
extern cyisraddress __preinit_array_end[];
extern cyisraddress __init_array_start[];
extern cyisraddress __init_array_end[];

void Reset_Handler(void);
[[noreturn]] void Cm0Start(void);

// Handlers of every exception and interrupt nothing has bound: each stops in its own endless
// loop, so a debugger (or the virtual board) shows by the program counter which one was taken.
void CyNmiHandler(void);
void CyHardFaultHandler(void);
void CyIntDefaultHandler(void);
}

// Reset sets the stack pointer again (the boot code may have used the stack) and enters
// Cm0Start. The default handlers are written in assembly so that the compiler cannot merge the
// three identical loops into one address.
//
// Call-frame information (.debug_frame, as the compiler's own) lets a debugger unwind through
// them: Reset_Handler is the outermost frame (no return address), and each handler leaves sp and
// lr as the exception entry set them, so the debugger finds the exception frame from lr.
__asm__(
    "  .syntax unified\n"
    "  .cfi_sections .debug_frame\n"
    "  .section .text.Reset_Handler,\"ax\",%progbits\n"
    "  .global Reset_Handler\n"
    "  .type Reset_Handler, %function\n"
    "  .thumb_func\n"
    "  .p2align 2\n"
    "Reset_Handler:\n"
    "  .cfi_startproc\n"
    "  .cfi_undefined lr\n"
    "  ldr r0, 1f\n"
    "  mov sp, r0\n"
    "  bl Cm0Start\n"
    "  .p2align 2\n"
    "1:\n"
    "  .word __StackTop\n"
    "  .cfi_endproc\n"
    "  .size Reset_Handler, . - Reset_Handler\n"
    "\n"
    "  .section .text.CyNmiHandler,\"ax\",%progbits\n"
    "  .global CyNmiHandler\n"
    "  .type CyNmiHandler, %function\n"
    "  .thumb_func\n"
    "CyNmiHandler:\n"
    "  .cfi_startproc\n"
    "  b CyNmiHandler\n"
    "  .cfi_endproc\n"
    "  .size CyNmiHandler, . - CyNmiHandler\n"
    "\n"
    "  .section .text.CyHardFaultHandler,\"ax\",%progbits\n"
    "  .global CyHardFaultHandler\n"
    "  .type CyHardFaultHandler, %function\n"
    "  .thumb_func\n"
    "CyHardFaultHandler:\n"
    "  .cfi_startproc\n"
    "  b CyHardFaultHandler\n"
    "  .cfi_endproc\n"
    "  .size CyHardFaultHandler, . - CyHardFaultHandler\n"
    "\n"
    "  .section .text.CyIntDefaultHandler,\"ax\",%progbits\n"
    "  .global CyIntDefaultHandler\n"
    "  .type CyIntDefaultHandler, %function\n"
    "  .thumb_func\n"
    "CyIntDefaultHandler:\n"
    "  .cfi_startproc\n"
    "  b CyIntDefaultHandler\n"
    "  .cfi_endproc\n"
    "  .size CyIntDefaultHandler, . - CyIntDefaultHandler\n");

// The application's entry point, named by its symbol: C++ code may not call main directly.
int ApplicationMain(void) __asm__("main");

namespace {

// The table the core reads at reset: the initial stack pointer, then 47 handler addresses.
// Until VECT_IN_RAM is set the core also takes NMI and HardFault from here.
struct FlashVectorTable {
  void *initialStack;
  cyisraddress handlers[CY_NUM_VECTORS - 1u];
};

constexpr uint32 kResetEntry = 1u;
constexpr uint32 kNmiEntry = 2u;
constexpr uint32 kHardFaultEntry = 3u;

constexpr FlashVectorTable MakeFlashVectors() {
  FlashVectorTable table{__StackTop, {}};
  for (cyisraddress &handler : table.handlers) {
    handler = CyIntDefaultHandler;
  }
  table.handlers[kResetEntry - 1u] = Reset_Handler;
  table.handlers[kNmiEntry - 1u] = CyNmiHandler;
  table.handlers[kHardFaultEntry - 1u] = CyHardFaultHandler;
  return table;
}

}  // namespace

extern "C" {
extern const FlashVectorTable CyFlashVectors;
[[gnu::section(".vectors"), gnu::used]] constinit const FlashVectorTable CyFlashVectors =
    MakeFlashVectors();

// Must sit at the start of SRAM: with VECT_IN_RAM the core fetches vectors from 0x20000000.
[[gnu::section(".ramvectors")]] cyisraddress CyRamVectors[CY_NUM_VECTORS];
}

extern "C" [[noreturn]] void Cm0Start(void) {
  // Volatile accesses keep the compiler from turning these loops into library calls: nothing
  // outside this file runs before the memory is set up.
  volatile uint32 *src = __data_load_start;
  for (volatile uint32 *dst = __data_start; dst < __data_end; ++dst, ++src) {
    *dst = *src;
  }
  for (volatile uint32 *dst = __bss_start; dst < __bss_end; ++dst) {
    *dst = 0u;
  }

  volatile cyisraddress *ram = CyRamVectors;
  ram[0] = reinterpret_cast<cyisraddress>(CyFlashVectors.initialStack);
  for (uint32 i = 1u; i < CY_NUM_VECTORS; ++i) {
    ram[i] = CyFlashVectors.handlers[i - 1u];
  }

  cyfitter_cfg();

  CY_SET_REG32(CYREG_CPUSS_CONFIG, CY_GET_REG32(CYREG_CPUSS_CONFIG) | cpuss_config::kVectInRam);

  for (cyisraddress *ctor = __preinit_array_start; ctor < __preinit_array_end; ++ctor) {
    (*ctor)();
  }
  for (cyisraddress *ctor = __init_array_start; ctor < __init_array_end; ++ctor) {
    (*ctor)();
  }

  (void)ApplicationMain();
  for (;;) {
  }
}
