#pragma once
// ARMv6-M (Cortex-M0) core, cycle-counted as the Cortex-M0 runs with zero wait states: decode,
// execution, exceptions and the register file. Its NVIC, SCB registers and SysTick are the
// SystemControl model it holds, reached through that model's narrow interface. The core sees
// only the Bus, the Scheduler and Diagnostics; it includes no board header.
//
// A Cpu's state is plain data that a snapshot copies by assignment: the bus, scheduler,
// diagnostics and observers it is wired to, the views of that bus's memories and the skipping
// setting stay as they are (Kept), so an assigned core runs on its own board.
//
// Time: an instruction starting at cycle T ends at T + its cycles; the data phase of its k-th
// transfer (k = 0 for single loads and stores) happens at T + 1 + k, which is what
// scheduler.now() shows to a device answering it. Exception entry and return take 16 cycles
// (a returning POP one more per register besides PC); a tail-chain at a return takes 8, a late
// arrival during the stacking is entered on the same frame, and LDM, STM, PUSH and POP are
// abandoned for an interrupt and restarted after it (exception.cpp, interpreter.cpp). The core
// runs scheduler events between instructions, before a device or core-register access when they
// are due by then, and during a load or store multiple and the stacking.
//
// Waiting is skipped, exact to the cycle (set_skipping): when a loop pass that starts at a
// backward branch's target comes back there with registers and flags as they were (or, for
// those it wrote before reading them, as any pass leaves them, or, for those it only counts by a
// constant, moved on by that constant), having stored no value that differs from what memory
// held, written no core register and no device but those that state the pass left them as they
// were but for time stamps that moved with it (Device::pass_left_as_was), read none but device
// registers whose values stand still (Device::stable_until) with no event in between, and taken
// no exception, every further pass up to the next scheduled event (or the run's limit, or the
// time a value read or a write's effect changes, or the pass whose count would give other flags)
// is the same pass; time, the instruction count and the counted registers move on by those whole
// passes at once, the devices move their stamps on, and observers hear the skipped passes'
// accesses and pin changes at their cycles. A loop
// whose body only counts one register down by a constant and branches back while it is not
// zero (SUBS Rd, #d; BNE, with no-ops) is advanced in closed form to its last iteration that
// ends before the next event, and a run of no-ops is done at once up to the next event. Either
// way every instruction after the skip starts at the cycle it starts at without skipping.
// The verdict of an idle pass that polls no device is kept: at each later back edge to its head
// it holds again when the registers and flags the pass reads before writing them and every value
// it loads from SRAM are those it was recorded with (whoever changed them: a handler, a debugger,
// a restored snapshot), and the passes are skipped at once, the first one's stores and registers
// applied; a pass whose loads changed runs once with the plain dispatch, each jump checked against
// the kept path, instead of being recorded again. While such a skip goes on, an event due in it
// runs at the cycle it runs at without skipping (an instruction's start or a transfer of a load or
// store multiple in the pass) when it leaves the exception state and the core's stop as they were;
// otherwise the skip ends at the pass before it and what the event changed there is held back to
// its cycle. Nothing is skipped while breakpoints or watchpoints are set, in single steps, or
// while skipping_allowed() is false.
//
// UNDEFINED and UNPREDICTABLE encodings, unaligned accesses, bus faults, fetches outside memory
// and branches to an even address raise HardFault; a fault at execution priority below 0 locks
// the core up. BKPT stops run() before it (kBreakpoint); running on from there steps over it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus.hpp"
#include "bus/device.hpp"
#include "core/insn.hpp"
#include "core/system_control.hpp"
#include "time/observer.hpp"
#include "time/scheduler.hpp"

namespace sim {

// Why run() or step() returned.
enum class CpuStop {
  kLimit,       // virtual time reached the limit
  kBreakpoint,  // the next instruction's address is a breakpoint (not yet executed)
  kWatchpoint,  // a data access hit a watchpoint (the instruction completed)
  kFault,       // a HardFault was taken (see last_fault())
  kLockup,      // a fault inside HardFault: the core stopped, as the chip does
};

struct CpuFault {
  std::uint32_t pc;       // address of the instruction that faulted
  std::uint32_t address;  // data address for bus faults, else the pc
  std::string what;       // "unmapped read of 4 bytes at 0x...", "undefined instruction 0x...", ...
};

// The registers where the core faulted, as they stood before the HardFault entry or the lockup:
// r0-r12, the active SP, LR, the PC of the faulting instruction, and xPSR.
struct CpuFaultContext {
  std::array<std::uint32_t, 16> r{};
  std::uint32_t xpsr = 0;
};

class Cpu : public IrqSink, private ProcessorCore, private EventTarget {
 public:
  // Scheduler target slots 0 to 7 belong to the core (SysTick and friends).
  static constexpr std::uint32_t kEventSlotBase = 0;
  static constexpr std::uint32_t kEventSlots = 8;
  static constexpr std::uint32_t kHeldSlot = kEventSlotBase + 1;

