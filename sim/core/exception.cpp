// The core's exception model: entry, return, faults and lockup, sleep, and the special
// registers of MRS and MSR. What is pending, enabled and active, and at which priority, is the
// system control space's (core/system_control.hpp).
//
// Exceptions are taken between instructions, and during a load or store multiple, which is
// abandoned for them (see the interpreter). Entry pushes the 8-word frame on the active stack
// (8-byte aligned, bit 9 of the stacked xPSR marks the pad word) and takes 16 cycles. Return
// happens when handler mode loads an EXC_RETURN value into PC with BX or POP and takes 16 cycles
// plus, for POP, one per register popped besides PC.
//
// Tail-chaining and late arrival, as the Cortex-M0 implements them (TRM, DDI 0432C, 3.6.1):
// - An exception that is pending at a return with a priority above the one the return would go
//   back to is entered at once, on the frame that is still stacked: no unstacking, no stacking.
//   Its handler starts kTailChainCycles (8) after the returning instruction starts (a returning
//   POP one more per register besides PC, as for a return), with the frame's EXC_RETURN in LR.
//   The returning instruction counts 1 cycle (POP: 1 + its other registers), the chained entry
//   the rest.
// - A higher-priority exception that becomes pending during the stacking of another (the first
//   kLateArrivalWindow = 8 cycles of the entry, in which the frame's eight words are written) is
//   entered in its place on the same frame: the vector is fetched after the stacking, so its
//   handler starts when the first one's would have, 16 cycles after the entry began. The first
//   stays pending and follows, usually by a tail-chain. One that comes later in the entry
//   preempts at the first handler's first instruction, with a frame of its own.
// ARM publishes no cycle count for either on the M0 (its TRM gives the 16-cycle latency only).
// Both figures are the model's readings (unsure): 8 for the tail-chain is the 16-cycle entry
// without its eight stacking transfers, the same half of the entry that ARM gives for the
// Cortex-M3 (12-cycle entry, 6-cycle tail-chain); the late arrival's window is the stacking, as
// ARMv6-M describes late arrival (a higher-priority exception during the state saving), and its
// handler starts at the entry's 16 cycles because the only vector fetch is then the late one's.
// A tail-chain is not itself joined by a late arrival: what becomes pending during one is taken
// after it by the usual rules.
//
// Faults: a fault while the execution priority is below 0 (in HardFault or NMI) locks the core
// up; a fault while stacking or fetching the vector of another exception takes HardFault in
// its place (and locks up when that fails too). An invalid EXC_RETURN, a return to handler mode
// with no other exception active or a return to thread mode with one still active faults.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "core/cpu.hpp"

