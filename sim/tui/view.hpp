#pragma once
// What the terminal view shows, and how: the display module as the person at the board sees it,
// the three knobs, the serial input line with its length against the firmware's limit, a status
// line, and a hint line naming the main keys; or, on request, the help page listing every key.
// The frame is a pure function of a ViewState, rendered into a Grid.

#include <array>
#include <cstdint>
#include <string>

#include "time/scheduler.hpp"
#include "tui/charset.hpp"
#include "tui/grid.hpp"

namespace sim::tui {

inline constexpr int kLcdRows = 4;
inline constexpr int kLcdColumns = 20;
inline constexpr int kKnobs = 3;
// Smallest terminal the frame fits in.
inline constexpr int kMinWidth = 72;
inline constexpr int kMinHeight = 14;
// The longest line the firmware takes; it ends a line at the 41st character, which is lost.
inline constexpr int kFirmwareLineMax = 40;

struct KnobView {
  int detents = 0;  // net detents the knob stands turned from power-on, pending included
  int phase = 0;    // quadrature phase the contacts show now (0 to 3)
  int pending = 0;  // phase steps still to come
};

struct ViewState {
  std::array<std::string, kLcdRows> rows;  // character codes as the controller shows them
  Glyphs glyphs{};
  bool display_on = true;
  std::array<KnobView, kKnobs> knobs{};

  bool line_mode = false;  // keys go to the serial input line
  bool recording = false;  // the session is recorded; e adds an expect of the screen
  std::string record;      // the file it is recorded into
  std::string line;        // the serial input line as typed so far
  bool help = false;       // the help page instead of the board

  Cycles now = 0;                 // virtual time
  double speed = -1;              // virtual seconds per wall second, measured; negative: not yet
  double speed_asked = 1;         // 0 for as fast as possible
  double load = -1;               // share of cycles outside the idle loop; negative when unknown
  std::string state = "running";  // running, paused, halted by the debugger, stopped by a fault...
  bool alert = false;             // state is a problem (a fault)
  bool paused = false;            // paused by the user (p): virtual time stands still

  std::string serial;   // path of the pseudo-terminal, if any
  std::string gdb;      // debugger address and whether one is connected, if any
  std::string vcd;      // trace file, if any
  std::string message;  // last event worth telling (a sent line, a misuse report)
  bool utf8 = true;
};

// The keys of the knobs: counter-clockwise, clockwise; Shift turns 10 detents.
inline constexpr std::array<std::array<char, 2>, kKnobs> kKnobKeys = {
    {{'z', 'x'}, {'c', 'v'}, {'b', 'n'}}};
inline constexpr int kShiftDetents = 10;

Grid render(const ViewState& view, int width, int height);

// Where a knob's pointer points after `detents` detents: one eighth of a turn per detent,
// clockwise from the top (↑ ↗ → ↘ ↓ ↙ ← ↖, or | / - \ without UTF-8).
const char* pointer(int detents, bool utf8);

// "12.345 s" style virtual time.
std::string format_seconds(Cycles t);

}  // namespace sim::tui
