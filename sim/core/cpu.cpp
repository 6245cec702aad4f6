// The Cortex-M0 core's frame: construction, the memories it reaches directly, the data accesses
// that leave the fast path (devices, core registers, faults), instruction fetch and its decode
// cache, the run loop between scheduler events, and the register file. The interpreter is in
// interpreter.cpp, the skipping of waits in skipping.cpp, breakpoints, watchpoints and debug
// access in debug.cpp.
//
// Bus-access time: the data phase of transfer k happens at the instruction's start cycle + 1 + k,
// and scheduler.now() shows that cycle while a device or core register answers the access. Any
// scheduler event due by then runs before the access, so a device sees its own state at that
// cycle.

#include "core/cpu.hpp"

#include <algorithm>
#include <cstring>

namespace sim {

using core::Insn;
using core::Op;

namespace {

constexpr std::uint32_t kScsBase = SystemControl::kBase;
constexpr std::uint32_t kScsSize = SystemControl::kSize;

}  // namespace

Cpu::Cpu(Bus& bus, Scheduler& scheduler, Diagnostics& diagnostics)
    : bus_(&bus),
      scheduler_(&scheduler),
      diag_(&diagnostics),
      system_(&scheduler, kEventSlotBase, &diagnostics, this) {
  scheduler.bind(kHeldSlot, this);
}

// Takes the views of the bus's memories again, and drops the decode when the code it was made
// from may have changed. A core assigned from a snapshot keeps the decode it copied, which
// belongs to the bytes its bus copied.
void Cpu::refresh_memory() {
  const std::vector<Bus::MemoryView> views = bus_->memory_views();
  unsigned fast_count = 0;
  std::uint32_t code_base = 0;
  std::uint32_t code_size = 0;
  code_bytes_ = nullptr;
  ram_ = FastMemory{};
  rom_ = FastMemory{};
  for (const Bus::MemoryView& v : views) {
    if (fast_count < kMaxFast && v.size >= 4) {
      fast_[fast_count++] = FastMemory{v.base, v.size, v.bytes, v.writable};
    }
    if (v.writable && ram_.bytes == nullptr) {
      ram_ = FastMemory{v.base, v.size & ~3u, v.bytes, true};
    }
    if (!v.writable && code_size == 0) {
      code_base = v.base;
      code_size = v.size & ~1u;
      code_bytes_ = v.bytes;
      rom_ = FastMemory{v.base, v.size & ~3u, v.bytes, false};
    }
  }
  fast_count_ = fast_count;
  const bool same_code = code_base == code_base_ && code_size == code_size_ &&
                         decoded_version_ == bus_->memory_version();
  code_base_ = code_base;
  code_size_ = code_size;
  if (!same_code) {
    decoded_.assign(code_size / 2 + 2, Insn{});  // two entries past the end, never decoded
    uses_.assign(code_size / 2, 0);
    loops_.fill(LoopEntry{});
    kept_.valid = false;
    recording_ = false;
  }
  decoded_version_ = bus_->memory_version();
  views_version_ = bus_->memory_version();
}

// ---- data accesses off the fast path

Device* Cpu::new_device_for(std::uint32_t address, unsigned size, std::uint32_t& offset) {
  const Bus::DeviceWindow w = bus_->device_at(address, size);
  if (w.device == nullptr) {
    return nullptr;
  }
  // A window that holds core registers too is not kept: those are the core's own.
  if (w.base - kScsBase >= kScsSize && kScsBase - w.base >= w.size) {
    device_ = w;
  }
  offset = address - w.base;
  return w.device;
}

// A device access when nothing records, traces or debugs: the device (through the window of the
// last access when it holds this one), the fault and the stop.
bool Cpu::load_slow(std::uint32_t address, unsigned size, std::uint32_t& value, unsigned phase) {
  scheduler_->set_now(insn_start_ + 1 + phase);
  if (scheduler_->next_time() <= scheduler_->now()) {
    scheduler_->run_due();
  }
  if (recording_ || observer_ != nullptr || debug_ || address - kScsBase < kScsSize) [[unlikely]] {
    return load_general(address, size, value, phase);
  }
  pass_dirty_ = true;
  std::uint32_t offset = 0;
  Device* device = device_for(address, size, offset);
  if (device == nullptr) [[unlikely]] {
    const bool ok = bus_->read(address, size, value);
    if (!ok) {
      bus_fault(address, phase);
    }
    device_accessed();
    return ok;
  }
  value = device->read(offset, size);
  device_accessed();
  if (size == 4 && direct_entry(address).address != address) {
    take_direct(address, device, offset);
  }
  return true;
}

void Cpu::take_direct(std::uint32_t address, Device* device, std::uint32_t offset) {
  direct_entry(address) = DirectEntry{address, device->direct_read(offset)};
}

// The same with what recording, tracing and debugging add, and the core's own registers.
bool Cpu::load_general(std::uint32_t address, unsigned size, std::uint32_t& value, unsigned phase) {
  // A pass being recorded may poll a device register whose value stands still for a while.
  bool poll = false;
  Cycles stable = 0;
  if (recording_ && !pass_dirty_ && address - kScsBase >= kScsSize) {
    std::uint32_t offset = 0;
    const Device* device = device_for(address, size, offset);
    stable =
        device != nullptr ? device->stable_until(offset, size) : bus_->stable_until(address, size);
    poll = stable > scheduler_->now();
  }
  if (!poll) {
    pass_dirty_ = true;
  }
  bool ok = true;
  if (address - kScsBase < kScsSize) {
    value = system_.read(address - kScsBase, size);
  } else {
    ok = bus_->read(address, size, value);
    if (!ok) {
      fault(address, bus_->last_error(), phase + 2);
    }
  }
  device_accessed();
  if (poll && ok) {
    note_access(address, size, value, false, stable);
  }
  if (ok && observer_ != nullptr) {
    observer_->register_access(address, size, value, false, scheduler_->now());
  }
  if (ok && debug_) {
    check_watch(address, size, false);
  }
  return ok;
}

bool Cpu::store_slow(std::uint32_t address, unsigned size, std::uint32_t value, unsigned phase) {
  scheduler_->set_now(insn_start_ + 1 + phase);
  if (scheduler_->next_time() <= scheduler_->now()) {
    scheduler_->run_due();
  }
  if (recording_ || observer_ != nullptr || debug_ || address - kScsBase < kScsSize) [[unlikely]] {
    return store_general(address, size, value, phase);
  }
  std::uint32_t offset = 0;
  Device* device = device_for(address, size, offset);
  if (device == nullptr) [[unlikely]] {
    const bool ok = bus_->write(address, size, value);
    if (!ok) {
      bus_fault(address, phase);
    }
    device_accessed();
    return ok;
  }
  device->write(offset, Bus::lanes(value, size), size);
  device_accessed();
  return true;
}

void Cpu::bus_fault(std::uint32_t address, unsigned phase) {
  fault(address, bus_->last_error(), phase + 2);
}

bool Cpu::store_general(std::uint32_t address, unsigned size, std::uint32_t value, unsigned phase) {
  const std::uint32_t mask = size == 4 ? ~0u : (1u << (8 * size)) - 1;
  if (observer_ != nullptr) {
    observer_->register_access(address, size, value & mask, true, scheduler_->now());
  }
  bool ok = true;
  if (address - kScsBase < kScsSize) {
    pass_dirty_ = true;
    system_.write(address - kScsBase, value, size);
  } else {
    // A pass being recorded may write a device that states whether the pass left it as it was.
    Device* passing = recording_ && !pass_dirty_ ? pass_device(address, size) : nullptr;
    if (passing == nullptr) {
      pass_dirty_ = true;
    }
    ok = bus_->write(address, size, value);
    if (!ok) {
      fault(address, bus_->last_error(), phase + 2);
    } else if (passing != nullptr) {
      note_access(address, size, value & mask, true, passing->written_stable_until());
    }
  }
  device_accessed();
  if (ok && debug_) {
    check_watch(address, size, true);
  }
  return ok;
}

void Cpu::fault(std::uint32_t address, std::string what, unsigned cycles) {
  fault_info_ = CpuFault{current_pc_, address, std::move(what)};
  fault_cycles_ = cycles;
  pending_fault_ = true;
  pass_dirty_ = true;
  stop_soon();
}

// An instruction outside the decoded region: read it from any memory (never from a device).
Insn Cpu::fetch_slow(std::uint32_t pc) {
  auto half = [this](std::uint32_t address, std::uint16_t& hw) {
    for (unsigned i = 0; i < fast_count_; ++i) {
      const FastMemory& m = fast_[i];
      const std::uint32_t offset = address - m.base;
      if (offset < m.size && m.size - offset >= 2) {
        std::memcpy(&hw, m.bytes + offset, 2);
        return true;
      }
    }
    std::uint32_t v = 0;
    if (bus_->peek(address, 2, v)) {
      hw = static_cast<std::uint16_t>(v);
      return true;
    }
    return false;
  };
  std::uint16_t hw1 = 0;
  std::uint16_t hw2 = 0;
  if (!half(pc, hw1)) {
    fault(pc, "instruction fetch from " + hex(pc) + ", which is not memory", 1);
    return Insn{Op::kFetchFault};
  }
  if (core::is_32bit(hw1) && !half(pc + 2, hw2)) {
    fault(pc + 2, "instruction fetch from " + hex(pc + 2) + ", which is not memory", 1);
    return Insn{Op::kFetchFault};
  }
  return core::decode(hw1, hw2, pc);
}

// BX, BLX and POP into PC: bit 0 of the target selects the Thumb state, the only one the M0
// has; a target with bit 0 clear faults when its first instruction would execute.
void Cpu::branch_interworking(std::uint32_t target) {
  current_pc_ = target & ~1u;
  if ((target & 1) == 0) {
    thumb_ = false;
    stop_soon();
  }
}

// How many no-ops (see is_no_op) follow one another from `offset` in the code memory, at most
// 255: the interpreter runs them at once.
std::uint32_t Cpu::no_op_run(std::uint32_t offset) const {
  std::uint32_t run = 0;
  for (; run < 255 && offset + 2 * run + 2 <= code_size_; ++run) {
    const std::uint32_t at = offset + 2 * run;
    std::uint16_t hw;
    std::memcpy(&hw, code_bytes_ + at, 2);
    if (core::is_32bit(hw) || !core::is_no_op(core::decode(hw, 0, code_base_ + at))) {
      break;
    }
  }
  return run;
}

// The instruction at pc when the decode table has none: decoded into the table when it lies in
// the code region, else read from whichever memory holds it.
Insn Cpu::fetch_or_decode(std::uint32_t pc) {
  const std::uint32_t offset = pc - code_base_;
  if (offset < code_size_) {
    std::uint16_t hw1;
    std::memcpy(&hw1, code_bytes_ + offset, 2);
    if (!core::is_32bit(hw1) || offset + 2 < code_size_) {
      std::uint16_t hw2 = 0;
      if (core::is_32bit(hw1)) {
        std::memcpy(&hw2, code_bytes_ + offset + 2, 2);
      }
      Insn insn = core::decode(hw1, hw2, pc);
      if (core::is_no_op(insn)) {
        insn.imm = no_op_run(offset);
      }
      decoded_[offset >> 1] = insn;
      const core::RegisterUse use = core::use_of(insn);
      const unsigned reg = core::counted_register(insn);
      const std::uint32_t counted = reg == core::kNotCounted ? 0 : 1u << reg;
      const std::uint32_t general = (use.reads | use.writes) & 0xFFFF & ~counted;
      uses_[offset >> 1] = use.reads | static_cast<std::uint64_t>(use.writes) << kWritesShift |
                           static_cast<std::uint64_t>(general) << kGeneralShift;
      return insn;
    }
  }
  return fetch_slow(pc);
}

// ---- running

std::optional<CpuStop> Cpu::service() {
  if (scheduler_->next_time() <= scheduler_->now()) {
    scheduler_->run_due();
  }
  while (exc_dirty_ && !locked_up_) {
    exc_dirty_ = false;
    if (sleeping_ && wakes()) {
      sleeping_ = false;
    }
    if (sleeping_) {
      break;
    }
    const unsigned number = take_exception();
    if (number == 0) {
      break;
    }
    if (locked_up_) {
      return CpuStop::kLockup;
    }
    if (stop_watch_) {
      stop_watch_ = false;
      return CpuStop::kWatchpoint;
    }
    if (fault_entered_) {
      fault_entered_ = false;
      if (stop_on_fault_) {
        return CpuStop::kFault;
      }
    }
  }
  return std::nullopt;
}

std::optional<CpuStop> Cpu::finish() {
  if (pending_fault_) {
    take_pending_fault();
  } else if (pending_svc_) {
    pending_svc_ = false;
    take_svc();
  } else if (chain_to_ != 0) {
    take_chained();
  }
  if (locked_up_) {
    return CpuStop::kLockup;
  }
  if (fault_entered_) {
    fault_entered_ = false;
    if (stop_on_fault_) {
      stop_breakpoint_ = false;
      stop_watch_ = false;
      return CpuStop::kFault;
    }
  }
  if (stop_breakpoint_) {
    stop_breakpoint_ = false;
    resume_at_ = current_pc_;
    return CpuStop::kBreakpoint;
  }
  if (stop_watch_) {
    stop_watch_ = false;
    return CpuStop::kWatchpoint;
  }
  return std::nullopt;
}

// A pass is recorded or verified within one run: between runs a debugger may write memory or
// registers or a snapshot be assigned, after part of the pass has loaded what they change. A kept
// verdict is checked in full at the next back edge.
CpuStop Cpu::run(Cycles until) {
  const CpuStop stop = run_within(until);
  recording_ = false;
  pass_done_ = false;
  return stop;
}

CpuStop Cpu::run_within(Cycles until) {
  if (bus_->memory_version() != views_version_) {
    refresh_memory();
  }
  refresh_devices();
  update_debug();  // an assigned core keeps its own observer, not the one the copy came with
  stop_requested_ = false;
  until_ = until;
  for (;;) {
    if (locked_up_) {
      return CpuStop::kLockup;
    }
    if (stop_requested_) {
      stop_requested_ = false;
      recording_ = false;
      return CpuStop::kLimit;
    }
    if (scheduler_->now() >= until) {
      return CpuStop::kLimit;
    }
    if (const std::optional<CpuStop> stop = service()) {
      return *stop;
    }
    const Cycles now = scheduler_->now();
    if (now >= until) {
      return CpuStop::kLimit;
    }
    if (scheduler_->next_time() <= now) {
      continue;  // an exception entry ran past an event: run it before the next instruction
    }
    if (sleeping_) {
      const Cycles wake = std::min(until, scheduler_->next_time());
      if (wake == kNever) {
        return CpuStop::kLimit;  // asleep with nothing scheduled and no limit: forever
      }
      if (execution_observer_ != nullptr) {
        execution_observer_->slept(current_pc_, now, wake);
      }
      scheduler_->set_now(wake);
      continue;
    }
    stop_at_ = std::min(until, scheduler_->next_time());
    if (recording_ && !skipping_allowed()) {
      recording_ = false;
    }
    bool verified = false;
    if (debug_) {
      execute<Mode::kDebug>(false);
    } else if (recording_ && verifying_) {
      stop_at_ = std::min(stop_at_, verify_end_);
      execute<Mode::kVerify>(false);
      verified = true;
    } else if (recording_) {
      execute<Mode::kRecord>(false);
    } else {
      execute<Mode::kFast>(false);
    }
    if (const std::optional<CpuStop> stop = finish()) {
      recording_ = false;
      return *stop;
    }
    if (pass_done_) {
      end_recording(until);
    } else if (verified && recording_) {
      end_verify(until);
    }
  }
}

CpuStop Cpu::step() {
  if (bus_->memory_version() != views_version_) {
    refresh_memory();
  }
  refresh_devices();
  update_debug();
  if (locked_up_) {
    return CpuStop::kLockup;
  }
  const std::uint64_t entered = exceptions_entered_;
  if (const std::optional<CpuStop> stop = service()) {
    return *stop;
  }
  if (exceptions_entered_ != entered) {
    return CpuStop::kLimit;  // the step was an exception entry
  }
  if (sleeping_) {
    if (scheduler_->next_time() != kNever) {
      const Cycles from = scheduler_->now();
      const Cycles to = std::max(from, scheduler_->next_time());
      if (execution_observer_ != nullptr) {
        execution_observer_->slept(current_pc_, from, to);
      }
      scheduler_->set_now(to);
    }
    return CpuStop::kLimit;
  }
  recording_ = false;
  stop_at_ = 0;
  execute<Mode::kDebug>(true);
  if (const std::optional<CpuStop> stop = finish()) {
    return *stop;
  }
  return CpuStop::kLimit;
}

// ---- registers

std::uint32_t Cpu::reg(unsigned n) const {
  if (n == 15) {
    return current_pc_;
  }
  return n < 15 ? r_[n] : 0;
}

void Cpu::set_reg(unsigned n, std::uint32_t value) {
  if (n == 15) {
    current_pc_ = value & ~1u;
  } else if (n == 13) {
    write_sp(value);
  } else if (n < 15) {
    r_[n] = value;
  }
}

std::uint32_t Cpu::xpsr() const { return flags() | (thumb_ ? 1u << 24 : 0) | ipsr_; }

// Flags and the Thumb bit; the exception number follows the core's own state and is kept.
void Cpu::set_xpsr(std::uint32_t value) {
  set_flags(value);
  thumb_ = (value >> 24) & 1;
}

bool Cpu::psp_active() const { return ipsr_ == 0 && (control_ & 2) != 0; }
std::uint32_t Cpu::msp() const { return psp_active() ? other_sp_ : r_[13]; }
std::uint32_t Cpu::psp() const { return psp_active() ? r_[13] : other_sp_; }
std::uint32_t Cpu::primask() const { return primask_ ? 1 : 0; }
std::uint32_t Cpu::control() const { return control_; }

}  // namespace sim
