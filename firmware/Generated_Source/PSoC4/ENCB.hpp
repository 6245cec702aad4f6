#pragma once
// Encoder input B on port 2 pin 4: resistive pull-up, read only by the firmware.

#include "cytypes.hpp"

extern "C" {
// Present level of the pin, 0 or 1.
uint8 ENCB_Read(void);
}
