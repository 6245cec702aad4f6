#pragma once
// What a key does in the terminal view. Knob mode: the knob keys turn knobs, Tab or Enter opens
// the serial input line, q quits. Line mode: printable characters edit the line, Enter sends
// it, Tab or Esc goes back to the knobs. Ctrl-C quits in both. In knob mode e asks for an expect
// of the screen in a recorded session.

#include <cstdint>

namespace sim::tui {

struct Key {
  enum class Kind { kChar, kEnter, kTab, kBackspace, kEscape, kInterrupt, kRedraw, kOther };
  Kind kind = Kind::kOther;
  std::uint32_t ch = 0;  // for kChar: the character's code
};

struct Action {
  enum class Kind {
    kNone,
    kTurn,
    kQuit,
    kLineMode,
    kKnobMode,
    kLineChar,
    kLineErase,
    kLineSend,
    kRedraw,
    kExpect  // a recording session: add an expect of the screen now
  };
  Kind kind = Kind::kNone;
  int knob = 0;
  int detents = 0;  // clockwise positive
  char ch = 0;
};

Action action_for(const Key& key, bool line_mode);

}  // namespace sim::tui
