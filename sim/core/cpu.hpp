#pragma once
// ARMv6-M (Cortex-M0) core with its NVIC and SysTick, cycle-counted as the Cortex-M0 runs with
// zero wait states. The core sees only the Bus, the Scheduler and Diagnostics; it includes no
// board header.
//
// A Cpu is copyable (board snapshots); after a copy its owner calls rebind() so the copy uses
// the copy's bus, scheduler and diagnostics.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus.hpp"
#include "bus/device.hpp"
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

class Cpu : public IrqSink, public EventTarget {
 public:
  // Scheduler target slots 0 to 7 belong to the core (SysTick and friends).
  static constexpr std::uint32_t kEventSlotBase = 0;
  static constexpr std::uint32_t kEventSlots = 8;

  Cpu(Bus& bus, Scheduler& scheduler, Diagnostics& diagnostics);
  Cpu(const Cpu&) = default;
  Cpu& operator=(const Cpu&) = default;
  void rebind(Bus& bus, Scheduler& scheduler, Diagnostics& diagnostics);

  // Power-on reset of core, NVIC and SysTick: MSP and PC from words 0 and 1 of the vector table.
  void reset();

  // Base of the vector table used at reset and on exception entry (0x00000000 or, with the
  // chip's vectors-in-RAM switch, 0x20000000).
  void set_vector_base(std::uint32_t base) { vector_base_ = base; }
  std::uint32_t vector_base() const { return vector_base_; }

  // Runs instructions until the scheduler's time reaches `until`, running due scheduler events
  // between instructions; stops early on a breakpoint, a watchpoint, a HardFault or lockup.
  CpuStop run(Cycles until);
  // One instruction (or one exception entry).
  CpuStop step();

  // Whether run() stops when a HardFault is taken (default true).
  void set_stop_on_fault(bool stop) { stop_on_fault_ = stop; }
  const std::optional<CpuFault>& last_fault() const { return fault_; }
  bool locked_up() const { return locked_up_; }

  // Interrupt request line (0 to 31) of the NVIC: level-sensitive, as the PSoC 4 wires them.
  void set_irq(unsigned line, bool level) override;
  void on_event(std::uint32_t kind) override;

  // Registers: 0-12, 13 (the active SP), 14 (LR), 15 (PC of the next instruction).
  std::uint32_t reg(unsigned n) const;
  void set_reg(unsigned n, std::uint32_t value);
  std::uint32_t xpsr() const;
  void set_xpsr(std::uint32_t value);
  std::uint32_t msp() const;
  std::uint32_t psp() const;
  std::uint32_t primask() const;
  std::uint32_t control() const;

  // Address of the instruction being executed (for reports made during its bus accesses).
  const std::uint32_t* current_pc_ptr() const { return &current_pc_; }

  std::uint64_t instructions() const { return instructions_; }

  // Debugging.
  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  enum class Watch { kRead, kWrite, kAccess };
  void add_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind);
  // Address of the data access that stopped the last run with kWatchpoint.
  std::uint32_t watch_hit() const { return watch_hit_; }

 private:
  // Implementation state is the core helper's to lay out; it must stay plain copyable data.
  Bus* bus_;
  Scheduler* scheduler_;
  Diagnostics* diag_;
  std::uint32_t vector_base_ = 0;
  std::uint32_t current_pc_ = 0;
  std::uint64_t instructions_ = 0;
  bool stop_on_fault_ = true;
  bool locked_up_ = false;
  std::optional<CpuFault> fault_;
  std::uint32_t watch_hit_ = 0;
};

}  // namespace sim
