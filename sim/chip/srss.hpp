#pragma once
// System resources (SRSS) of the PSoC 4200: the clock selection and the IMO
// frequency. The virtual board counts time in cycles of a fixed 24 MHz system clock, so this
// model keeps the two registers and checks that the firmware leaves the clock at 24 MHz.
//
// Connects to: nothing; it only reports.
// Accuracy:
// - CLK_SELECT (+0x100): DIRECT_SEL [2:0] (0 = IMO), HFCLK_SEL [17:16] (0 = direct),
//   HALF_EN [18], SYSCLK_DIV [21:19] are kept. Anything but IMO / direct / divide-by-1 would give
//   a system clock other than 24 MHz: reported as misuse, and time still runs at 24 MHz.
// - CLK_IMO_TRIM2 (+0xFF2C): FREQ [5:0] is kept; 25 selects 24 MHz, any other value is misuse.
//   Reset value 25: the boot code leaves the IMO at 24 MHz with its trims loaded (the reading
//   the board facts build on, unsure for the silicon).
// - HALF_EN (a flash wait state) changes no timing here.
// - Every other offset of the block (power, watchdog, other trims) reads 0 and is a note: the
//   SRSS map holds many registers the firmware has no need of, and none is modelled.

#include <cstdint>

#include "bus/device.hpp"
#include "bus/registers.hpp"
#include "time/kept.hpp"

namespace sim {

class Srss final : public Device {
 public:
  static constexpr std::uint32_t kClkSelect = 0x0100;
  static constexpr std::uint32_t kClkImoTrim2 = 0xFF2C;

  static constexpr std::uint32_t kImoFreq24MHz = 25;

  // `base`: where the board placed the block (for reports).
  Srss(std::uint32_t base, Diagnostics* diag);
  void reset();
  // The block's registers (offsets from its base).
  static const RegisterTable& registers();

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  bool debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) override;
  Cycles stable_until(std::uint32_t offset, unsigned size) const override;

  std::uint32_t clk_select() const { return clk_select_; }
  std::uint32_t clk_imo_trim2() const { return clk_imo_trim2_; }

 private:
  void check_clk_select();
  void check_imo_trim();

  RegisterReports reports_;
  Kept<Diagnostics*> diag_;
  std::uint32_t clk_select_ = 0;
  std::uint32_t clk_imo_trim2_ = kImoFreq24MHz;
};

}  // namespace sim
