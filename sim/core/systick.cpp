#include "core/systick.hpp"

#include <algorithm>

namespace sim {

namespace {
constexpr const char* kSource = "systick";

constexpr RegisterField kCsrFields[] = {
    {"ENABLE", SysTick::kEnable, "the counter runs"},
    {"TICKINT", SysTick::kTickint, "the step to 0 pends exception 15"},
    {"CLKSOURCE", SysTick::kClksource, "1 = the CPU clock"},
    {"COUNTFLAG", SysTick::kCountflag, "stepped to 0 since last read (a read clears it)"},
};
constexpr RegisterField kRvrFields[] = {
    {"RELOAD", SysTick::kReloadMask, "loaded on the step after 0"},
};
constexpr RegisterField kCvrFields[] = {
    {"CURRENT", SysTick::kReloadMask, "the counter; any write clears it and COUNTFLAG"},
};
constexpr RegisterField kCalibFields[] = {
    {"TENMS", 0x00FF'FFFF, "reload for 10 ms (0: not known)"},
    {"SKEW", 1u << 30, "TENMS is not exact"},
    {"NOREF", 1u << 31, "no reference clock"},
};
using enum Access;
constexpr Register kRegisters[] = {
    {SysTick::kCsr, "SYST_CSR", "control and status", kReadWrite, 0, kCsrFields,
     ReadEffect::kClears, Stable::kNo},
    {SysTick::kRvr, "SYST_RVR", "reload value", kReadWrite, 0, kRvrFields},
    {SysTick::kCvr, "SYST_CVR", "current value", kReadWrite, 0, kCvrFields, ReadEffect::kNone,
     Stable::kNo},
    {SysTick::kCalib, "SYST_CALIB", "calibration value: SKEW only", kReadOnly, 1u << 30,
     kCalibFields},
};
constexpr auto kIndex = index_registers<SysTick::kSize / 4>(kRegisters);
constexpr RegisterTable kTable{"SysTick", kRegisters, kIndex};
constexpr std::uint32_t kCalibValue = register_at(kTable, SysTick::kCalib).reset;
}  // namespace

const RegisterTable& SysTick::registers() { return kTable; }

SysTick::SysTick(Scheduler* scheduler, std::uint32_t event_slot, Diagnostics* diag)
    : scheduler_(scheduler), slot_(event_slot), diag_(diag) {}

void SysTick::reset() {
  csr_ = register_at(kTable, kCsr).reset;
  rvr_ = register_at(kTable, kRvr).reset;
  anchor_ = scheduler_->now();
  anchor_value_ = 0;
  countflag_ = false;
  countflag_checked_ = scheduler_->now();
  event_at_ = kNever;
  scheduler_->cancel(slot_, kEventWrap);
}

// ---- the counter, from virtual time

bool SysTick::counting() const { return (csr_ & (kEnable | kClksource)) == (kEnable | kClksource); }

// Counter value at `at`: from the anchor it counts down to 0, then reloads on the next cycle.
std::uint32_t SysTick::value_at(Cycles at) const {
  if (!counting() || at <= anchor_) {
    return anchor_value_;
  }
  const Cycles k = at - anchor_;
  if (k <= anchor_value_) {
    return anchor_value_ - static_cast<std::uint32_t>(k);
  }
  if (rvr_ == 0) {
    return 0;
  }
  const Cycles j = k - anchor_value_ - 1;
  return rvr_ - static_cast<std::uint32_t>(j % (Cycles{rvr_} + 1));
}

// First cycle after `after` at which the counter steps from 1 to 0, or kNever.
Cycles SysTick::next_zero(Cycles after) const {
  if (!counting()) {
    return kNever;
  }
  const Cycles first = anchor_ + anchor_value_;
  if (anchor_value_ >= 1 && after < first) {
    return first;
  }
  if (rvr_ == 0) {
    return kNever;
  }
  const Cycles period = Cycles{rvr_} + 1;
  if (after < first + period) {
    return first + period;
  }
  return first + ((after - first) / period + 1) * period;
}

void SysTick::fold(Cycles at) {
  if (at > countflag_checked_ && next_zero(countflag_checked_) <= at) {
    countflag_ = true;
  }
  countflag_checked_ = std::max(countflag_checked_, at);
}

void SysTick::rebase(Cycles at, std::uint32_t value) {
  fold(at);
  anchor_ = at;
  anchor_value_ = value;
}

void SysTick::update_event() {
  if (counting() && (csr_ & kTickint) != 0) {
    event_at_ = next_zero(scheduler_->now());
    if (event_at_ != kNever) {
      scheduler_->schedule(slot_, kEventWrap, event_at_);
      return;
    }
  }
  scheduler_->cancel(slot_, kEventWrap);
}

void SysTick::on_wrap() {
  event_at_ = next_zero(event_at_);
  if (event_at_ != kNever) {
    scheduler_->schedule(slot_, kEventWrap, event_at_);
  }
}

// ---- registers

std::uint32_t SysTick::read(std::uint32_t offset) {
  const Cycles now = scheduler_->now();
  switch (offset) {
    case kCsr: {
      fold(now);
      const std::uint32_t v = csr_ | (countflag_ ? kCountflag : 0);
      countflag_ = false;  // reading clears COUNTFLAG
      return v;
    }
    case kRvr:
      return rvr_;
    case kCvr:
      return value_at(now);
    case kCalib:
    default:
      return kCalibValue;
  }
}

std::uint32_t SysTick::peek(std::uint32_t offset) const {
  const Cycles now = scheduler_->now();
  if (offset == kCsr) {
    const bool counted =
        countflag_ || (now > countflag_checked_ && next_zero(countflag_checked_) <= now);
    return csr_ | (counted ? kCountflag : 0);
  }
  return offset == kRvr ? rvr_ : offset == kCvr ? value_at(now) : kCalibValue;
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  const Cycles now = scheduler_->now();
  auto merged = [&](std::uint32_t old) { return (old & ~lanes) | (value & lanes); };
  switch (offset) {
    case kCsr: {
      const std::uint32_t csr = merged(csr_) & (kEnable | kTickint | kClksource);
      if ((csr & kEnable) != 0 && (csr & kClksource) == 0 && diag_ != nullptr) {
        diag_->note(kSource, "counting the external reference clock is not modelled");
      }
      rebase(now, value_at(now));
      csr_ = csr;
      update_event();
      return;
    }
    case kRvr:
      rebase(now, value_at(now));
      rvr_ = merged(rvr_) & kReloadMask;
      update_event();
      return;
    case kCvr:
      rebase(now, 0);  // any write clears the counter and COUNTFLAG
      countflag_ = false;
      update_event();
      return;
    default:
      return;  // SYST_CALIB is read-only: the system control space refuses the write
  }
}

}  // namespace sim
