// Multiplexed quadrature scanner: on each due tick, selects the next encoder, samples the shared
// A and B inputs and moves that encoder's count by one for a counted step.

#include "dialscan.hpp"

#include "Generated_Source/PSoC4/ENCA.hpp"
#include "Generated_Source/PSoC4/ENCB.hpp"
#include "Generated_Source/PSoC4/ENCC.hpp"
#include "Generated_Source/PSoC4/Tempix.hpp"

extern "C" {

// Encoder 0 counts once per full cycle of four phases, encoders 1 and 2 once per half cycle.
ENCODER_t encoders[kEncoderCount] = {
    {4u, '-', 0u, kCountStart, 0u},
    {2u, '-', 0u, kCountStart, 0u},
    {2u, '-', 0u, kCountStart, 0u},
};
uint32 encScanTimer;
uint8 encoderIdx;

void encoder_init(void) { encScanTimer = Tempix_GetTimer(kScanPeriodTicks); }

void encoder_update(void) {
  if (Tempix_GetTimerStatus(encScanTimer) == 0u) {
    return;
  }
  encoderIdx = (uint8)(encoderIdx + 1u);
  if (encoderIdx > kEncoderCount - 1u) {
    encoderIdx = 0u;
  }
  ENCODER_t *const enc = &encoders[encoderIdx];

  // Active-low select: only this encoder's line goes to 0.
  ENCC_Write((uint8) ~(1u << encoderIdx));
  enc->lastCounterValue = enc->counterValue;

  const uint8 encA = ENCA_Read();
  const uint8 encB = ENCB_Read();
  // Gray code (A, B) 00, 01, 11, 10 -> phase 0, 1, 2, 3.
  uint8 s = encB;
  if (encA != 0u) {
    s = (uint8)(s ^ 3u);
  }
  s = (uint8)(s - enc->sLast);
  if ((s & 1u) == 0u) {
    // Unchanged, or two positions away: direction unknown, so nothing is accepted.
    return;
  }
  enc->sLast = (uint8)(enc->sLast + s);
  if ((enc->sLast % enc->encoderMode) != 0u) {
    return;
  }
  // Bit 1 of the difference gives the sense: +1 for one step back (3 or 255), -1 for one ahead.
  enc->counterValue = (uint16)(enc->counterValue + (s & 2u) - 1u);
  enc->direction = (enc->lastCounterValue < enc->counterValue) ? '+' : '-';
}

}  // extern "C"
