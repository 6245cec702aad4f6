#pragma once
// What the debugger server needs of the thing it debugs: registers, memory, break- and
// watchpoints, single steps, a reset, and the board's own controls the monitor words reach
// (knobs, serial line, display, named snapshots). The board adapter implements it for the virtual
// board; tests implement it with a small fake.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::gdb {

// Register numbers as the target description lists them: r0-r12, sp, lr, pc, xpsr.
inline constexpr unsigned kRegisterCount = 17;
inline constexpr unsigned kPcRegister = 15;
inline constexpr unsigned kXpsrRegister = 16;
// The board's knobs, 0 to kKnobs - 1.
inline constexpr int kKnobs = 3;

// Why the target stopped.
struct StopEvent {
  enum class Reason {
    kStep,          // a single step completed
    kBreakpoint,    // the next instruction is a breakpoint
    kWatchpoint,    // a data access hit a watchpoint; address and kind below
    kInterrupt,     // the debugger asked for a stop
    kFault,         // the firmware faulted; `what` says how
    kHistoryStart,  // going back reached the start of the history
  };
  enum class Watch { kWrite, kRead, kAccess };
  Reason reason = Reason::kStep;
  std::uint32_t address = 0;
  Watch watch = Watch::kAccess;
  std::string what;
};

// What a monitor word of the history answers.
struct HistoryAnswer {
  std::string text;
  bool ok = true;
};

class DebugTarget {
 public:
  enum class Point { kSoftware, kHardware, kWrite, kRead, kAccess };

  virtual std::uint32_t read_register(unsigned n) = 0;
  virtual void write_register(unsigned n, std::uint32_t value) = 0;
  // Whole transfers only: false (and nothing changed on writes) when any byte is not accessible;
  // error() then says why.
  virtual bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) = 0;
  // Breakpoint addresses come with bit 0 clear. False when the point cannot be set there
  // (error() says why) or, on removal, when no such point is set.
  virtual bool insert_point(Point point, std::uint32_t address, std::uint32_t length) = 0;
  virtual bool remove_point(Point point, std::uint32_t address, std::uint32_t length) = 0;
  // Why the last failed memory access or insertion failed, as a sentence for the user; empty
  // for a read of an address where nothing is (the debugger says that itself).
  virtual std::string error() const = 0;
  // Runs one instruction and says how it ended.
  virtual StopEvent step() = 0;
  // Back to the state of power-on; false when the target cannot do that.
  virtual bool reset() = 0;
  // Virtual time: clock cycles since power-on, and the clock's rate.
  virtual std::uint64_t cycles() const = 0;
  virtual std::uint32_t clock_hz() const = 0;
  // Why the target stays halted when the debugger goes (a fault it stopped on, a locked-up
  // core); empty when it runs on.
  virtual std::string halted_by() const = 0;

  // ---- the board's own controls, for monitor words; false (error() says why) where the target
  // cannot. Turns and bytes are played out as the target runs, as a person's hand or a terminal
  // would: a halted target takes them when it next runs.
  virtual bool turn(int knob, int detents) = 0;
  virtual bool send(const std::vector<std::uint8_t>& bytes) = 0;
  // The four rows the display shows.
  virtual std::array<std::string, 4> screen() const = 0;
  // Named snapshots of the whole target (flash included). Saving a name again replaces it; the
  // session checks names and bounds their number. Restoring answers false for a name not saved.
  virtual bool save_snapshot(const std::string& name) = 0;
  virtual bool restore_snapshot(const std::string& name) = 0;
  virtual bool drop_snapshot(const std::string& name) = 0;
  // The names saved, in the order they were first saved.
  virtual std::vector<std::string> snapshots() const = 0;

  // ---- time travel, on targets that keep a history (the others have none)
  virtual bool can_reverse() const { return false; }
  // One step back, or back to the last stop a forward run would have made before now.
  virtual StopEvent step_back() {
    return StopEvent{StopEvent::Reason::kHistoryStart, 0, StopEvent::Watch::kAccess, {}};
  }
  virtual StopEvent continue_back() {
    return StopEvent{StopEvent::Reason::kHistoryStart, 0, StopEvent::Watch::kAccess, {}};
  }
  // A monitor command of the history: its console text and whether it succeeded, or nullopt
  // when `command` is none of its words. "help" answers the lines for the help list.
  virtual std::optional<HistoryAnswer> history_command(const std::string& /*command*/) {
    return std::nullopt;
  }

 protected:
  ~DebugTarget() = default;
};

}  // namespace sim::gdb
