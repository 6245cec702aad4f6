// The core's exception model and its own registers in the PPB: NVIC, SysTick and the SCB.
//
// Exceptions are taken between instructions. Entry pushes the 8-word frame on the active stack
// (8-byte aligned, bit 9 of the stacked xPSR marks the pad word) and takes 16 cycles. Return
// happens when handler mode loads an EXC_RETURN value into PC with BX or POP and takes 16
// cycles plus, for POP, one per register popped besides PC. There is no tail-chaining or late
// arrival: a pending exception is taken after the return completes, with the same frame a
// tail-chain would leave, only 16 + 16 cycles later instead of fewer.
//
// Faults: a fault while the execution priority is below 0 (in HardFault or NMI) locks the core
// up; a fault while stacking or fetching the vector of another exception takes HardFault in
// its place (and locks up when that fails too). An invalid EXC_RETURN, a return to handler mode
// with no other exception active or a return to thread mode with one still active faults.

#include <algorithm>
#include <bit>
#include <cstdio>

#include "core/cpu.hpp"

namespace sim {
namespace {

// Works out which exception runs next and switches the register state in and out of handlers. Two
// 64-bit masks, pending_ and active_, indexed by exception number, drive it: register writes,
// interrupt lines and the SysTick event set pending bits, entry moves a bit to active_, and return
// clears it. The priority functions compute from these masks on demand, so code that changes a
// mask, an enable or a priority ends in exceptions_changed(). SysTick is not stepped per cycle;
// its value, COUNTFLAG and next event are derived from an anchor time and value, which must be
// rebased before its settings change.
constexpr std::uint32_t kPpbBase = 0xE000E000;
constexpr std::uint32_t kCpuid = 0x410CC200;    // Cortex-M0 r0p0
constexpr std::uint32_t kCcr = 0x208;           // STKALIGN and UNALIGN_TRP, fixed on the M0
constexpr std::uint32_t kSystCalib = 1u << 30;  // SKEW: no exact 10 ms value is known
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;
constexpr unsigned kNmi = 2;
constexpr unsigned kHardFault = 3;
constexpr unsigned kSvcall = 11;
constexpr unsigned kPendsv = 14;
constexpr unsigned kSystick = 15;
constexpr unsigned kIrq0 = 16;
constexpr std::uint32_t kSystickZero = 0;  // event kind

// SYST_CSR fields.
constexpr std::uint32_t kEnable = 1u << 0;
constexpr std::uint32_t kTickint = 1u << 1;
constexpr std::uint32_t kClksource = 1u << 2;
constexpr std::uint32_t kCountflag = 1u << 16;

// ICSR fields.
constexpr std::uint32_t kNmipendset = 1u << 31;
constexpr std::uint32_t kPendsvset = 1u << 28;
constexpr std::uint32_t kPendsvclr = 1u << 27;
constexpr std::uint32_t kPendstset = 1u << 26;
constexpr std::uint32_t kPendstclr = 1u << 25;
constexpr std::uint32_t kIsrpending = 1u << 22;

// SCR.SEVONPEND.
constexpr std::uint32_t kSevonpend = 1u << 4;

constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }

// Builds the text for diagnostics and expects a word-aligned offset. Offset 0x404 gives
// "NVIC_IPR1"; an offset with no known name falls back to its full address.
std::string register_name(std::uint32_t offset) {
  switch (offset) {
    case 0x010:
      return "SYST_CSR";
    case 0x014:
      return "SYST_RVR";
    case 0x018:
      return "SYST_CVR";
    case 0x01C:
      return "SYST_CALIB";
    case 0x100:
      return "NVIC_ISER";
    case 0x180:
      return "NVIC_ICER";
    case 0x200:
      return "NVIC_ISPR";
    case 0x280:
      return "NVIC_ICPR";
    case 0xD00:
      return "CPUID";
    case 0xD04:
      return "ICSR";
    case 0xD0C:
      return "AIRCR";
    case 0xD10:
      return "SCR";
    case 0xD14:
      return "CCR";
    case 0xD1C:
      return "SHPR2";
    case 0xD20:
      return "SHPR3";
    default:
      if (offset >= 0x400 && offset < 0x420) {
        return "NVIC_IPR" + std::to_string((offset - 0x400) / 4);
      }
      return "core register " + hex(kPpbBase + offset);
  }
}

// Picks the diagnostic source by range rather than by known register, so unimplemented offsets
// such as 0x420 still get a source. Anything outside the two ranges counts as "scb".
const char* source_of(std::uint32_t offset) {
  if (offset >= 0x010 && offset < 0x020) {
    return "systick";
  }
  if (offset >= 0x100 && offset < 0x500) {
    return "nvic";
  }
  return "scb";
}

}  // namespace

