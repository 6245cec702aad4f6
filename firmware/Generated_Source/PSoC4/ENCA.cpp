// Encoder input A: the pin state of P2.3.

#include "ENCA.hpp"

#include "cyfitter_cfg.hpp"

extern "C" uint8 ENCA_Read(void) {
  return static_cast<uint8>((CY_GET_REG32(fitter::kEncPs) >> fitter::kEncAPin) & 1u);
}
