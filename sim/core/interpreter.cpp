// The interpreter of the Cortex-M0 core: one handler per operation of the decoded form, with its
// cycle counts, and the loads and stores of the fast path.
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
//
// LDM, STM, PUSH and POP are abandoned for an interrupt, as the Cortex-M0 abandons them (TRM
// 3.6.1): when an event due by the data phase of transfer k makes an exception pending that
// preempts, the instruction ends there after 1 + k cycles, transfer k not made, with registers
// and SP as before it, and the exception is entered at that cycle; after the return it runs
// again from its start (the transfers already made stay made, as on the bus, and devices,
// watchpoints and traces see them as they happened). So the handler starts 16 cycles after the
// request whatever transfer is in flight. A POP with PC is abandoned during its loads; the
// branch that follows them completes, as every other instruction does. An exception that the
// instruction's own access makes pending is taken after it, as after any instruction.

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "core/cpu.hpp"

namespace sim {

using core::Insn;
using core::Op;

static_assert(std::endian::native == std::endian::little, "memories are read as little-endian");

namespace {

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

}  // namespace

// ---- memory accesses

// A device access through the window of the last one, when no event falls due by its data
// phase and nothing records, traces or debugs; anything else goes the long way (load_slow,
// store_slow), which sets the time again and runs the events due.
template <unsigned kSize>
inline __attribute__((always_inline)) bool Cpu::load_device(std::uint32_t address,
                                                            std::uint32_t& value, unsigned phase) {
  const Cycles at = insn_start_ + 1 + phase;
  const std::uint32_t offset = address - device_.base;
  if (offset < device_.size && kSize <= device_.size - offset && scheduler_->next_time() > at &&
      !recording_ && observer_ == nullptr && !debug_) [[likely]] {
    scheduler_->set_now(at);
    pass_dirty_ = true;
    value = device_.device->read(offset, kSize);
    device_accessed();
    if constexpr (kSize == 4) {
      if (direct_entry(address).address != address) [[unlikely]] {
        take_direct(address, device_.device, offset);
      }
    }
    return true;
  }
  return load_slow(address, kSize, value, phase);
}

template <unsigned kSize>
inline __attribute__((always_inline)) bool Cpu::store_device(std::uint32_t address,
                                                             std::uint32_t value, unsigned phase) {
  const Cycles at = insn_start_ + 1 + phase;
  const std::uint32_t offset = address - device_.base;
  if (offset < device_.size && kSize <= device_.size - offset && scheduler_->next_time() > at &&
      !recording_ && observer_ == nullptr && !debug_) [[likely]] {
    scheduler_->set_now(at);
    device_.device->write(offset, Bus::lanes(value, kSize), kSize);
    device_accessed();
    return true;
  }
  return store_slow(address, kSize, value, phase);
}

template <unsigned kSize, bool kWatch>
inline __attribute__((always_inline)) bool Cpu::load(std::uint32_t address, std::uint32_t& value,
                                                     unsigned phase) {
  if ((address & (kSize - 1)) != 0) [[unlikely]] {
    fault(address, "unaligned read of " + std::to_string(kSize) + " bytes at " + hex(address),
          phase + 2);
    return false;
  }
  const std::uint8_t* p;
  [[maybe_unused]] bool in_ram = false;
  if (const std::uint32_t offset = address - ram_.base; offset < ram_.size) {
    p = ram_.bytes + offset;
    in_ram = true;
  } else if (const std::uint32_t rom_offset = address - rom_.base; rom_offset < rom_.size) {
    p = rom_.bytes + rom_offset;
  } else {
    if constexpr (kSize == 4) {
      // A register the model lets the core read directly, while its word stands.
      if (const DirectEntry& d = direct_entry(address);
          d.address == address && d.read.value != nullptr) {
        const Cycles at = insn_start_ + 1 + phase;
        if (*d.read.from <= at && at < *d.read.until && scheduler_->next_time() > at &&
            !recording_ && observer_ == nullptr && !debug_) [[likely]] {
          scheduler_->set_now(at);
          pass_dirty_ = true;
          value = *d.read.value;
          return true;
        }
      }
    }
    return load_device<kSize>(address, value, phase);
  }
  value = read_le<kSize>(p);
  if constexpr (kWatch) {
    if (recording_ && in_ram) [[unlikely]] {
      note_load(address, kSize, value);
    }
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
    return store_device<kSize>(address, value, phase);
  }
  std::uint8_t* p = ram_.bytes + offset;
  if constexpr (kWatch) {
    if (recording_) [[unlikely]] {
      const std::uint32_t held = read_le<kSize>(p);
      constexpr std::uint32_t kMask = kSize == 4 ? ~0u : (1u << (8 * kSize)) - 1;
      if (held != (value & kMask)) {
        pass_dirty_ = true;
      }
      note_store(address, kSize, value & kMask);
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

// ---- the interpreter

// Runs instructions from current_pc_ until virtual time reaches stop_at_ (0 after the first
// instruction when `single`), or something asks the core to stop. Mode::kDebug adds the
// breakpoint check before each instruction (run() picks it only while breakpoints or
// watchpoints exist, step() always); Mode::kRecord the checks of a pass being recorded;
// Mode::kVerify the fast loop's dispatch with the checks of a pass taken on a kept path.
template <Cpu::Mode kMode>
void Cpu::execute(bool single) {
  constexpr bool kDebug = kMode == Mode::kDebug;
  constexpr bool kRecord = kMode == Mode::kRecord;
  constexpr bool kVerify = kMode == Mode::kVerify;
  // Loads and stores check watchpoints and compare and note recorded loads and stores.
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
  // And the registers it read or wrote otherwise than by counting them (core::counted_register).
  [[maybe_unused]] std::uint32_t rec_general = rec_general_;
  constexpr std::uint32_t kUsed = core::kAllRegisters;
  [[maybe_unused]] const std::uint64_t* const uses = uses_.data();

  // Threaded dispatch (labels as values, a GCC and Clang extension): every handler ends in its
  // own jump to the next handler, which the host's branch predictor follows far better than one
  // shared switch. The table comes from the list that makes the Op enum, so entry n is the
  // handler of op n; a handler missing or left over is a build error (label not defined or
  // unused).
  static const void* const kHandlers[] = {
#define TRIVANE_OP_HANDLER(name, reads, writes) &&op_k##name,
#define TRIVANE_OP_HANDLER_COND(name, cond, reads) &&op_k##name,
      TRIVANE_CORE_OPS(TRIVANE_OP_HANDLER, TRIVANE_OP_HANDLER_COND)
#undef TRIVANE_OP_HANDLER_COND
#undef TRIVANE_OP_HANDLER
  };
  static_assert(std::size(kHandlers) == core::kOpCount);

// Fetches the instruction at pc (decoded once per flash address) and jumps to its handler.
#define TRIVANE_DISPATCH()                                                                    \
  do {                                                                                        \
    current_pc_ = pc;                                                                         \
    if constexpr (kDebug) {                                                                   \
      if (!(count == 0 && (single || resume_at_ == pc)) && breakpoint_at(pc)) {               \
        stop_breakpoint_ = true;                                                              \
        goto done;                                                                            \
      }                                                                                       \
    }                                                                                         \
    if constexpr (kRecord) {                                                                  \
      const std::uint64_t done_so_far = instructions_ + count;                                \
      if (pc == rec_head_ && done_so_far != rec_instructions_) {                              \
        pass_done_ = true;                                                                    \
        goto done;                                                                            \
      }                                                                                       \
      if (pass_dirty_ || done_so_far - rec_instructions_ > kMaxPassInstructions) {            \
        abandon_recording();                                                                  \
        goto done;                                                                            \
      }                                                                                       \
      note_point(t);                                                                          \
    }                                                                                         \
    insn_start_ = t;                                                                          \
    if (const std::uint32_t offset = pc - table_base; offset < table_size) {                  \
      ip = &table[offset >> 1];                                                               \
      if constexpr (kRecord) {                                                                \
        if (ip->op != Op::kUndecoded) {                                                       \
          const std::uint64_t use = uses[offset >> 1];                                        \
          rec_read |= static_cast<std::uint32_t>(use) & kUsed & ~rec_written;                 \
          rec_written |= static_cast<std::uint32_t>(use >> kWritesShift) & kUsed & ~rec_read; \
          rec_general |= static_cast<std::uint32_t>(use >> kGeneralShift);                    \
        }                                                                                     \
      }                                                                                       \
      goto* kHandlers[static_cast<unsigned>(ip->op)];                                         \
    }                                                                                         \
    goto slow_fetch;                                                                          \
  } while (false)

// In the fast loop, the instruction `n` halfwords on from the one just run: its entry in the
// decode table, or in the entries after fetched_ (see there), lies n entries on. An entry not
// decoded yet, and the two past the table's end, send it to the slow fetch, which finds it by pc.
#define TRIVANE_DISPATCH_ON(n)                        \
  do {                                                \
    if constexpr (kMode == Mode::kFast || kVerify) {  \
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
    if constexpr (kRecord) {                                       \
      note_transfer(pc, next_pc);                                  \
    }                                                              \
    [[maybe_unused]] bool on_path = true;                          \
    if constexpr (kVerify) {                                       \
      on_path = verify_transfer(pc, next_pc);                      \
    }                                                              \
    t += next_cycles;                                              \
    pc = next_pc;                                                  \
    ++count;                                                       \
    if (t >= stop_at_ || !on_path) {                               \
      goto done;                                                   \
    }                                                              \
    TRIVANE_DISPATCH();                                            \
  } while (false)
// A taken branch (3 cycles) to `target`. In the fast loop a backward one may start recording
// an idle pass (the run goes on in the recording loop) or advance a counting loop; in a pass
// being recorded it may advance a counting loop.
#define TAKE_BRANCH(target)                                                         \
  do {                                                                              \
    if constexpr (kRecord) {                                                        \
      if ((target) <= pc && t + 3 < stop_at_) {                                     \
        const EdgeResult edge = counting_edge(pc, t + 3);                           \
        if (edge.instructions != 0) {                                               \
          note_done_at_once();                                                      \
          t += 3 + edge.cycles;                                                     \
          pc = (target);                                                            \
          count += 1 + edge.instructions;                                           \
          TRIVANE_DISPATCH();                                                       \
        }                                                                           \
      }                                                                             \
    }                                                                               \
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
// the fast loop and in a pass being recorded (a no-op reads no register it depends on), up to
// where the run would stop between two of them.
#define NO_OP_RUN()                                                                   \
  do {                                                                                \
    if constexpr (kMode == Mode::kFast || kRecord) {                                  \
      if (ip->imm > 1 && skipping_allowed()) {                                        \
        if constexpr (kRecord) {                                                      \
          note_done_at_once();                                                        \
        }                                                                             \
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
// Before transfer k of a load or store multiple: abandons it (see the header comment) when an
// event due by the transfer's data phase pended an exception that preempts. Nothing falls due
// before the run's stop, so the check costs one comparison until then.
#define ABANDON_BEFORE(k)                                                  \
  do {                                                                     \
    if constexpr (kRecord) {                                               \
      note_point(t + 1 + (k));                                             \
    }                                                                      \
    if (t + 1 + (k) >= stop_at_ && abandon_at(t + 1 + (k))) [[unlikely]] { \
      NEXT_AT(1 + (k), pc);                                                \
    }                                                                      \
  } while (false)

  TRIVANE_DISPATCH();

slow_fetch:
  fetched_[0] = fetch_or_decode(pc);
  ip = fetched_.data();
  if constexpr (kRecord) {
    if (pc - table_base >= table_size) {
      rec_keepable_ = false;  // code outside the decoded memory may change under a kept verdict
    }
    const core::RegisterUse use = core::use_of(*ip);
    rec_read |= use.reads & ~rec_written;
    rec_written |= use.writes & ~rec_read;
    rec_general |= use.reads | use.writes;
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
  if constexpr (kRecord) {
    if (ip->a == ip->b) {
      note_count(rec_read, ip->b, r[ip->b], ip->imm, 0);
    }
  }
  r[ip->a] = add(r[ip->b], ip->imm, 0);
  NEXT_SEQ(1);
op_kSubsImm:
  if constexpr (kRecord) {
    if (ip->a == ip->b) {
      note_count(rec_read, ip->b, r[ip->b], ~ip->imm, 1);
    }
  }
  r[ip->a] = add(r[ip->b], ~ip->imm, 1);
  NEXT_SEQ(1);
op_kMovsImm:
  r[ip->a] = ip->imm;
  set_nz(ip->imm);
  NEXT_SEQ(1);
op_kCmpImm:
  if constexpr (kRecord) {
    note_count(rec_read, ip->b, r[ip->b], ~ip->imm, 1);
  }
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
      !kChecked && t + ip->c < stop_at_ && block < ram_.size && ram_.size - block >= 4 * ip->c) {
    // The whole block in SRAM (the stack pointer is word aligned), no event before its end: no
    // check can fail.
    std::uint8_t* p = ram_.bytes + block;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      std::memcpy(p, &r[std::countr_zero(bits)], 4);
      p += 4;
    }
  } else {
    std::uint32_t address = base;
    unsigned k = 0;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      ABANDON_BEFORE(k);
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
      ABANDON_BEFORE(k);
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
      ABANDON_BEFORE(k);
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
  if (const std::uint32_t block = address - ram_.base; !kChecked && t + count_regs < stop_at_ &&
                                                       block < ram_.size &&
                                                       ram_.size - block >= 4 * count_regs) {
    // The whole block in SRAM (the stack pointer is word aligned), no event before its last
    // load: no check can fail.
    const std::uint8_t* p = ram_.bytes + block;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      std::memcpy(&values[std::countr_zero(bits)], p, 4);
      p += 4;
    }
    address += 4 * count_regs;
  } else {
    unsigned k = 0;
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      ABANDON_BEFORE(k);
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
#undef ABANDON_BEFORE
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
    rec_general_ = rec_general;
  }
}

template void Cpu::execute<Cpu::Mode::kFast>(bool);
template void Cpu::execute<Cpu::Mode::kRecord>(bool);
template void Cpu::execute<Cpu::Mode::kVerify>(bool);
template void Cpu::execute<Cpu::Mode::kDebug>(bool);

// Runs the events due by `at`, the data phase of a load or store multiple's next transfer;
// true when they made an exception pending that preempts.
bool Cpu::abandon_at(Cycles at) {
  if (scheduler_->next_time() > at) {
    return false;
  }
  scheduler_->set_now(at);
  scheduler_->run_due();
  device_accessed();
  if (!exc_dirty_) {
    return false;
  }
  const unsigned n = system_.pending();
  return n != 0 && system_.priority(n) < execution_priority(true);
}

}  // namespace sim
