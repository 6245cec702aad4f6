#include "chip/srss.hpp"

#include "chip/access.hpp"

namespace sim {

namespace {
constexpr const char* kSource = "srss";

// CLK_SELECT fields.
constexpr unsigned kDirectSelLsb = 0;
constexpr unsigned kHfclkSelLsb = 16;
constexpr unsigned kSysclkDivLsb = 19;
constexpr std::uint32_t kClkSelectWritable = 0x003F'0007;  // DIRECT_SEL, HFCLK_SEL, HALF_EN, DIV
constexpr std::uint32_t kImoFreqMask = 0x3F;
}  // namespace

Srss::Srss(std::uint32_t base, Diagnostics* diag) : base_(base), diag_(diag) {}

void Srss::reset() {
  clk_select_ = 0;
  clk_imo_trim2_ = kImoFreq24MHz;
}

std::uint32_t Srss::read(std::uint32_t offset, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  switch (l.reg) {
    case kClkSelect:
      return chip::read_lanes(clk_select_, offset, size);
    case kClkImoTrim2:
      return chip::read_lanes(clk_imo_trim2_, offset, size);
    default:
      diag_->note(kSource,
                  "read of unmodelled register " + chip::hex_offset(base_, l.reg) + " answers 0");
      return 0;
  }
}

void Srss::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  const std::uint32_t v = value << l.shift;
  switch (l.reg) {
    case kClkSelect:
      chip::merge(clk_select_, v, l.mask & kClkSelectWritable);
      check_clk_select();
      return;
    case kClkImoTrim2:
      chip::merge(clk_imo_trim2_, v, l.mask);
      check_imo_trim();
      return;
    default:
      diag_->note(kSource, "write of " + chip::hex(v) + " to unmodelled register " +
                               chip::hex_offset(base_, l.reg) + " ignored");
      return;
  }
}

void Srss::check_clk_select() {
  const std::uint32_t direct = chip::field(clk_select_, kDirectSelLsb, 3);
  const std::uint32_t hfclk = chip::field(clk_select_, kHfclkSelLsb, 2);
  const std::uint32_t div = chip::field(clk_select_, kSysclkDivLsb, 3);
  if (direct != 0) {
    diag_->misuse(kSource, "CLK_SELECT.DIRECT_SEL = " + std::to_string(direct) +
                               " leaves the IMO: the system clock is no longer 24 MHz");
  }
  if (hfclk != 0) {
    diag_->misuse(kSource, "CLK_SELECT.HFCLK_SEL = " + std::to_string(hfclk) +
                               " leaves the direct clock: the system clock is no longer 24 MHz");
  }
  if (div != 0) {
    diag_->misuse(kSource, "CLK_SELECT.SYSCLK_DIV = " + std::to_string(div) +
                               " divides the system clock by " + std::to_string(1u << div) +
                               ": it is no longer 24 MHz");
  }
}

void Srss::check_imo_trim() {
  const std::uint32_t freq = clk_imo_trim2_ & kImoFreqMask;
  if (freq != kImoFreq24MHz) {
    diag_->misuse(kSource, "CLK_IMO_TRIM2.FREQ = " + std::to_string(freq) +
                               " moves the IMO off 24 MHz (FREQ 25)");
  }
}

bool Srss::debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
  switch (offset) {
    case kClkSelect:
      value = clk_select_;
      return true;
    case kClkImoTrim2:
      value = clk_imo_trim2_;
      return true;
    default:
      why = "SRSS register " + chip::hex_offset(base_, offset) + " is not modelled";
      return false;
  }
}

}  // namespace sim
