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
// cycle. After a device access the core leaves its fast loop, so newly scheduled events and
// changed interrupt lines are seen before the next instruction.

#include "core/cpu.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace sim {

using core::Insn;
using core::Op;

static_assert(std::endian::native == std::endian::little, "memories are read as little-endian");

namespace {

constexpr std::uint32_t kPpbBase = 0xE000E000;
constexpr std::uint32_t kPpbSize = 0x1000;

std::string hex(std::uint32_t v, int digits = 8) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, v);
  return text;
}

std::string encoding_text(std::uint32_t encoding, unsigned size) {
  return size == 4 ? hex(encoding >> 16, 4) + " " + hex(encoding & 0xFFFF, 4) : hex(encoding, 4);
}

}  // namespace

Cpu::Cpu(Bus& bus, Scheduler& scheduler, Diagnostics& diagnostics)
    : bus_(&bus), scheduler_(&scheduler), diag_(&diagnostics) {
  scheduler.bind(kEventSlotBase, this);
}

void Cpu::rebind(Bus& bus, Scheduler& scheduler, Diagnostics& diagnostics) {
  bus_ = &bus;
  scheduler_ = &scheduler;
  diag_ = &diagnostics;
  scheduler.bind(kEventSlotBase, this);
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
  for (const Bus::MemoryView& v : views) {
    if (fast_count_ < kMaxFast && v.size >= 4) {
      fast_[fast_count_++] = FastMemory{v.base, v.size, v.bytes, v.writable};
    }
    if (!v.writable && code_size == 0) {
      code_base = v.base;
      code_size = v.size & ~1u;
      code_bytes_ = v.bytes;
    }
  }
  const bool same_code = code_base == code_base_ && code_size == code_size_ &&
                         memory_version_ == bus_->memory_version();
  code_base_ = code_base;
  code_size_ = code_size;
  if (!same_code) {
    decoded_.assign(code_size / 2, Insn{});
  }
  memory_version_ = bus_->memory_version();
}

// ---- memory accesses

template <unsigned kSize>
bool Cpu::load(std::uint32_t address, std::uint32_t& value, unsigned phase) {
  if ((address & (kSize - 1)) != 0) [[unlikely]] {
    fault(address, "unaligned read of " + std::to_string(kSize) + " bytes at " + hex(address),
          phase + 2);
    return false;
  }
  for (unsigned i = 0; i < fast_count_; ++i) {
    const FastMemory& m = fast_[i];
    const std::uint32_t offset = address - m.base;
    if (offset < m.size && m.size - offset >= kSize) {
      if constexpr (kSize == 4) {
        std::uint32_t v;
        std::memcpy(&v, m.bytes + offset, 4);
        value = v;
      } else if constexpr (kSize == 2) {
        std::uint16_t v;
        std::memcpy(&v, m.bytes + offset, 2);
        value = v;
      } else {
        value = m.bytes[offset];
      }
      if (debug_) [[unlikely]] {
        check_watch(address, kSize, false);
      }
      return true;
    }
  }
  return load_slow(address, kSize, value, phase);
}

template <unsigned kSize>
bool Cpu::store(std::uint32_t address, std::uint32_t value, unsigned phase) {
  if ((address & (kSize - 1)) != 0) [[unlikely]] {
    fault(address, "unaligned write of " + std::to_string(kSize) + " bytes at " + hex(address),
          phase + 2);
    return false;
  }
  for (unsigned i = 0; i < fast_count_; ++i) {
    const FastMemory& m = fast_[i];
    const std::uint32_t offset = address - m.base;
    if (offset < m.size && m.size - offset >= kSize && m.writable) {
      if constexpr (kSize == 4) {
        std::memcpy(m.bytes + offset, &value, 4);
      } else if constexpr (kSize == 2) {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(m.bytes + offset, &v, 2);
      } else {
        m.bytes[offset] = static_cast<std::uint8_t>(value);
      }
      if (debug_) [[unlikely]] {
        check_watch(address, kSize, true);
      }
      return true;
    }
  }
  return store_slow(address, kSize, value, phase);
}

template bool Cpu::load<4>(std::uint32_t, std::uint32_t&, unsigned);
template bool Cpu::store<4>(std::uint32_t, std::uint32_t, unsigned);

