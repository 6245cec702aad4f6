#include "tui/keys.hpp"

#include "tui/view.hpp"

namespace sim::tui {

Action action_for(const Key& key, bool line_mode) {
  using K = Key::Kind;
  using A = Action::Kind;
  switch (key.kind) {
    case K::kInterrupt:
      return {A::kQuit};
    case K::kRedraw:
      return {A::kRedraw};
    case K::kTab:
      return {line_mode ? A::kKnobMode : A::kLineMode};
    case K::kEscape:
      return {line_mode ? A::kKnobMode : A::kNone};
    case K::kEnter:
      return {line_mode ? A::kLineSend : A::kLineMode};
    case K::kBackspace:
      return {line_mode ? A::kLineErase : A::kNone};
    case K::kOther:
      return {};
    case K::kChar:
      break;
  }
  if (line_mode) {
    // The serial line carries bytes; the view offers the printable ASCII ones.
    if (key.ch >= 0x20 && key.ch < 0x7F) {
      return {A::kLineChar, 0, 0, static_cast<char>(key.ch)};
    }
    return {A::kLineRejected, 0, 0, 0, key.ch};
  }
  switch (key.ch) {
    case 'q':
    case 'Q':
      return {A::kQuit};
    case 'e':
    case 'E':
      return {A::kExpect};
    case 'p':
    case 'P':
    case ' ':
      return {A::kPause};
    case 's':
      return {A::kSpeed, 0, 1};
    case 'S':
      return {A::kSpeed, 0, -1};
    case 'r':
    case 'R':
      return {A::kReset};
    case 'w':
    case 'W':
      return {A::kScreenshot};
    case '?':
      return {A::kHelp};
    case '[':
      return {A::kTravel, 0, -1};
    case ']':
      return {A::kTravel, 0, 1};
    case '{':
      return {A::kTravel, 0, -10};
    case '}':
      return {A::kTravel, 0, 10};
    default:
      break;
  }
  for (int k = 0; k < kKnobs; ++k) {
    const auto& keys = kKnobKeys[static_cast<std::size_t>(k)];
    for (int side = 0; side < 2; ++side) {
      const char lower = keys[static_cast<std::size_t>(side)];
      const int sense = side == 0 ? -1 : 1;
      if (key.ch == static_cast<std::uint32_t>(lower)) {
        return {A::kTurn, k, sense};
      }
      if (key.ch == static_cast<std::uint32_t>(lower - 'a' + 'A')) {
        return {A::kTurn, k, sense * kShiftDetents};
      }
    }
  }
  return {};
}

}  // namespace sim::tui
