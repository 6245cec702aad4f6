#pragma once
// Encoder select lines on port 2 pins 0 to 2, strong drive, active low.

#include "cytypes.hpp"

extern "C" {
// Bits 0 to 2 of value become the levels of pins 0 to 2; every other pin of the port keeps its
// output data (the input pins stay at 1 for their pull-ups).
void ENCC_Write(uint8 value);
}
