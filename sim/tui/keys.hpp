#pragma once
// What a key does in the terminal view. Knob mode: the knob keys turn knobs, Tab or Enter opens
// the serial input line, p or Space pauses, s and S step the speed up and down, r resets, w
// takes a screenshot, [ and ] go back and forward in time by 0.1 s ({ and } by 1 s), ? shows
// the help, e asks for an expect of the screen in a recorded
// session, q quits. Line mode: printable ASCII characters edit the line (any other character is
// handed on as rejected, to be named), Enter sends it, Tab or Esc goes back to the knobs. Ctrl-C
// quits in both.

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
    kExpect,        // a recording session: add an expect of the screen now
    kLineRejected,  // line mode: a character the line does not take (code)
    kPause,         // pause or resume
    kSpeed,         // the next speed up (detents 1) or down (-1)
    kReset,
    kScreenshot,
    kHelp,
    kTravel,  // back (detents < 0) or forward in time, in tenths of a second
  };
  Kind kind = Kind::kNone;
  int knob = 0;
  int detents = 0;  // clockwise positive
  char ch = 0;
  std::uint32_t code = 0;  // for kLineRejected: the character's code
};

Action action_for(const Key& key, bool line_mode);

}  // namespace sim::tui