namespace sim {
namespace {

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;
constexpr unsigned kNmi = SystemControl::kNmi;
constexpr unsigned kHardFault = SystemControl::kHardFault;
constexpr unsigned kSvcall = SystemControl::kSvcall;
constexpr Cycles kEntryCycles = 16;
constexpr unsigned kReturnCycles = 16;
constexpr Cycles kTailChainCycles = 8;
constexpr Cycles kLateArrivalWindow = 8;

}  // namespace

// ---- reset

void Cpu::reset() {
  refresh_memory();
  r_ = {};
  r_[14] = 0xFFFFFFFF;
  other_sp_ = 0;
  set_flags(0);
  primask_ = false;
  control_ = 0;
  ipsr_ = 0;
  sleeping_ = false;
  sleep_on_event_ = false;
  event_register_ = false;
  system_.reset();

  fault_.reset();
  fault_context_.reset();
  locked_up_ = false;
  pending_fault_ = false;
  pending_svc_ = false;
  chain_to_ = 0;
  fault_entered_ = false;
  stop_breakpoint_ = false;
  stop_watch_ = false;
  resume_at_.reset();
  recording_ = false;
  kept_.valid = false;
  held_exc_ = false;
  held_stop_ = false;
  held_event_register_ = false;
  scheduler_->cancel(kHeldSlot, 0);

  std::uint32_t sp = 0;
  std::uint32_t pc = 0;
  if (!read_vector(vector_base_, sp) || !read_vector(vector_base_ + 4, pc)) {
    locked_up_ = true;
    fault_ = CpuFault{0, vector_base_,
                      "reset vectors at " + hex(vector_base_) + " are not in memory; lockup"};
    return;
  }
  write_sp(sp);
  current_pc_ = pc & ~1u;
  thumb_ = (pc & 1) != 0;
}

bool Cpu::read_vector(std::uint32_t address, std::uint32_t& value) const {
  for (unsigned i = 0; i < fast_count_; ++i) {
    const FastMemory& m = fast_[i];
    const std::uint32_t offset = address - m.base;
    if (offset < m.size && m.size - offset >= 4) {
      value = static_cast<std::uint32_t>(m.bytes[offset]) |
              static_cast<std::uint32_t>(m.bytes[offset + 1]) << 8 |
              static_cast<std::uint32_t>(m.bytes[offset + 2]) << 16 |
              static_cast<std::uint32_t>(m.bytes[offset + 3]) << 24;
      return true;
    }
  }
  return (address & 3) == 0 && bus_->peek(address, 4, value);
}

// ---- priorities

int Cpu::execution_priority(bool with_primask) const {
  int priority = system_.active_priority();
  if (with_primask && primask_) {
    priority = std::min(priority, 0);
  }
  return priority;
}

bool Cpu::wakes() {
  const unsigned n = system_.pending();
  if (sleep_on_event_) {
    if (event_register_) {
      event_register_ = false;
      return true;
    }
    return n != 0 && system_.priority(n) < execution_priority(true);
  }
  // WFI wakes for an exception that PRIMASK alone holds back, too.
  return n != 0 && system_.priority(n) < execution_priority(false);
}

void Cpu::set_primask(bool masked) {
  if (primask_ != masked) {
    primask_ = masked;
    mark_exceptions_changed();
  }
}

void Cpu::set_control(std::uint32_t value) {
  std::uint32_t control = (control_ & ~1u) | (value & 1u);
  if (ipsr_ == 0) {
    const bool psp = (value & 2) != 0;
    if (psp != ((control_ & 2) != 0)) {
      std::swap(r_[13], other_sp_);
    }
    control = (control & ~2u) | (psp ? 2u : 0u);
  }
  control_ = control;
}

// ---- exception entry and return

unsigned Cpu::take_exception() {
  const unsigned n = system_.pending();
  if (n == 0 || system_.priority(n) >= execution_priority(true)) {
    return 0;
  }
  enter_exception(n, current_pc_);
  return n;
}

void Cpu::keep_fault_context(std::uint32_t pc) {
  CpuFaultContext c;
  for (unsigned n = 0; n < 15; ++n) {
    c.r[n] = reg(n);
  }
  c.r[15] = pc;
  c.xpsr = xpsr();
  fault_context_ = c;
}

void Cpu::raise_hardfault(CpuFault fault, std::uint32_t return_address) {
  keep_fault_context(fault.pc);
  fault_ = std::move(fault);
  if (execution_priority(false) < 0) {
    fault_->what += ipsr_ == kNmi ? "; in NMI: lockup" : "; in HardFault: lockup";
    locked_up_ = true;
    return;
  }
  fault_entered_ = true;
  enter_exception(kHardFault, return_address);
}

void Cpu::take_pending_fault() {
  pending_fault_ = false;
  raise_hardfault(fault_info_, current_pc_);
}

void Cpu::take_svc() {
  if (system_.priority(kSvcall) < execution_priority(true)) {
    enter_exception(kSvcall, current_pc_);
    return;
  }
  const std::uint32_t pc = current_pc_ - 2;
  raise_hardfault(CpuFault{pc, pc,
                           primask_ ? "SVC with PRIMASK set"
                                    : "SVC at an execution priority that blocks SVCall"},
                  current_pc_);
}

bool Cpu::entry_failed(unsigned number, std::uint32_t return_address, std::uint32_t address,
                       std::string what) {
  pending_fault_ = false;
  if (number == kHardFault && fault_) {
    what = fault_->what + "; then " + what;  // the context of that first fault stays
  } else {
    keep_fault_context(current_pc_);
  }
  if (number == kHardFault || execution_priority(false) < 0) {
    fault_ = CpuFault{current_pc_, address, what + "; lockup"};
    locked_up_ = true;
    return false;
  }
  fault_ = CpuFault{current_pc_, address, what};
  fault_entered_ = true;
  return enter_exception(kHardFault, return_address);
}

bool Cpu::enter_exception(unsigned number, std::uint32_t return_address) {
  const Cycles start = scheduler_->now();
  insn_start_ = start;
  const auto name = [number] { return "exception " + std::to_string(number); };

  const std::uint32_t vector_address = vector_base_ + 4 * number;
  std::uint32_t vector = 0;
  if (!read_vector(vector_address, vector)) {
    return entry_failed(number, return_address, vector_address,
                        "vector of " + name() + " at " + hex(vector_address) + " is not in memory");
  }

  const bool on_psp = psp_active();
  const std::uint32_t sp = r_[13];
  const bool pad = (sp & 4) != 0;
  const std::uint32_t frame = (sp - 32) & ~7u;
  const std::uint32_t words[8] = {r_[0],  r_[1],  r_[2],          r_[3],
                                  r_[12], r_[14], return_address, xpsr() | (pad ? 1u << 9 : 0)};
  // A frame in SRAM with no watchpoint to check is written at once; any other goes word by word
  // (faults, watchpoints, devices).
  if (const std::uint32_t offset = frame - ram_.base;
      !debug_ && offset < ram_.size && ram_.size - offset >= sizeof words) {
    std::memcpy(ram_.bytes + offset, words, sizeof words);
  } else {
    for (unsigned k = 0; k < 8; ++k) {
      if (!store<4>(frame + 4 * k, words[k], k)) {
        return entry_failed(number, return_address, fault_info_.address,
                            "stacking for " + name() + ": " + fault_info_.what);
      }
    }
  }

  if (const unsigned late = late_arrival(number, start); late != number) {
    const std::uint32_t late_vector_address = vector_base_ + 4 * late;
    if (!read_vector(late_vector_address, vector)) {
      return entry_failed(late, return_address, late_vector_address,
                          "vector of exception " + std::to_string(late) + " at " +
                              hex(late_vector_address) + " is not in memory");
    }
    number = late;
  }

  if (on_psp) {
    r_[13] = other_sp_;
    other_sp_ = frame;
  } else {
    r_[13] = frame;
  }
  r_[14] = ipsr_ != 0 ? kExcReturnHandler : (on_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp);
  control_ &= ~2u;
  ipsr_ = number;
  system_.take(number);
  current_pc_ = vector & ~1u;
  thumb_ = (vector & 1) != 0;
  event_register_ = true;
  sleeping_ = false;
  scheduler_->set_now(std::max(scheduler_->now(), start + kEntryCycles));
  ++exceptions_entered_;
  pass_dirty_ = true;
  if (observer_ != nullptr || execution_observer_ != nullptr) {
    const Cycles pended =
        number == kHardFault || number == kSvcall ? start : system_.pended_at(number);
    const auto cycles = static_cast<unsigned>(scheduler_->now() - start);
    if (observer_ != nullptr) {
      observer_->exception_entered(number, pended, return_address, current_pc_, start, cycles);
    }
    if (execution_observer_ != nullptr) {
      execution_observer_->exception_entered(number, pended, return_address, current_pc_, start,
                                             cycles);
    }
  }
  mark_exceptions_changed();
  return true;
}

// The events due during the stacking run at their times; answers the exception the entry that
// began at `start` for `number` takes: a higher-priority one that became pending meanwhile, or
// `number`.
unsigned Cpu::late_arrival(unsigned number, Cycles start) {
  const Cycles stacked = start + kLateArrivalWindow;
  while (scheduler_->next_time() <= stacked) {
    scheduler_->set_now(std::max(scheduler_->now(), scheduler_->next_time()));
    scheduler_->run_due();
  }
  const unsigned late = system_.pending();
  if (late != 0 && late != number && system_.priority(late) < system_.priority(number)) {
    return late;
  }
  return number;
}

// The entry of a tail-chain decided at the return just executed: the frame stays, LR keeps its
// EXC_RETURN.
void Cpu::take_chained() {
  const unsigned number = chain_to_;
  chain_to_ = 0;
  const Cycles start = scheduler_->now();
  insn_start_ = start;
  const std::uint32_t vector_address = vector_base_ + 4 * number;
  std::uint32_t vector = 0;
  if (!read_vector(vector_address, vector)) {
    entry_failed(number, current_pc_, vector_address,
                 "vector of exception " + std::to_string(number) + " at " + hex(vector_address) +
                     " is not in memory");
    return;
  }
  r_[14] = chain_exc_return_;  // a returning POP leaves LR as the handler had it
  ipsr_ = number;
  system_.take(number);
  current_pc_ = vector & ~1u;
  thumb_ = (vector & 1) != 0;
  event_register_ = true;
  const Cycles cycles = kTailChainCycles - 1;  // the returning instruction had the first
  scheduler_->set_now(start + cycles);
  ++exceptions_entered_;
  pass_dirty_ = true;
  if (observer_ != nullptr) {
    observer_->exception_entered(number, system_.pended_at(number), chain_return_address_,
                                 current_pc_, start, static_cast<unsigned>(cycles));
  }
  if (execution_observer_ != nullptr) {
    execution_observer_->exception_entered(number, system_.pended_at(number), chain_return_address_,
                                           current_pc_, start, static_cast<unsigned>(cycles));
  }
  mark_exceptions_changed();
}

unsigned Cpu::exception_return(std::uint32_t exc_return, unsigned extra) {
  pass_dirty_ = true;
  const unsigned returning = ipsr_;
  const bool others = system_.active_besides(returning);
  const char* problem = nullptr;
  if (exc_return != kExcReturnHandler && exc_return != kExcReturnThreadMsp &&
      exc_return != kExcReturnThreadPsp) {
    problem = "not a valid EXC_RETURN";
  } else if (exc_return == kExcReturnHandler && !others) {
    problem = "return to handler mode with no other exception active";
  } else if (exc_return != kExcReturnHandler && others) {
    problem = "return to thread mode with another exception active";
  }
  if (problem != nullptr) {
    fault(current_pc_, "exception return with " + hex(exc_return) + ": " + problem, 1 + extra);
    return fault_cycles_;
  }

  const bool to_psp = exc_return == kExcReturnThreadPsp;
  const std::uint32_t frame = to_psp ? other_sp_ : r_[13];
  // The returning exception is deactivated before the unstacking, as the architecture's return
  // does; an exception that may run now is chained to on the frame still stacked.
  system_.complete(returning);
  if (const unsigned next = system_.pending();
      next != 0 && system_.priority(next) < execution_priority(true)) {
    chain_to_ = next;
    chain_exc_return_ = exc_return;
    std::uint32_t return_address = 0;
    chain_return_address_ = read_vector(frame + 24, return_address) ? return_address & ~1u : 0;
    current_pc_ = chain_return_address_;
    if (execution_observer_ != nullptr) {
      execution_observer_->exception_returned(returning, chain_return_address_, false);
    }
    event_register_ = true;
    mark_exceptions_changed();
    return 1 + extra;
  }
  std::uint32_t w[8];
  if (const std::uint32_t offset = frame - ram_.base;
      !debug_ && (frame & 3) == 0 && offset < ram_.size && ram_.size - offset >= sizeof w) {
    std::memcpy(w, ram_.bytes + offset, sizeof w);
  } else {
    for (unsigned k = 0; k < 8; ++k) {
      if (!load<4>(frame + 4 * k, w[k], extra + k)) {
        fault_info_.what = "unstacking: " + fault_info_.what;
        return fault_cycles_;
      }
    }
  }

  r_[0] = w[0];
  r_[1] = w[1];
  r_[2] = w[2];
  r_[3] = w[3];
  r_[12] = w[4];
  r_[14] = w[5];
  current_pc_ = w[6] & ~1u;
  const std::uint32_t psr = w[7];
  set_flags(psr);
  thumb_ = (psr >> 24) & 1;
  const std::uint32_t sp = frame + 32 + (((psr >> 9) & 1) != 0 ? 4 : 0);
  if (exc_return == kExcReturnHandler) {
    ipsr_ = psr & 0x3F;  // the frame's exception number; a frame that says 0 is UNPREDICTABLE
    r_[13] = sp;
  } else if (to_psp) {
    ipsr_ = 0;
    control_ |= 2u;
    other_sp_ = r_[13];
    r_[13] = sp;
  } else {
    ipsr_ = 0;
    control_ &= ~2u;
    r_[13] = sp;
  }
  if (execution_observer_ != nullptr) {
    execution_observer_->exception_returned(returning, current_pc_,
                                            exc_return != kExcReturnHandler);
  }
  event_register_ = true;
  mark_exceptions_changed();
  return kReturnCycles + extra;
}

// ---- MRS and MSR

std::uint32_t Cpu::sysm_read(unsigned sysm) const {
  switch (sysm) {
    case 8:
      return msp();
    case 9:
      return psp();
    case 16:
      return primask();
    case 20:
      return control_ & 3;
    default: {
      // APSR, IPSR and their combinations; the EPSR reads as zero.
      std::uint32_t v = 0;
      if ((sysm & 1) != 0) {
        v |= ipsr_;
      }
      if ((sysm & 4) == 0) {
        v |= xpsr() & 0xF0000000u;
      }
      return v;
    }
  }
}

void Cpu::sysm_write(unsigned sysm, std::uint32_t value) {
  switch (sysm) {
    case 8:
      if (psp_active()) {
        other_sp_ = value & ~3u;
      } else {
        r_[13] = value & ~3u;
      }
      break;
    case 9:
      if (psp_active()) {
        r_[13] = value & ~3u;
      } else {
        other_sp_ = value & ~3u;
      }
      break;
    case 16:
      set_primask((value & 1) != 0);
      break;
    case 20:
      set_control(value);
      break;
    default:
      if ((sysm & 4) == 0) {
        set_flags(value);
      }
      break;
  }
}

}  // namespace sim
