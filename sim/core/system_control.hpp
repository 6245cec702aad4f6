#pragma once
// The system control space of the Cortex-M0 (0xE000E000-0xE000EFFF): the NVIC, the SCB
// registers, the SysTick it holds, and the pending and active state of every exception.
//
// Connects to: the processor core through a narrow interface (the core asks for the highest
// pending exception and its priority, takes it on entry and completes it on return; the model
// tells the core through ProcessorCore when that answer may have changed), the chip's interrupt
// lines 0-31 (IrqSink), the scheduler (SysTick's wrap event, in the core's event slot) and
// Diagnostics. The core routes its data accesses to the block here; the address is fixed by the
// architecture, not by a board.
// Accuracy:
// - Interrupt lines are level-sensitive, as the PSoC 4 wires them: a line pends while it is high
//   and its handler is not active, and on each rising edge; pending stays latched when the line
//   falls. Clearing a line in NVIC_ICPR while it is still high pends it again at once unless its
//   handler is active; so does the return from its handler.
// - Priorities keep 2 bits: bits 7:6 of each NVIC_IPR byte, SHPR2 31:30 (SVCall), SHPR3 23:22
//   (PendSV) and 31:30 (SysTick); the other bits read 0. Reset, NMI and HardFault have the fixed
//   priorities -3, -2 and -1. Among equal priorities the lower exception number goes first.
// - ICSR: NMIPENDSET, PENDSVSET/CLR, PENDSTSET/CLR, ISRPENDING, VECTPENDING and VECTACTIVE.
//   Setting and clearing the same request in one write is misuse (the architecture leaves it
//   unpredictable); ISRPREEMPT and the debug bits read 0.
// - AIRCR reads VECTKEYSTAT 0xFA05 (little-endian). A write without VECTKEY 0x05FA is misuse and
//   ignored; VECTCLRACTIVE outside debug is misuse; SYSRESETREQ is noted, not modelled.
// - SCR keeps SLEEPONEXIT (noted, not modelled), SLEEPDEEP (no effect on the board) and
//   SEVONPEND (a newly pending interrupt is an event that wakes WFE).
// - CPUID (Cortex-M0 r0p0) and CCR (STKALIGN, UNALIGN_TRP: fixed on the M0) are read-only;
//   writing them is misuse.
// - The block takes word accesses: a byte or halfword access is misuse but takes effect on the
//   lanes it covers, as set and clear registers see zero in the other lanes.
// - VTOR, which the M0 does not have, and offsets of no register are misuse and read 0; writes
//   to CPUID, CCR and SYST_CALIB are misuse (the register tables say which).

#include <array>
#include <cstdint>
#include <string>

#include "bus/device.hpp"
#include "bus/registers.hpp"
#include "core/systick.hpp"
#include "time/kept.hpp"
#include "time/scheduler.hpp"

namespace sim {

// What the system control space needs of the processor core it belongs to.
class ProcessorCore {
 public:
  // Pending, enabled, active or priority state changed: the core looks again before its next
  // instruction.
  virtual void exceptions_changed() = 0;
  // An interrupt became pending while SCR.SEVONPEND is set: the event that wakes a WFE.
  virtual void send_event() = 0;
  // The exception the core executes (IPSR), for ICSR.VECTACTIVE.
  virtual unsigned current_exception() const = 0;

 protected:
  ~ProcessorCore() = default;
};

class SystemControl final : public IrqSink, public EventTarget {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E000;
  static constexpr std::uint32_t kSize = 0x1000;

  // Exception numbers.
  static constexpr unsigned kReset = 1;
  static constexpr unsigned kNmi = 2;
  static constexpr unsigned kHardFault = 3;
  static constexpr unsigned kSvcall = 11;
  static constexpr unsigned kPendsv = 14;
  static constexpr unsigned kSystick = 15;
  static constexpr unsigned kIrq0 = 16;
  static constexpr unsigned kIrqLines = 32;
  // The priority of thread mode: below every configurable level.
  static constexpr int kThreadPriority = 4;

  // Register offsets in the block.
  static constexpr std::uint32_t kSysTickBase = 0x010;  // SysTick's registers
  static constexpr std::uint32_t kIser = 0x100;
  static constexpr std::uint32_t kIcer = 0x180;
  static constexpr std::uint32_t kIspr = 0x200;
  static constexpr std::uint32_t kIcpr = 0x280;
  static constexpr std::uint32_t kIpr0 = 0x400;  // NVIC_IPR0-7, four lines each
  static constexpr std::uint32_t kIprCount = 8;
  static constexpr std::uint32_t kCpuid = 0xD00;
  static constexpr std::uint32_t kIcsr = 0xD04;
  static constexpr std::uint32_t kVtor = 0xD08;  // not on the M0
  static constexpr std::uint32_t kAircr = 0xD0C;
  static constexpr std::uint32_t kScr = 0xD10;
  static constexpr std::uint32_t kCcr = 0xD14;
  static constexpr std::uint32_t kShpr2 = 0xD1C;
  static constexpr std::uint32_t kShpr3 = 0xD20;
  // Its parts: SysTick at kSysTickBase, the NVIC and the SCB registers.
  static constexpr std::uint32_t kNvicBase = 0x100;
  static constexpr std::uint32_t kNvicSize = 0x400;
  static constexpr std::uint32_t kScbBase = 0xD00;
  static constexpr std::uint32_t kScbSize = 0x40;
  // The registers of the NVIC (offsets from kBase + kNvicBase) and of the SCB (from kBase +
  // kScbBase); SysTick's are SysTick::registers().
  static const RegisterTable& nvic_registers();
  static const RegisterTable& scb_registers();

