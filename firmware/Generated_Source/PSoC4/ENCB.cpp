// Encoder input B: the pin state of P2.4.

#include "ENCB.hpp"

#include "cyfitter_cfg.hpp"

extern "C" uint8 ENCB_Read(void) {
  return static_cast<uint8>((CY_GET_REG32(fitter::kEncPs) >> fitter::kEncBPin) & 1u);
}
