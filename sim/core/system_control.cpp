#include "core/system_control.hpp"

#include <algorithm>
#include <bit>

namespace sim {

namespace {

using SC = SystemControl;
using enum Access;

constexpr RegisterField kSetEnableFields[] = {{"SETENA", 0xFFFF'FFFF, "1 enables line n"}};
constexpr RegisterField kClearEnableFields[] = {{"CLRENA", 0xFFFF'FFFF, "1 disables line n"}};
constexpr RegisterField kSetPendingFields[] = {{"SETPEND", 0xFFFF'FFFF, "1 pends line n"}};
constexpr RegisterField kClearPendingFields[] = {{"CLRPEND", 0xFFFF'FFFF, "1 unpends line n"}};
constexpr RegisterField kIprFields[] = {
    {"PRI_0", SC::kIprMask << 0, "priority of line 4n"},
    {"PRI_1", SC::kIprMask << 8, "priority of line 4n + 1"},
    {"PRI_2", SC::kIprMask << 16, "priority of line 4n + 2"},
    {"PRI_3", SC::kIprMask << 24, "priority of line 4n + 3"},
};
// The NVIC as the Cortex-M0 has it (board facts, section 6): reads of the enable and pending
// pairs answer the enabled and pending lines.
constexpr Register kNvicRegisters[] = {
    {SC::kIser - SC::kNvicBase, "NVIC_ISER", "interrupt set-enable", kWriteOneToSet, 0,
     kSetEnableFields},
    {SC::kIcer - SC::kNvicBase, "NVIC_ICER", "interrupt clear-enable", kWriteOneToClear, 0,
     kClearEnableFields},
    {SC::kIspr - SC::kNvicBase, "NVIC_ISPR", "interrupt set-pending", kWriteOneToSet, 0,
     kSetPendingFields, ReadEffect::kNone, Stable::kNo},
    {SC::kIcpr - SC::kNvicBase, "NVIC_ICPR", "interrupt clear-pending", kWriteOneToClear, 0,
     kClearPendingFields, ReadEffect::kNone, Stable::kNo},
    repeated({SC::kIpr0 - SC::kNvicBase, "NVIC_IPR%s", "priorities of lines 4n to 4n + 3",
              kReadWrite, 0, kIprFields},
             SC::kIprCount),
};
constexpr auto kNvicIndex = index_registers<SC::kNvicSize / 4>(kNvicRegisters);
constexpr RegisterTable kNvicTable{"NVIC", kNvicRegisters, kNvicIndex};

constexpr RegisterField kCpuidFields[] = {
    {"REVISION", 0xFu << 0}, {"PARTNO", 0xFFFu << 4},      {"ARCHITECTURE", 0xFu << 16},
    {"VARIANT", 0xFu << 20}, {"IMPLEMENTER", 0xFFu << 24},
};
constexpr RegisterField kIcsrFields[] = {
    {"VECTACTIVE", 0x1FFu, "the exception the core executes"},
    {"VECTPENDING", 0x1FFu << SC::kVectpendingLsb, "the pending exception taken first"},
    {"ISRPENDING", SC::kIsrpending, "an interrupt line is pending"},
    {"PENDSTCLR", SC::kPendstclr},
    {"PENDSTSET", SC::kPendstset},
    {"PENDSVCLR", SC::kPendsvclr},
    {"PENDSVSET", SC::kPendsvset},
    {"NMIPENDSET", SC::kNmipendset},
};
constexpr RegisterField kAircrFields[] = {
    {"VECTCLRACTIVE", SC::kVectclractive, "debug only: misuse"},
    {"SYSRESETREQ", SC::kSysresetreq, "system reset request (not modelled)"},
    {"ENDIANNESS", 1u << 15, "0: little-endian"},
    {"VECTKEY", 0xFFFFu << 16, "a write needs 0x05FA; reads 0xFA05"},
};
constexpr RegisterField kScrFields[] = {
    {"SLEEPONEXIT", SC::kSleeponexit, "(not modelled)"},
    {"SLEEPDEEP", SC::kSleepdeep, "(no effect on the board)"},
    {"SEVONPEND", SC::kSevonpend, "a newly pending interrupt wakes WFE"},
};
constexpr RegisterField kCcrFields[] = {
    {"UNALIGN_TRP", 1u << 3, "unaligned accesses fault"},
    {"STKALIGN", 1u << 9, "8-byte aligned exception frames"},
};
constexpr RegisterField kShpr2Fields[] = {{"PRI_11", SC::kShpr2Mask, "SVCall priority"}};
constexpr RegisterField kShpr3Fields[] = {
    {"PRI_14", 0xC0u << 16, "PendSV priority"},
    {"PRI_15", 0xC0u << 24, "SysTick priority"},
};
// The SCB registers of the Cortex-M0: no VTOR.
constexpr Register kScbRegisters[] = {
    {SC::kCpuid - SC::kScbBase, "CPUID", "processor: Cortex-M0 r0p0", kReadOnly, SC::kCpuidValue,
     kCpuidFields},
    {SC::kIcsr - SC::kScbBase, "ICSR", "interrupt control and state", kReadWrite, 0, kIcsrFields,
     ReadEffect::kNone, Stable::kNo},
    {SC::kAircr - SC::kScbBase, "AIRCR", "application interrupt and reset control", kReadWrite,
     SC::kVectkeystat, kAircrFields},
    {SC::kScr - SC::kScbBase, "SCR", "system control", kReadWrite, 0, kScrFields},
    {SC::kCcr - SC::kScbBase, "CCR", "configuration and control: fixed on the Cortex-M0", kReadOnly,
     SC::kCcrValue, kCcrFields},
    {SC::kShpr2 - SC::kScbBase, "SHPR2", "system handler priorities 2", kReadWrite, 0,
     kShpr2Fields},
    {SC::kShpr3 - SC::kScbBase, "SHPR3", "system handler priorities 3", kReadWrite, 0,
     kShpr3Fields},
};
constexpr auto kScbIndex = index_registers<SC::kScbSize / 4>(kScbRegisters);
constexpr RegisterTable kScbTable{"SCB", kScbRegisters, kScbIndex};

// The rest of the system control space holds no register of the Cortex-M0.
constexpr RegisterTable kNoTable{"Cortex-M0", {}, {}};

static_assert(fields_mask(register_at(kScbTable, SC::kScr - SC::kScbBase)) ==
              (SC::kSleeponexit | SC::kSleepdeep | SC::kSevonpend));

// The part of the system control space that holds `offset`: its reports (source, base, table)
// and the offset in it.
struct Part {
  const RegisterReports* reports;
  std::uint32_t offset;
};

Part part_of(std::uint32_t offset) {
  static const RegisterReports systick(SysTick::registers(), "systick",
                                       SC::kBase + SC::kSysTickBase);
  static const RegisterReports nvic(kNvicTable, "nvic", SC::kBase + SC::kNvicBase);
  static const RegisterReports scb(kScbTable, "scb", SC::kBase + SC::kScbBase);
  static const RegisterReports none(kNoTable, "core", SC::kBase);
  if (offset - SC::kSysTickBase < SysTick::kSize) {
    return Part{&systick, offset - SC::kSysTickBase};
  }
  if (offset - SC::kNvicBase < SC::kNvicSize) {
    return Part{&nvic, offset - SC::kNvicBase};
  }
  if (offset - SC::kScbBase < SC::kScbSize) {
    return Part{&scb, offset - SC::kScbBase};
  }
  return Part{&none, offset};
}

}  // namespace

const RegisterTable& SystemControl::nvic_registers() { return kNvicTable; }
const RegisterTable& SystemControl::scb_registers() { return kScbTable; }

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
  const Part part = part_of(reg);
  const RegisterAt at = locate(part.reports->table(), part.offset);
  if (size != 4) {
    misuse(part.reports->source(), std::to_string(size) + "-byte read of " +
                                       part.reports->describe(at) +
                                       ": core registers take word accesses only");
  }
  if (!at.readable()) {
    if (diag_ != nullptr) {
      part.reports->refused_read(*diag_, at);
    }
    return 0;
  }
  const std::uint32_t word = read_word(reg);
  const unsigned shift = 8 * (offset & 3);
  return size == 4 ? word : (word >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
}

void SystemControl::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  const unsigned shift = 8 * (offset & 3);
  const std::uint32_t lanes = size == 4 ? 0xFFFF'FFFFu : (size == 1 ? 0xFFu : 0xFFFFu) << shift;
  const Part part = part_of(reg);
  const RegisterAt at = locate(part.reports->table(), part.offset);
  if (size != 4) {
    misuse(part.reports->source(), std::to_string(size) + "-byte write of " +
                                       part.reports->describe(at) +
                                       ": core registers take word accesses only");
  }
  if (!at.writable()) {
    if (diag_ != nullptr) {
      part.reports->refused_write(*diag_, at, (value << shift) & lanes);
    }
    return;
  }
  write_word(reg, (value << shift) & lanes, lanes);
}

bool SystemControl::debug_readable(std::uint32_t offset, std::string& why) {
  if ((offset & 3) != 0 || offset >= kSize) {
    why = "no word register at " + hex(kBase + offset);
    return false;
  }
  const Part part = part_of(offset);
  return part.reports->debug_readable(part.offset, why);
}

bool SystemControl::debug_writable(std::uint32_t offset, std::string& why) {
  if ((offset & 3) != 0 || offset >= kSize) {
    why = "no word register at " + hex(kBase + offset);
    return false;
  }
  const Part part = part_of(offset);
  return part.reports->debug_writable(part.offset, why);
}

bool SystemControl::peek(std::uint32_t offset, std::uint32_t& value) {
  std::string why;
  if (!debug_readable(offset, why)) {
    return false;
  }
  // SYST_CSR's read clears COUNTFLAG: SysTick shows it without.
  value = offset - kSysTickBase < SysTick::kSize ? systick_.peek(offset - kSysTickBase)
                                                 : read_word(offset);
  return true;
}

// Reads of the registers the tables say the model answers.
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
    default: {  // NVIC_IPR0-7
      const unsigned first = offset - kIpr0;
      return static_cast<std::uint32_t>(irq_priority_[first]) |
             static_cast<std::uint32_t>(irq_priority_[first + 1]) << 8 |
             static_cast<std::uint32_t>(irq_priority_[first + 2]) << 16 |
             static_cast<std::uint32_t>(irq_priority_[first + 3]) << 24;
    }
  }
}

// Writes of the registers the tables say the model takes. Set and clear registers see zero in
// the lanes an access does not cover.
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
    case kShpr2:
      shpr2_ = merged(shpr2_) & kShpr2Mask;
      update();
      return;
    case kShpr3:
      shpr3_ = merged(shpr3_) & kShpr3Mask;
      update();
      return;
    default: {  // NVIC_IPR0-7
      const unsigned first = offset - kIpr0;
      for (unsigned i = 0; i < 4; ++i) {
        if (((lanes >> (8 * i)) & 0xFF) != 0) {
          irq_priority_[first + i] = static_cast<std::uint8_t>((value >> (8 * i)) & kIprMask);
        }
      }
      update();
      return;
    }
  }
}

}  // namespace sim
