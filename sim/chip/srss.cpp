#include "chip/srss.hpp"

#include <bit>

#include "bus/registers.hpp"
#include "chip/access.hpp"

namespace sim {

namespace {
constexpr const char* kSource = "srss";

// CLK_SELECT fields.
constexpr std::uint32_t kDirectSel = 0x7u << 0;
constexpr std::uint32_t kHfclkSel = 0x3u << 16;
constexpr std::uint32_t kHalfEn = 1u << 18;
constexpr std::uint32_t kSysclkDiv = 0x7u << 19;
// CLK_IMO_TRIM2 fields.
constexpr std::uint32_t kImoFreq = 0x3F;

constexpr RegisterField kClkSelectFields[] = {
    {"DIRECT_SEL", kDirectSel, "0 = IMO"},
    {"HFCLK_SEL", kHfclkSel, "0 = the direct clock"},
    {"HALF_EN", kHalfEn, "flash wait state (no effect here)"},
    {"SYSCLK_DIV", kSysclkDiv, "system clock = HFCLK / 2^SYSCLK_DIV"},
};
constexpr RegisterField kClkImoTrim2Fields[] = {
    {"FREQ", kImoFreq, "IMO frequency; 25 = 24 MHz"},
};
// Of the many registers in the block only these two are modelled.
constexpr Register kRegisters[] = {
    {Srss::kClkSelect, "CLK_SELECT", "clock selection", Access::kReadWrite, 0, kClkSelectFields},
    {Srss::kClkImoTrim2, "CLK_IMO_TRIM2", "IMO frequency", Access::kReadWrite, Srss::kImoFreq24MHz,
     kClkImoTrim2Fields},
};
constexpr auto kIndex = index_registers<Srss::kClkImoTrim2 / 4 + 1>(kRegisters);
constexpr RegisterTable kTable{"SRSS", kRegisters, kIndex, 0x1'0000};

std::uint32_t field_value(std::uint32_t reg, std::uint32_t mask) {
  return (reg & mask) >> std::countr_zero(mask);
}
}  // namespace

const RegisterTable& Srss::registers() { return kTable; }

Srss::Srss(std::uint32_t base, Diagnostics* diag) : reports_(kTable, kSource, base), diag_(diag) {}

void Srss::reset() {
  clk_select_ = register_at(kTable, kClkSelect).reset;
  clk_imo_trim2_ = register_at(kTable, kClkImoTrim2).reset;
}

std::uint32_t Srss::read(std::uint32_t offset, unsigned size) {
  const RegisterAt at = locate(kTable, offset);
  if (!at.readable()) {
    reports_.refused_read(*diag_, at);
    return 0;
  }
  return chip::read_lanes(at.offset == kClkSelect ? clk_select_ : clk_imo_trim2_, offset, size);
}

void Srss::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  const std::uint32_t v = value << l.shift;
  const RegisterAt at = locate(kTable, offset);
  if (!at.writable()) {
    reports_.refused_write(*diag_, at, v);
    return;
  }
  if (at.offset == kClkSelect) {
    chip::merge(clk_select_, v, l.mask & fields_mask(*at.reg));
    check_clk_select();
  } else {
    chip::merge(clk_imo_trim2_, v, l.mask);
    check_imo_trim();
  }
}

void Srss::check_clk_select() {
  const std::uint32_t direct = field_value(clk_select_, kDirectSel);
  const std::uint32_t hfclk = field_value(clk_select_, kHfclkSel);
  const std::uint32_t div = field_value(clk_select_, kSysclkDiv);
  const auto field = [](std::uint32_t mask) { return field_name(kTable, kClkSelect, mask); };
  if (direct != 0) {
    diag_->misuse(kSource, field(kDirectSel) + " = " + std::to_string(direct) +
                               " leaves the IMO: the system clock is no longer 24 MHz");
  }
  if (hfclk != 0) {
    diag_->misuse(kSource, field(kHfclkSel) + " = " + std::to_string(hfclk) +
                               " leaves the direct clock: the system clock is no longer 24 MHz");
  }
  if (div != 0) {
    diag_->misuse(kSource, field(kSysclkDiv) + " = " + std::to_string(div) +
                               " divides the system clock by " + std::to_string(1u << div) +
                               ": it is no longer 24 MHz");
  }
}

void Srss::check_imo_trim() {
  const std::uint32_t freq = clk_imo_trim2_ & kImoFreq;
  if (freq != kImoFreq24MHz) {
    diag_->misuse(kSource, field_name(kTable, kClkImoTrim2, kImoFreq) + " = " +
                               std::to_string(freq) + " moves the IMO off 24 MHz (FREQ 25)");
  }
}

bool Srss::debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
  if (!reports_.debug_readable(offset, why)) {
    return false;
  }
  value = locate(kTable, offset).offset == kClkSelect ? clk_select_ : clk_imo_trim2_;
  return true;
}

Cycles Srss::stable_until(std::uint32_t offset, unsigned /*size*/) const {
  return reports_.stable_until(offset);
}

}  // namespace sim
