#pragma once
// Interrupt component bound to the serial block's interrupt line.

#include "cytypes.hpp"

#define isrRX__INTC_NUMBER 10u
#define isrRX__INTC_PRIOR_NUM 3u

extern "C" {
// Disables the line, stores the handler in its RAM vector entry (16 + line), sets the line's
// priority to 3 and enables it. A request already pending stays pending.
void isrRX_StartEx(cyisraddress address);
}
