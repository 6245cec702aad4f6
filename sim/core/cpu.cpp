// Fetch, decode cache and execution of the Cortex-M0 core, with its cycle counts.
//
// Cycle counts are those of the Cortex-M0 with zero wait states. Where the timing table leaves
// the count open: BKPT (when stepped over) and SVC take 1 cycle plus the exception entry, an
// UNDEFINED or faulting instruction takes the cycles up to the fault (1 for decode and fetch
// faults, 1 + the transfers up to and including the failing one for data faults), and POP with
// PC takes 4 + N where N counts the registers other than PC.
//
// Bus-access time: the data phase of transfer k (0 for single loads and stores; 0 to N-1 for
// LDM, STM, PUSH, POP and exception stacking) happens at the instruction's start cycle + 1 + k,
// and scheduler.now() shows that cycle while a device or core register answers the access. Any
// scheduler event due by then runs before the access, so a device sees its own state at that
// cycle. An event a device access schedules ends the fast loop when it falls due, and a changed
// interrupt line or exception state after the instruction, so both are seen in time.

#include "core/cpu.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace sim {

using core::Insn;
using core::Op;

static_assert(std::endian::native == std::endian::little, "memories are read as little-endian");

namespace {

constexpr std::uint32_t kScsBase = SystemControl::kBase;
constexpr std::uint32_t kScsSize = SystemControl::kSize;

// A little-endian value of 1, 2 or 4 bytes.
template <unsigned kSize>
std::uint32_t read_le(const std::uint8_t* p) {
  if constexpr (kSize == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else if constexpr (kSize == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return *p;
  }
}

std::string encoding_text(std::uint32_t encoding, unsigned size) {
  return size == 4 ? hex(encoding >> 16, 4) + " " + hex(encoding & 0xFFFF, 4) : hex(encoding, 4);
}

// The registers and flags `i` reads and writes, packed as in uses_ (see the skipping part).
std::uint64_t packed_use(const Insn& i);

// NOP and the hints that do nothing here, and MOV of a register other than SP or PC to itself
// (what assemblers emit for "nop" where they do not choose the NOP hint): one cycle, no effect.
bool is_no_op(const Insn& i) {
  return i.op == Op::kNop || (i.op == Op::kMovHi && i.a == i.c && i.a < 13);
}

}  // namespace

Cpu::Cpu(Bus& bus, Scheduler& scheduler, Diagnostics& diagnostics)
    : bus_(&bus),
      scheduler_(&scheduler),
      diag_(&diagnostics),
      system_(&scheduler, kEventSlotBase, &diagnostics, this) {}

void Cpu::rebind(Bus& bus, Scheduler& scheduler, Diagnostics& diagnostics) {
  bus_ = &bus;
  scheduler_ = &scheduler;
  diag_ = &diagnostics;
  system_.rebind(&scheduler, &diagnostics, this);
  // The copied bus holds the same bytes, so the decode stays valid; only pointers move.
  const std::uint64_t version = memory_version_;
  refresh_memory();
  if (version == bus.memory_version()) {
    memory_version_ = version;
  }
}

void Cpu::refresh_memory() {
  const std::vector<Bus::MemoryView> views = bus_->memory_views();
  fast_count_ = 0;
  std::uint32_t code_base = 0;
  std::uint32_t code_size = 0;
  code_bytes_ = nullptr;
  ram_ = FastMemory{};
  rom_ = FastMemory{};
  for (const Bus::MemoryView& v : views) {
    if (fast_count_ < kMaxFast && v.size >= 4) {
      fast_[fast_count_++] = FastMemory{v.base, v.size, v.bytes, v.writable};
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
  const bool same_code = code_base == code_base_ && code_size == code_size_ &&
                         memory_version_ == bus_->memory_version();
  code_base_ = code_base;
  code_size_ = code_size;
  if (!same_code) {
    decoded_.assign(code_size / 2 + 2, Insn{});  // two entries past the end, never decoded
    uses_.assign(code_size / 2, 0);
    loops_.fill(LoopEntry{});
    recording_ = false;
  }
  memory_version_ = bus_->memory_version();
}

// ---- memory accesses

template <unsigned kSize, bool kWatch>
inline __attribute__((always_inline)) bool Cpu::load(std::uint32_t address, std::uint32_t& value,
                                                     unsigned phase) {
  if ((address & (kSize - 1)) != 0) [[unlikely]] {
    fault(address, "unaligned read of " + std::to_string(kSize) + " bytes at " + hex(address),
          phase + 2);
    return false;
  }
  const std::uint8_t* p;
  if (const std::uint32_t offset = address - ram_.base; offset < ram_.size) {
    p = ram_.bytes + offset;
  } else if (const std::uint32_t rom_offset = address - rom_.base; rom_offset < rom_.size) {
    p = rom_.bytes + rom_offset;
  } else {
    return load_slow(address, kSize, value, phase);
  }
  value = read_le<kSize>(p);
  if constexpr (kWatch) {
    if (debug_) [[unlikely]] {
      check_watch(address, kSize, false);
    }
  }
  return true;
}

template <unsigned kSize, bool kWatch>
inline __attribute__((always_inline)) bool Cpu::store(std::uint32_t address, std::uint32_t value,
                                                      unsigned phase) {
  if ((address & (kSize - 1)) != 0) [[unlikely]] {
    fault(address, "unaligned write of " + std::to_string(kSize) + " bytes at " + hex(address),
          phase + 2);
    return false;
  }
  const std::uint32_t offset = address - ram_.base;
  if (offset >= ram_.size) [[unlikely]] {
    return store_slow(address, kSize, value, phase);
  }
  std::uint8_t* p = ram_.bytes + offset;
  if constexpr (kWatch) {
    if (recording_) [[unlikely]] {
      const std::uint32_t held = read_le<kSize>(p);
      constexpr std::uint32_t kMask = kSize == 4 ? ~0u : (1u << (8 * kSize)) - 1;
      if (held != (value & kMask)) {
        pass_dirty_ = true;
      }
    }
  }
  if constexpr (kSize == 4) {
    std::memcpy(p, &value, 4);
  } else if constexpr (kSize == 2) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(p, &v, 2);
  } else {
    *p = static_cast<std::uint8_t>(value);
  }
  if constexpr (kWatch) {
    if (debug_) [[unlikely]] {
      check_watch(address, kSize, true);
    }
  }
  return true;
}

template bool Cpu::load<4, true>(std::uint32_t, std::uint32_t&, unsigned);
template bool Cpu::store<4, true>(std::uint32_t, std::uint32_t, unsigned);

// After a device or core register access: an event it scheduled before the run's stop ends the
// run there. A changed interrupt line or exception state ends it after this instruction by
// itself (exceptions_changed).
void Cpu::device_accessed() {
  if (scheduler_->next_time() < stop_at_) {
    stop_at_ = scheduler_->next_time();
  }
}

// A device access when nothing records, traces or debugs: the bus, the fault and the stop.
bool Cpu::load_slow(std::uint32_t address, unsigned size, std::uint32_t& value, unsigned phase) {
  scheduler_->set_now(insn_start_ + 1 + phase);
  if (scheduler_->next_time() <= scheduler_->now()) {
    scheduler_->run_due();
  }
  if (recording_ || observer_ != nullptr || debug_ || address - kScsBase < kScsSize) [[unlikely]] {
    return load_general(address, size, value, phase);
  }
  pass_dirty_ = true;
  const bool ok = bus_->read(address, size, value);
  if (!ok) [[unlikely]] {
    bus_fault(address, phase);
  }
  device_accessed();
  return ok;
}

// The same with what recording, tracing and debugging add, and the core's own registers.
bool Cpu::load_general(std::uint32_t address, unsigned size, std::uint32_t& value, unsigned phase) {
  // A pass being recorded may poll a device register whose value stands still for a while.
  bool poll = false;
  if (recording_ && !pass_dirty_ && rec_poll_count_ < rec_polls_.size() &&
      address - kScsBase >= kScsSize) {
    const Cycles stable = bus_->stable_until(address, size);
    if (stable > scheduler_->now()) {
      poll = true;
      rec_stable_until_ = std::min(rec_stable_until_, stable);
    }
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
    rec_polls_[rec_poll_count_++] =
        PollRead{address, static_cast<std::uint8_t>(size), value, scheduler_->now() - rec_start_};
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
  pass_dirty_ = true;
  if (observer_ != nullptr || debug_ || address - kScsBase < kScsSize) [[unlikely]] {
    return store_general(address, size, value, phase);
  }
  const bool ok = bus_->write(address, size, value);
  if (!ok) [[unlikely]] {
    bus_fault(address, phase);
  }
  device_accessed();
  return ok;
}

void Cpu::bus_fault(std::uint32_t address, unsigned phase) {
  fault(address, bus_->last_error(), phase + 2);
}

bool Cpu::store_general(std::uint32_t address, unsigned size, std::uint32_t value, unsigned phase) {
  if (observer_ != nullptr) {
    const std::uint32_t mask = size == 4 ? ~0u : (1u << (8 * size)) - 1;
    observer_->register_access(address, size, value & mask, true, scheduler_->now());
  }
  bool ok = true;
  if (address - kScsBase < kScsSize) {
    system_.write(address - kScsBase, value, size);
  } else {
    ok = bus_->write(address, size, value);
    if (!ok) {
      fault(address, bus_->last_error(), phase + 2);
    }
  }
  device_accessed();
  if (ok && debug_) {
    check_watch(address, size, true);
  }
  return ok;
}

void Cpu::check_watch(std::uint32_t address, unsigned size, bool write) {
  for (const Watchpoint& w : watchpoints_) {
    const bool kind = w.kind == Watch::kAccess || (w.kind == Watch::kWrite) == write;
    const std::uint64_t end = static_cast<std::uint64_t>(address) + size;
    const std::uint64_t wend = static_cast<std::uint64_t>(w.address) + w.length;
    if (kind && address < wend && w.address < end) {
      watch_hit_ = address;
      stop_watch_ = true;
      stop_soon();
      return;
    }
  }
}

bool Cpu::breakpoint_at(std::uint32_t address) const {
  return std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end();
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
    if (core::is_32bit(hw) || !is_no_op(core::decode(hw, 0, code_base_ + at))) {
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
      if (is_no_op(insn)) {
        insn.imm = no_op_run(offset);
      }
      decoded_[offset >> 1] = insn;
      uses_[offset >> 1] = packed_use(insn);
      return insn;
    }
  }
  return fetch_slow(pc);
}

// ---- the interpreter

// Runs instructions from current_pc_ until virtual time reaches stop_at_ (0 after the first
// instruction when `single`), or something asks the core to stop. Mode::kDebug adds the
// breakpoint check before each instruction (run() picks it only while breakpoints or
// watchpoints exist, step() always); Mode::kRecord the checks of a pass being recorded.
template <Cpu::Mode kMode>
void Cpu::execute(bool single) {
  constexpr bool kDebug = kMode == Mode::kDebug;
  constexpr bool kRecord = kMode == Mode::kRecord;
  // Loads and stores check watchpoints and compare recorded stores.
  constexpr bool kChecked = kMode != Mode::kFast;
  Cycles t = scheduler_->now();

  if (!thumb_) {
    insn_start_ = t;
    fault(current_pc_,
          "instruction at " + hex(current_pc_) + " executed in ARM state (branch without bit 0)",
          1);
    if constexpr (kDebug) {
      if (execution_observer_ != nullptr) {
        execution_observer_->retired(current_pc_, t, 1, current_pc_);
      }
    }
    scheduler_->set_now(t + 1);
    return;
  }

  auto set_nz = [this](std::uint32_t r) {
    nres_ = r;
    zres_ = r;
  };
  auto add = [this](std::uint32_t a, std::uint32_t b, std::uint32_t carry) {
    const std::uint64_t wide = static_cast<std::uint64_t>(a) + b + carry;
    const auto r = static_cast<std::uint32_t>(wide);
    nres_ = r;
    zres_ = r;
    c_ = static_cast<std::uint32_t>(wide >> 32);
    vres_ = (a ^ r) & (b ^ r);
    return r;
  };

  std::uint32_t pc = current_pc_;
  std::uint64_t count = 0;
  // Fixed during a run: the decode table changes entries but never moves.
  const Insn* const table = decoded_.data();
  const std::uint32_t table_base = code_base_;
  const std::uint32_t table_size = code_size_;
  std::array<std::uint32_t, 16>& r = r_;  // addressed from this, which saves a register
  const Insn* ip = nullptr;
  // While recording: the registers and flags the pass read before writing them (what it depends
  // on) and those it wrote before reading them (which do not keep their old values), kept here
  // until the run ends (rec_read_, rec_written_).
  [[maybe_unused]] std::uint32_t rec_read = rec_read_;
  [[maybe_unused]] std::uint32_t rec_written = rec_written_;
  [[maybe_unused]] const std::uint64_t* const uses = uses_.data();

  // Threaded dispatch (labels as values, a GCC and Clang extension): every handler ends in its
  // own jump to the next handler, which the host's branch predictor follows far better than one
  // shared switch. The table comes from the list that makes the Op enum, so entry n is the
  // handler of op n; a handler missing or left over is a build error (label not defined or
  // unused).
  static const void* const kHandlers[] = {
#define TRIVANE_OP_HANDLER(name) &&op_k##name,
#define TRIVANE_OP_HANDLER_COND(name, cond) &&op_k##name,
      TRIVANE_CORE_OPS(TRIVANE_OP_HANDLER, TRIVANE_OP_HANDLER_COND)
#undef TRIVANE_OP_HANDLER_COND
#undef TRIVANE_OP_HANDLER
  };
  static_assert(std::size(kHandlers) == core::kOpCount);

// Fetches the instruction at pc (decoded once per flash address) and jumps to its handler.
#define TRIVANE_DISPATCH()                                                         \
  do {                                                                             \
    current_pc_ = pc;                                                              \
    if constexpr (kDebug) {                                                        \
      if (!(count == 0 && (single || resume_at_ == pc)) && breakpoint_at(pc)) {    \
        stop_breakpoint_ = true;                                                   \
        goto done;                                                                 \
      }                                                                            \
    }                                                                              \
    if constexpr (kRecord) {                                                       \
      const std::uint64_t done_so_far = instructions_ + count;                     \
      if (pc == rec_head_ && done_so_far != rec_instructions_) {                   \
        pass_done_ = true;                                                         \
        goto done;                                                                 \
      }                                                                            \
      if (pass_dirty_ || done_so_far - rec_instructions_ > kMaxPassInstructions) { \
        abandon_recording();                                                       \
        goto done;                                                                 \
      }                                                                            \
    }                                                                              \
    insn_start_ = t;                                                               \
    if (const std::uint32_t offset = pc - table_base; offset < table_size) {       \
      ip = &table[offset >> 1];                                                    \
      if constexpr (kRecord) {                                                     \
        if (ip->op != Op::kUndecoded) {                                            \
          const std::uint64_t use = uses[offset >> 1];                             \
          rec_read |= static_cast<std::uint32_t>(use) & ~rec_written;              \
          rec_written |= static_cast<std::uint32_t>(use >> 32) & ~rec_read;        \
        }                                                                          \
      }                                                                            \
      goto* kHandlers[static_cast<unsigned>(ip->op)];                              \
    }                                                                              \
    goto slow_fetch;                                                               \
  } while (false)

// In the fast loop, the instruction `n` halfwords on from the one just run: its entry in the
// decode table, or in the entries after fetched_ (see there), lies n entries on. An entry not
// decoded yet, and the two past the table's end, send it to the slow fetch, which finds it by pc.
#define TRIVANE_DISPATCH_ON(n)                        \
  do {                                                \
    if constexpr (kMode == Mode::kFast) {             \
      current_pc_ = pc;                               \
      insn_start_ = t;                                \
      ip += (n);                                      \
      goto* kHandlers[static_cast<unsigned>(ip->op)]; \
    } else {                                          \
      TRIVANE_DISPATCH();                             \
    }                                                 \
  } while (false)

// Ends an instruction of `cyc` cycles that continues at `target`, and goes on with the next one
// unless the run stops.
#define NEXT_AT(cyc, target)                                       \
  do {                                                             \
    const unsigned next_cycles = (cyc);                            \
    const std::uint32_t next_pc = (target);                        \
    if constexpr (kDebug) {                                        \
      if (execution_observer_ != nullptr) {                        \
        execution_observer_->retired(pc, t, next_cycles, next_pc); \
      }                                                            \
    }                                                              \
    t += next_cycles;                                              \
    pc = next_pc;                                                  \
    ++count;                                                       \
    if (t >= stop_at_) {                                           \
      goto done;                                                   \
    }                                                              \
    TRIVANE_DISPATCH();                                            \
  } while (false)
// A taken branch (3 cycles) to `target`. In the fast loop a backward one may start recording
// an idle pass (the run goes on in the recording loop) or advance a counting loop.
#define TAKE_BRANCH(target)                                                         \
  do {                                                                              \
    if constexpr (kMode == Mode::kFast) {                                           \
      if ((target) <= pc && skipping_allowed()) [[unlikely]] {                      \
        const std::uint32_t branch_pc = pc;                                         \
        t += 3;                                                                     \
        pc = (target);                                                              \
        ++count;                                                                    \
        if (t >= stop_at_) {                                                        \
          goto done;                                                                \
        }                                                                           \
        const EdgeResult edge = back_edge(branch_pc, pc, t, instructions_ + count); \
        t += edge.cycles;                                                           \
        count += edge.instructions;                                                 \
        if (edge.record) {                                                          \
          goto done;                                                                \
        }                                                                           \
        TRIVANE_DISPATCH();                                                         \
      }                                                                             \
    }                                                                               \
    NEXT_AT(3, target);                                                             \
  } while (false)
// A run of no-ops from the decode table (imm holds its length, 1 cycle each) is done at once in
// the fast loop, up to where the run would stop between two of them.
#define NO_OP_RUN()                                                                   \
  do {                                                                                \
    if constexpr (kMode == Mode::kFast) {                                             \
      if (ip->imm > 1 && skipping_allowed()) {                                        \
        Cycles room = stop_at_ > t ? stop_at_ - t : 1;                                \
        if (planted_ == PlantedFault::kNoOpRunPastEvent) [[unlikely]] {               \
          room += 1;                                                                  \
        }                                                                             \
        const auto run = static_cast<std::uint32_t>(std::min<Cycles>(ip->imm, room)); \
        t += run;                                                                     \
        pc += 2 * run;                                                                \
        count += run;                                                                 \
        skip_counts_.instructions += run - 1;                                         \
        skip_counts_.cycles += run - 1;                                               \
        if (t >= stop_at_) {                                                          \
          goto done;                                                                  \
        }                                                                             \
        TRIVANE_DISPATCH();                                                           \
      }                                                                               \
    }                                                                                 \
  } while (false)
// Ends an instruction of `cyc` cycles and `n` halfwords that continues with the next one.
#define NEXT_ON(cyc, n)                                                 \
  do {                                                                  \
    const unsigned next_cycles = (cyc);                                 \
    if constexpr (kDebug) {                                             \
      if (execution_observer_ != nullptr) {                             \
        execution_observer_->retired(pc, t, next_cycles, pc + 2 * (n)); \
      }                                                                 \
    }                                                                   \
    t += next_cycles;                                                   \
    pc += 2 * (n);                                                      \
    ++count;                                                            \
    if (t >= stop_at_) {                                                \
      goto done;                                                        \
    }                                                                   \
    TRIVANE_DISPATCH_ON(n);                                             \
  } while (false)
#define NEXT_SEQ(cyc) NEXT_ON(cyc, 1)
#define NEXT_32(cyc) NEXT_ON(cyc, 2)
// An instruction that faulted: it takes the cycles up to the fault and does not move on.
#define NEXT_FAULT() NEXT_AT(fault_cycles_, pc)

  TRIVANE_DISPATCH();

slow_fetch:
  fetched_[0] = fetch_or_decode(pc);
  ip = fetched_.data();
  if constexpr (kRecord) {
    const std::uint64_t use = packed_use(*ip);
    rec_read |= static_cast<std::uint32_t>(use) & ~rec_written;
    rec_written |= static_cast<std::uint32_t>(use >> 32) & ~rec_read;
  }
  goto* kHandlers[static_cast<unsigned>(ip->op)];

op_kUndecoded:  // a table slot not decoded yet
  goto slow_fetch;
op_kFetchFault:
  NEXT_FAULT();

op_kLslImm : {
  const std::uint32_t m = r[ip->c];
  const std::uint32_t s = ip->imm;
  c_ = (m >> (32 - s)) & 1;
  r[ip->a] = m << s;
  set_nz(m << s);
  NEXT_SEQ(1);
}
op_kLsrImm : {
  const std::uint32_t m = r[ip->c];
  const std::uint32_t s = ip->imm;
  c_ = (m >> (s - 1)) & 1;
  const std::uint32_t v = s == 32 ? 0 : m >> s;
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kAsrImm : {
  const auto m = static_cast<std::int32_t>(r[ip->c]);
  const std::uint32_t s = ip->imm;
  c_ = static_cast<std::uint32_t>(m >> (s - 1)) & 1;
  const auto v = static_cast<std::uint32_t>(m >> (s == 32 ? 31 : s));
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kMovsReg : {
  const std::uint32_t v = r[ip->c];
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kAddsReg:
  r[ip->a] = add(r[ip->b], r[ip->c], 0);
  NEXT_SEQ(1);
op_kSubsReg:
  r[ip->a] = add(r[ip->b], ~r[ip->c], 1);
  NEXT_SEQ(1);
op_kAddsImm:
  r[ip->a] = add(r[ip->b], ip->imm, 0);
  NEXT_SEQ(1);
op_kSubsImm:
  r[ip->a] = add(r[ip->b], ~ip->imm, 1);
  NEXT_SEQ(1);
op_kMovsImm:
  r[ip->a] = ip->imm;
  set_nz(ip->imm);
  NEXT_SEQ(1);
op_kCmpImm:
  add(r[ip->b], ~ip->imm, 1);
  NEXT_SEQ(1);

op_kAnds : {
  const std::uint32_t v = r[ip->a] & r[ip->c];
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kEors : {
  const std::uint32_t v = r[ip->a] ^ r[ip->c];
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kOrrs : {
  const std::uint32_t v = r[ip->a] | r[ip->c];
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kBics : {
  const std::uint32_t v = r[ip->a] & ~r[ip->c];
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kMvns : {
  const std::uint32_t v = ~r[ip->c];
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kMuls : {
  const std::uint32_t v = r[ip->a] * r[ip->c];
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kTst:
  set_nz(r[ip->b] & r[ip->c]);
  NEXT_SEQ(1);
op_kAdcs:
  r[ip->a] = add(r[ip->a], r[ip->c], c_);
  NEXT_SEQ(1);
op_kSbcs:
  r[ip->a] = add(r[ip->a], ~r[ip->c], c_);
  NEXT_SEQ(1);
op_kRsbs:
  r[ip->a] = add(~r[ip->c], 0, 1);
  NEXT_SEQ(1);
op_kCmpReg:
op_kCmpHi:
  add(r[ip->b], ~r[ip->c], 1);
  NEXT_SEQ(1);
op_kCmn:
  add(r[ip->b], r[ip->c], 0);
  NEXT_SEQ(1);
op_kLslsReg : {
  const std::uint32_t s = r[ip->c] & 0xFF;
  std::uint32_t v = r[ip->a];
  if (s != 0) {
    if (s < 32) {
      c_ = (v >> (32 - s)) & 1;
      v <<= s;
    } else {
      c_ = s == 32 ? (v & 1) : 0;
      v = 0;
    }
  }
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kLsrsReg : {
  const std::uint32_t s = r[ip->c] & 0xFF;
  std::uint32_t v = r[ip->a];
  if (s != 0) {
    if (s < 32) {
      c_ = (v >> (s - 1)) & 1;
      v >>= s;
    } else {
      c_ = s == 32 ? (v >> 31) : 0;
      v = 0;
    }
  }
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kAsrsReg : {
  const std::uint32_t s = r[ip->c] & 0xFF;
  const auto m = static_cast<std::int32_t>(r[ip->a]);
  std::uint32_t v = r[ip->a];
  if (s != 0) {
    if (s < 32) {
      c_ = static_cast<std::uint32_t>(m >> (s - 1)) & 1;
      v = static_cast<std::uint32_t>(m >> s);
    } else {
      c_ = v >> 31;
      v = static_cast<std::uint32_t>(m >> 31);
    }
  }
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}
op_kRorsReg : {
  const std::uint32_t s = r[ip->c] & 0xFF;
  std::uint32_t v = r[ip->a];
  if (s != 0) {
    v = std::rotr(v, static_cast<int>(s & 31));
    c_ = v >> 31;
  }
  r[ip->a] = v;
  set_nz(v);
  NEXT_SEQ(1);
}

op_kAddHi : {
  const unsigned a = ip->a;
  const unsigned c = ip->c;
  const std::uint32_t result = (a == 15 ? pc + 4 : r[a]) + (c == 15 ? pc + 4 : r[c]);
  if (a == 15) {
    NEXT_AT(3, result & ~1u);
  }
  if (a == 13) {
    write_sp(result);
  } else {
    r[a] = result;
  }
  NEXT_SEQ(1);
}
op_kMovHi : {
  NO_OP_RUN();
  const unsigned a = ip->a;
  const std::uint32_t value = ip->c == 15 ? pc + 4 : r[ip->c];
  if (a == 15) {
    NEXT_AT(3, value & ~1u);
  }
  if (a == 13) {
    write_sp(value);
  } else {
    r[a] = value;
  }
  NEXT_SEQ(1);
}
op_kBx : {
  const std::uint32_t target = ip->c == 15 ? pc + 4 : r[ip->c];
  if (ipsr_ != 0 && (target >> 28) == 0xF) {
    const unsigned cycles = exception_return(target, 0);
    NEXT_AT(cycles, current_pc_);
  }
  branch_interworking(target);
  NEXT_AT(3, current_pc_);
}
op_kBlx : {
  const std::uint32_t target = r[ip->c];
  r[14] = (pc + 2) | 1;
  branch_interworking(target);
  NEXT_AT(3, current_pc_);
}

op_kLdrLit : {
  std::uint32_t v;
  if (!load<4, kChecked>(ip->imm, v, 0)) {
    NEXT_FAULT();
  }
  r[ip->a] = v;
  NEXT_SEQ(2);
}
op_kLdrReg : {
  std::uint32_t v;
  if (!load<4, kChecked>(r[ip->b] + r[ip->c], v, 0)) {
    NEXT_FAULT();
  }
  r[ip->a] = v;
  NEXT_SEQ(2);
}
op_kLdrImm : {
  std::uint32_t v;
  if (!load<4, kChecked>(r[ip->b] + ip->imm, v, 0)) {
    NEXT_FAULT();
  }
  r[ip->a] = v;
  NEXT_SEQ(2);
}
op_kLdrhReg : {
  std::uint32_t v;
  if (!load<2, kChecked>(r[ip->b] + r[ip->c], v, 0)) {
    NEXT_FAULT();
  }
  r[ip->a] = v;
  NEXT_SEQ(2);
}
op_kLdrhImm : {
  std::uint32_t v;
  if (!load<2, kChecked>(r[ip->b] + ip->imm, v, 0)) {
    NEXT_FAULT();
  }
  r[ip->a] = v;
  NEXT_SEQ(2);
}
op_kLdrbReg : {
  std::uint32_t v;
  if (!load<1, kChecked>(r[ip->b] + r[ip->c], v, 0)) {
    NEXT_FAULT();
  }
  r[ip->a] = v;
  NEXT_SEQ(2);
}
op_kLdrbImm : {
  std::uint32_t v;
  if (!load<1, kChecked>(r[ip->b] + ip->imm, v, 0)) {
    NEXT_FAULT();
  }
  r[ip->a] = v;
  NEXT_SEQ(2);
}
op_kLdrshReg : {
  std::uint32_t v;
  if (!load<2, kChecked>(r[ip->b] + r[ip->c], v, 0)) {
    NEXT_FAULT();
  }
  r[ip->a] = static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
  NEXT_SEQ(2);
}
op_kLdrsbReg : {
  std::uint32_t v;
  if (!load<1, kChecked>(r[ip->b] + r[ip->c], v, 0)) {
    NEXT_FAULT();
  }
  r[ip->a] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v)));
  NEXT_SEQ(2);
}
op_kStrReg:
  if (!store<4, kChecked>(r[ip->b] + r[ip->c], r[ip->a], 0)) {
    NEXT_FAULT();
  }
  NEXT_SEQ(2);
op_kStrImm:
  if (!store<4, kChecked>(r[ip->b] + ip->imm, r[ip->a], 0)) {
    NEXT_FAULT();
  }
  NEXT_SEQ(2);
op_kStrhReg:
  if (!store<2, kChecked>(r[ip->b] + r[ip->c], r[ip->a], 0)) {
    NEXT_FAULT();
  }
  NEXT_SEQ(2);
op_kStrhImm:
  if (!store<2, kChecked>(r[ip->b] + ip->imm, r[ip->a], 0)) {
    NEXT_FAULT();
  }
  NEXT_SEQ(2);
op_kStrbReg:
  if (!store<1, kChecked>(r[ip->b] + r[ip->c], r[ip->a], 0)) {
    NEXT_FAULT();
  }
  NEXT_SEQ(2);
op_kStrbImm:
  if (!store<1, kChecked>(r[ip->b] + ip->imm, r[ip->a], 0)) {
    NEXT_FAULT();
  }
  NEXT_SEQ(2);

op_kAdr:
  r[ip->a] = ip->imm;
  NEXT_SEQ(1);
op_kAddRdSp:
  r[ip->a] = r[13] + ip->imm;
  NEXT_SEQ(1);
op_kAddSp:
  write_sp(r[13] + ip->imm);
  NEXT_SEQ(1);
op_kSxth:
  r[ip->a] = static_cast<std::uint32_t>(static_cast<std::int16_t>(r[ip->c]));
  NEXT_SEQ(1);
op_kSxtb:
  r[ip->a] =
      static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(r[ip->c])));
  NEXT_SEQ(1);
op_kUxth:
  r[ip->a] = r[ip->c] & 0xFFFF;
  NEXT_SEQ(1);
op_kUxtb:
  r[ip->a] = r[ip->c] & 0xFF;
  NEXT_SEQ(1);
op_kRev:
  r[ip->a] = __builtin_bswap32(r[ip->c]);
  NEXT_SEQ(1);
op_kRev16 : {
  const std::uint32_t m = r[ip->c];
  r[ip->a] = ((m & 0x00FF00FFu) << 8) | ((m >> 8) & 0x00FF00FFu);
  NEXT_SEQ(1);
}
op_kRevsh : {
  const std::uint32_t m = r[ip->c];
  const auto half = static_cast<std::uint16_t>(((m & 0xFF) << 8) | ((m >> 8) & 0xFF));
  r[ip->a] = static_cast<std::uint32_t>(static_cast<std::int16_t>(half));
  NEXT_SEQ(1);
}

op_kPush : {
  const std::uint32_t list = ip->imm;
  const std::uint32_t base = r[13] - 4 * ip->c;
  if (const std::uint32_t block = base - ram_.base;
      !kChecked && block < ram_.size && ram_.size - block >= 4 * ip->c) {
    // The whole block in SRAM (the stack pointer is word aligned): no check can fail.
    std::uint8_t* p = ram_.bytes + block;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      std::memcpy(p, &r[std::countr_zero(bits)], 4);
      p += 4;
    }
  } else {
    std::uint32_t address = base;
    unsigned k = 0;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      if (!store<4, kChecked>(address, r[std::countr_zero(bits)], k)) {
        NEXT_FAULT();
      }
      address += 4;
      ++k;
    }
  }
  r[13] = base;
  NEXT_SEQ(1 + ip->c);
}
op_kStm : {
  const std::uint32_t list = ip->imm;
  const unsigned n = ip->b;
  std::uint32_t address = r[n];
  unsigned k = 0;
  for (unsigned i = 0; i < 8; ++i) {
    if ((list >> i) & 1) {
      if (!store<4, kChecked>(address, r[i], k)) {
        NEXT_FAULT();
      }
      address += 4;
      ++k;
    }
  }
  r[n] = address;
  NEXT_SEQ(1 + ip->c);
}
op_kLdm : {
  const std::uint32_t list = ip->imm;
  const unsigned n = ip->b;
  std::uint32_t address = r[n];
  std::array<std::uint32_t, 8> values;
  unsigned k = 0;
  for (unsigned i = 0; i < 8; ++i) {
    if ((list >> i) & 1) {
      if (!load<4, kChecked>(address, values[i], k)) {
        NEXT_FAULT();
      }
      address += 4;
      ++k;
    }
  }
  for (unsigned i = 0; i < 8; ++i) {
    if ((list >> i) & 1) {
      r[i] = values[i];
    }
  }
  if (((list >> n) & 1) == 0) {
    r[n] = address;
  }
  NEXT_SEQ(1 + ip->c);
}
op_kPop : {
  const std::uint32_t list = ip->imm;
  const unsigned count_regs = ip->c;
  std::uint32_t address = r[13];
  std::array<std::uint32_t, 16> values;
  if (const std::uint32_t block = address - ram_.base;
      !kChecked && block < ram_.size && ram_.size - block >= 4 * count_regs) {
    // The whole block in SRAM (the stack pointer is word aligned): no check can fail.
    const std::uint8_t* p = ram_.bytes + block;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      std::memcpy(&values[std::countr_zero(bits)], p, 4);
      p += 4;
    }
    address += 4 * count_regs;
  } else {
    unsigned k = 0;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      if (!load<4, kChecked>(address, values[std::countr_zero(bits)], k)) {
        NEXT_FAULT();
      }
      address += 4;
      ++k;
    }
  }
  for (std::uint32_t bits = list & 0xFF; bits != 0; bits &= bits - 1) {
    const auto i = static_cast<unsigned>(std::countr_zero(bits));
    r[i] = values[i];
  }
  r[13] = address;
  if ((list >> 15) == 0) {
    NEXT_SEQ(1 + count_regs);
  }
  const std::uint32_t target = values[15];
  if (ipsr_ != 0 && (target >> 28) == 0xF) {
    const unsigned cycles = exception_return(target, count_regs - 1);
    NEXT_AT(cycles, current_pc_);
  }
  branch_interworking(target);
  NEXT_AT(3 + count_regs, current_pc_);
}

op_kCpsie:
  pass_dirty_ = true;
  set_primask(false);
  NEXT_SEQ(1);
op_kCpsid:
  pass_dirty_ = true;
  set_primask(true);
  NEXT_SEQ(1);
op_kBkpt:
  // Stops before the BKPT; resuming at it steps over it.
  pass_dirty_ = true;
  if (!(count == 0 && (single || resume_at_ == pc))) {
    stop_breakpoint_ = true;
    goto done;
  }
  NEXT_SEQ(1);
op_kNop:
  NO_OP_RUN();
  NEXT_SEQ(1);
op_kSev:
  pass_dirty_ = true;
  event_register_ = true;
  NEXT_SEQ(1);
op_kWfi:
  pass_dirty_ = true;
  sleeping_ = true;
  sleep_on_event_ = false;
  mark_exceptions_changed();
  NEXT_SEQ(2);
op_kWfe:
  pass_dirty_ = true;
  if (event_register_) {
    event_register_ = false;
  } else {
    sleeping_ = true;
    sleep_on_event_ = true;
    mark_exceptions_changed();
  }
  NEXT_SEQ(2);

#define TRIVANE_BRANCH_IF(cond) \
  if (cond) {                   \
    TAKE_BRANCH(ip->imm);       \
  }                             \
  NEXT_SEQ(1)
op_kBeq:
  TRIVANE_BRANCH_IF(flag_z());
op_kBne:
  TRIVANE_BRANCH_IF(!flag_z());
op_kBcs:
  TRIVANE_BRANCH_IF(flag_c());
op_kBcc:
  TRIVANE_BRANCH_IF(!flag_c());
op_kBmi:
  TRIVANE_BRANCH_IF(flag_n());
op_kBpl:
  TRIVANE_BRANCH_IF(!flag_n());
op_kBvs:
  TRIVANE_BRANCH_IF(flag_v());
op_kBvc:
  TRIVANE_BRANCH_IF(!flag_v());
op_kBhi:
  TRIVANE_BRANCH_IF(flag_c() && !flag_z());
op_kBls:
  TRIVANE_BRANCH_IF(!flag_c() || flag_z());
op_kBge:
  TRIVANE_BRANCH_IF(flag_n() == flag_v());
op_kBlt:
  TRIVANE_BRANCH_IF(flag_n() != flag_v());
op_kBgt:
  TRIVANE_BRANCH_IF(!flag_z() && flag_n() == flag_v());
op_kBle:
  TRIVANE_BRANCH_IF(flag_z() || flag_n() != flag_v());
#undef TRIVANE_BRANCH_IF

op_kB:
  TAKE_BRANCH(ip->imm);
op_kSvc:
  pass_dirty_ = true;
  pending_svc_ = true;
  stop_soon();
  NEXT_SEQ(1);
op_kBl:
  r[14] = (pc + 4) | 1;
  NEXT_AT(4, ip->imm);
op_kMsr:
  pass_dirty_ = true;
  sysm_write(ip->a, r[ip->b]);
  NEXT_32(4);
op_kMrs:
  r[ip->a] = sysm_read(ip->b);
  NEXT_32(4);
op_kBarrier:
  NEXT_32(4);
op_kUndefined:
  fault(pc, "undefined instruction " + encoding_text(ip->imm, ip->c), 1);
  NEXT_FAULT();
op_kUnpredictable:
  fault(pc, "unpredictable instruction " + encoding_text(ip->imm, ip->c), 1);
  NEXT_FAULT();

done:
#undef TAKE_BRANCH
#undef NEXT_FAULT
#undef NEXT_32
#undef NEXT_SEQ
#undef NEXT_ON
#undef TRIVANE_DISPATCH_ON
#undef NO_OP_RUN
#undef NEXT_AT
#undef TRIVANE_DISPATCH
  current_pc_ = pc;
  instructions_ += count;
  scheduler_->set_now(t);
  resume_at_.reset();
  if constexpr (kRecord) {
    rec_read_ = rec_read;
    rec_written_ = rec_written;
  }
}

template void Cpu::execute<Cpu::Mode::kFast>(bool);
template void Cpu::execute<Cpu::Mode::kRecord>(bool);
template void Cpu::execute<Cpu::Mode::kDebug>(bool);

// ---- skipping

namespace {

// The registers and flags an instruction reads and writes: bit n for rn, kN to kV for the
// flags. A flag an instruction may keep (a shift by a register amount keeps C when the amount
// is 0) counts as read. An instruction the table does not know reads everything, so that a
// pass holding it is judged by all registers.
constexpr std::uint32_t kFlagN = 1u << 16;
constexpr std::uint32_t kFlagZ = 1u << 17;
constexpr std::uint32_t kFlagC = 1u << 18;
constexpr std::uint32_t kFlagV = 1u << 19;
constexpr std::uint32_t kNZ = kFlagN | kFlagZ;
constexpr std::uint32_t kNZCV = kNZ | kFlagC | kFlagV;
constexpr std::uint32_t kAll = 0xFFFFF;
struct Use {
  std::uint32_t reads;
  std::uint32_t writes;
};

Use use_of(const Insn& i) {
  const std::uint32_t a = 1u << i.a;
  const std::uint32_t b = 1u << i.b;
  const std::uint32_t c = 1u << i.c;
  constexpr std::uint32_t sp = 1u << 13;
  constexpr std::uint32_t lr = 1u << 14;
  switch (i.op) {
    case Op::kLslImm:
    case Op::kLsrImm:
    case Op::kAsrImm:
      return {c, a | kNZ | kFlagC};
    case Op::kMovsReg:
    case Op::kMvns:
      return {c, a | kNZ};
    case Op::kAddsReg:
    case Op::kSubsReg:
      return {b | c, a | kNZCV};
    case Op::kAddsImm:
    case Op::kSubsImm:
      return {b, a | kNZCV};
    case Op::kMovsImm:
      return {0, a | kNZ};
    case Op::kCmpImm:
      return {b, kNZCV};
    case Op::kAnds:
    case Op::kEors:
    case Op::kOrrs:
    case Op::kBics:
    case Op::kMuls:
      return {a | c, a | kNZ};
    case Op::kLslsReg:
    case Op::kLsrsReg:
    case Op::kAsrsReg:
    case Op::kRorsReg:
      return {a | c | kFlagC, a | kNZ};
    case Op::kTst:
      return {b | c, kNZ};
    case Op::kAdcs:
    case Op::kSbcs:
      return {a | c | kFlagC, a | kNZCV};
    case Op::kRsbs:
      return {c, a | kNZCV};
    case Op::kCmpReg:
    case Op::kCmpHi:
    case Op::kCmn:
      return {b | c, kNZCV};
    case Op::kAddHi:
      return {a | c, a};
    case Op::kMovHi:
    case Op::kSxth:
    case Op::kSxtb:
    case Op::kUxth:
    case Op::kUxtb:
    case Op::kRev:
    case Op::kRev16:
    case Op::kRevsh:
      return {c, a};
    case Op::kBx:
      return {c, 0};
    case Op::kBlx:
      return {c, lr};
    case Op::kLdrLit:
    case Op::kAdr:
      return {0, a};
    case Op::kStrReg:
    case Op::kStrhReg:
    case Op::kStrbReg:
      return {a | b | c, 0};
    case Op::kLdrsbReg:
    case Op::kLdrReg:
    case Op::kLdrhReg:
    case Op::kLdrbReg:
    case Op::kLdrshReg:
      return {b | c, a};
    case Op::kStrImm:
    case Op::kStrbImm:
    case Op::kStrhImm:
      return {a | b, 0};
    case Op::kLdrImm:
    case Op::kLdrbImm:
    case Op::kLdrhImm:
      return {b, a};
    case Op::kAddRdSp:
      return {sp, a};
    case Op::kAddSp:
      return {sp, sp};
    case Op::kPush:
      return {sp | (i.imm & 0x40FF), sp};
    case Op::kPop:
      return {sp, sp | (i.imm & 0xFF)};
    case Op::kStm:
      return {b | (i.imm & 0xFF), b};
    case Op::kLdm:
      return {b, (i.imm & 0xFF) | b};
    case Op::kNop:
    case Op::kBarrier:
    case Op::kB:
      return {0, 0};
    case Op::kBl:
      return {0, lr};
    case Op::kBeq:
    case Op::kBne:
      return {kFlagZ, 0};
    case Op::kBcs:
    case Op::kBcc:
      return {kFlagC, 0};
    case Op::kBmi:
    case Op::kBpl:
      return {kFlagN, 0};
    case Op::kBvs:
    case Op::kBvc:
      return {kFlagV, 0};
    case Op::kBhi:
    case Op::kBls:
      return {kFlagC | kFlagZ, 0};
    case Op::kBge:
    case Op::kBlt:
      return {kFlagN | kFlagV, 0};
    case Op::kBgt:
    case Op::kBle:
      return {kFlagN | kFlagZ | kFlagV, 0};
    default:
      return {kAll, 0};
  }
}

std::uint64_t packed_use(const Insn& i) {
  const Use use = use_of(i);
  return use.reads | static_cast<std::uint64_t>(use.writes) << 32;
}

}  // namespace

// A counting loop: its body, from the head up to the backward BNE, holds no-ops, one SUBS of the
// counter by a constant, and optionally before it an inner counting loop that starts from a
// constant (MOVS or a literal load from read-only memory) and runs down to 0, as delay loops
// are written. Any other instruction makes it a loop whose passes are recorded instead.
void Cpu::classify(LoopEntry& loop, std::uint32_t head) {
  loop.kind = LoopKind::kPass;
  const auto insn_at = [this](std::uint32_t address) {
    const std::uint32_t offset = address - code_base_;
    if (offset >= code_size_) {
      return Insn{Op::kUndecoded};
    }
    const Insn& cached = decoded_[offset >> 1];
    return cached.op != Op::kUndecoded ? cached : fetch_or_decode(address);
  };
  const auto is_subs_of = [](const Insn& i, unsigned reg) {
    return i.op == Op::kSubsImm && i.a == reg && i.b == reg && i.imm != 0;
  };
  std::uint64_t cycles = 3;  // the BNE, taken
  std::uint64_t instructions = 1;
  bool counted = false;
  std::uint32_t address = head;
  while (address < loop.branch) {
    const Insn i = insn_at(address);
    if (is_no_op(i)) {
      cycles += 1;
      instructions += 1;
      address += 2;
      continue;
    }
    if (i.op == Op::kSubsImm && i.a == i.b && i.imm != 0 && !counted) {
      if (i.a == loop.inner) {
        return;
      }
      loop.counter = i.a;
      loop.decrement = i.imm;
      counted = true;
      cycles += 1;
      instructions += 1;
      address += 2;
      continue;
    }
    // An inner loop from a constant: MOVS y, #c or LDR y, [pc, #k], then SUBS y, #1 and a BNE
    // back to that SUBS, all before the outer counter's SUBS.
    if ((i.op == Op::kMovsImm || i.op == Op::kLdrLit) && !counted && loop.inner == kNoRegister) {
      std::uint32_t start = i.imm;
      unsigned reset_cycles = 1;
      if (i.op == Op::kLdrLit) {
        const std::uint32_t offset = i.imm - rom_.base;
        if (offset >= rom_.size || (i.imm & 3) != 0) {
          return;
        }
        std::memcpy(&start, rom_.bytes + offset, 4);
        reset_cycles = 2;
      }
      const Insn subs = insn_at(address + 2);
      const Insn bne = insn_at(address + 4);
      if (start == 0 || !is_subs_of(subs, i.a) || subs.imm != 1 || bne.op != Op::kBne ||
          bne.imm != address + 2 || address + 4 >= loop.branch) {
        return;
      }
      // start iterations of SUBS and BNE, all taken but the last.
      loop.inner = i.a;
      cycles += reset_cycles + 4 * static_cast<std::uint64_t>(start) - 2;
      instructions += 1 + 2 * static_cast<std::uint64_t>(start);
      address += 6;
      continue;
    }
    return;
  }
  if (!counted || cycles > 0xFFFF'FFFFu || instructions > 0xFFFF'FFFFu) {
    return;
  }
  loop.kind = LoopKind::kCounting;
  loop.cycles = static_cast<std::uint32_t>(cycles);
  loop.instructions = static_cast<std::uint32_t>(instructions);
}

// At the head of a counting loop whose BNE was just taken: the counter holds what the SUBS left,
// the flags are the SUBS's. Every iteration but the last branches back; those that end before
// the next event are done at once, and the SUBS of the last of them sets the flags.
Cpu::EdgeResult Cpu::closed_form(LoopEntry& loop, Cycles t) {
  const std::uint32_t v = r_[loop.counter];
  const std::uint32_t d = loop.decrement;
  std::uint64_t remaining = 0;  // iterations still to run, the last one falling through
  if (d == 1) {
    remaining = v == 0 ? std::uint64_t{1} << 32 : v;
  } else if (v != 0 && v % d == 0) {
    remaining = v / d;
  } else {
    return {};
  }
  const std::uint64_t fit = (stop_at_ - 1 - t) / loop.cycles;
  const std::uint64_t m = std::min(remaining - 1, fit);
  if (m == 0) {
    return {};
  }
  const auto after = static_cast<std::uint32_t>(v - m * d);
  const std::uint32_t before = after + d;
  const std::uint64_t wide = static_cast<std::uint64_t>(before) + ~d + 1;
  r_[loop.counter] = after;
  if (loop.inner != kNoRegister) {
    r_[loop.inner] = 0;  // where every iteration's inner loop leaves it
  }
  nres_ = after;
  zres_ = after;
  c_ = static_cast<std::uint32_t>(wide >> 32);
  vres_ = (before ^ after) & (~d ^ after);
  loop.skipped += m;
  skip_counts_.iterations += m;
  skip_counts_.cycles += m * loop.cycles;
  skip_counts_.instructions += m * loop.instructions;
  return EdgeResult{m * loop.cycles, m * loop.instructions, false};
}

Cpu::EdgeResult Cpu::back_edge(std::uint32_t branch_pc, std::uint32_t head, Cycles t,
                               std::uint64_t instructions) {
  LoopEntry& loop = loops_[((branch_pc >> 1) ^ (branch_pc >> 9)) % kLoopSlots];
  if (loop.branch != branch_pc) {
    loop = LoopEntry{};
    loop.branch = branch_pc;
    const std::uint32_t offset = branch_pc - code_base_;
    if (offset < code_size_ && decoded_[offset >> 1].op == Op::kBne) {
      classify(loop, head);
    }
  }
  if (loop.kind == LoopKind::kCounting) {
    return closed_form(loop, t);
  }
  if (loop.wait > 0) {
    --loop.wait;
    return {};
  }
  if (loop.period != 0 && stop_at_ - t < kMinSkipPasses * static_cast<Cycles>(loop.period)) {
    return {};  // too close to the next event for a skip to pay for the recording
  }
  recording_ = true;
  ++skip_counts_.recorded;
  ++loop.recorded;
  pass_dirty_ = false;
  pass_done_ = false;
  rec_slot_ = static_cast<unsigned>(&loop - loops_.data());
  rec_head_ = head;
  rec_start_ = t;
  rec_instructions_ = instructions;
  rec_exceptions_ = exceptions_entered_;
  std::copy_n(r_.begin(), rec_r_.size(), rec_r_.begin());
  rec_other_sp_ = other_sp_;
  rec_flags_ = flags();
  rec_read_ = 0;
  rec_written_ = 0;
  rec_poll_count_ = 0;
  rec_stable_until_ = kNever;
  rec_next_event_ = scheduler_->next_time();
  return EdgeResult{0, 0, true};
}

// The pass being recorded is no idle one: the loop is recorded again after a wait that grows
// with the failures in a row (none after the first).
void Cpu::abandon_recording() {
  recording_ = false;
  pass_done_ = false;
  LoopEntry& loop = loops_[rec_slot_];
  if (loop.failures < 7) {
    ++loop.failures;
  }
  loop.wait = static_cast<std::uint16_t>((1u << (loop.failures - 1)) - 1);
}

// The recorded pass came back to its head. An idle one is repeated up to the last whole pass
// that ends before the next event or `until`.
void Cpu::end_recording(Cycles until) {
  recording_ = false;
  pass_done_ = false;
  LoopEntry& loop = loops_[rec_slot_];
  // A register the pass wrote before reading it holds what every pass leaves there; any other
  // must hold what the pass started from.
  // flags() holds N, Z, C and V in bits 31 to 28, the masks in bits 16 to 19.
  std::uint32_t kept_flags = 0;
  for (unsigned k = 0; k < 4; ++k) {
    if (((rec_written_ >> (16 + k)) & 1) == 0) {
      kept_flags |= 1u << (31 - k);
    }
  }
  bool same = rec_other_sp_ == other_sp_ && ((rec_flags_ ^ flags()) & kept_flags) == 0;
  for (unsigned n = 0; n < rec_r_.size() && same; ++n) {
    same = ((rec_written_ >> n) & 1) != 0 || rec_r_[n] == r_[n];
  }
  // A pass that polled a device repeats only while no event comes between (one that ran
  // during the pass may have changed what it read).
  const bool polls_hold = rec_poll_count_ == 0 || scheduler_->next_time() == rec_next_event_ ||
                          planted_ == PlantedFault::kPollAcrossEvent;
  const bool idle = !pass_dirty_ && exceptions_entered_ == rec_exceptions_ && !sleeping_ &&
                    !exc_dirty_ && !stop_requested_ && current_pc_ == rec_head_ && same &&
                    polls_hold;
  if (!idle) {
    abandon_recording();
    return;
  }
  loop.failures = 0;
  loop.wait = 0;
  ++loop.idle;
  const Cycles now = scheduler_->now();
  const Cycles period = now - rec_start_;
  loop.period = static_cast<std::uint32_t>(std::min<Cycles>(period, 0xFFFF'FFFFu));
  const Cycles limit =
      std::min({until, scheduler_->next_time(),
                planted_ == PlantedFault::kPollPastStable ? kNever : rec_stable_until_});
  if (period == 0 || limit <= now) {
    return;
  }
  Cycles passes = (limit - 1 - now) / period;
  Cycles cycles = passes * period;
  if (planted_ == PlantedFault::kOneCycleShort && passes > 0) {
    cycles -= 1;
  } else if (planted_ == PlantedFault::kAcrossEvent && limit != until) {
    passes += 1;
    cycles += period;
  }
  const std::uint64_t per_pass = instructions_ - rec_instructions_;
  // Whoever traces register accesses sees the skipped passes' polls as they would have come.
  if (observer_ != nullptr && rec_poll_count_ > 0) {
    for (Cycles p = 0; p < passes; ++p) {
      for (unsigned k = 0; k < rec_poll_count_; ++k) {
        const PollRead& read = rec_polls_[k];
        observer_->register_access(read.address, read.size, read.value, false,
                                   now + p * period + read.offset);
      }
    }
  }
  scheduler_->set_now(now + cycles);
  instructions_ += passes * per_pass;
  loop.skipped += passes;
  skip_counts_.passes += passes;
  skip_counts_.cycles += cycles;
  skip_counts_.instructions += passes * per_pass;
}

std::vector<Cpu::LoopStats> Cpu::loop_stats() const {
  std::vector<LoopStats> stats;
  for (const LoopEntry& loop : loops_) {
    if (loop.branch != ~0u) {
      stats.push_back(LoopStats{loop.branch, loop.kind == LoopKind::kCounting, loop.recorded,
                                loop.idle, loop.skipped});
    }
  }
  return stats;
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

CpuStop Cpu::run(Cycles until) {
  if (bus_->memory_version() != memory_version_) {
    refresh_memory();
  }
  stop_requested_ = false;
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
    if (debug_) {
      execute<Mode::kDebug>(false);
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
    }
  }
}

CpuStop Cpu::step() {
  if (bus_->memory_version() != memory_version_) {
    refresh_memory();
  }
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

// ---- debugging

bool Cpu::debug_read(std::uint32_t address, std::uint32_t& value) {
  if (address - kScsBase >= kScsSize || (address & 3) != 0) {
    return false;
  }
  value = system_.read(address - kScsBase, 4);
  return true;
}

bool Cpu::debug_peek(std::uint32_t address, std::uint32_t& value) {
  return address - kScsBase < kScsSize && system_.peek(address - kScsBase, value);
}

bool Cpu::debug_write(std::uint32_t address, std::uint32_t value) {
  if (address - kScsBase >= kScsSize || (address & 3) != 0) {
    return false;
  }
  system_.write(address - kScsBase, value, 4);
  return true;
}

void Cpu::add_breakpoint(std::uint32_t address) {
  address &= ~1u;
  if (!breakpoint_at(address)) {
    breakpoints_.push_back(address);
  }
  debug_ = true;
}

void Cpu::remove_breakpoint(std::uint32_t address) {
  address &= ~1u;
  std::erase(breakpoints_, address);
  update_debug();
}

void Cpu::add_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
  watchpoints_.push_back(Watchpoint{address, length == 0 ? 1 : length, kind});
  debug_ = true;
}

void Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
  length = length == 0 ? 1 : length;
  std::erase_if(watchpoints_, [&](const Watchpoint& w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  update_debug();
}

void Cpu::set_execution_observer(CoreObserver* observer) {
  execution_observer_ = observer;
  update_debug();
  stop_soon();  // a run in the fast loop goes on in the observed one
}

}  // namespace sim