  Cpu(Bus& bus, Scheduler& scheduler, Diagnostics& diagnostics);
  Cpu(const Cpu&) = default;
  Cpu& operator=(const Cpu&) = default;

  // Power-on reset of core and system control space: MSP and PC from words 0 and 1 of the vector
  // table at vector_base() (the chip's switch is not the core's to reset). Interrupt lines that are
  // high pend again at once. A table outside memory locks the core up.
  void reset();

  // Base of the vector table used at reset and on exception entry (0x00000000 or, with the
  // chip's vectors-in-RAM switch, 0x20000000).
  void set_vector_base(std::uint32_t base) { vector_base_ = base; }
  std::uint32_t vector_base() const { return vector_base_; }

  // Runs instructions until the scheduler's time reaches `until`, running due scheduler events
  // between instructions; stops early on a breakpoint, a watchpoint, a HardFault or lockup.
  // Asleep (WFI, WFE) it moves time on to the next event. The last instruction may end a few
  // cycles past `until`. A core asleep with no event scheduled and `until` = kNever returns.
  CpuStop run(Cycles until);
  // One instruction (an SVC or faulting one with its exception entry), or one exception entry,
  // or, asleep, a move of time to the next event. Steps over a breakpoint at the PC.
  CpuStop step();

  // Whether run() stops when a HardFault is taken (default true).
  void set_stop_on_fault(bool stop) { stop_on_fault_ = stop; }
  const std::optional<CpuFault>& last_fault() const { return fault_; }
  // The registers at that fault; empty before the first and after a reset.
  const std::optional<CpuFaultContext>& fault_context() const { return fault_context_; }
  bool locked_up() const { return locked_up_; }

  // Interrupt request line (0 to 31) of the NVIC (see SystemControl). May be called at any
  // time, also from device events.
  void set_irq(unsigned line, bool level) override { system_.set_irq(line, level); }

  // Registers: 0-12, 13 (the active SP), 14 (LR), 15 (PC of the next instruction). Writes to
  // SP clear bits 1:0 and writes to PC bit 0, as the core does.
  std::uint32_t reg(unsigned n) const;
  void set_reg(unsigned n, std::uint32_t value);
  // N Z C V in bits 31:28, T in bit 24, the exception number in bits 5:0. set_xpsr takes the
  // flags and T; the exception number follows the core's own exception state.
  std::uint32_t xpsr() const;
  void set_xpsr(std::uint32_t value);
  // The exception being handled (IPSR), 0 in thread mode.
  unsigned exception_number() const { return ipsr_; }
  std::uint32_t msp() const;
  std::uint32_t psp() const;
  std::uint32_t primask() const;
  std::uint32_t control() const;

  // Address of the instruction being executed (for reports made during its bus accesses).
  const std::uint32_t* current_pc_ptr() const { return &current_pc_; }

  std::uint64_t instructions() const { return instructions_; }

  // Skipping of waits (see the header comment); on by default.
  void set_skipping(bool on) {
    skip_enabled_ = on;
    recording_ = false;
    kept_.valid = false;
  }
  bool skipping() const { return skip_enabled_; }
  // Whether the core may skip now: the one place that says when a skip would not be exact for
  // someone watching (add any per-instruction hook here).
  bool skipping_allowed() const { return skip_enabled_ && !debug_; }
  // What skipping has saved so far.
  struct SkipCounts {
    std::uint64_t passes = 0;         // idle passes skipped
    std::uint64_t iterations = 0;     // counting-loop iterations done in closed form
    Cycles cycles = 0;                // cycles covered by both, and by runs of no-ops
    std::uint64_t instructions = 0;   // instructions covered so, not run one by one
    std::uint64_t recorded = 0;       // passes recorded, idle or not
    std::uint64_t kept = 0;           // skips made on a kept verdict, without recording
    std::uint64_t verified = 0;       // passes verified on a kept verdict's path
    std::uint64_t crossed = 0;        // events run at their cycle while a skip went on
    std::uint64_t device_passes = 0;  // of the passes skipped, those that wrote devices
  };
  const SkipCounts& skip_counts() const { return skip_counts_; }
  // The loops the skipping has seen (by their backward branch), for reports of what it takes and
  // what it declines.
  struct LoopStats {
    std::uint32_t branch = 0;    // address of the backward branch
    bool counting = false;       // done in closed form; else its passes are recorded
    std::uint64_t recorded = 0;  // passes recorded
    std::uint64_t idle = 0;      // of those, idle ones
    std::uint64_t skipped = 0;   // passes or iterations skipped
  };
  std::vector<LoopStats> loop_stats() const;
  // Deliberately wrong skips, so that the test that compares runs with and without skipping can
  // show it catches them. Never set outside that test.
  enum class PlantedFault {
    kNone,
    kOneCycleShort,
    kAcrossEvent,
    kNoOpRunPastEvent,
    kPollAcrossEvent,
    kPollPastStable,
    kKeptAcrossChange,      // a kept verdict used although a value the pass loads changed
    kAcrossReadEvent,       // a skip goes on across an event that changed the exception state
    kOnePassPastStable,     // one pass more than the devices' stated times allow
    kStampsNotMoved,        // the devices' time stamps stay where the recorded pass left them
    kReplayDropsPinChange,  // the board leaves out one pin change it tells again (board.cpp)
  };
  void plant_skip_fault(PlantedFault fault) { planted_ = fault; }
  PlantedFault planted_skip_fault() const { return planted_; }

