#pragma once
// An input from outside the board: a knob moved, a contact or the display faulted, the serial
// peer changed or sent, a debugger or a script wrote memory or a register. With the image these
// are everything a run depends on, so a run is given again by restoring a snapshot and giving
// the same inputs at the same cycles (sim/history does that).

#include <cstdint>
#include <optional>
#include <vector>

#include "devices/serial_framing.hpp"
#include "time/scheduler.hpp"

namespace sim {

struct BoardInput {
  enum class Kind : std::uint8_t {
    kEncoderStep,    // index: knob, value: direction
    kEncoderBounce,  // index: knob, value: max cycles, seed
    kEncoderStuck,   // index: knob, address: contact, stuck: held low, high, or freed
    kDisplayFault,   // value: Board::DisplayFault
    kSerialBitRate,  // rate
    kSerialFraming,  // framing
    kSerialSend,     // bytes
    kSerialError,    // (none)
    kSerialBreak,    // value: duration in cycles
    kWriteMemory,    // address, value, size: a write into memory without side effects
    kDebugWrite,     // address, value, size: a write as through the debug port
    kRegister,       // index: core register, value
    kXpsr,           // value
  };
  Kind kind = Kind::kEncoderStep;
  Cycles at = 0;  // the virtual time at which it was given
  int index = 0;
  std::uint32_t address = 0;
  std::uint64_t value = 0;
  unsigned size = 0;
  std::uint64_t seed = 0;
  double rate = 0;
  SerialFraming framing = {};
  std::optional<bool> stuck = {};
  std::vector<std::uint8_t> bytes = {};
};

// Told of every input as it is given (after it took effect), and of every reset of the board,
// which starts its run anew.
class InputObserver {
 public:
  virtual void input_given(const BoardInput& input) = 0;
  virtual void board_reset() = 0;

 protected:
  ~InputObserver() = default;
};

}  // namespace sim