bool Cpu::load_slow(std::uint32_t address, unsigned size, std::uint32_t& value, unsigned phase) {
  scheduler_->set_now(insn_start_ + 1 + phase);
  if (scheduler_->next_time() <= scheduler_->now()) {
    scheduler_->run_due();
  }
  exceptions_changed();
  bool ok;
  if (address - kPpbBase < kPpbSize) {
    ok = ppb_read(address, size, value);
  } else {
    ok = bus_->read(address, size, value);
    if (!ok) {
      fault(address, bus_->last_error(), phase + 2);
    }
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
  exceptions_changed();
  bool ok;
  if (address - kPpbBase < kPpbSize) {
    ok = ppb_write(address, size, value);
  } else {
    ok = bus_->write(address, size, value);
    if (!ok) {
      fault(address, bus_->last_error(), phase + 2);
    }
  }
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
    return Insn{};
  }
  if (core::is_32bit(hw1) && !half(pc + 2, hw2)) {
    fault(pc + 2, "instruction fetch from " + hex(pc + 2) + ", which is not memory", 1);
    return Insn{};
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
      decoded_[offset >> 1] = core::decode(hw1, hw2, pc);
      return decoded_[offset >> 1];
    }
  }
  return fetch_slow(pc);
}

// ---- the interpreter