  // Told of register accesses and exception entries (nullptr: no one).
  void set_observer(TraceObserver* observer) { observer_ = observer; }
  TraceObserver* observer() const { return observer_; }
  // Makes run() return (kLimit) after the current instruction or event, e.g. when a model
  // reported misuse.
  void request_stop() {
    stop_requested_ = true;
    stop_soon();
  }

  // Word access to the system control space (NVIC, SysTick, SCB at 0xE000E000-0xE000EFFF) for
  // debuggers, with the effects a firmware access has (reading SYST_CSR clears COUNTFLAG).
  // False for an address outside that block or not word aligned.
  bool debug_read(std::uint32_t address, std::uint32_t& value);
  bool debug_write(std::uint32_t address, std::uint32_t value);
  // A read through the debug port, which changes nothing: COUNTFLAG stays set, as a debugger's
  // read (AHB-AP MasterType 1) leaves it. False for an address outside the block, not word
  // aligned, or at a register the Cortex-M0 does not have.
  bool debug_peek(std::uint32_t address, std::uint32_t& value);

  // Debugging.
  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  enum class Watch { kRead, kWrite, kAccess };
  void add_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind);
  // Address of the data access that stopped the last run with kWatchpoint.
  std::uint32_t watch_hit() const { return watch_hit_; }

  // Tells `observer` (nullptr: none) of every instruction, exception entry and return, and sleep
  // (see time/observer.hpp); while one is attached the core runs its debug loop, and
  // skipping_allowed() is false. Copied with the core; its owner decides what a copy keeps.
  void set_execution_observer(TraceObserver* observer);
  TraceObserver* execution_observer() const { return execution_observer_; }

 private:
  // A memory region the core reads and writes directly.
  struct FastMemory {
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    std::uint8_t* bytes = nullptr;
    bool writable = false;
  };
  struct Watchpoint {
    std::uint32_t address;
    std::uint32_t length;
    Watch kind;
  };
  static constexpr unsigned kMaxFast = 4;

