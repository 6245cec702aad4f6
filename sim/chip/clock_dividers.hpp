#pragma once
// Peripheral clock dividers of the PSoC 4200: three banks (A, B, C) of 16-bit
// integer dividers of the 24 MHz system clock, and one CLK_SELECT register per clock destination
// that picks a divider. Destination 2 is SCB0.
//
// Connects to: the SCB model, which asks for its clock (running, period, phase) at the moments it
// samples, and is told after each write (ClockListener) so it can stop relying on a clock it
// took for a whole frame; nothing is scheduled here.
// Accuracy:
// - CLK_DIVIDER_A0n at +4n, B0n at +0x40 + 4n, C0n at +0x80 + 4n, n = 0..3: DIVIDER [15:0] =
//   ratio - 1 (the reading of one register map, unsure), ENABLE [31].
// - CLK_SELECT k at +0x200 + 4k: DIVIDER_N [3:0], DIVIDER_ABC [5:4] (0 = none, 1 = A, 2 = B,
//   3 = C). Sixteen destinations are kept (k = 0..15); only SCB0's is used by a model.
// - A divider's output is a clock of period (DIVIDER + 1) system cycles whose edges fall at the
//   moment it was enabled (or last reprogrammed while enabled) plus whole periods.
// - A destination whose divider is disabled, unselected or does not exist gets no clock.
// - Every other offset of the window is no register of the chip (misuse).

#include <array>
#include <cstdint>

#include "bus/device.hpp"
#include "bus/registers.hpp"
#include "time/kept.hpp"
#include "time/scheduler.hpp"

namespace sim {

// Told after every write to the block (a clock may have changed) and after a reset.
class ClockListener {
 public:
  virtual void clocks_written() = 0;

 protected:
  ~ClockListener() = default;
};

class ClockDividers final : public Device {
 public:
  static constexpr std::uint32_t kDividerA = 0x000;
  static constexpr std::uint32_t kDividerB = 0x040;
  static constexpr std::uint32_t kDividerC = 0x080;
  static constexpr unsigned kDividersPerBank = 4;
  static constexpr std::uint32_t kClkSelect = 0x200;
  static constexpr unsigned kDestinations = 16;

  static constexpr std::uint32_t kDividerMask = 0xFFFF;
  static constexpr std::uint32_t kEnable = 1u << 31;

  static constexpr unsigned kDestScb0 = 2;

  // A destination's clock: edges at origin + k * period system cycles.
  struct Clock {
    bool running = false;
    Cycles period = 0;
    Cycles origin = 0;
    bool operator==(const Clock&) const = default;
  };

  // `base`: where the board placed the block (for reports).
  ClockDividers(std::uint32_t base, const Scheduler* scheduler, Diagnostics* diag);
  // The one model told of writes (may be null); wired once by the owner.
  void set_listener(ClockListener* listener) { listener_ = listener; }
  void reset();
  // The block's registers (offsets from its base).
  static const RegisterTable& registers();

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  bool debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) override;
  Cycles stable_until(std::uint32_t offset, unsigned size) const override;

  Clock clock(unsigned destination) const;

 private:
  static constexpr unsigned kDividers = 3 * kDividersPerBank;
  // The register behind an entry of the table.
  std::uint32_t& storage(const RegisterAt& at);
  void write_reg(std::uint32_t offset, std::uint32_t value, unsigned size);

  RegisterReports reports_;
  Kept<const Scheduler*> scheduler_;
  Kept<Diagnostics*> diag_;
  Kept<ClockListener*> listener_ = nullptr;
  std::array<std::uint32_t, kDividers> dividers_{};
  std::array<Cycles, kDividers> origin_{};
  std::array<std::uint32_t, kDestinations> select_{};
};

}  // namespace sim