// Diagnostics are optional: with no diag_ attached the message is dropped and the access carries
// on as usual.
void Cpu::misuse(const char* source, std::string message) {
  if (diag_ != nullptr) {
    diag_->misuse(source, std::move(message));
  }
}

// ---- reset

void Cpu::reset() {
  // Memory windows are refreshed first because the stack pointer and entry point are read from the
  // vector table at the end. Simulated time is not rewound, and irq_lines_ survives because it
  // mirrors the external signals rather than core state.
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

  pending_ = static_cast<std::uint64_t>(irq_lines_) << kIrq0;  // asserted lines pend again
  active_ = 0;
  irq_enabled_ = 0;
  irq_priority_ = {};
  shpr2_ = shpr3_ = scr_ = 0;
  exc_dirty_ = true;

  syst_csr_ = 0;
  syst_rvr_ = 0;
  // With CSR cleared the counter stands still, so an anchor of value 0 at the present time makes
  // SYST_CVR read 0 until it is enabled.
  systick_anchor_ = scheduler_->now();
  systick_anchor_value_ = 0;
  countflag_ = false;
  countflag_checked_ = scheduler_->now();
  systick_event_at_ = kNever;
  // An event scheduled before the reset would otherwise still arrive and make SysTick pending in
  // the fresh state.
  scheduler_->cancel(kEventSlotBase, kSystickZero);

  fault_.reset();
  locked_up_ = false;
  pending_fault_ = false;
  pending_svc_ = false;
  fault_entered_ = false;
  stop_breakpoint_ = false;
  stop_watch_ = false;
  resume_at_.reset();

  std::uint32_t sp = 0;
  std::uint32_t pc = 0;
  // Word 0 of the table is the initial stack pointer and word 1 the entry address. If either can't
  // be read there is nothing to run and no handler to go to, so the core starts out locked up.
  if (!read_vector(vector_base_, sp) || !read_vector(vector_base_ + 4, pc)) {
    locked_up_ = true;
    fault_ = CpuFault{0, vector_base_,
                      "reset vectors at " + hex(vector_base_) + " are not in memory; lockup"};
    return;
  }
  write_sp(sp);
  // Bit 0 of a vector selects Thumb state and is not part of the address: 0x000000C1 starts at
  // 0xC0 with thumb_ true. An even vector leaves thumb_ false.
  current_pc_ = pc & ~1u;
  thumb_ = (pc & 1) != 0;
}

