#pragma once
// A live session's actions (knob steps, serial chunks, expects of the screen) at their cycles, as
// the session script is made of them (scenario/session_recorder.hpp). Kept as a list so that a
// new future started in the past drops the actions of the one left behind: the script is always
// that of the run the board is on.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "scenario/session_recorder.hpp"
#include "time/scheduler.hpp"

namespace sim::live {

class SessionLog {
 public:
  // As SessionRecorder's.
  void knob_step(Cycles at, int encoder, int direction, Cycles every = 0);
  void serial(Cycles at, double bit_rate, const std::vector<std::uint8_t>& bytes,
              const SerialFraming& framing);
  void expect_screen(Cycles at, const std::array<std::string, 4>& rows);
  // Drops the actions at or after `from`.
  void cut(Cycles from);
  std::size_t actions() const { return actions_.size(); }
  // The session as a script from `origin`, ended at `end`.
  scenario::SessionRecorder script(const std::string& origin, Cycles end) const;

 private:
  struct Action {
    enum class Kind : std::uint8_t { kStep, kSerial, kExpect };
    Kind kind;
    std::int8_t encoder = 0;
    std::int8_t direction = 0;
    Cycles at = 0;
    Cycles every = 0;
    std::size_t payload = 0;  // serial and expect: the index into theirs
  };
  struct Serial {
    double bit_rate;
    SerialFraming framing;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Action> actions_;
  std::vector<Serial> serial_;
  std::vector<std::array<std::string, 4>> expects_;
};

}  // namespace sim::live
