#include "chip/clock_dividers.hpp"

#include "bus/registers.hpp"
#include "chip/access.hpp"

namespace sim {

namespace {
constexpr const char* kSource = "clk";

// CLK_SELECT k fields.
constexpr std::uint32_t kDividerN = 0xF;
constexpr std::uint32_t kDividerAbc = 0x3u << 4;

constexpr RegisterField kDividerFields[] = {
    {"DIVIDER", ClockDividers::kDividerMask, "ratio - 1"},
    {"ENABLE", ClockDividers::kEnable},
};
constexpr RegisterField kSelectFields[] = {
    {"DIVIDER_N", kDividerN, "divider number in its bank"},
    {"DIVIDER_ABC", kDividerAbc, "bank: 0 none, 1 A, 2 B, 3 C"},
};
constexpr unsigned kDividersPerBank = ClockDividers::kDividersPerBank;
// Three banks of 16-bit integer dividers, then one clock selection per destination.
constexpr Register kRegisters[] = {
    repeated({ClockDividers::kDividerA, "CLK_DIVIDER_A0%s", "divider A0n", Access::kReadWrite, 0,
              kDividerFields},
             kDividersPerBank),
    repeated({ClockDividers::kDividerB, "CLK_DIVIDER_B0%s", "divider B0n", Access::kReadWrite, 0,
              kDividerFields},
             kDividersPerBank),
    repeated({ClockDividers::kDividerC, "CLK_DIVIDER_C0%s", "divider C0n", Access::kReadWrite, 0,
              kDividerFields},
             kDividersPerBank),
    repeated({ClockDividers::kClkSelect, "CLK_SELECT%s", "the divider of destination k (2: SCB0)",
              Access::kReadWrite, 0, kSelectFields},
             ClockDividers::kDestinations),
};
constexpr auto kIndex =
    index_registers<(ClockDividers::kClkSelect + 4 * ClockDividers::kDestinations) / 4>(kRegisters);
constexpr RegisterTable kTable{"clock divider", kRegisters, kIndex};

// The bank of a divider register (0 = A), from its entry.
unsigned bank_of(const Register& r) {
  return r.offset / (ClockDividers::kDividerB - ClockDividers::kDividerA);
}
}  // namespace

const RegisterTable& ClockDividers::registers() { return kTable; }

ClockDividers::ClockDividers(std::uint32_t base, const Scheduler* scheduler, Diagnostics* diag)
    : reports_(kTable, kSource, base), scheduler_(scheduler), diag_(diag) {}

void ClockDividers::reset() {
  dividers_.fill(register_at(kTable, kDividerA).reset);
  origin_.fill(0);
  select_.fill(register_at(kTable, kClkSelect).reset);
  if (listener_ != nullptr) {
    listener_->clocks_written();
  }
}

// The register behind an entry of the table: a divider or a destination's selection.
std::uint32_t& ClockDividers::storage(const RegisterAt& at) {
  return at.reg->offset == kClkSelect ? select_[at.element]
                                      : dividers_[bank_of(*at.reg) * kDividersPerBank + at.element];
}

std::uint32_t ClockDividers::read(std::uint32_t offset, unsigned size) {
  const RegisterAt at = locate(kTable, offset);
  if (!at.readable()) {
    reports_.refused_read(*diag_, at);
    return 0;
  }
  return chip::read_lanes(storage(at), offset, size);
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
  const RegisterAt at = locate(kTable, offset);
  if (!at.writable()) {
    reports_.refused_write(*diag_, at, v);
    return;
  }
  std::uint32_t& reg = storage(at);
  const std::uint32_t before = reg;
  chip::merge(reg, v, l.mask & fields_mask(*at.reg));
  if (at.reg->offset != kClkSelect) {
    // The divider's counter restarts when it is enabled or reprogrammed while running.
    if ((reg & kEnable) != 0 && reg != before) {
      origin_[bank_of(*at.reg) * kDividersPerBank + at.element] = scheduler_->now();
    }
    return;
  }
  const std::uint32_t n = reg & kDividerN;
  if ((reg & kDividerAbc) != 0 && n >= kDividersPerBank) {
    diag_->misuse(kSource, register_name(kTable, at) + " selects divider " + std::to_string(n) +
                               ", which this chip does not have");
  }
}

ClockDividers::Clock ClockDividers::clock(unsigned destination) const {
  if (destination >= kDestinations) {
    return Clock{};
  }
  const std::uint32_t sel = select_[destination];
  const std::uint32_t bank = (sel & kDividerAbc) >> 4;
  const std::uint32_t n = sel & kDividerN;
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
  if (!reports_.debug_readable(offset, why)) {
    return false;
  }
  value = storage(locate(kTable, offset));
  return true;
}

Cycles ClockDividers::stable_until(std::uint32_t offset, unsigned /*size*/) const {
  return reports_.stable_until(offset);
}

}  // namespace sim