  // Memory, fetch and running (cpu.cpp); the interpreter (interpreter.cpp).
  void refresh_memory();
  CpuStop run_within(Cycles until);
  std::optional<CpuStop> service();
  std::optional<CpuStop> finish();
  // How execute() runs: plain; recording an idle pass (its checks at each instruction, no
  // breakpoints); verifying that a pass takes a kept verdict's path (the plain dispatch, each
  // taken branch checked, loads and stores noted); or debugging (breakpoints and watchpoints, no
  // skipping).
  enum class Mode { kFast, kRecord, kVerify, kDebug };
  template <Mode kMode>
  void execute(bool single);
  core::Insn fetch_slow(std::uint32_t pc);
  core::Insn fetch_or_decode(std::uint32_t pc);
  // In the decode table a no-op's imm holds the number of no-ops from it on (see cpu.cpp).
  std::uint32_t no_op_run(std::uint32_t offset) const;
  // Data accesses; kWatch checks watchpoints (when any are set).
  template <unsigned kSize, bool kWatch = true>
  bool load(std::uint32_t address, std::uint32_t& value, unsigned phase);
  template <unsigned kSize, bool kWatch = true>
  bool store(std::uint32_t address, std::uint32_t value, unsigned phase);
  // After a device or core register access: an event it scheduled before the run's stop ends
  // the run there. A changed interrupt line or exception state ends it after this instruction by
  // itself (exceptions_changed).
  void device_accessed() {
    if (scheduler_->next_time() < stop_at_) {
      stop_at_ = scheduler_->next_time();
    }
  }
  // Takes the device window of the bus again when its windows changed.
  void refresh_devices() {
    if (bus_->device_version() != device_version_) {
      device_ = Bus::DeviceWindow{};
      device_version_ = bus_->device_version();
    }
    direct_.fill(DirectEntry{});
  }
  // The device window that holds an access of `size` bytes at `address` (not a core
  // register), remembered for the next access; nullptr where no device answers.
  Device* device_for(std::uint32_t address, unsigned size, std::uint32_t& offset) {
    offset = address - device_.base;
    if (offset < device_.size && size <= device_.size - offset) [[likely]] {
      return device_.device;
    }
    return new_device_for(address, size, offset);
  }
  [[gnu::noinline]] Device* new_device_for(std::uint32_t address, unsigned size,
                                           std::uint32_t& offset);
  bool abandon_at(Cycles at);
  template <unsigned kSize>
  bool load_device(std::uint32_t address, std::uint32_t& value, unsigned phase);
  template <unsigned kSize>
  bool store_device(std::uint32_t address, std::uint32_t value, unsigned phase);
  bool load_slow(std::uint32_t address, unsigned size, std::uint32_t& value, unsigned phase);
  bool store_slow(std::uint32_t address, unsigned size, std::uint32_t value, unsigned phase);
  // The fault of a device access the bus refused.
  [[gnu::noinline]] void bus_fault(std::uint32_t address, unsigned phase);
  [[gnu::noinline]] bool load_general(std::uint32_t address, unsigned size, std::uint32_t& value,
                                      unsigned phase);
  [[gnu::noinline]] bool store_general(std::uint32_t address, unsigned size, std::uint32_t value,
                                       unsigned phase);
  void fault(std::uint32_t address, std::string what, unsigned cycles);
  // Debugging (debug.cpp).
  void check_watch(std::uint32_t address, unsigned size, bool write);
  bool breakpoint_at(std::uint32_t address) const;
  // Registers and flags.
  void write_sp(std::uint32_t value) { r_[13] = value & ~3u; }
  bool flag_n() const { return (nres_ >> 31) != 0; }
  bool flag_z() const { return zres_ == 0; }
  bool flag_c() const { return c_ != 0; }
  bool flag_v() const { return (vres_ >> 31) != 0; }
  // N, Z, C and V in bits 31 to 28.
  std::uint32_t flags() const {
    return (flag_n() ? 1u << 31 : 0) | (flag_z() ? 1u << 30 : 0) | (flag_c() ? 1u << 29 : 0) |
           (flag_v() ? 1u << 28 : 0);
  }
  void set_flags(std::uint32_t nzcv) {
    nres_ = nzcv & 0x80000000u;
    zres_ = (nzcv >> 30) & 1 ? 0 : 1;
    c_ = (nzcv >> 29) & 1;
    vres_ = (nzcv << 3) & 0x80000000u;
  }
  void branch_interworking(std::uint32_t target);
  void stop_soon() { stop_at_ = 0; }
  void update_debug() {
    debug_ = !breakpoints_.empty() || !watchpoints_.empty() || execution_observer_ != nullptr;
  }