  // Fixed values.
  static constexpr std::uint32_t kCpuidValue = 0x410C'C200;  // Cortex-M0 r0p0
  static constexpr std::uint32_t kCcrValue = 0x208;          // STKALIGN, UNALIGN_TRP
  // ICSR fields.
  static constexpr std::uint32_t kNmipendset = 1u << 31;
  static constexpr std::uint32_t kPendsvset = 1u << 28;
  static constexpr std::uint32_t kPendsvclr = 1u << 27;
  static constexpr std::uint32_t kPendstset = 1u << 26;
  static constexpr std::uint32_t kPendstclr = 1u << 25;
  static constexpr std::uint32_t kIsrpending = 1u << 22;
  static constexpr unsigned kVectpendingLsb = 12;
  // AIRCR fields.
  static constexpr std::uint32_t kVectkey = 0x05FA;  // bits 31:16 of a write
  static constexpr std::uint32_t kVectkeystat = 0xFA05'0000;
  static constexpr std::uint32_t kVectclractive = 1u << 1;
  static constexpr std::uint32_t kSysresetreq = 1u << 2;
  // SCR fields.
  static constexpr std::uint32_t kSleeponexit = 1u << 1;
  static constexpr std::uint32_t kSleepdeep = 1u << 2;
  static constexpr std::uint32_t kSevonpend = 1u << 4;
  // Implemented priority bits.
  static constexpr std::uint32_t kIprMask = 0xC0;  // per byte
  static constexpr std::uint32_t kShpr2Mask = 0xC000'0000;
  static constexpr std::uint32_t kShpr3Mask = 0xC0C0'0000;

  // SysTick's events come in `event_slot`.
  SystemControl(Scheduler* scheduler, std::uint32_t event_slot, Diagnostics* diag,
                ProcessorCore* core);
  // Power-on reset of NVIC, SCB and SysTick; interrupt lines that are high pend again at once.
  void reset();

  // Accesses of `size` bytes at `offset` in the block, as the core's loads and stores make
  // them; a 4-byte access at an aligned offset is also what a debugger's word access does.
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, std::uint32_t value, unsigned size);
  // A debugger's word read, which changes nothing; false where the register tables refuse it
  // (no register of the Cortex-M0, or not word aligned).
  bool peek(std::uint32_t offset, std::uint32_t& value);
  // Whether a debugger may read or write the word at `offset`, from the register tables; false
  // with the reason in `why`.
  static bool debug_readable(std::uint32_t offset, std::string& why);
  static bool debug_writable(std::uint32_t offset, std::string& why);

  // Interrupt request line (0 to 31), at any time, also from device events.
  void set_irq(unsigned line, bool level) override;
  void on_event(std::uint32_t kind) override;

  // The pending and enabled exception that would be taken first, or 0.
  unsigned pending() const { return pending_number_; }
  int priority(unsigned number) const;
  // The priority of the most urgent active exception, kThreadPriority when none is active.
  int active_priority() const { return active_priority_; }
  bool active_besides(unsigned number) const { return (active_ & ~bit(number)) != 0; }
  // Exception entry: `number` stops pending and becomes active.
  void take(unsigned number);
  // Exception return from `number`: no longer active, and pending again if its line is high.
  void complete(unsigned number);
  // When `number` last became pending (for latency figures).
  Cycles pended_at(unsigned number) const { return pended_at_[number % kExceptions]; }

 private:
  static constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }
  static constexpr unsigned kExceptions = kIrq0 + kIrqLines;
  // Notes the time of every exception in `mask` that was not pending before.
  void note_pended(std::uint64_t before, std::uint64_t mask);

  std::uint32_t read_word(std::uint32_t offset);
  // Writes the bits of `value` that `lanes` selects into the word at `offset`.
  void write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
  void set_pending(unsigned number);
  // Recomputes the exception that would be taken first and the active priority, and tells the
  // core; called after every change of pending, enabled, active or priority state.
  void update();
  void misuse(const char* source, const std::string& message);
  void note(const char* source, const std::string& message);

  Kept<Scheduler*> scheduler_;
  std::uint32_t slot_;
  Kept<Diagnostics*> diag_;
  Kept<ProcessorCore*> core_;
  SysTick systick_;

  // Pending and active by exception number (0 to 47).
  std::uint64_t pending_ = 0;
  std::uint64_t active_ = 0;
  std::uint32_t irq_enabled_ = 0;
  std::uint32_t irq_lines_ = 0;
  std::array<std::uint8_t, kIrqLines> irq_priority_{};  // bytes as written, bits 7:6 kept
  std::uint32_t shpr2_ = 0;
  std::uint32_t shpr3_ = 0;
  std::uint32_t scr_ = 0;

  unsigned pending_number_ = 0;
  int active_priority_ = kThreadPriority;
  std::array<Cycles, kExceptions> pended_at_{};
};

}  // namespace sim
