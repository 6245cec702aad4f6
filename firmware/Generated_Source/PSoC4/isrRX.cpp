// Interrupt component of the serial block's receive interrupt (line 10).

#include "isrRX.hpp"

#include "CyLib.hpp"
#include "core_cm0.hpp"

extern "C" void isrRX_StartEx(cyisraddress address) {
  const uint32 line = 1u << isrRX__INTC_NUMBER;
  // Disable the line while its vector changes. ICPR is left alone, so a request that is already
  // pending stays pending and is taken once interrupts are enabled.
  NVIC->ICER[0] = line;
  CyRamVectors[CY_INT_IRQ_BASE + isrRX__INTC_NUMBER] = address;
  NVIC_SetPriority(static_cast<IRQn_Type>(isrRX__INTC_NUMBER), isrRX__INTC_PRIOR_NUM);
  NVIC->ISER[0] = line;
}