  // Skipping (skipping.cpp). What a taken backward branch that arrived at `head` at cycle t leads
  // to: cycles and instructions done in closed form, or the start of recording a pass.
  struct EdgeResult {
    Cycles cycles = 0;
    std::uint64_t instructions = 0;
    bool record = false;
  };
  struct LoopEntry;
  EdgeResult back_edge(std::uint32_t branch_pc, std::uint32_t head, Cycles t,
                       std::uint64_t instructions);
  EdgeResult closed_form(LoopEntry& loop, Cycles t);
  // A taken backward branch at `branch_pc` inside a pass being recorded, arriving at cycle t: a
  // counting loop seen before is done in closed form; any other is left as it is.
  EdgeResult counting_edge(std::uint32_t branch_pc, Cycles t);
  static unsigned loop_slot(std::uint32_t branch_pc) {
    return ((branch_pc >> 1) ^ (branch_pc >> 9)) % kLoopSlots;
  }
  void classify(LoopEntry& loop, std::uint32_t head);
  void end_recording(Cycles until);
  void end_verify(Cycles until);
  void start_pass(LoopEntry& loop, std::uint32_t head, Cycles t, std::uint64_t instructions);
  // After an idle pass; `step` says by how much each counted register moves a pass (nullptr:
  // none), `devices` the devices the pass wrote.
  void skip_after_pass(Cycles until, Cycles period, std::uint64_t per_pass,
                       const std::array<std::uint32_t, 15>* step = nullptr,
                       const std::array<Device*, 4>* devices = nullptr);
  // A taken branch or other jump of the pass being recorded, or of one being verified against
  // the kept path (false when it leaves that path).
  void note_transfer(std::uint32_t from, std::uint32_t to) {
    if (rec_transfer_count_ == rec_transfers_.size()) {
      rec_keepable_ = false;
      return;
    }
    rec_transfers_[rec_transfer_count_++] = Transfer{from, to};
  }
  bool verify_transfer(std::uint32_t from, std::uint32_t to) {
    if (verify_index_ < kept_.transfers && kept_.transfer[verify_index_].from == from &&
        kept_.transfer[verify_index_].to == to) {
      ++verify_index_;
      return true;
    }
    verify_failed_ = true;
    return false;
  }
  void abandon_recording();
  // While recording: a counting instruction (core::counted_register) adds m + c to register n,
  // which holds x; kept when n is one the pass read before writing it (`read`).
  void note_count(std::uint32_t read, unsigned n, std::uint32_t x, std::uint32_t m,
                  std::uint32_t c);
  // While recording: a device access the pass may repeat, whose effect stands still until
  // `stable` (Device::stable_until, Device::written_stable_until).
  void note_access(std::uint32_t address, unsigned size, std::uint32_t value, bool write,
                   Cycles stable);
  // While recording: the device a store to `address` goes to, begun (Device::pass_begin) at its
  // first; nullptr where the pass cannot be repeated across such a store.
  Device* pass_device(std::uint32_t address, unsigned size);
  // The most passes, up to `most`, over which every counting instruction of the recorded pass
  // gives the flags it gave there, with each counted register moved on by `step` a pass.
  Cycles counted_passes(const std::array<std::uint32_t, 15>& step, Cycles most) const;
  // While recording: the pass did at once what its instructions one by one would have marked
  // (a counting loop in closed form, a run of no-ops): it runs, but no verdict is kept of it.
  void note_done_at_once() { rec_keepable_ = false; }
  void keep_pass_values();
  void keep_verdict(Cycles period, std::uint64_t instructions);
  bool verdict_holds() const;
  void apply_verdict();
  Cycles skip_from(Cycles head_time, Cycles period, std::uint64_t per_pass, bool crossing,
                   std::uint64_t& passes);
  std::uint64_t skip_passes(Cycles& head, Cycles period, Cycles until, Cycles stable,
                            bool crossing);
  Cycles event_point(Cycles head, Cycles at) const;
  // A load from or store to SRAM in the pass being recorded. Bytes the pass stored before are its
  // own values; others are what it depends on. Which bytes it stored is a bit per byte in a
  // window around the stack pointer it started with (its pushes and locals), 64-byte aligned so
  // that an aligned access's bits lie in one word, and the list of stores elsewhere.
  void note_load(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (!rec_keepable_) {
      return;
    }
    const std::uint32_t at = address - rec_window_;
    if (at >= kStoredWindow) {
      if (address < rec_stored_to_ && rec_stored_from_ < address + size) {
        note_far_load(address, size, value);
      } else {
        add_load(address, size, value);
      }
      return;
    }
    const std::uint64_t mask = ((std::uint64_t{1} << size) - 1) << (at % 64);
    const std::uint64_t own = rec_stored_[at / 64] & mask;
    if (own == 0) {
      add_load(address, size, value);
    } else if (own != mask) {
      rec_keepable_ = false;  // partly its own bytes
    }
  }
  void note_far_load(std::uint32_t address, unsigned size, std::uint32_t value);
  void add_load(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (rec_load_count_ == rec_loads_.size()) {
      rec_keepable_ = false;
      return;
    }
    rec_loads_[rec_load_count_++] = MemoryAccess{address, size, value};
  }
  void note_store(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (!rec_keepable_) {
      return;
    }
    if (rec_store_count_ == rec_stores_.size()) {
      rec_keepable_ = false;
      return;
    }
    rec_stores_[rec_store_count_++] = MemoryAccess{address, size, value};
    if (const std::uint32_t at = address - rec_window_; at < kStoredWindow) {
      rec_stored_[at / 64] |= ((std::uint64_t{1} << size) - 1) << (at % 64);
    } else {
      rec_stored_from_ = std::min(rec_stored_from_, address);
      rec_stored_to_ = std::max(rec_stored_to_, address + size);
    }
  }
  void note_point(Cycles at) {
    const Cycles offset = at - rec_start_;
    if (offset < kMaxKeptCycles) {
      rec_points_[offset / 64] |= std::uint64_t{1} << (offset % 64);
    } else {
      rec_keepable_ = false;
    }
  }
  // The core's own event (slot kHeldSlot): an exception change or stop that a skip held back
  // from an event it ran ahead of the pass's instructions before it (skipping.cpp).
  void on_event(std::uint32_t kind) override;

  // ProcessorCore: what the system control space tells the core.
  void exceptions_changed() override { mark_exceptions_changed(); }
  void send_event() override { event_register_ = true; }
  unsigned current_exception() const override { return ipsr_; }

