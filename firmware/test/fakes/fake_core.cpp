// Core and system library fakes: the SysTick, NVIC and SCB blocks as plain memory, the global
// interrupt mask, the RAM vector table, CyDelay and the receive interrupt component.

#include <gtest/gtest.h>

#include <cstring>

#include "Generated_Source/PSoC4/CyLib.hpp"
#include "Generated_Source/PSoC4/core_cm0.hpp"
#include "Generated_Source/PSoC4/isrRX.hpp"
#include "platform_fakes.hpp"

extern "C" {
SysTick_Type SysTick_HostBlock;
NVIC_Type NVIC_HostBlock;
SCB_Type SCB_HostBlock;
cyisraddress CyRamVectors[CY_NUM_VECTORS];
}

namespace fake {

namespace {

// Holds the inverse of the core's mask bit: true means that interrupts are taken.
bool primask_clear = false;
std::vector<uint32> delay_log;

}  // namespace

namespace core {

void reset() {
  std::memset(&SysTick_HostBlock, 0, sizeof SysTick_HostBlock);
  // The block is plain memory, so a store to ISER or ICER keeps the written value instead of
  // setting or clearing enable bits.
  std::memset(&NVIC_HostBlock, 0, sizeof NVIC_HostBlock);
  std::memset(&SCB_HostBlock, 0, sizeof SCB_HostBlock);
  std::memset(CyRamVectors, 0, sizeof CyRamVectors);
  primask_clear = false;  // the start-up code leaves interrupts masked
  delay_log.clear();
}

bool interrupts_enabled() { return primask_clear; }

int service_rx(int limit) {
  int entries = 0;
  // The request is tested again after each entry, since the handler changes the FIFO and mask.
  // With no line waiting, "A", CR, "B" takes three entries: the third masks the cause and leaves
  // "B" queued. The limit stops a handler that never drops its request.
  while (primask_clear && uart::interrupt_requested() && entries < limit) {
    const cyisraddress handler = CyRamVectors[CY_INT_IRQ_BASE + isrRX__INTC_NUMBER];
    if (handler == nullptr) {
      ADD_FAILURE() << "serial interrupt requested with no handler bound";
      break;
    }
    handler();
    entries++;
  }
  return entries;
}

void elapse_ms(int count) {
  constexpr uint32 kRunning = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk;
  for (int i = 0; i < count; i++) {
    // Checked for each millisecond. A tick that falls while interrupts are masked or the counter
    // is off is dropped, not kept pending.
    if (primask_clear && (SysTick_HostBlock.CTRL & kRunning) == kRunning) {
      const cyisraddress handler = CyRamVectors[CY_INT_SYSTICK_IRQN];
      if (handler == nullptr) {
        ADD_FAILURE() << "SysTick exception taken with no handler bound";
        return;
      }
      handler();
    }
  }
}

}  // namespace core

namespace cylib {
std::vector<uint32> &delays() { return delay_log; }
}  // namespace cylib

}  // namespace fake

extern "C" {

void __enable_irq(void) {
  // State changes before the log entry, because the call hook may inspect it or throw.
  fake::primask_clear = true;
  fake::log_call("__enable_irq");
}

void __disable_irq(void) {
  fake::primask_clear = false;
  fake::log_call("__disable_irq");
}

void CyDelay(uint32 milliseconds) {
  // Returns at once and runs no SysTick handler, so timers do not advance during a delay.
  fake::delay_log.push_back(milliseconds);
  fake::log_call("CyDelay(" + std::to_string(milliseconds) + ")");
}

void CyDelayUs(uint16 microseconds) {
  fake::log_call("CyDelayUs(" + std::to_string(microseconds) + ")");
}

cyisraddress CyIntSetSysVector(uint8 number, cyisraddress address) {
  fake::log_call("CyIntSetSysVector(" + std::to_string(number) + ")");
  // Accepts only the core's own vectors; interrupt lines start at CY_INT_IRQ_BASE and are bound by
  // their component.
  if (number >= CY_INT_IRQ_BASE) {
    ADD_FAILURE() << "system vector number out of range: " << unsigned{number};
    return nullptr;
  }
  const cyisraddress previous = CyRamVectors[number];
  CyRamVectors[number] = address;
  return previous;
}

void isrRX_StartEx(cyisraddress address) {
  fake::log_call("isrRX_StartEx");
  CyRamVectors[CY_INT_IRQ_BASE + isrRX__INTC_NUMBER] = address;
  NVIC_SetPriority((IRQn_Type)isrRX__INTC_NUMBER, isrRX__INTC_PRIOR_NUM);
  // A plain store, which leaves only bit 10 (0x400) set.
  NVIC_HostBlock.ISER[0] = 1u << isrRX__INTC_NUMBER;
}

}  // extern "C"
