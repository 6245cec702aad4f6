#pragma once
// Encoder table and the multiplexed quadrature scanner: one encoder per due 1 ms tick.

#include "Generated_Source/PSoC4/cytypes.hpp"

// The three knobs, their count at start (the middle of the 16-bit range) and the scan period.
inline constexpr uint8 kEncoderCount = 3u;
inline constexpr uint16 kCountStart = 0x8000u;
inline constexpr uint32 kScanPeriodTicks = 1u;

typedef struct encoder {
  uint8 encoderMode;  // a step counts only when the new phase is a multiple of this
  char direction;     // '+' or '-', the sense of the last counted step
  uint8 sLast;        // phase 0 to 3 accepted last
  uint16 counterValue;
  uint16 lastCounterValue;  // counterValue at the start of this encoder's latest scan
} ENCODER_t;

extern "C" {
extern ENCODER_t encoders[];
extern uint32 encScanTimer;
extern uint8 encoderIdx;

void encoder_init(void);
void encoder_update(void);
}
