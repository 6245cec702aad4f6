#pragma once
// System library: busy-wait delays and the run-time vector table.

#include "cytypes.hpp"

// Entries of the vector table: 16 system exceptions and 32 interrupt lines.
#define CY_NUM_VECTORS 48u
#define CY_INT_IRQ_BASE 16u
#define CY_INT_SYSTICK_IRQN 15u

extern "C" {
// The vector table in SRAM that the start-up code makes the active one.
extern cyisraddress CyRamVectors[CY_NUM_VECTORS];

// Busy-waits the given number of milliseconds. Needs no interrupt and no timer.
void CyDelay(uint32 milliseconds);

// Busy-waits the given number of microseconds (plus a call overhead of about half a microsecond).
void CyDelayUs(uint16 microseconds);

// Stores a handler in entry `number` (0 to 15) of the RAM vector table; answers the old entry.
cyisraddress CyIntSetSysVector(uint8 number, cyisraddress address);
}
