// Skipping of waits (see cpu.hpp): the classification of loops by their backward branch, the
// recording of a pass to see whether it is idle, its repetition up to the next event, and counting
// loops done in closed form.

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/cpu.hpp"

namespace sim {

using core::Insn;
using core::Op;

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
    if (core::is_no_op(i)) {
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

Cpu::EdgeResult Cpu::counting_edge(std::uint32_t branch_pc, Cycles t) {
  LoopEntry& loop = loops_[loop_slot(branch_pc)];
  if (loop.branch != branch_pc || loop.kind != LoopKind::kCounting) {
    return {};
  }
  return closed_form(loop, t);
}

Cpu::EdgeResult Cpu::back_edge(std::uint32_t branch_pc, std::uint32_t head, Cycles t,
                               std::uint64_t instructions) {
  LoopEntry& loop = loops_[loop_slot(branch_pc)];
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
  const bool on_kept_path =
      kept_.valid && kept_.head == head && &loop - loops_.data() == kept_.slot;
  if (on_kept_path && verdict_holds()) {
    std::uint64_t passes = 0;
    const Cycles cycles = skip_from(t, kept_.period, kept_.instructions, true, passes);
    if (passes > 0) {
      ++skip_counts_.kept;
      loop.skipped += passes;
      return EdgeResult{cycles, passes * kept_.instructions, false};
    }
    return {};  // too close to the next event: the pass runs
  }
  if (!on_kept_path && loop.wait > 0) {
    --loop.wait;
    return {};
  }
  if (!on_kept_path && t <= loop.no_record_until) {
    return {};
  }
  const Cycles period = on_kept_path ? kept_.period : loop.period;
  if (period != 0 && stop_at_ - t < kMinSkipPasses * period) {
    return {};  // too close to the next event for a skip to pay for the recording
  }
  start_pass(loop, head, t, instructions);
  // What the kept pass loads changed: a pass that takes its path again is verified, else it is
  // recorded.
  verifying_ = on_kept_path;
  if (verifying_) {
    ++skip_counts_.verified;
    verify_failed_ = false;
    verify_index_ = 0;
    verify_end_ = t + kept_.period;
  } else {
    ++skip_counts_.recorded;
    ++loop.recorded;
  }
  return EdgeResult{0, 0, true};
}

void Cpu::note_count(std::uint32_t read, unsigned n, std::uint32_t x, std::uint32_t m,
                     std::uint32_t c) {
  if (((read >> n) & 1) == 0) {
    return;  // a register the pass set itself before counting it
  }
  if (rec_count_n_ == rec_counts_.size()) {
    rec_counts_full_ = true;
    return;
  }
  rec_counts_[rec_count_n_++] =
      Count{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(c), x, m};
}

void Cpu::note_access(std::uint32_t address, unsigned size, std::uint32_t value, bool write,
                      Cycles stable) {
  const Cycles now = scheduler_->now();
  if (rec_access_count_ == rec_accesses_.size() || stable <= now) {
    pass_dirty_ = true;
    return;
  }
  rec_accesses_[rec_access_count_++] =
      Access{address, value, now, static_cast<std::uint8_t>(size), write};
  if (stable != kNever) {
    rec_room_ = std::min(rec_room_, stable - now);
  }
}

Device* Cpu::pass_device(std::uint32_t address, unsigned size) {
  std::uint32_t offset = 0;
  Device* device = device_for(address, size, offset);
  if (device == nullptr) {
    return nullptr;
  }
  const std::uint32_t base = address - offset;
  for (unsigned i = 0; i < rec_device_count_; ++i) {
    if (rec_devices_[i] == base) {
      return device;
    }
  }
  if (rec_device_count_ == rec_devices_.size() || !device->pass_begin()) {
    return nullptr;
  }
  rec_devices_[rec_device_count_++] = base;
  return device;
}

namespace {

// N, Z, C and V (bits 3 to 0) of x + m + c, as ADDS, SUBS and CMP of an immediate set them.
std::uint32_t add_flags(std::uint32_t x, std::uint32_t m, std::uint32_t c) {
  const std::uint64_t wide = std::uint64_t{x} + m + c;
  const auto r = static_cast<std::uint32_t>(wide);
  return (r >> 31) << 3 | (r == 0 ? 1u : 0u) << 2 | static_cast<std::uint32_t>(wide >> 32) << 1 |
         (((x ^ r) & (m ^ r)) >> 31);
}

}  // namespace

// Over a run of values x, x + d, ..., x + k d that does not wrap around, each flag of x + m + c
// changes at most once (C where x crosses 2^32 - m - c, and with C steady the sum runs on
// without a wrap, so N changes at most once, Z only at an end, and V follows the signs of x and
// the sum), so the flags are the same at every value when they and bit 31 of x are the same at
// both ends; and they are the same for every shorter run. The longest run is found by halving.
Cycles Cpu::counted_passes(const std::array<std::uint32_t, 15>& step, Cycles most) const {
  most = std::min<Cycles>(most, 0xFFFF'FFFFu);
  for (unsigned k = 0; k < rec_count_n_ && most > 0; ++k) {
    const Count& count = rec_counts_[k];
    const auto d = static_cast<std::int64_t>(static_cast<std::int32_t>(step[count.reg]));
    if (d == 0) {
      continue;
    }
    const std::uint32_t flags = add_flags(count.x, count.m, count.c);
    const auto same = [&](Cycles passes) {
      const std::int64_t x =
          static_cast<std::int64_t>(count.x) + static_cast<std::int64_t>(passes) * d;
      if (x < 0 || x > 0xFFFF'FFFF) {
        return false;
      }
      const auto at = static_cast<std::uint32_t>(x);
      return (at >> 31) == (count.x >> 31) && add_flags(at, count.m, count.c) == flags;
    };
    Cycles lo = 0;
    Cycles hi = most;
    while (lo < hi) {
      const Cycles mid = lo + (hi - lo + 1) / 2;
      if (same(mid)) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    most = lo;
  }
  return most;
}

// Starts recording or verifying a pass of `loop` from `head`, reached at cycle t.
void Cpu::start_pass(LoopEntry& loop, std::uint32_t head, Cycles t, std::uint64_t instructions) {
  recording_ = true;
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
  rec_general_ = 0;
  rec_count_n_ = 0;
  rec_counts_full_ = false;
  rec_access_count_ = 0;
  rec_room_ = kNever;
  rec_device_count_ = 0;
  rec_next_event_ = scheduler_->next_time();
  rec_load_count_ = 0;
  rec_store_count_ = 0;
  rec_stored_from_ = ~0u;
  rec_stored_to_ = 0;
  rec_window_ = (r_[13] - (kStoredWindow - kStoredAbove)) & ~63u;
  rec_stored_ = {};
  rec_keepable_ = true;
  rec_points_ = {};
  rec_transfer_count_ = 0;
}

// A load from SRAM in the pass being recorded, outside the window of stored bytes (note_load)
// and within the bytes stored elsewhere: the latest store that overlaps it gave those bytes.
void Cpu::note_far_load(std::uint32_t address, unsigned size, std::uint32_t value) {
  for (unsigned k = rec_store_count_; k-- > 0;) {
    const MemoryAccess& s = rec_stores_[k];
    if (address < s.address + s.size && s.address < address + size) {
      if (s.address > address || s.address + s.size < address + size) {
        rec_keepable_ = false;  // partly its own bytes
      }
      return;
    }
  }
  add_load(address, size, value);
}

// The values of the pass just ended, from rec_r_ to r_, into the kept verdict: registers, flags
// and the exception state before and after, and what it loaded and stored.
void Cpu::keep_pass_values() {
  kept_.start = rec_r_;
  std::copy_n(r_.begin(), kept_.end.size(), kept_.end.begin());
  kept_.start_flags = rec_flags_;
  kept_.end_flags = flags();
  kept_.other_sp = other_sp_;
  kept_.ipsr = ipsr_;
  kept_.primask = primask_;
  kept_.control = control_;
  kept_.loads = rec_load_count_;
  kept_.stores = rec_store_count_;
  std::copy_n(rec_loads_.begin(), rec_load_count_, kept_.load.begin());
  std::copy_n(rec_stores_.begin(), rec_store_count_, kept_.store.begin());
}

// After an idle pass from rec_r_ to r_: what it read and what it left.
void Cpu::keep_verdict(Cycles period, std::uint64_t instructions) {
  const bool keepable = rec_keepable_ && rec_access_count_ == 0 && period < kMaxKeptCycles;
  if (!keepable && kept_.valid && kept_.slot != rec_slot_) {
    return;  // another loop's verdict stays (it is checked again where it is used)
  }
  kept_.valid = keepable;
  kept_.misses = 0;
  if (!kept_.valid) {
    return;
  }
  kept_.slot = rec_slot_;
  kept_.head = rec_head_;
  kept_.period = period;
  kept_.instructions = instructions;
  kept_.read = rec_read_;
  kept_.written = rec_written_;
  keep_pass_values();
  kept_.points = rec_points_;
  kept_.transfers = rec_transfer_count_;
  std::copy_n(rec_transfers_.begin(), rec_transfer_count_, kept_.transfer.begin());
}

namespace {

// flags() bits N, Z, C, V (31 to 28) of the register-use bits 16 to 19 in `mask`.
std::uint32_t flag_bits(std::uint32_t mask) {
  std::uint32_t bits = 0;
  for (unsigned k = 0; k < 4; ++k) {
    if (((mask >> (16 + k)) & 1) != 0) {
      bits |= 1u << (31 - k);
    }
  }
  return bits;
}

}  // namespace

// Whether a pass from here is the kept one: the registers and flags it reads before writing them
// and every value it loads are those it was recorded with. Then it takes the same path, stores
// the same values at the same addresses and leaves the same registers.
bool Cpu::verdict_holds() const {
  for (unsigned n = 0; n < kept_.start.size(); ++n) {
    if (((kept_.read >> n) & 1) != 0 && r_[n] != kept_.start[n]) {
      return false;
    }
  }
  if (((flags() ^ kept_.start_flags) & flag_bits(kept_.read)) != 0 || other_sp_ != kept_.other_sp ||
      ipsr_ != kept_.ipsr || primask_ != kept_.primask || control_ != kept_.control) {
    return false;
  }
  if (planted_ == PlantedFault::kKeptAcrossChange) {
    return true;
  }
  for (unsigned k = 0; k < kept_.loads; ++k) {
    const MemoryAccess& a = kept_.load[k];
    const std::uint32_t offset = a.address - ram_.base;
    if (offset >= ram_.size) {
      return false;
    }
    std::uint32_t held = 0;
    std::memcpy(&held, ram_.bytes + offset, a.size);
    if (held != a.value) {
      return false;
    }
  }
  return true;
}

// What the first skipped pass leaves: its stores (the same as memory holds unless something
// wrote there since, as an exception's stacking does) and the registers and flags it writes.
void Cpu::apply_verdict() {
  for (unsigned k = 0; k < kept_.stores; ++k) {
    const MemoryAccess& a = kept_.store[k];
    const std::uint32_t offset = a.address - ram_.base;
    if (offset < ram_.size) {
      std::memcpy(ram_.bytes + offset, &a.value, a.size);
    }
  }
  for (unsigned n = 0; n < kept_.end.size(); ++n) {
    if (((kept_.written >> n) & 1) != 0) {
      r_[n] = kept_.end[n];
    }
  }
  const std::uint32_t written = flag_bits(kept_.written);
  set_flags((flags() & ~written) | (kept_.end_flags & written));
}

// Skips the whole passes of the kept pass from the head reached at `head_time` that end before
// the next event or the run's limit, and across the events on the way that change nothing the
// pass reads (skip_passes); answers the cycles skipped and sets `passes`.
Cycles Cpu::skip_from(Cycles head_time, Cycles period, std::uint64_t per_pass, bool crossing,
                      std::uint64_t& passes) {
  Cycles head = head_time;
  passes = skip_passes(head, period, until_, kNever, crossing);
  // The run stops at the next event now, which may be one a crossed event scheduled or the
  // held one, or at once when an exception is due.
  stop_at_ = exc_dirty_ || stop_requested_ ? 0 : std::min(until_, scheduler_->next_time());
  if (passes == 0) {
    return 0;
  }
  apply_verdict();
  skip_counts_.passes += passes;
  skip_counts_.cycles += passes * period;
  skip_counts_.instructions += passes * per_pass;
  return passes * period;
}

// Where an event due at `at` runs in the kept pass from the head reached at `head` (at most one
// period on): at the first cycle from it at which the pass starts an instruction or makes a
// transfer of a load or store multiple, as it runs without skipping.
Cycles Cpu::event_point(Cycles head, Cycles at) const {
  const Cycles offset = at - head;
  for (Cycles o = offset; o < kept_.period; ++o) {
    const std::uint64_t word = kept_.points[o / 64] >> (o % 64);
    if (word != 0) {
      return head + o + static_cast<Cycles>(std::countr_zero(word));
    }
    o |= 63;  // on to the next word
  }
  return head + kept_.period;
}

// Whole passes of `period` cycles from the head reached at `head` (moved on by them) that end
// before the next event, `until` and `stable`. With `crossing` (the kept pass, which polls no
// device) the next event, when it comes before those limits, runs at its cycle in the pass
// (event_point) while the skip goes on, if it leaves the exception state, the core's stop and
// event register as they were: the models say so by what they do to their interrupt lines. A
// pass that polls no device reads nothing else an event can change (models reach memory only
// through the core). Otherwise the skip ends there, at the pass's head before it: what the
// event changed in the exception state or the core's stop is held back to the event's cycle
// (kHeldSlot), which the pass's instructions before it, reading no device, cannot tell from
// running the event then.
std::uint64_t Cpu::skip_passes(Cycles& head, Cycles period, Cycles until, Cycles stable,
                               bool crossing) {
  std::uint64_t total = 0;
  Cycles ran = 0;  // the cycle the last event crossed ran at
  for (;;) {
    const Cycles next = scheduler_->next_time();
    const Cycles limit = std::min({until, next, stable});
    if (limit > head) {
      const Cycles passes = (limit - 1 - head) / period;
      head += passes * period;
      total += passes;
    }
    // An event a crossed one scheduled for a time already passed ends the skip too.
    if (!crossing || next >= until || next >= stable || next < head || (ran != 0 && next <= ran)) {
      return total;
    }
    const Cycles at = event_point(head, next);
    if (at >= until || at >= stable) {
      return total;
    }
    const bool event_register = event_register_;
    scheduler_->set_now(at);
    scheduler_->run_due();
    const bool quiet = (!exc_dirty_ || planted_ == PlantedFault::kAcrossReadEvent) &&
                       !stop_requested_ && event_register_ == event_register;
    if (!quiet) {
      held_exc_ = exc_dirty_;
      held_stop_ = stop_requested_;
      held_event_register_ = event_register_ != event_register;
      exc_dirty_ = false;
      stop_requested_ = false;
      event_register_ = event_register;
      scheduler_->schedule(kHeldSlot, 0, at);
      return total;
    }
    ++skip_counts_.crossed;
    ran = at;
  }
}

void Cpu::on_event(std::uint32_t /*kind*/) {
  if (held_event_register_) {
    held_event_register_ = false;
    event_register_ = true;
  }
  if (held_exc_) {
    held_exc_ = false;
    mark_exceptions_changed();
  }
  if (held_stop_) {
    held_stop_ = false;
    request_stop();
  }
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
// that ends before the next event or `until`, and whose device accesses all come before the
// times their values or effects change, and whose counting gives the flags it gave.
void Cpu::end_recording(Cycles until) {
  recording_ = false;
  pass_done_ = false;
  LoopEntry& loop = loops_[rec_slot_];
  const Cycles period = scheduler_->now() - rec_start_;
  // A register the pass wrote before reading it holds what every pass leaves there; one it only
  // counted moves on by as much each pass; any other must hold what the pass started from.
  // flags() holds N, Z, C and V in bits 31 to 28, the masks in bits 16 to 19.
  std::uint32_t kept_flags = 0;
  for (unsigned k = 0; k < 4; ++k) {
    if (((rec_written_ >> (16 + k)) & 1) == 0) {
      kept_flags |= 1u << (31 - k);
    }
  }
  bool same = rec_other_sp_ == other_sp_ && ((rec_flags_ ^ flags()) & kept_flags) == 0;
  std::array<std::uint32_t, 15> step{};
  bool counted = false;
  for (unsigned n = 0; n < rec_r_.size() && same; ++n) {
    if (((rec_written_ >> n) & 1) != 0 || rec_r_[n] == r_[n]) {
      continue;
    }
    same = ((rec_general_ >> n) & 1) == 0 && !rec_counts_full_;
    step[n] = r_[n] - rec_r_[n];
    counted = true;
  }
  // A pass that accessed a device repeats only while no event comes between (one that ran
  // during the pass may have changed what it read).
  const bool accesses_hold = rec_access_count_ == 0 || scheduler_->next_time() == rec_next_event_ ||
                             planted_ == PlantedFault::kPollAcrossEvent;
  bool idle = !pass_dirty_ && exceptions_entered_ == rec_exceptions_ && !sleeping_ && !exc_dirty_ &&
              !stop_requested_ && current_pc_ == rec_head_ && same && accesses_hold && period != 0;
  // Every device the pass wrote says whether the pass left it as it was.
  std::array<Device*, 4> devices{};
  for (unsigned i = 0; i < rec_device_count_ && idle; ++i) {
    devices[i] = bus_->device_at(rec_devices_[i], 1).device;
    idle = devices[i] != nullptr && devices[i]->pass_left_as_was(period);
  }
  if (!idle) {
    abandon_recording();
    return;
  }
  loop.failures = 0;
  loop.wait = 0;
  ++loop.idle;
  if (counted) {
    rec_keepable_ = false;  // a kept verdict leaves registers as the pass left them
  }
  keep_verdict(period, instructions_ - rec_instructions_);
  loop.period = static_cast<std::uint32_t>(std::min<Cycles>(period, 0xFFFF'FFFFu));
  skip_after_pass(until, period, instructions_ - rec_instructions_, counted ? &step : nullptr,
                  &devices);
}

// The pass verified on the kept path came back to its head: it is the kept pass with other
// values loaded when it took every jump of that path, ended at that path's cycle and left the
// registers and flags it does not write as they were. Its loads and what it left are kept.
void Cpu::end_verify(Cycles until) {
  recording_ = false;
  const Cycles now = scheduler_->now();
  if (!verify_failed_ && now < verify_end_) {
    return;  // cut short by an event or the run's limit: verified again at the next back edge
  }
  const std::uint32_t written = kept_.written;
  bool same = rec_other_sp_ == other_sp_ &&
              ((rec_flags_ ^ flags()) & ~flag_bits(written) & 0xF000'0000u) == 0;
  for (unsigned n = 0; n < rec_r_.size() && same; ++n) {
    same = ((written >> n) & 1) != 0 || rec_r_[n] == r_[n];
  }
  const bool idle = !verify_failed_ && verify_index_ == kept_.transfers && now == verify_end_ &&
                    current_pc_ == rec_head_ &&
                    instructions_ - rec_instructions_ == kept_.instructions && !pass_dirty_ &&
                    exceptions_entered_ == rec_exceptions_ && !sleeping_ && !exc_dirty_ &&
                    !stop_requested_ && rec_access_count_ == 0 && rec_keepable_ && same;
  if (!idle) {
    // Off the kept path (the loop's answer to what changed, most often): the next pass is
    // verified again, and after two such passes in a row one is recorded.
    if (++kept_.misses >= 2) {
      kept_.valid = false;
    }
    return;
  }
  kept_.misses = 0;
  keep_pass_values();
  ++loops_[rec_slot_].idle;
  skip_after_pass(until, kept_.period, kept_.instructions);
}

// After an idle pass that ended now: its repetitions up to the last whole pass that ends before
// the next event or `until`, and whose device accesses come before the times their values or
// effects change (pass p makes each access p periods after the recorded pass made it), and
// whose counting gives the flags it gave.
void Cpu::skip_after_pass(Cycles until, Cycles period, std::uint64_t per_pass,
                          const std::array<std::uint32_t, 15>* step,
                          const std::array<Device*, 4>* devices) {
  const Cycles now = scheduler_->now();
  if (period == 0) {
    return;
  }
  Cycles stable = kNever;
  bool changes = false;  // the pass after the last skipped one reads or does otherwise
  if (rec_room_ != kNever && planted_ != PlantedFault::kPollPastStable) {
    const Cycles stable_passes = (rec_room_ - 1) / period;
    stable = now + stable_passes * period + 1;
    const Cycles limit = std::min(until, scheduler_->next_time());
    changes = limit > now && stable_passes < (limit - 1 - now) / period;
  }
  // Events are crossed in the kept pass only (the planted faults below are of plain skips).
  const bool crossing = kept_.valid && kept_.slot == rec_slot_ && kept_.period == period &&
                        planted_ != PlantedFault::kOneCycleShort &&
                        planted_ != PlantedFault::kAcrossEvent;
  Cycles head = now;
  Cycles passes = skip_passes(head, period, until, stable, crossing);
  if (changes && planted_ == PlantedFault::kOnePassPastStable) {
    passes += 1;
    head += period;
  }
  if (step != nullptr) {
    const Cycles counting = counted_passes(*step, passes);
    changes = changes || counting < passes;
    head -= (passes - counting) * period;
    passes = counting;
  }
  Cycles cycles = head - now;
  if (planted_ == PlantedFault::kOneCycleShort && passes > 0) {
    cycles -= 1;
  } else if (planted_ == PlantedFault::kAcrossEvent && !changes &&
             std::min({until, scheduler_->next_time(), stable}) != until) {
    passes += 1;
    cycles += period;
  }
  if (changes) {
    loops_[rec_slot_].no_record_until = now + cycles + period;
  }
  // Whoever traces register accesses or pin changes hears the skipped passes' as they would
  // have come: each pass's accesses in order, and what each device told between them.
  std::array<Device*, 4> telling{};
  unsigned tellers = 0;
  for (unsigned i = 0; i < rec_device_count_ && devices != nullptr && passes > 0; ++i) {
    if ((*devices)[i]->pass_told_observers()) {
      telling[tellers++] = (*devices)[i];
    }
  }
  if (rec_access_count_ > 0 && (observer_ != nullptr || tellers > 0)) {
    for (Cycles p = 1; p <= passes; ++p) {
      const Cycles shift = p * period;
      Cycles from = rec_start_;
      for (unsigned k = 0; k < rec_access_count_; ++k) {
        const Access& a = rec_accesses_[k];
        for (unsigned i = 0; i < tellers; ++i) {
          telling[i]->pass_replay(shift, from, a.at);
        }
        if (observer_ != nullptr) {
          observer_->register_access(a.address, a.size, a.value, a.write, a.at + shift);
        }
        from = a.at;
      }
      for (unsigned i = 0; i < tellers; ++i) {
        telling[i]->pass_replay(shift, from, now);
      }
    }
  }
  if (planted_ != PlantedFault::kStampsNotMoved && passes > 0) {
    for (unsigned i = 0; i < rec_device_count_ && devices != nullptr; ++i) {
      (*devices)[i]->pass_shift(cycles);
    }
  }
  if (step != nullptr) {
    for (unsigned n = 0; n < step->size(); ++n) {
      r_[n] += static_cast<std::uint32_t>(passes) * (*step)[n];
    }
  }
  scheduler_->set_now(now + cycles);
  instructions_ += passes * per_pass;
  loops_[rec_slot_].skipped += passes;
  skip_counts_.passes += passes;
  skip_counts_.cycles += cycles;
  skip_counts_.instructions += passes * per_pass;
  if (rec_device_count_ > 0 && devices != nullptr) {
    skip_counts_.device_passes += passes;
  }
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

}  // namespace sim
