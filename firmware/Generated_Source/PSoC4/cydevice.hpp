#pragma once
// Register addresses of the PSoC 4200 used by the firmware, named as the chip's manual names them.
// Written from the board's chip facts; extended by the platform layer as it needs more.

#include "cytypes.hpp"

#define CYREG_SCB0_BASE 0x40060000u
#define CYREG_SCB0_INTR_RX (CYREG_SCB0_BASE + 0xFC0u)
#define CYREG_SCB0_INTR_RX_SET (CYREG_SCB0_BASE + 0xFC4u)
#define CYREG_SCB0_INTR_RX_MASK (CYREG_SCB0_BASE + 0xFC8u)
#define CYREG_SCB0_INTR_RX_MASKED (CYREG_SCB0_BASE + 0xFCCu)
