#pragma once
// What the firmware does, told in virtual time: its accesses to devices and core registers,
// exception entries and returns, each instruction with its cycles, and the time the core sleeps.
// The one interface for traces (VCD, the skipping's equivalence test), measurement (profiles,
// coverage, latency) and tests; the core tells it and the board's facade hands it on as it is.
// Each observer overrides what it needs; the rest do nothing.
//
// Attached as a trace (Board::set_trace_observer), it hears register accesses and exception
// entries at full speed, the skipped polls of an idle loop included. Attached for execution
// (Board::set_execution_observer), it hears everything, and the core runs instruction by
// instruction and skips nothing, so the cycles told add up to the virtual time that passed.
//
// Order within one instruction that returns from an exception: exception_returned() first
// (during the instruction), then retired() of that instruction with the return's cycles in it.
// A return that tail-chains tells exception_returned() (to_thread false, the frame's return
// address), retired() with the returning instruction's own cycles, then exception_entered() of
// the chained exception. A load or store multiple abandoned for an interrupt is retired with the
// cycles up to the abandon and `next` its own address, and retired again when it runs anew.

#include <cstdint>

#include "time/scheduler.hpp"

namespace sim {

class TraceObserver {
 public:
  // A data access to a device or a core register (anything but memory), at the cycle its data
  // phase happens; `value` is what was read or written.
  virtual void register_access(std::uint32_t /*address*/, unsigned /*size*/,
                               std::uint32_t /*value*/, bool /*write*/, Cycles /*at*/) {}
  // Exception `number`, pending since `pended`, was entered at `start`, taking `cycles`
  // (stacking and vector fetch), with `return_address` the instruction it interrupted and
  // `handler` its first instruction. Faults and SVC count as pending from their entry.
  virtual void exception_entered(unsigned /*number*/, Cycles /*pended*/,
                                 std::uint32_t /*return_address*/, std::uint32_t /*handler*/,
                                 Cycles /*start*/, unsigned /*cycles*/) {}
  // Exception `number` returned to `return_address`, to thread mode when `to_thread`
  // (execution observers only).
  virtual void exception_returned(unsigned /*number*/, std::uint32_t /*return_address*/,
                                  bool /*to_thread*/) {}
  // The instruction at `pc`, which started at `start`, took `cycles` and continues at `next`
  // (the same pc for one that faulted) (execution observers only).
  virtual void retired(std::uint32_t /*pc*/, Cycles /*start*/, unsigned /*cycles*/,
                       std::uint32_t /*next*/) {}
  // The core slept (WFI, WFE) from `from` to `to` at `pc` (execution observers only).
  virtual void slept(std::uint32_t /*pc*/, Cycles /*from*/, Cycles /*to*/) {}

 protected:
  ~TraceObserver() = default;
};

}  // namespace sim