// Fetches a word without running a normal data access: first from the fast memory windows, then by
// a bus peek. Returns false when neither has the word; both reset and exception entry depend on
// that result.
bool Cpu::read_vector(std::uint32_t address, std::uint32_t& value) const {
  for (unsigned i = 0; i < fast_count_; ++i) {
    const FastMemory& m = fast_[i];
    // Unsigned wrap-around rejects addresses below the window. With base 0x20000000, address
    // 0x1FFFFFFC gives offset 0xFFFFFFFC, which fails the size test.
    const std::uint32_t offset = address - m.base;
    // The second test is reached with offset below size, so the subtraction can't underflow. It
    // rejects a word that straddles the end: size 0x8000 and offset 0x7FFE leave 2 bytes.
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

int Cpu::priority_of(unsigned number) const {
  switch (number) {
    case 1:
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
      // The priority sits in the top two bits of its byte, so a stored 0x80 is priority 2.
      return number >= kIrq0 ? irq_priority_[number - kIrq0] >> 6 : kThreadPriority;
  }
}

// The result is the most urgent priority among the active exceptions, or kThreadPriority when none
// is active. PRIMASK caps it at 0, which blocks everything configurable but leaves NMI and
// HardFault able to preempt. Pass false to ask what the priority would be without PRIMASK, as the
// WFI and lockup tests do.
int Cpu::execution_priority(bool with_primask) const {
  int priority = kThreadPriority;
  // Clearing the lowest set bit on each pass visits just the active exceptions.
  for (std::uint64_t act = active_; act != 0; act &= act - 1) {
    priority = std::min(priority, priority_of(static_cast<unsigned>(std::countr_zero(act))));
  }
  if (with_primask && primask_) {
    priority = std::min(priority, 0);
  }
  return priority;
}

// The pending and enabled exception that would be taken first, or 0.
unsigned Cpu::pending_exception() const {
  // Interrupts need their enable bit, while exceptions 0 to 15 pass through the low 16 ones of the
  // mask. A disabled interrupt stays in pending_ and becomes a candidate once enabled.
  const std::uint64_t candidates =
      pending_ & ((static_cast<std::uint64_t>(irq_enabled_) << kIrq0) | (bit(kIrq0) - 1));
  unsigned best = 0;
  int best_priority = kThreadPriority + 1;
  for (std::uint64_t c = candidates; c != 0; c &= c - 1) {
    const auto n = static_cast<unsigned>(std::countr_zero(c));
    const int p = priority_of(n);
    // Bits are scanned upwards and the comparison is strict, so the lower exception number wins a
    // tie: SysTick (15) and interrupt 0 (16), both at priority 1, give 15.
    if (p < best_priority) {
      best = n;
      best_priority = p;
    }
  }
  return best;
}

// Decides whether a sleeping core resumes. It isn't a pure query: in WFE sleep a set event
// register is consumed by the call, so asking twice can give different answers.
bool Cpu::wakes() {
  const unsigned n = pending_exception();
  if (sleep_on_event_) {
    if (event_register_) {
      event_register_ = false;
      return true;
    }
    return n != 0 && priority_of(n) < execution_priority(true);
  }
  // WFI wakes for an exception that PRIMASK alone holds back, too.
  return n != 0 && priority_of(n) < execution_priority(false);
}

// SEVONPEND sets the event register on the change from not pending to pending, and for interrupts
// alone. The enable bit is not consulted, so a disabled interrupt can also end a WFE.
void Cpu::set_pending(unsigned number) {
  if ((pending_ & bit(number)) == 0) {
    pending_ |= bit(number);
    if (number >= kIrq0 && (scr_ & kSevonpend) != 0) {
      event_register_ = true;
    }
  }
  exceptions_changed();
}

void Cpu::set_primask(bool masked) {
  if (primask_ != masked) {
    primask_ = masked;
    exceptions_changed();
  }
}

// Bit 0 is stored in either mode, but the stack selection in bit 1 is ignored while a handler
// runs, since handlers stay on the main stack.
void Cpu::set_control(std::uint32_t value) {
  std::uint32_t control = (control_ & ~1u) | (value & 1u);
  if (ipsr_ == 0) {
    const bool psp = (value & 2) != 0;
    // r_[13] holds the stack pointer in use and other_sp_ the idle one, so changing the selection
    // means swapping them. Writing the selection already in force must not swap, or the two stacks
    // would trade places.
    if (psp != ((control_ & 2) != 0)) {
      std::swap(r_[13], other_sp_);
    }
    control = (control & ~2u) | (psp ? 2u : 0u);
  }
  control_ = control;
}

// ---- interrupt lines

void Cpu::set_irq(unsigned line, bool level) {
  if (line >= 32) {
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
    // Dropping the line leaves a pending bit already set, so a short pulse is still served.
    irq_lines_ &= ~mask;
  }
}

// Gives level-sensitive behaviour on return: a handler that did not quiet its source is pended
// again. The range test comes first because system exceptions have no line and would make the
// shift count wrap.
void Cpu::irq_deactivated(unsigned number) {
  if (number >= kIrq0 && (irq_lines_ & (1u << (number - kIrq0))) != 0) {
    set_pending(number);
  }
}

// ---- exception entry and return

unsigned Cpu::take_exception() {
  const unsigned n = pending_exception();
  if (n == 0 || priority_of(n) >= execution_priority(true)) {
    return 0;
  }
  enter_exception(n, current_pc_);
  return n;
}

// Records the fault, then either enters HardFault or locks up. PRIMASK is left out of the test
// because it does not hold HardFault back; a negative priority means NMI or HardFault is already
// active.
void Cpu::raise_hardfault(CpuFault fault, std::uint32_t return_address) {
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
  // fault_info_ goes in by value. A stacking error during the entry rewrites it, and the copy in
  // fault_ then still describes the original fault.
  raise_hardfault(fault_info_, current_pc_);
}

// SVCall is taken at once or not at all: if it can't preempt, the SVC becomes a HardFault instead
// of staying pending. With PRIMASK set the execution priority is at most 0, which SVCall's 0 to 3
// can't beat.
void Cpu::take_svc() {
  if (priority_of(kSvcall) < execution_priority(true)) {
    enter_exception(kSvcall, current_pc_);
    return;
  }
  // current_pc_ is already past the 2-byte SVC. For an SVC at 0x100 the fault reports 0x100 while
  // the stacked return address is 0x102.
  const std::uint32_t pc = current_pc_ - 2;
  raise_hardfault(CpuFault{pc, pc,
                           primask_ ? "SVC with PRIMASK set"
                                    : "SVC at an execution priority that blocks SVCall"},
                  current_pc_);
}

// Handles an unreadable vector or failed stacking from enter_exception. It calls back into
// enter_exception for HardFault, and the recursion ends there, because a failed HardFault entry
// locks up. The displaced exception keeps its pending bit and can be taken later. Returns false on
// lockup, otherwise the result of the HardFault entry.
bool Cpu::entry_failed(unsigned number, std::uint32_t return_address, std::uint32_t address,
                       std::string what) {
  // The failed access is dealt with here; left set, the flag would let take_pending_fault raise it
  // a second time.
  pending_fault_ = false;
  // Joins the two messages so that the original cause isn't lost when the HardFault entry itself
  // fails.
  if (number == kHardFault && fault_) {
    what = fault_->what + "; then " + what;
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

// Reads the vector and stores the whole frame before changing registers or masks, so a failure at
// either step leaves the old context for entry_failed to stack again. A true result means a
// handler was entered, which may be HardFault in place of the one requested.
bool Cpu::enter_exception(unsigned number, std::uint32_t return_address) {
  const Cycles start = scheduler_->now();
  insn_start_ = start;
  const std::string name = "exception " + std::to_string(number);

  const std::uint32_t vector_address = vector_base_ + 4 * number;
  std::uint32_t vector = 0;
  if (!read_vector(vector_address, vector)) {
    return entry_failed(number, return_address, vector_address,
                        "vector of " + name + " at " + hex(vector_address) + " is not in memory");
  }

  const bool on_psp = psp_active();
  const std::uint32_t sp = r_[13];
  const bool pad = (sp & 4) != 0;
  // Reserves 32 bytes and rounds down to 8. From SP 0x20001004 this gives 0x20000FE0 with the pad
  // bit set, and return computes 0x20000FE0 + 32 + 4 = 0x20001004.
  const std::uint32_t frame = (sp - 32) & ~7u;
  // The xPSR is captured before ipsr_ changes, so the frame carries the interrupted exception
  // number that a nested return restores.
  const std::uint32_t words[8] = {r_[0],  r_[1],  r_[2],          r_[3],
                                  r_[12], r_[14], return_address, xpsr() | (pad ? 1u << 9 : 0)};
  for (unsigned k = 0; k < 8; ++k) {
    if (!store<4>(frame + 4 * k, words[k], k)) {
      return entry_failed(number, return_address, fault_info_.address,
                          "stacking for " + name + ": " + fault_info_.what);
    }
  }

  // The frame goes on the process stack, but the handler runs on the main stack. The main pointer
  // therefore moves into r_[13] and the lowered process pointer is parked.
  if (on_psp) {
    r_[13] = other_sp_;
    other_sp_ = frame;
  } else {
    r_[13] = frame;
  }
  // Must run before ipsr_ is overwritten, since LR records the mode and stack being left.
  // Preempting another handler gives 0xFFFFFFF1; leaving a thread on PSP gives 0xFFFFFFFD.
  r_[14] = ipsr_ != 0 ? kExcReturnHandler : (on_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp);
  control_ &= ~2u;
  ipsr_ = number;
  active_ |= bit(number);
  pending_ &= ~bit(number);
  current_pc_ = vector & ~1u;
  thumb_ = (vector & 1) != 0;
  event_register_ = true;
  sleeping_ = false;
  // Entry takes at least 16 cycles, but time must not run backwards. From start 100 it ends at
  // 116, unless stacking already took the clock to, say, 120.
  scheduler_->set_now(std::max(scheduler_->now(), start + 16));
  ++exceptions_entered_;
  exceptions_changed();
  return true;
}

// Checks EXC_RETURN against the active set, loads the frame, then commits the old context. The
// result is the cycle cost, where extra counts the registers a POP loaded besides PC: two of them
// make 18. On a fault the returning exception stays active and fault_cycles_ is returned.
unsigned Cpu::exception_return(std::uint32_t exc_return, unsigned extra) {
  const unsigned returning = ipsr_;
  // Tells whether the return lands in another handler. With 11 and 16 active and 16 returning, 11
  // remains, so 0xFFFFFFF1 alone is accepted.
  const std::uint64_t others = active_ & ~bit(returning);
  const char* problem = nullptr;
  if (exc_return != kExcReturnHandler && exc_return != kExcReturnThreadMsp &&
      exc_return != kExcReturnThreadPsp) {
    problem = "not a valid EXC_RETURN";
  } else if (exc_return == kExcReturnHandler && others == 0) {
    problem = "return to handler mode with no other exception active";
  } else if (exc_return != kExcReturnHandler && others != 0) {
    problem = "return to thread mode with another exception active";
  }
  if (problem != nullptr) {
    fault(current_pc_, "exception return with " + hex(exc_return) + ": " + problem, 1 + extra);
    return fault_cycles_;
  }

  const bool to_psp = exc_return == kExcReturnThreadPsp;
  // Handler mode has the main pointer in r_[13], so a frame on the process stack is found through
  // other_sp_.
  const std::uint32_t frame = to_psp ? other_sp_ : r_[13];
  std::uint32_t w[8];
  // All eight words go to a local array first, so a load that fails halfway doesn't leave
  // registers partly restored.
  for (unsigned k = 0; k < 8; ++k) {
    if (!load<4>(frame + 4 * k, w[k], extra + k)) {
      fault_info_.what = "unstacking: " + fault_info_.what;
      return fault_cycles_;
    }
  }

  active_ &= ~bit(returning);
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
    // Reverses the exchange made on entry: the main pointer is parked again before the process
    // pointer takes r_[13].
    other_sp_ = r_[13];
    r_[13] = sp;
  } else {
    ipsr_ = 0;
    control_ &= ~2u;
    r_[13] = sp;
  }
  irq_deactivated(returning);
  event_register_ = true;
  exceptions_changed();
  return 16 + extra;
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
      // The number works as a bit pattern: bit 0 adds the IPSR, and bit 2 clear adds the flags. So
      // 0 reads the flags, 5 the exception number and 3 both.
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

// Stack pointers lose their low two bits, so 0x20001003 becomes 0x20001000. In the default case
// the flags are the one part written; the exception number can't be changed this way.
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

// ---- SysTick

bool Cpu::systick_counting() const {
  return (syst_csr_ & (kEnable | kClksource)) == (kEnable | kClksource);
}

// Counter value at `at`: from the anchor it counts down to 0, then reloads on the next cycle.
std::uint32_t Cpu::systick_value(Cycles at) const {
  if (!systick_counting() || at <= systick_anchor_) {
    return systick_anchor_value_;
  }
  const Cycles k = at - systick_anchor_;
  if (k <= systick_anchor_value_) {
    return systick_anchor_value_ - static_cast<std::uint32_t>(k);
  }
  // With a reload value of 0 the counter stays at 0 after its first run down.
  if (syst_rvr_ == 0) {
    return 0;
  }
  // j counts cycles since the first reload. With anchor value 3 and reload 4, cycle 3 gives 0,
  // cycle 4 gives 4, cycle 8 gives 0 and cycle 9 gives 4 again, a period of reload + 1.
  const Cycles j = k - systick_anchor_value_ - 1;
  return syst_rvr_ - static_cast<std::uint32_t>(j % (Cycles{syst_rvr_} + 1));
}

// First cycle after `after` at which the counter steps from 1 to 0, or kNever.
Cycles Cpu::systick_next_zero(Cycles after) const {
  if (!systick_counting()) {
    return kNever;
  }
  const Cycles first = systick_anchor_ + systick_anchor_value_;
  // A counter anchored at 0 makes no step from 1 to 0 at the anchor, so its first zero comes a
  // full period later.
  if (systick_anchor_value_ >= 1 && after < first) {
    return first;
  }
  if (syst_rvr_ == 0) {
    return kNever;
  }
  const Cycles period = Cycles{syst_rvr_} + 1;
  if (after < first + period) {
    return first + period;
  }
  // The result is strictly after the given cycle. With anchor 100, value 3 and reload 4 the zeros
  // fall at 103, 108 and 113, and asking from 108 gives 108 - 103 = 5, 5 / 5 + 1 = 2, hence 113.
  return first + ((after - first) / period + 1) * period;
}

// Latches COUNTFLAG if a zero fell after the last check and up to the given cycle, then moves the
// check forward. With a check at 100 and a zero at 103, folding at 110 sets it. It uses the
// current settings, so it must run before they change.
void Cpu::systick_fold(Cycles at) {
  if (at > countflag_checked_ && systick_next_zero(countflag_checked_) <= at) {
    countflag_ = true;
  }
  countflag_checked_ = std::max(countflag_checked_, at);
}

// Folding comes first because the old anchor is needed to find zeros already passed. Callers
// compute the value before the call and change CSR or RVR after it.
void Cpu::systick_rebase(Cycles at, std::uint32_t value) {
  systick_fold(at);
  systick_anchor_ = at;
  systick_anchor_value_ = value;
}

// An event is needed just for the interrupt; COUNTFLAG and the value are worked out on reading.
// Call it after any change of anchor or settings, so that the event matches the new count.
void Cpu::systick_schedule() {
  if (systick_counting() && (syst_csr_ & kTickint) != 0) {
    systick_event_at_ = systick_next_zero(scheduler_->now());
    if (systick_event_at_ != kNever) {
      scheduler_->schedule(kEventSlotBase, kSystickZero, systick_event_at_);
      return;
    }
  }
  scheduler_->cancel(kEventSlotBase, kSystickZero);
}

void Cpu::on_event(std::uint32_t kind) {
  if (kind != kSystickZero) {
    return;
  }
  set_pending(kSystick);
  // The next zero is counted from the event's planned time and not from the present, so late
  // delivery does not shift the series. With reload 0 there is no next zero and no further event.
  systick_event_at_ = systick_next_zero(systick_event_at_);
  if (systick_event_at_ != kNever) {
    scheduler_->schedule(kEventSlotBase, kSystickZero, systick_event_at_);
  }
}

// ---- PPB registers

bool Cpu::ppb_read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  const std::uint32_t offset = (address - kPpbBase) & ~3u;
  const std::uint32_t word = ppb_read_word(offset);
  if (size != 4) {
    misuse(source_of(offset), std::to_string(size) + "-byte read of " + register_name(offset) +
                                  ": core registers take word accesses only");
    const unsigned shift = 8 * (address & 3);
    value = (word >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
    return true;
  }
  value = word;
  return true;
}

bool Cpu::ppb_write(std::uint32_t address, unsigned size, std::uint32_t value) {
  const std::uint32_t offset = (address - kPpbBase) & ~3u;
  if (size != 4) {
    misuse(source_of(offset), std::to_string(size) + "-byte write of " + register_name(offset) +
                                  ": core registers take word accesses only");
    // Moves the data to its byte position and marks which lanes count. Writing byte 0x40 to
    // 0xE000E401 becomes value 0x4000 with lanes 0xFF00, which changes interrupt 1's priority
    // alone.
    const unsigned shift = 8 * (address & 3);
    const std::uint32_t lanes = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
    ppb_write_word(offset, (value << shift) & lanes, lanes);
    return true;
  }
  ppb_write_word(offset, value, 0xFFFFFFFFu);
  return true;
}

// Lets a debugger look without disturbing the program: no flag is cleared and no misuse is
// reported. Offsets that ppb_read_word would complain about are refused with false.
bool Cpu::debug_peek(std::uint32_t address, std::uint32_t& value) {
  const std::uint32_t offset = address - kPpbBase;
  if (offset >= 0x1000 || (offset & 3) != 0) {
    return false;
  }
  const Cycles now = scheduler_->now();
  switch (offset) {
    case 0x010: {
      // Repeats the test of systick_fold without storing the outcome, so the program can still
      // read COUNTFLAG as set afterwards.
      const bool counted =
          countflag_ || (now > countflag_checked_ && systick_next_zero(countflag_checked_) <= now);
      value = syst_csr_ | (counted ? kCountflag : 0);
      return true;
    }
    case 0x014:
    case 0x018:
    case 0x01C:
    case 0x100:
    case 0x180:
    case 0x200:
    case 0x280:
    case 0xD00:
    case 0xD04:
    case 0xD0C:
    case 0xD10:
    case 0xD14:
    case 0xD1C:
    case 0xD20:
      // Reads of these have no side effect.
      value = ppb_read_word(offset);
      return true;
    default:
      if (offset >= 0x400 && offset < 0x420) {
        value = ppb_read_word(offset);
        return true;
      }
      return false;
  }
}

std::uint32_t Cpu::ppb_read_word(std::uint32_t offset) {
  const Cycles now = scheduler_->now();
  switch (offset) {
    case 0x010: {
      // Zeros passed since the last check are not yet in countflag_, so they must be folded in
      // before it is reported and cleared.
      systick_fold(now);
      const std::uint32_t v = syst_csr_ | (countflag_ ? kCountflag : 0);
      countflag_ = false;  // reading clears COUNTFLAG
      return v;
    }
    case 0x014:
      return syst_rvr_;
    case 0x018:
      return systick_value(now);
    case 0x01C:
      return kSystCalib;
    case 0x100:
    case 0x180:
      return irq_enabled_;
    case 0x200:
    case 0x280:
      return static_cast<std::uint32_t>(pending_ >> kIrq0);
    case 0xD00:
      return kCpuid;
    case 0xD04: {
      // VECTPENDING leaves out disabled interrupts but ignores PRIMASK and the current priority.
      // ISRPENDING below counts disabled interrupts too, so it can be set while VECTPENDING is 0.
      const unsigned vectpending = pending_exception();
      return ((pending_ & bit(kNmi)) != 0 ? kNmipendset : 0) |
             ((pending_ & bit(kPendsv)) != 0 ? kPendsvset : 0) |
             ((pending_ & bit(kSystick)) != 0 ? kPendstset : 0) |
             ((pending_ >> kIrq0) != 0 ? kIsrpending : 0) | (vectpending << 12) | ipsr_;
    }
    case 0xD0C:
      return 0xFA050000u;  // VECTKEYSTAT, little-endian
    case 0xD10:
      return scr_;
    case 0xD14:
      return kCcr;
    case 0xD1C:
      return shpr2_;
    case 0xD20:
      return shpr3_;
    default:
      if (offset >= 0x400 && offset < 0x420) {
        const unsigned first = offset - 0x400;
        return static_cast<std::uint32_t>(irq_priority_[first]) |
               static_cast<std::uint32_t>(irq_priority_[first + 1]) << 8 |
               static_cast<std::uint32_t>(irq_priority_[first + 2]) << 16 |
               static_cast<std::uint32_t>(irq_priority_[first + 3]) << 24;
      }
      if (offset == 0xD08) {
        misuse("scb", "read of VTOR, which the Cortex-M0 does not have");
      } else {
        misuse("core", "read of " + register_name(offset) + ", which the Cortex-M0 does not have");
      }
      return 0;
  }
}

// Writes `value` to the lanes of the word at `offset` that `lanes` selects (all four for a word
// access). Set and clear registers see zero in the other lanes.
void Cpu::ppb_write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  const Cycles now = scheduler_->now();
  // For plain read/write registers: lanes not selected keep their old contents, so a byte write
  // changes one byte.
  auto merged = [&](std::uint32_t old) { return (old & ~lanes) | (value & lanes); };
  switch (offset) {
    case 0x010: {
      const std::uint32_t csr = merged(syst_csr_) & (kEnable | kTickint | kClksource);
      if ((csr & kEnable) != 0 && (csr & kClksource) == 0 && diag_ != nullptr) {
        diag_->note("systick", "counting the external reference clock is not modelled");
      }
      // The count is taken while the old CSR still applies. Disabling the timer then freezes it at
      // this value, and enabling it resumes from there.
      const std::uint32_t current = systick_value(now);
      systick_rebase(now, current);
      syst_csr_ = csr;
      systick_schedule();
      break;
    }
    case 0x014: {
      // A new reload value applies from the next wrap. If the count is 7 when RVR goes from 9 to
      // 99, it runs down to 0 first and then loads 99.
      const std::uint32_t current = systick_value(now);
      systick_rebase(now, current);
      syst_rvr_ = merged(syst_rvr_) & 0x00FFFFFFu;
      systick_schedule();
      break;
    }
    case 0x018:
      // The flag is cleared after the rebase because folding inside it may just have set it. A
      // running counter loads RVR on the next cycle; a SysTick exception already pending stays
      // pending.
      systick_rebase(now, 0);  // any write clears the counter and COUNTFLAG
      countflag_ = false;
      systick_schedule();
      break;
    case 0x01C:
      misuse("systick", "write to read-only SYST_CALIB");
      break;
    case 0x100:
      irq_enabled_ |= value;
      exceptions_changed();
      break;
    case 0x180:
      // Disabling holds an interrupt back without forgetting it: its pending bit is kept.
      irq_enabled_ &= ~value;
      exceptions_changed();
      break;
    case 0x200:
      for (std::uint32_t v = value; v != 0; v &= v - 1) {
        set_pending(kIrq0 + static_cast<unsigned>(std::countr_zero(v)));
      }
      break;
    case 0x280: {
      pending_ &= ~(static_cast<std::uint64_t>(value) << kIrq0);
      // A line still asserted pends again at once unless its handler is active.
      const auto active_irqs = static_cast<std::uint32_t>(active_ >> kIrq0);
      const std::uint32_t again = value & irq_lines_ & ~active_irqs;
      pending_ |= static_cast<std::uint64_t>(again) << kIrq0;
      exceptions_changed();
      break;
    }
    case 0xD00:
      misuse("scb", "write to read-only CPUID");
      break;
    case 0xD04:
      if ((value & kPendsvset) != 0 && (value & kPendsvclr) != 0) {
        misuse("scb", "ICSR written with PENDSVSET and PENDSVCLR together");
      }
      if ((value & kPendstset) != 0 && (value & kPendstclr) != 0) {
        misuse("scb", "ICSR written with PENDSTSET and PENDSTCLR together");
      }
      // Clears are applied before sets, so a write with both bits of a pair leaves that exception
      // pending.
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
      exceptions_changed();
      break;
    case 0xD0C:
      // The key has to arrive in the same full-word write; a narrower access is rejected whatever
      // its data.
      if ((value >> 16) != 0x05FA || lanes != 0xFFFFFFFFu) {
        misuse("scb", "AIRCR written without the key 0x05FA: " + hex(value));
        break;
      }
      if ((value & 2) != 0) {
        misuse("scb", "AIRCR.VECTCLRACTIVE written outside debug");
      }
      if ((value & 4) != 0 && diag_ != nullptr) {
        diag_->note("scb", "system reset request (AIRCR.SYSRESETREQ) is not modelled");
      }
      break;
    case 0xD10:
      // Keeps the three implemented bits, 1, 2 and 4; the others read back as zero.
      scr_ = merged(scr_) & 0x16u;
      if ((scr_ & 2) != 0 && diag_ != nullptr) {
        diag_->note("scb", "sleep on exit (SCR.SLEEPONEXIT) is not modelled");
      }
      break;
    case 0xD14:
      misuse("scb", "write to CCR, which is read-only on the Cortex-M0");
      break;
    case 0xD1C:
      shpr2_ = merged(shpr2_) & 0xC0000000u;
      exceptions_changed();
      break;
    case 0xD20:
      shpr3_ = merged(shpr3_) & 0xC0C00000u;
      exceptions_changed();
      break;
    default:
      if (offset >= 0x400 && offset < 0x420) {
        const unsigned first = offset - 0x400;
        for (unsigned i = 0; i < 4; ++i) {
          // Bytes outside the access keep their priority. Just the top two bits are stored, so
          // writing 0xFF reads back as 0xC0, priority 3.
          if (((lanes >> (8 * i)) & 0xFF) != 0) {
            irq_priority_[first + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xC0);
          }
        }
        exceptions_changed();
        break;
      }
      if (offset == 0xD08) {
        misuse("scb", "write to VTOR, which the Cortex-M0 does not have");
      } else {
        misuse("core", "write to " + register_name(offset) + ", which the Cortex-M0 does not have");
      }
      break;
  }
}

}  // namespace sim
