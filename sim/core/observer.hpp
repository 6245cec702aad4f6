#pragma once
// What an observer of the core is told, for profiles, coverage and timing figures: every
// instruction with its cycles, every exception entry and return, and the time the core sleeps.
// While an observer is attached the core runs its per-instruction (debug) loop and skips
// nothing, so the cycles told add up to the virtual time that passed.
//
// Order within one instruction that returns from an exception: exception_returned() first
// (during the instruction), then retired() of that instruction with the return's cycles in it.

#include <cstdint>

#include "time/scheduler.hpp"

namespace sim {

class CoreObserver {
 public:
  // The instruction at `pc`, which started at `start`, took `cycles` and continues at `next`
  // (the same pc for one that faulted).
  virtual void retired(std::uint32_t pc, Cycles start, unsigned cycles, std::uint32_t next) = 0;
  // Exception `number`, pending since `pended`, was entered at `start`, taking `cycles`
  // (stacking and vector fetch), with `return_address` the instruction it interrupted and
  // `handler` its first instruction. Faults and SVC count as pending from their entry.
  virtual void exception_entered(unsigned number, Cycles pended, std::uint32_t return_address,
                                 std::uint32_t handler, Cycles start, unsigned cycles) = 0;
  // Exception `number` returned to `return_address`, to thread mode when `to_thread`.
  virtual void exception_returned(unsigned number, std::uint32_t return_address,
                                  bool to_thread) = 0;
  // The core slept (WFI, WFE) from `from` to `to` at `pc`.
  virtual void slept(std::uint32_t pc, Cycles from, Cycles to) = 0;

 protected:
  ~CoreObserver() = default;
};

}  // namespace sim