  // Exceptions and special registers (exception.cpp).
  void take_pending_fault();
  void take_svc();
  void raise_hardfault(CpuFault fault, std::uint32_t return_address);
  unsigned take_exception();
  bool wakes();
  bool enter_exception(unsigned number, std::uint32_t return_address);
  unsigned late_arrival(unsigned number, Cycles start);
  void take_chained();
  bool entry_failed(unsigned number, std::uint32_t return_address, std::uint32_t address,
                    std::string what);
  unsigned exception_return(std::uint32_t exc_return, unsigned extra);
  bool read_vector(std::uint32_t address, std::uint32_t& value) const;
  bool psp_active() const;
  int execution_priority(bool with_primask) const;
  void set_primask(bool masked);
  void set_control(std::uint32_t value);
  void mark_exceptions_changed() {
    exc_dirty_ = true;
    stop_soon();
  }
  std::uint32_t sysm_read(unsigned sysm) const;
  void sysm_write(unsigned sysm, std::uint32_t value);

  Kept<Bus*> bus_;
  Kept<Scheduler*> scheduler_;
  Kept<Diagnostics*> diag_;
  std::uint32_t vector_base_ = 0;
  std::uint32_t current_pc_ = 0;
  std::uint64_t instructions_ = 0;
  bool stop_on_fault_ = true;
  bool locked_up_ = false;
  std::optional<CpuFault> fault_;
  std::optional<CpuFaultContext> fault_context_;
  void keep_fault_context(std::uint32_t pc);
  std::uint32_t watch_hit_ = 0;

  // Registers. r_[13] is the active stack pointer, other_sp_ the banked one; r_[15] is unused
  // (the PC is current_pc_).
  std::array<std::uint32_t, 16> r_{};
  std::uint32_t other_sp_ = 0;
  // Flags in the form instructions produce them cheaply: N is bit 31 of nres_, Z is set while
  // zres_ is 0, C is c_ (0 or 1) and V is bit 31 of vres_.
  std::uint32_t nres_ = 0;
  std::uint32_t zres_ = 1;
  std::uint32_t c_ = 0;
  std::uint32_t vres_ = 0;
  bool thumb_ = true;
  bool primask_ = false;
  std::uint32_t control_ = 0;  // bit 0 nPRIV (kept, no effect), bit 1 SPSEL
  std::uint32_t ipsr_ = 0;     // exception number, 0 in thread mode
  bool sleeping_ = false;
  bool sleep_on_event_ = false;  // WFE rather than WFI
  bool event_register_ = false;

  // Instruction decode of the read-only memory that holds code (one entry per halfword), and
  // for each decoded entry the registers and flags it reads (bits 0 to 19) and writes (from bit
  // kWritesShift), and the registers it reads or writes otherwise than by counting them (from
  // bit kGeneralShift, see core::counted_register), which recording a pass needs at every
  // instruction.
  static constexpr unsigned kWritesShift = 20;
  static constexpr unsigned kGeneralShift = 40;
  std::vector<core::Insn> decoded_;
  std::vector<std::uint64_t> uses_;
  std::uint32_t code_base_ = 0;
  std::uint32_t code_size_ = 0;
  std::uint64_t decoded_version_ = ~std::uint64_t{0};  // the bus's memory version it is valid for
  // Views of this core's own bus's memories, taken at views_version_ of it.
  Kept<std::uint8_t*> code_bytes_ = nullptr;
  Kept<std::uint64_t> views_version_ = ~std::uint64_t{0};
  Kept<std::array<FastMemory, kMaxFast>> fast_{};
  Kept<unsigned> fast_count_ = 0;
  // The first writable memory and the code memory, checked first by loads and stores (sizes
  // rounded down to whole words, so an aligned access below them lies inside).
  Kept<FastMemory> ram_{};
  Kept<FastMemory> rom_{};
  // The device window of the last device access, taken at device_version_ of the bus: the next
  // access there goes to its device without the bus's decoding.
  Kept<Bus::DeviceWindow> device_{};
  Kept<std::uint64_t> device_version_ = ~std::uint64_t{0};
  // Device registers a word load takes straight from the model (Device::direct_read), by
  // address; an entry without a value is a register that has none. Taken again in each run.
  struct DirectEntry {
    std::uint32_t address = 1;  // no word address: empty
    Device::DirectRead read;
  };
  static constexpr unsigned kDirectEntries = 16;
  Kept<std::array<DirectEntry, kDirectEntries>> direct_{};
  // Asks the device whether the word at `address` may be read directly from now on.
  [[gnu::noinline]] void take_direct(std::uint32_t address, Device* device, std::uint32_t offset);
  DirectEntry& direct_entry(std::uint32_t address) {
    // By word in a block of registers and by block (the blocks of GPIO ports lie 0x100 apart),
    // so the ports' DR, PS and PC find their own entries.
    return direct_[((address >> 2) & 3u) | ((address >> 6) & 0xCu)];
  }

