#pragma once
// CPU subsystem registers (CPUSS) of the PSoC 4200, as far as the firmware uses them:
// CPUSS_CONFIG.VECT_IN_RAM moves the core's vector table between flash (0x0000_0000) and SRAM
// (0x2000_0000); the Cortex-M0 has no VTOR, so this switch is the only way to bind handlers at
// run time.
//
// Connects to: the core, through VectorTableSwitch (the board points it at the Cpu).
// Accuracy: CONFIG exact. The other CPUSS registers (system calls to the boot ROM,
// protection, privilege) exist in the first 256 bytes of the block but are not modelled: they
// read 0 and are reported as notes. Offsets beyond them are not registers of the chip (misuse).

#include <cstdint>

#include "bus/device.hpp"
#include "bus/registers.hpp"
#include "time/kept.hpp"

namespace sim {

// Where the chip's vector-table switch lands: the core's vector base.
class VectorTableSwitch {
 public:
  virtual void set_vector_base(std::uint32_t base) = 0;

 protected:
  ~VectorTableSwitch() = default;
};

class Cpuss final : public Device {
 public:
  // Register offsets.
  static constexpr std::uint32_t kConfig = 0x000;
  static constexpr std::uint32_t kConfigVectInRam = 1u << 0;
  // CPUSS registers the model does not know one by one (SYSREQ, SYSARG, PROTECTION, ...) lie
  // below this.
  static constexpr std::uint32_t kEndOfRegisters = 0x100;

  static constexpr std::uint32_t kFlashVectors = 0x0000'0000;
  static constexpr std::uint32_t kRamVectors = 0x2000'0000;

  // `base`: where the board placed the block (for reports).
  Cpuss(std::uint32_t base, Diagnostics* diag, VectorTableSwitch* vectors);
  void reset();
  // The block's registers (offsets from its base).
  static const RegisterTable& registers();

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  bool debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) override;
  Cycles stable_until(std::uint32_t offset, unsigned size) const override;

  bool vectors_in_ram() const { return (config_ & kConfigVectInRam) != 0; }

 private:
  void apply_vector_base();

  RegisterReports reports_;
  Kept<Diagnostics*> diag_;
  Kept<VectorTableSwitch*> vectors_;
  std::uint32_t config_ = 0;
};

}  // namespace sim
