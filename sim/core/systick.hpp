#pragma once
// SysTick of the Cortex-M0: the 24-bit down-counter of the system control space.
//
// Connects to: the CPU clock (virtual time of the scheduler, in the core's event slot), the
// system control space that places it at 0xE000E010 and pends exception 15 at each wrap event,
// and Diagnostics.
// Accuracy:
// - The counter is computed from virtual time, not stepped: it holds a value at an anchor cycle
//   and counts down one per cycle from there; one cycle after it reaches 0 it reloads SYST_RVR.
//   With RVR = 0 it stays at 0.
// - Only the CPU clock is counted (CLKSOURCE = 1). On the reference clock (CLKSOURCE = 0) the
//   counter stands still, with a note: the chip's reference is not modelled.
// - COUNTFLAG is set by every step from 1 to 0 and cleared by a read of SYST_CSR. Any write of
//   SYST_CVR clears the counter and COUNTFLAG.
// - The wrap event is scheduled only while ENABLE, CLKSOURCE and TICKINT are all set, so a
//   counter without its interrupt costs nothing until the firmware reads it.
// - SYST_CALIB reads SKEW only (no exact 10 ms value is known); writing it is misuse.
// - Registers are word registers: the system control space reports sub-word accesses and
//   refused ones (from this model's register table) and hands this model the lanes they cover.

#include <cstdint>

#include "bus/device.hpp"
#include "bus/registers.hpp"
#include "time/kept.hpp"
#include "time/scheduler.hpp"

namespace sim {

class SysTick {
 public:
  static constexpr std::uint32_t kSize = 0x10;

  // Register offsets in the block.
  static constexpr std::uint32_t kCsr = 0x0;
  static constexpr std::uint32_t kRvr = 0x4;
  static constexpr std::uint32_t kCvr = 0x8;
  static constexpr std::uint32_t kCalib = 0xC;
  // The block's registers (offsets from 0xE000E010).
  static const RegisterTable& registers();

  // SYST_CSR fields.
  static constexpr std::uint32_t kEnable = 1u << 0;
  static constexpr std::uint32_t kTickint = 1u << 1;
  static constexpr std::uint32_t kClksource = 1u << 2;
  static constexpr std::uint32_t kCountflag = 1u << 16;
  // SYST_RVR.RELOAD.
  static constexpr std::uint32_t kReloadMask = 0x00FF'FFFF;

  // Scheduler event kind of the wrap (in the slot given at construction).
  static constexpr std::uint32_t kEventWrap = 0;

  SysTick(Scheduler* scheduler, std::uint32_t event_slot, Diagnostics* diag);
  void reset();

  // The word at `offset`, with the effect a read has (SYST_CSR clears COUNTFLAG).
  std::uint32_t read(std::uint32_t offset);
  // The value a read would answer, without its effect: a debugger's read leaves COUNTFLAG set
  // (the debug port's reads do not clear it).
  std::uint32_t peek(std::uint32_t offset) const;
  // Writes the bits of `value` that `lanes` selects into the word at `offset` (a register the
  // table lets the firmware write).
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
  // The wrap event fired: schedules the next one.
  void on_wrap();

 private:
  bool counting() const;
  std::uint32_t value_at(Cycles at) const;
  Cycles next_zero(Cycles after) const;
  void fold(Cycles at);
  void rebase(Cycles at, std::uint32_t value);
  // Schedules the wrap event from CSR and the counter, or cancels it.
  void update_event();

  Kept<Scheduler*> scheduler_;
  std::uint32_t slot_;
  Kept<Diagnostics*> diag_;

  std::uint32_t csr_ = 0;  // ENABLE, TICKINT, CLKSOURCE; COUNTFLAG is countflag_
  std::uint32_t rvr_ = 0;
  // The counter holds anchor_value_ at anchor_ and counts from there.
  Cycles anchor_ = 0;
  std::uint32_t anchor_value_ = 0;
  bool countflag_ = false;
  Cycles countflag_checked_ = 0;  // steps to 0 up to this time are folded into countflag_
  Cycles event_at_ = kNever;
};

}  // namespace sim