  // Run control.
  Cycles stop_at_ = 0;
  Cycles insn_start_ = 0;
  bool stop_watch_ = false;
  bool stop_breakpoint_ = false;
  bool pending_fault_ = false;  // fault_info_ waits to be taken after the instruction
  unsigned fault_cycles_ = 1;
  CpuFault fault_info_{};
  // An instruction from outside the decode table, and two entries never decoded after it, so
  // that the fast loop's next instruction from there goes to the slow fetch as well.
  std::array<core::Insn, 3> fetched_{};
  bool pending_svc_ = false;
  // A tail-chain decided by the return just executed: the exception it enters (0: none), the
  // EXC_RETURN it returns with and the frame's return address.
  unsigned chain_to_ = 0;
  std::uint32_t chain_exc_return_ = 0;
  std::uint32_t chain_return_address_ = 0;
  bool fault_entered_ = false;  // HardFault was entered for a fault since the last stop
  std::uint64_t exceptions_entered_ = 0;
  std::optional<std::uint32_t> resume_at_;  // address of the breakpoint a run stopped at
  bool debug_ = false;                      // any breakpoint, watchpoint or execution observer set
  Kept<TraceObserver*> execution_observer_ = nullptr;
  std::vector<std::uint32_t> breakpoints_;
  std::vector<Watchpoint> watchpoints_;

  // The pending exception may have changed since the core last looked.
  bool exc_dirty_ = true;

