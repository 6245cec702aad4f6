#include "core/system_control.hpp"

#include <algorithm>
#include <bit>

namespace sim {

namespace {

// The register at `offset` of the block, SysTick's included.
struct Named {
  std::string name;
  const char* source;
};

Named name_of(std::uint32_t offset) {
  const core::CoreRegister* r =
      offset - SystemControl::kSysTickBase < SysTick::kSize
          ? core::find_register(SysTick::kRegisters, offset - SystemControl::kSysTickBase)
          : core::find_register(SystemControl::kRegisters, offset);
  if (r != nullptr) {
    return Named{r->name, r->source};
  }
  return Named{"core register " + hex(SystemControl::kBase + offset), "core"};
}

}  // namespace

SystemControl::SystemControl(Scheduler* scheduler, std::uint32_t event_slot, Diagnostics* diag,
                             ProcessorCore* core)
    : scheduler_(scheduler),
      slot_(event_slot),
      diag_(diag),
      core_(core),
      systick_(scheduler, event_slot, diag) {
  scheduler_->bind(slot_, this);
}

void SystemControl::reset() {
  pending_ = static_cast<std::uint64_t>(irq_lines_) << kIrq0;  // asserted lines pend again
  pended_at_ = {};
  note_pended(0, pending_);
  active_ = 0;
  irq_enabled_ = 0;
  irq_priority_ = {};
  shpr2_ = 0;
  shpr3_ = 0;
  scr_ = 0;
  systick_.reset();
  update();
}

void SystemControl::misuse(const char* source, const std::string& message) {
  if (diag_ != nullptr) {
    diag_->misuse(source, message);
  }
}

void SystemControl::note(const char* source, const std::string& message) {
  if (diag_ != nullptr) {
    diag_->note(source, message);
  }
}

// ---- exception state

int SystemControl::priority(unsigned number) const {
  switch (number) {
    case kReset:
      return -3;
    case kNmi:
      return -2;
    case kHardFault:
      return -1;
    case kSvcall:
      return static_cast<int>(shpr2_ >> 30);
    case kPendsv:
      return static_cast<int>((shpr3_ >> 22) & 3);
    case kSystick:
      return static_cast<int>(shpr3_ >> 30);
    default:
      return number >= kIrq0 ? irq_priority_[number - kIrq0] >> 6 : kThreadPriority;
  }
}

void SystemControl::update() {
  const std::uint64_t candidates =
      pending_ & ((static_cast<std::uint64_t>(irq_enabled_) << kIrq0) | (bit(kIrq0) - 1));
  unsigned best = 0;
  int best_priority = kThreadPriority + 1;
  for (std::uint64_t c = candidates; c != 0; c &= c - 1) {
    const auto n = static_cast<unsigned>(std::countr_zero(c));
    const int p = priority(n);
    if (p < best_priority) {
      best = n;
      best_priority = p;
    }
  }
  pending_number_ = best;
  int active = kThreadPriority;
  for (std::uint64_t a = active_; a != 0; a &= a - 1) {
    active = std::min(active, priority(static_cast<unsigned>(std::countr_zero(a))));
  }
  active_priority_ = active;
  if (core_ != nullptr) {
    core_->exceptions_changed();
  }
}

void SystemControl::note_pended(std::uint64_t before, std::uint64_t mask) {
  for (std::uint64_t m = mask & ~before; m != 0; m &= m - 1) {
    pended_at_[static_cast<unsigned>(std::countr_zero(m))] = scheduler_->now();
  }
}

void SystemControl::set_pending(unsigned number) {
  if ((pending_ & bit(number)) == 0) {
    note_pended(pending_, bit(number));
    pending_ |= bit(number);
    if (number >= kIrq0 && (scr_ & kSevonpend) != 0 && core_ != nullptr) {
      core_->send_event();
    }
  }
  update();
}

void SystemControl::take(unsigned number) {
  active_ |= bit(number);
  pending_ &= ~bit(number);
  update();
}

void SystemControl::complete(unsigned number) {
  active_ &= ~bit(number);
  if (number >= kIrq0 && (irq_lines_ & (1u << (number - kIrq0))) != 0) {
    set_pending(number);
  } else {
    update();
  }
}

void SystemControl::set_irq(unsigned line, bool level) {
  if (line >= kIrqLines) {
    misuse("nvic", "interrupt line " + std::to_string(line) + " does not exist");
    return;
  }
  const std::uint32_t mask = 1u << line;
  const bool was = (irq_lines_ & mask) != 0;
  if (level) {
    irq_lines_ |= mask;
    // Level-sensitive: pending while high and not active, and on every rising edge.
    if (!was || (active_ & bit(kIrq0 + line)) == 0) {
      set_pending(kIrq0 + line);
    }
  } else {
    irq_lines_ &= ~mask;
  }
}

void SystemControl::on_event(std::uint32_t kind) {
  if (kind != SysTick::kEventWrap) {
    return;
  }
  set_pending(kSystick);
  systick_.on_wrap();
}

// ---- registers

std::uint32_t SystemControl::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  const std::uint32_t word = read_word(reg);
  if (size == 4) {
    return word;
  }
  const Named r = name_of(reg);
  misuse(r.source, std::to_string(size) + "-byte read of " + r.name +
                       ": core registers take word accesses only");
  const unsigned shift = 8 * (offset & 3);
  return (word >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
}

void SystemControl::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  if (size == 4) {
    write_word(reg, value, 0xFFFF'FFFFu);
    return;
  }
  const Named r = name_of(reg);
  misuse(r.source, std::to_string(size) + "-byte write of " + r.name +
                       ": core registers take word accesses only");
  const unsigned shift = 8 * (offset & 3);
  const std::uint32_t lanes = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
  write_word(reg, (value << shift) & lanes, lanes);
}

bool SystemControl::peek(std::uint32_t offset, std::uint32_t& value) {
  if ((offset & 3) != 0 || offset >= kSize) {
    return false;
  }
  if (offset - kSysTickBase < SysTick::kSize) {
    value = systick_.peek(offset - kSysTickBase);
    return true;
  }
  switch (offset) {
    case kIser:
    case kIcer:
    case kIspr:
    case kIcpr:
    case kCpuid:
    case kIcsr:
    case kAircr:
    case kScr:
    case kCcr:
    case kShpr2:
    case kShpr3:
      break;  // reads of these have no side effect
    default:
      if (offset - kIpr0 >= 4 * kIprCount) {
        return false;
      }
  }
  value = read_word(offset);
  return true;
}

std::uint32_t SystemControl::read_word(std::uint32_t offset) {
  if (offset - kSysTickBase < SysTick::kSize) {
    return systick_.read(offset - kSysTickBase);
  }
  switch (offset) {
    case kIser:
    case kIcer:
      return irq_enabled_;
    case kIspr:
    case kIcpr:
      return static_cast<std::uint32_t>(pending_ >> kIrq0);
    case kCpuid:
      return kCpuidValue;
    case kIcsr:
      return ((pending_ & bit(kNmi)) != 0 ? kNmipendset : 0) |
             ((pending_ & bit(kPendsv)) != 0 ? kPendsvset : 0) |
             ((pending_ & bit(kSystick)) != 0 ? kPendstset : 0) |
             ((pending_ >> kIrq0) != 0 ? kIsrpending : 0) | (pending_number_ << kVectpendingLsb) |
             (core_ != nullptr ? core_->current_exception() : 0);
    case kAircr:
      return kVectkeystat;
    case kScr:
      return scr_;
    case kCcr:
      return kCcrValue;
    case kShpr2:
      return shpr2_;
    case kShpr3:
      return shpr3_;
    default:
      if (offset - kIpr0 < 4 * kIprCount) {
        const unsigned first = offset - kIpr0;
        return static_cast<std::uint32_t>(irq_priority_[first]) |
               static_cast<std::uint32_t>(irq_priority_[first + 1]) << 8 |
               static_cast<std::uint32_t>(irq_priority_[first + 2]) << 16 |
               static_cast<std::uint32_t>(irq_priority_[first + 3]) << 24;
      }
      const Named r = name_of(offset);
      misuse(r.source, "read of " + r.name + ", which the Cortex-M0 does not have");
      return 0;
  }
}

// Set and clear registers see zero in the lanes an access does not cover.
void SystemControl::write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  if (offset - kSysTickBase < SysTick::kSize) {
    systick_.write(offset - kSysTickBase, value, lanes);
    return;
  }
  auto merged = [&](std::uint32_t old) { return (old & ~lanes) | (value & lanes); };
  switch (offset) {
    case kIser:
      irq_enabled_ |= value;
      update();
      return;
    case kIcer:
      irq_enabled_ &= ~value;
      update();
      return;
    case kIspr:
      for (std::uint32_t v = value; v != 0; v &= v - 1) {
        set_pending(kIrq0 + static_cast<unsigned>(std::countr_zero(v)));
      }
      return;
    case kIcpr: {
      pending_ &= ~(static_cast<std::uint64_t>(value) << kIrq0);
      // A line still asserted pends again at once unless its handler is active.
      const auto active_irqs = static_cast<std::uint32_t>(active_ >> kIrq0);
      const std::uint32_t again = value & irq_lines_ & ~active_irqs;
      note_pended(0, static_cast<std::uint64_t>(again) << kIrq0);
      pending_ |= static_cast<std::uint64_t>(again) << kIrq0;
      update();
      return;
    }
    case kCpuid:
      misuse("scb", "write to read-only CPUID");
      return;
    case kIcsr:
      if ((value & kPendsvset) != 0 && (value & kPendsvclr) != 0) {
        misuse("scb", "ICSR written with PENDSVSET and PENDSVCLR together");
      }
      if ((value & kPendstset) != 0 && (value & kPendstclr) != 0) {
        misuse("scb", "ICSR written with PENDSTSET and PENDSTCLR together");
      }
      if ((value & kPendsvclr) != 0) {
        pending_ &= ~bit(kPendsv);
      }
      if ((value & kPendstclr) != 0) {
        pending_ &= ~bit(kSystick);
      }
      if ((value & kNmipendset) != 0) {
        set_pending(kNmi);
      }
      if ((value & kPendsvset) != 0) {
        set_pending(kPendsv);
      }
      if ((value & kPendstset) != 0) {
        set_pending(kSystick);
      }
      update();
      return;
    case kAircr:
      if ((value >> 16) != kVectkey || lanes != 0xFFFF'FFFFu) {
        misuse("scb", "AIRCR written without the key 0x05FA: " + hex(value));
        return;
      }
      if ((value & kVectclractive) != 0) {
        misuse("scb", "AIRCR.VECTCLRACTIVE written outside debug");
      }
      if ((value & kSysresetreq) != 0) {
        note("scb", "system reset request (AIRCR.SYSRESETREQ) is not modelled");
      }
      return;
    case kScr:
      scr_ = merged(scr_) & (kSleeponexit | kSleepdeep | kSevonpend);
      if ((scr_ & kSleeponexit) != 0) {
        note("scb", "sleep on exit (SCR.SLEEPONEXIT) is not modelled");
      }
      return;
    case kCcr:
      misuse("scb", "write to CCR, which is read-only on the Cortex-M0");
      return;
    case kShpr2:
      shpr2_ = merged(shpr2_) & kShpr2Mask;
      update();
      return;
    case kShpr3:
      shpr3_ = merged(shpr3_) & kShpr3Mask;
      update();
      return;
    default:
      if (offset - kIpr0 < 4 * kIprCount) {
        const unsigned first = offset - kIpr0;
        for (unsigned i = 0; i < 4; ++i) {
          if (((lanes >> (8 * i)) & 0xFF) != 0) {
            irq_priority_[first + i] = static_cast<std::uint8_t>((value >> (8 * i)) & kIprMask);
          }
        }
        update();
        return;
      }
      const Named r = name_of(offset);
      misuse(r.source, "write to " + r.name + ", which the Cortex-M0 does not have");
      return;
  }
}

}  // namespace sim
