#include "chip/clock_dividers.hpp"

#include "chip/access.hpp"

namespace sim {

namespace {
constexpr const char* kSource = "clk";
constexpr std::uint32_t kDividerWritable = ClockDividers::kDividerMask | ClockDividers::kEnable;
constexpr std::uint32_t kSelectWritable = 0x3F;  // DIVIDER_N [3:0], DIVIDER_ABC [5:4]
}  // namespace

ClockDividers::ClockDividers(std::uint32_t base, const Scheduler* scheduler, Diagnostics* diag)
    : base_(base), scheduler_(scheduler), diag_(diag) {}

void ClockDividers::reset() {
  dividers_.fill(0);
  origin_.fill(0);
  select_.fill(0);
  if (listener_ != nullptr) {
    listener_->clocks_written();
  }
}

unsigned ClockDividers::divider_index(std::uint32_t reg) {
  const std::uint32_t bank = reg / 0x40;
  const std::uint32_t n = (reg % 0x40) / 4;
  if (bank < 3 && n < kDividersPerBank) {
    return bank * kDividersPerBank + n;
  }
  return kDividers;
}

std::uint32_t ClockDividers::read(std::uint32_t offset, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  if (l.reg < kClkSelect) {
    const unsigned i = divider_index(l.reg);
    if (i < kDividers) {
      return chip::read_lanes(dividers_[i], offset, size);
    }
  } else if (l.reg < kClkSelect + 4 * kDestinations) {
    return chip::read_lanes(select_[(l.reg - kClkSelect) / 4], offset, size);
  }
  diag_->misuse(kSource, "read of " + chip::hex_offset(base_, l.reg) +
                             ", which is no clock divider register");
  return 0;
}

void ClockDividers::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  write_reg(offset, value, size);
  if (listener_ != nullptr) {
    listener_->clocks_written();
  }
}

void ClockDividers::write_reg(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  const std::uint32_t v = value << l.shift;
  if (l.reg < kClkSelect) {
    const unsigned i = divider_index(l.reg);
    if (i < kDividers) {
      const std::uint32_t before = dividers_[i];
      chip::merge(dividers_[i], v, l.mask & kDividerWritable);
      // The divider's counter restarts when it is enabled or reprogrammed while running.
      if ((dividers_[i] & kEnable) != 0 && dividers_[i] != before) {
        origin_[i] = scheduler_->now();
      }
      return;
    }
  } else if (l.reg < kClkSelect + 4 * kDestinations) {
    const unsigned k = (l.reg - kClkSelect) / 4;
    chip::merge(select_[k], v, l.mask & kSelectWritable);
    const std::uint32_t n = select_[k] & 0xF;
    if ((select_[k] >> 4) != 0 && n >= kDividersPerBank) {
      diag_->misuse(kSource, "CLK_SELECT" + std::to_string(k) + " selects divider " +
                                 std::to_string(n) + ", which this chip does not have");
    }
    return;
  }
  diag_->misuse(kSource, "write to " + chip::hex_offset(base_, l.reg) +
                             ", which is no clock divider register");
}

ClockDividers::Clock ClockDividers::clock(unsigned destination) const {
  if (destination >= kDestinations) {
    return Clock{};
  }
  const std::uint32_t sel = select_[destination];
  const std::uint32_t bank = (sel >> 4) & 3;
  const std::uint32_t n = sel & 0xF;
  if (bank == 0 || n >= kDividersPerBank) {
    return Clock{};
  }
  const unsigned i = (bank - 1) * kDividersPerBank + n;
  if ((dividers_[i] & kEnable) == 0) {
    return Clock{};
  }
  return Clock{true, Cycles{(dividers_[i] & kDividerMask) + 1u}, origin_[i]};
}

bool ClockDividers::debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
  if (offset < kClkSelect) {
    const unsigned i = divider_index(offset);
    if (i < kDividers) {
      value = dividers_[i];
      return true;
    }
  } else if (offset < kClkSelect + 4 * kDestinations) {
    value = select_[(offset - kClkSelect) / 4];
    return true;
  }
  why = "no clock divider register at " + chip::hex_offset(base_, offset);
  return false;
}

}  // namespace sim