  // Skipping. One entry per loop back edge seen (direct-mapped by the branch's address).
  enum class LoopKind : std::uint8_t { kPass, kCounting };
  static constexpr std::uint8_t kNoRegister = 0xFF;
  struct LoopEntry {
    std::uint32_t branch = ~0u;  // address of the backward branch
    LoopKind kind = LoopKind::kPass;
    std::uint8_t failures = 0;  // recorded passes in a row that were not idle
    std::uint16_t wait = 0;     // back edges to let go by before recording again
    std::uint32_t period = 0;   // cycles of its last idle pass (0: none seen)
    // Not recorded at a back edge before this: the pass after a skip that ended where a value
    // read or a count would change is not the same pass.
    Cycles no_record_until = 0;
    // Counting loops: the register counted down, by how much, and the cycles and instructions
    // of one iteration that branches back.
    std::uint8_t counter = 0;
    std::uint8_t inner = kNoRegister;  // the inner loop's register, if there is one
    std::uint32_t decrement = 0;
    std::uint32_t cycles = 0;
    std::uint32_t instructions = 0;
    // What became of it (loop_stats).
    std::uint64_t recorded = 0;
    std::uint64_t idle = 0;
    std::uint64_t skipped = 0;
  };
  static constexpr unsigned kLoopSlots = 256;
  // A pass longer than this is not recorded to its end.
  static constexpr std::uint64_t kMaxPassInstructions = 4096;
  // A loop known to be idle is recorded only when this many of its passes fit before the next
  // event: a shorter skip does not pay for the recording.
  static constexpr Cycles kMinSkipPasses = 4;
  Kept<bool> skip_enabled_ = kSkipWaitsByDefault;
  bool stop_requested_ = false;
  PlantedFault planted_ = PlantedFault::kNone;
  Kept<TraceObserver*> observer_ = nullptr;
  SkipCounts skip_counts_{};
  std::array<LoopEntry, kLoopSlots> loops_{};
  // The pass being recorded: where and when it started and what it started from.
  bool recording_ = false;
  bool pass_dirty_ = false;  // it did something that makes it no idle pass
  bool pass_done_ = false;   // it came back to its head
  unsigned rec_slot_ = 0;
  std::uint32_t rec_head_ = 0;
  Cycles rec_start_ = 0;
  std::uint64_t rec_instructions_ = 0;
  std::uint64_t rec_exceptions_ = 0;
  std::array<std::uint32_t, 15> rec_r_{};
  std::uint32_t rec_other_sp_ = 0;
  std::uint32_t rec_flags_ = 0;
  // Registers and flags (bit n for rn, bits 16 to 19 for N, Z, C and V) the pass read before
  // writing them, those it wrote before reading them, and those it read or wrote otherwise
  // than by counting (core::counted_register).
  std::uint32_t rec_read_ = 0;
  std::uint32_t rec_written_ = 0;
  std::uint32_t rec_general_ = 0;
  // The counting instructions on registers the pass read before writing them: the register, its
  // value there and what the instruction adds (x + m + c).
  struct Count {
    std::uint8_t reg;
    std::uint8_t c;
    std::uint32_t x;
    std::uint32_t m;
  };
  std::array<Count, 4> rec_counts_{};
  unsigned rec_count_n_ = 0;
  bool rec_counts_full_ = false;  // more than rec_counts_ holds: no register counts
  // The device accesses of the pass (reads of registers whose values stand still, writes to
  // devices that take part) at their cycles; the least time from an access to the time its
  // value or effect changes (kNever: none does); and the next event when the pass started.
  struct Access {
    std::uint32_t address;
    std::uint32_t value;
    Cycles at;
    std::uint8_t size;
    bool write;
  };
  std::array<Access, 32> rec_accesses_{};
  unsigned rec_access_count_ = 0;
  Cycles rec_room_ = kNever;
  Cycles rec_next_event_ = kNever;
  // The windows (by base address, which a copy of the board keeps) of the devices the pass wrote.
  std::array<std::uint32_t, 4> rec_devices_{};
  unsigned rec_device_count_ = 0;
  // The pass's loads from and stores to SRAM (a load of bytes the pass stored before is its own
  // value and not noted), and the cycles from its start at which an event due then would run: at
  // instruction starts and at the transfers of a load or store multiple. A pass whose accesses or
  // cycles do not fit is not kept.
  struct MemoryAccess {
    std::uint32_t address;
    std::uint32_t size;
    std::uint32_t value;
  };
  static constexpr unsigned kMaxKeptAccesses = 24;
  static constexpr unsigned kMaxKeptCycles = 512;
  using EventPoints = std::array<std::uint64_t, kMaxKeptCycles / 64>;
  std::array<MemoryAccess, kMaxKeptAccesses> rec_loads_{};
  std::array<MemoryAccess, kMaxKeptAccesses> rec_stores_{};
  unsigned rec_load_count_ = 0;
  unsigned rec_store_count_ = 0;
  // Bytes stored in [rec_window_, rec_window_ + kStoredWindow), which reaches from below the
  // pass's starting stack pointer to kStoredAbove above it; the bytes stored elsewhere lie in
  // [rec_stored_from_, rec_stored_to_).
  static constexpr std::uint32_t kStoredWindow = 512;
  static constexpr std::uint32_t kStoredAbove = 64;
  std::uint32_t rec_window_ = 0;
  std::array<std::uint64_t, kStoredWindow / 64> rec_stored_{};
  std::uint32_t rec_stored_from_ = ~0u;
  std::uint32_t rec_stored_to_ = 0;
  bool rec_keepable_ = false;
  EventPoints rec_points_{};
  struct Transfer {
    std::uint32_t from;
    std::uint32_t to;
  };
  static constexpr unsigned kMaxKeptTransfers = 32;
  std::array<Transfer, kMaxKeptTransfers> rec_transfers_{};
  unsigned rec_transfer_count_ = 0;
  // The verdict of the last idle pass recorded, kept across runs, interrupts and events: the
  // loop's slot and head, what the pass read (registers and flags before it wrote them, its
  // loads), what it left (registers and flags it wrote, its stores), its length and event
  // points. Checked in full at each back edge to its head (verdict_holds), so any change of what
  // the pass reads, by a handler, a debugger or a restored snapshot, is seen there.
  struct Verdict {
    bool valid = false;
    unsigned slot = 0;
    std::uint32_t head = 0;
    Cycles period = 0;
    std::uint64_t instructions = 0;
    std::uint32_t read = 0;
    std::uint32_t written = 0;
    std::array<std::uint32_t, 15> start{};
    std::array<std::uint32_t, 15> end{};
    std::uint32_t start_flags = 0;
    std::uint32_t end_flags = 0;
    std::uint32_t other_sp = 0;
    std::uint32_t ipsr = 0;
    bool primask = false;
    std::uint32_t control = 0;
    unsigned loads = 0;
    unsigned stores = 0;
    std::array<MemoryAccess, kMaxKeptAccesses> load{};
    std::array<MemoryAccess, kMaxKeptAccesses> store{};
    EventPoints points{};
    unsigned transfers = 0;
    std::array<Transfer, kMaxKeptTransfers> transfer{};
    unsigned misses = 0;  // passes verified in a row that left the path
  };
  Verdict kept_{};
  // A pass on a kept verdict's path whose loads changed: run with Mode::kVerify up to the cycle
  // the kept pass ends at, its jumps checked one by one against the kept ones.
  bool verifying_ = false;
  bool verify_failed_ = false;
  unsigned verify_index_ = 0;
  Cycles verify_end_ = 0;
  // The run's limit (run()), for a skip that goes on past an event.
  Cycles until_ = 0;
  // What an event run ahead of its instructions did, given back at its cycle (HeldEvent).
  bool held_exc_ = false;
  bool held_stop_ = false;
  bool held_event_register_ = false;

  // NVIC, SCB and SysTick.
  SystemControl system_;
};

}  // namespace sim
