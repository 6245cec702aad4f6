// Encoder select lines: output data of P2.0 to P2.2.

#include "ENCC.hpp"

#include "cyfitter_cfg.hpp"

extern "C" void ENCC_Write(uint8 value) {
  // Read-modify-write of the port's output data: the other pins keep theirs, above all the 1s
  // of P2.3 and P2.4 that give the encoder inputs their pull-ups. Only the main loop writes
  // port 2, so the sequence needs no lock.
  const uint32 others = CY_GET_REG32(fitter::kEncDr) & ~fitter::kEncSelMask;
  const uint32 select = (static_cast<uint32>(value) << fitter::kEncSel0Pin) & fitter::kEncSelMask;
  CY_SET_REG32(fitter::kEncDr, others | select);
}