void Cpu::execute(bool single) {
  Cycles t = scheduler_->now();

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
  auto condition = [this](unsigned cond) {
    switch (cond) {
      case 0:
        return flag_z();
      case 1:
        return !flag_z();
      case 2:
        return flag_c();
      case 3:
        return !flag_c();
      case 4:
        return flag_n();
      case 5:
        return !flag_n();
      case 6:
        return flag_v();
      case 7:
        return !flag_v();
      case 8:
        return flag_c() && !flag_z();
      case 9:
        return !flag_c() || flag_z();
      case 10:
        return flag_n() == flag_v();
      case 11:
        return flag_n() != flag_v();
      case 12:
        return !flag_z() && flag_n() == flag_v();
      default:
        return flag_z() || flag_n() != flag_v();
    }
  };

  if (!thumb_) {
    insn_start_ = t;
    fault(current_pc_,
          "instruction at " + hex(current_pc_) + " executed in ARM state (branch without bit 0)",
          1);
    scheduler_->set_now(t + 1);
    return;
  }

  std::uint32_t pc = current_pc_;
  std::uint64_t count = 0;
  const bool exempt_first = single || resume_at_ == pc;
  // Fixed during a run: the decode table changes entries but never moves.
  const Insn* const table = decoded_.data();
  const std::uint32_t table_base = code_base_;
  const std::uint32_t table_size = code_size_;
  const bool debug = debug_;
  std::uint32_t* const r = r_.data();
  Op op;
  unsigned cycles;
  std::uint32_t next;
  unsigned a;
  unsigned b;
  unsigned c;
  std::uint32_t imm;

  // Threaded dispatch (labels as values, a GCC and Clang extension): every handler ends in its
  // own jump to the next handler, which the host's branch predictor follows far better than one
  // shared switch.
  static const void* const kHandlers[] = {
      &&op_kUndecoded,     &&op_kLslImm,  &&op_kLsrImm,  &&op_kAsrImm,
      &&op_kMovsReg,       &&op_kAddsReg, &&op_kSubsReg, &&op_kAddsImm,
      &&op_kSubsImm,       &&op_kMovsImm, &&op_kCmpImm,  &&op_kAnds,
      &&op_kEors,          &&op_kLslsReg, &&op_kLsrsReg, &&op_kAsrsReg,
      &&op_kAdcs,          &&op_kSbcs,    &&op_kRorsReg, &&op_kTst,
      &&op_kRsbs,          &&op_kCmpReg,  &&op_kCmn,     &&op_kOrrs,
      &&op_kMuls,          &&op_kBics,    &&op_kMvns,    &&op_kAddHi,
      &&op_kCmpHi,         &&op_kMovHi,   &&op_kBx,      &&op_kBlx,
      &&op_kLdrLit,        &&op_kStrReg,  &&op_kStrhReg, &&op_kStrbReg,
      &&op_kLdrsbReg,      &&op_kLdrReg,  &&op_kLdrhReg, &&op_kLdrbReg,
      &&op_kLdrshReg,      &&op_kStrImm,  &&op_kLdrImm,  &&op_kStrbImm,
      &&op_kLdrbImm,       &&op_kStrhImm, &&op_kLdrhImm, &&op_kAdr,
      &&op_kAddRdSp,       &&op_kAddSp,   &&op_kSxth,    &&op_kSxtb,
      &&op_kUxth,          &&op_kUxtb,    &&op_kRev,     &&op_kRev16,
      &&op_kRevsh,         &&op_kPush,    &&op_kPop,     &&op_kStm,
      &&op_kLdm,           &&op_kCpsie,   &&op_kCpsid,   &&op_kBkpt,
      &&op_kNop,           &&op_kWfe,     &&op_kWfi,     &&op_kSev,
      &&op_kBcond,         &&op_kB,       &&op_kSvc,     &&op_kBl,
      &&op_kMsr,           &&op_kMrs,     &&op_kBarrier, &&op_kUndefined,
      &&op_kUnpredictable,
  };
  static_assert(
      sizeof kHandlers / sizeof kHandlers[0] == static_cast<std::size_t>(Op::kUnpredictable) + 1,
      "one handler per Op, in the order of the enum");

// Fetches the instruction at pc (decoded once per flash address) and jumps to its handler.
#define TRIVANE_DISPATCH()                                                   \
  do {                                                                       \
    current_pc_ = pc;                                                        \
    if (debug) [[unlikely]] {                                                \
      if (!(count == 0 && exempt_first) && breakpoint_at(pc)) {              \
        stop_breakpoint_ = true;                                             \
        goto done;                                                           \
      }                                                                      \
    }                                                                        \
    insn_start_ = t;                                                         \
    cycles = 1;                                                              \
    next = pc + 2;                                                           \
    if (const std::uint32_t offset = pc - table_base; offset < table_size) { \
      const Insn& slot = table[offset >> 1];                                 \
      op = slot.op;                                                          \
      a = slot.a;                                                            \
      b = slot.b;                                                            \
      c = slot.c;                                                            \
      imm = slot.imm;                                                        \
      if (op == Op::kUndecoded) [[unlikely]] {                               \
        goto slow_fetch;                                                     \
      }                                                                      \
    } else {                                                                 \
      goto slow_fetch;                                                       \
    }                                                                        \
    goto* kHandlers[static_cast<unsigned>(op)];                              \
  } while (false)

// Ends an instruction: counts its cycles and goes on with the next one unless the run stops.
#define NEXT()           \
  do {                   \
    t += cycles;         \
    pc = next;           \
    ++count;             \
    if (t >= stop_at_) { \
      goto done;         \
    }                    \
    TRIVANE_DISPATCH();  \
  } while (false)

  TRIVANE_DISPATCH();

slow_fetch : {
  const Insn insn = fetch_or_decode(pc);
  op = insn.op;
  a = insn.a;
  b = insn.b;
  c = insn.c;
  imm = insn.imm;
  goto* kHandlers[static_cast<unsigned>(op)];
}

op_kUndecoded:  // the fetch faulted
  next = pc;
  cycles = fault_cycles_;
  NEXT();

op_kLslImm : {
  const std::uint32_t m = r[c];
  c_ = ((m >> (32 - imm)) & 1) != 0;
  r[a] = m << imm;
  set_nz(r[a]);
  NEXT();
}
op_kLsrImm : {
  const std::uint32_t m = r[c];
  c_ = ((m >> (imm - 1)) & 1) != 0;
  r[a] = imm == 32 ? 0 : m >> imm;
  set_nz(r[a]);
  NEXT();
}
op_kAsrImm : {
  const auto m = static_cast<std::int32_t>(r[c]);
  c_ = ((m >> (imm - 1)) & 1) != 0;
  r[a] = static_cast<std::uint32_t>(m >> (imm == 32 ? 31 : imm));
  set_nz(r[a]);
  NEXT();
}
op_kMovsReg:
  r[a] = r[c];
  set_nz(r[a]);
  NEXT();
op_kAddsReg:
  r[a] = add(r[b], r[c], 0);
  NEXT();
op_kSubsReg:
  r[a] = add(r[b], ~r[c], 1);
  NEXT();
op_kAddsImm:
  r[a] = add(r[b], imm, 0);
  NEXT();
op_kSubsImm:
  r[a] = add(r[b], ~imm, 1);
  NEXT();
op_kMovsImm:
  r[a] = imm;
  set_nz(imm);
  NEXT();
op_kCmpImm:
  add(r[b], ~imm, 1);
  NEXT();

op_kAnds:
  r[a] &= r[c];
  set_nz(r[a]);
  NEXT();
op_kEors:
  r[a] ^= r[c];
  set_nz(r[a]);
  NEXT();
op_kOrrs:
  r[a] |= r[c];
  set_nz(r[a]);
  NEXT();
op_kBics:
  r[a] &= ~r[c];
  set_nz(r[a]);
  NEXT();
op_kMvns:
  r[a] = ~r[c];
  set_nz(r[a]);
  NEXT();
op_kMuls:
  r[a] *= r[c];
  set_nz(r[a]);
  NEXT();
op_kTst:
  set_nz(r[b] & r[c]);
  NEXT();
op_kAdcs:
  r[a] = add(r[a], r[c], c_);
  NEXT();
op_kSbcs:
  r[a] = add(r[a], ~r[c], c_);
  NEXT();
op_kRsbs:
  r[a] = add(~r[c], 0, 1);
  NEXT();
op_kCmpReg:
  add(r[b], ~r[c], 1);
  NEXT();
op_kCmn:
  add(r[b], r[c], 0);
  NEXT();
op_kLslsReg : {
  const std::uint32_t s = r[c] & 0xFF;
  const std::uint32_t m = r[a];
  if (s != 0) {
    if (s < 32) {
      c_ = ((m >> (32 - s)) & 1) != 0;
      r[a] = m << s;
    } else {
      c_ = s == 32 && (m & 1) != 0;
      r[a] = 0;
    }
  }
  set_nz(r[a]);
  NEXT();
}
op_kLsrsReg : {
  const std::uint32_t s = r[c] & 0xFF;
  const std::uint32_t m = r[a];
  if (s != 0) {
    if (s < 32) {
      c_ = ((m >> (s - 1)) & 1) != 0;
      r[a] = m >> s;
    } else {
      c_ = s == 32 && (m >> 31) != 0;
      r[a] = 0;
    }
  }
  set_nz(r[a]);
  NEXT();
}
op_kAsrsReg : {
  const std::uint32_t s = r[c] & 0xFF;
  const auto m = static_cast<std::int32_t>(r[a]);
  if (s != 0) {
    if (s < 32) {
      c_ = ((m >> (s - 1)) & 1) != 0;
      r[a] = static_cast<std::uint32_t>(m >> s);
    } else {
      c_ = m < 0;
      r[a] = static_cast<std::uint32_t>(m >> 31);
    }
  }
  set_nz(r[a]);
  NEXT();
}
op_kRorsReg : {
  const std::uint32_t s = r[c] & 0xFF;
  if (s != 0) {
    r[a] = std::rotr(r[a], static_cast<int>(s & 31));
    c_ = (r[a] >> 31) != 0;
  }
  set_nz(r[a]);
  NEXT();
}

op_kAddHi : {
  const std::uint32_t result = (a == 15 ? pc + 4 : r[a]) + (c == 15 ? pc + 4 : r[c]);
  if (a == 15) {
    next = result & ~1u;
    cycles = 3;
  } else if (a == 13) {
    write_sp(result);
  } else {
    r[a] = result;
  }
  NEXT();
}
op_kCmpHi:
  add(r[b], ~r[c], 1);
  NEXT();
op_kMovHi : {
  const std::uint32_t value = c == 15 ? pc + 4 : r[c];
  if (a == 15) {
    next = value & ~1u;
    cycles = 3;
  } else if (a == 13) {
    write_sp(value);
  } else {
    r[a] = value;
  }
  NEXT();
}
op_kBx : {
  const std::uint32_t target = c == 15 ? pc + 4 : r[c];
  cycles = 3;
  if (ipsr_ != 0 && (target >> 28) == 0xF) {
    current_pc_ = pc;
    cycles = exception_return(target, 0);
    next = current_pc_;
    NEXT();
  }
  branch_interworking(target);
  next = current_pc_;
  NEXT();
}
op_kBlx : {
  const std::uint32_t target = r[c];
  r[14] = (pc + 2) | 1;
  cycles = 3;
  branch_interworking(target);
  next = current_pc_;
  NEXT();
}

op_kLdrLit : {
  std::uint32_t v;
  cycles = 2;
  if (!load<4>(imm, v, 0)) {
    next = pc;
    NEXT();
  }
  r[a] = v;
  NEXT();
}
op_kLdrReg:
op_kLdrImm : {
  std::uint32_t v;
  cycles = 2;
  if (!load<4>(r[b] + (op == Op::kLdrImm ? imm : r[c]), v, 0)) {
    next = pc;
    NEXT();
  }
  r[a] = v;
  NEXT();
}
op_kLdrhReg:
op_kLdrhImm : {
  std::uint32_t v;
  cycles = 2;
  if (!load<2>(r[b] + (op == Op::kLdrhImm ? imm : r[c]), v, 0)) {
    next = pc;
    NEXT();
  }
  r[a] = v;
  NEXT();
}
op_kLdrbReg:
op_kLdrbImm : {
  std::uint32_t v;
  cycles = 2;
  if (!load<1>(r[b] + (op == Op::kLdrbImm ? imm : r[c]), v, 0)) {
    next = pc;
    NEXT();
  }
  r[a] = v;
  NEXT();
}
op_kLdrshReg : {
  std::uint32_t v;
  cycles = 2;
  if (!load<2>(r[b] + r[c], v, 0)) {
    next = pc;
    NEXT();
  }
  r[a] = static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
  NEXT();
}
op_kLdrsbReg : {
  std::uint32_t v;
  cycles = 2;
  if (!load<1>(r[b] + r[c], v, 0)) {
    next = pc;
    NEXT();
  }
  r[a] = static_cast<std::uint32_t>(static_cast<std::int8_t>(v));
  NEXT();
}
op_kStrReg:
op_kStrImm:
  cycles = 2;
  if (!store<4>(r[b] + (op == Op::kStrImm ? imm : r[c]), r[a], 0)) {
    next = pc;
  }
  NEXT();
op_kStrhReg:
op_kStrhImm:
  cycles = 2;
  if (!store<2>(r[b] + (op == Op::kStrhImm ? imm : r[c]), r[a], 0)) {
    next = pc;
  }
  NEXT();
op_kStrbReg:
op_kStrbImm:
  cycles = 2;
  if (!store<1>(r[b] + (op == Op::kStrbImm ? imm : r[c]), r[a], 0)) {
    next = pc;
  }
  NEXT();

op_kAdr:
  r[a] = imm;
  NEXT();
op_kAddRdSp:
  r[a] = r[13] + imm;
  NEXT();
op_kAddSp:
  write_sp(r[13] + imm);
  NEXT();
op_kSxth:
  r[a] = static_cast<std::uint32_t>(static_cast<std::int16_t>(r[c]));
  NEXT();
op_kSxtb:
  r[a] = static_cast<std::uint32_t>(static_cast<std::int8_t>(r[c]));
  NEXT();
op_kUxth:
  r[a] = r[c] & 0xFFFF;
  NEXT();
op_kUxtb:
  r[a] = r[c] & 0xFF;
  NEXT();
op_kRev:
  r[a] = __builtin_bswap32(r[c]);
  NEXT();
op_kRev16 : {
  const std::uint32_t m = r[c];
  r[a] = ((m & 0x00FF00FFu) << 8) | ((m >> 8) & 0x00FF00FFu);
  NEXT();
}
op_kRevsh : {
  const std::uint32_t m = r[c];
  const auto half = static_cast<std::uint16_t>(((m & 0xFF) << 8) | ((m >> 8) & 0xFF));
  r[a] = static_cast<std::uint32_t>(static_cast<std::int16_t>(half));
  NEXT();
}

op_kPush : {
  const std::uint32_t base = r[13] - 4 * c;
  std::uint32_t address = base;
  unsigned k = 0;
  bool ok = true;
  for (unsigned i = 0; i < 15 && ok; ++i) {
    if ((imm >> i) & 1) {
      ok = store<4>(address, r[i], k);
      address += 4;
      ++k;
    }
  }
  if (!ok) {
    next = pc;
    cycles = fault_cycles_;
    NEXT();
  }
  r[13] = base;
  cycles = 1 + c;
  NEXT();
}
op_kStm : {
  std::uint32_t address = r[b];
  unsigned k = 0;
  bool ok = true;
  for (unsigned i = 0; i < 8 && ok; ++i) {
    if ((imm >> i) & 1) {
      ok = store<4>(address, r[i], k);
      address += 4;
      ++k;
    }
  }
  if (!ok) {
    next = pc;
    cycles = fault_cycles_;
    NEXT();
  }
  r[b] = address;
  cycles = 1 + c;
  NEXT();
}
op_kPop:
op_kLdm : {
  const bool pop = op == Op::kPop;
  std::uint32_t address = pop ? r[13] : r[b];
  std::array<std::uint32_t, 16> values;
  unsigned k = 0;
  bool ok = true;
  for (unsigned i = 0; i < 16 && ok; ++i) {
    if ((imm >> i) & 1) {
      ok = load<4>(address, values[i], k);
      address += 4;
      ++k;
    }
  }
  if (!ok) {
    next = pc;
    cycles = fault_cycles_;
    NEXT();
  }
  for (unsigned i = 0; i < 8; ++i) {
    if ((imm >> i) & 1) {
      r[i] = values[i];
    }
  }
  if (!pop) {
    if (((imm >> b) & 1) == 0) {
      r[b] = address;
    }
    cycles = 1 + c;
    NEXT();
  }
  r[13] = address;
  if ((imm >> 15) == 0) {
    cycles = 1 + c;
    NEXT();
  }
  const std::uint32_t target = values[15];
  cycles = 3 + c;
  if (ipsr_ != 0 && (target >> 28) == 0xF) {
    current_pc_ = pc;
    cycles = exception_return(target, c - 1);
    next = current_pc_;
    NEXT();
  }
  branch_interworking(target);
  next = current_pc_;
  NEXT();
}

op_kCpsie:
  set_primask(false);
  NEXT();
op_kCpsid:
  set_primask(true);
  NEXT();
op_kBkpt:
  // Stops before the BKPT; resuming at it steps over it.
  if (!(count == 0 && exempt_first)) {
    stop_breakpoint_ = true;
    goto done;
  }
  NEXT();
op_kNop:
  NEXT();
op_kSev:
  event_register_ = true;
  NEXT();
op_kWfi:
  cycles = 2;
  sleeping_ = true;
  sleep_on_event_ = false;
  stop_soon();
  exc_dirty_ = true;
  NEXT();
op_kWfe:
  cycles = 2;
  if (event_register_) {
    event_register_ = false;
  } else {
    sleeping_ = true;
    sleep_on_event_ = true;
    stop_soon();
    exc_dirty_ = true;
  }
  NEXT();

op_kBcond:
  if (condition(a)) {
    next = imm;
    cycles = 3;
  }
  NEXT();
op_kB:
  next = imm;
  cycles = 3;
  NEXT();
op_kSvc:
  pending_svc_ = true;
  stop_soon();
  NEXT();
op_kBl:
  r[14] = (pc + 4) | 1;
  next = imm;
  cycles = 4;
  NEXT();
op_kMsr:
  sysm_write(a, r[b]);
  next = pc + 4;
  cycles = 4;
  NEXT();
op_kMrs:
  r[a] = sysm_read(b);
  next = pc + 4;
  cycles = 4;
  NEXT();
op_kBarrier:
  next = pc + 4;
  cycles = 4;
  NEXT();
op_kUndefined:
  fault(pc, "undefined instruction " + encoding_text(imm, c), 1);
  next = pc;
  NEXT();
op_kUnpredictable:
  fault(pc, "unpredictable instruction " + encoding_text(imm, c), 1);
  next = pc;
  NEXT();

done:
#undef NEXT
#undef TRIVANE_DISPATCH
  current_pc_ = pc;
  instructions_ += count;
  scheduler_->set_now(t);
  resume_at_.reset();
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
  for (;;) {
    if (locked_up_) {
      return CpuStop::kLockup;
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
    if (sleeping_) {
      const Cycles wake = std::min(until, scheduler_->next_time());
      if (wake == kNever) {
        return CpuStop::kLimit;  // asleep with nothing scheduled and no limit: forever
      }
      scheduler_->set_now(wake);
      continue;
    }
    stop_at_ = std::min(until, scheduler_->next_time());
    execute(false);
    if (const std::optional<CpuStop> stop = finish()) {
      return *stop;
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
      scheduler_->set_now(std::max(scheduler_->now(), scheduler_->next_time()));
    }
    return CpuStop::kLimit;
  }
  stop_at_ = 0;
  execute(true);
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
  if (address - kPpbBase >= kPpbSize || (address & 3) != 0) {
    return false;
  }
  value = ppb_read_word(address - kPpbBase);
  return true;
}

bool Cpu::debug_write(std::uint32_t address, std::uint32_t value) {
  if (address - kPpbBase >= kPpbSize || (address & 3) != 0) {
    return false;
  }
  ppb_write_word(address - kPpbBase, value, 0xFFFFFFFFu);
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
  debug_ = !breakpoints_.empty() || !watchpoints_.empty();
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
  debug_ = !breakpoints_.empty() || !watchpoints_.empty();
}

}  // namespace sim
