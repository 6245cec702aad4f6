#pragma once
// Encoder input A on port 2 pin 3: resistive pull-up, read only by the firmware.

#include "cytypes.hpp"

extern "C" {
// Present level of the pin, 0 or 1.
uint8 ENCA_Read(void);
}
