#include "tui/view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace sim::tui {
namespace {

constexpr int kLcdLeft = 1;
constexpr int kLcdTop = 2;
constexpr int kKnobLeft = kLcdLeft + kLcdColumns + 5;

const char* frame_part(bool utf8, int which) {
  // top-left, top-right, bottom-left, bottom-right, horizontal, vertical
  static constexpr const char* kBox[] = {"┌", "┐", "└", "┘", "─", "│"};
  static constexpr const char* kAscii[] = {"+", "+", "+", "+", "-", "|"};
  return utf8 ? kBox[which] : kAscii[which];
}

void draw_lcd(Grid& g, const ViewState& v) {
  const bool u = v.utf8;
  const Style lcd = v.display_on ? Style::kLcd : Style::kLcdOff;
  g.put(kLcdLeft, kLcdTop - 1, frame_part(u, 0), Style::kDim);
  for (int x = 0; x < kLcdColumns; ++x) {
    g.put(kLcdLeft + 1 + x, kLcdTop - 1, frame_part(u, 4), Style::kDim);
    g.put(kLcdLeft + 1 + x, kLcdTop + kLcdRows, frame_part(u, 4), Style::kDim);
  }
  g.put(kLcdLeft + kLcdColumns + 1, kLcdTop - 1, frame_part(u, 1), Style::kDim);
  g.put(kLcdLeft, kLcdTop + kLcdRows, frame_part(u, 2), Style::kDim);
  g.put(kLcdLeft + kLcdColumns + 1, kLcdTop + kLcdRows, frame_part(u, 3), Style::kDim);
  for (int r = 0; r < kLcdRows; ++r) {
    const int y = kLcdTop + r;
    g.put(kLcdLeft, y, frame_part(u, 5), Style::kDim);
    g.put(kLcdLeft + kLcdColumns + 1, y, frame_part(u, 5), Style::kDim);
    const std::string& row = v.rows[static_cast<std::size_t>(r)];
    for (int c = 0; c < kLcdColumns; ++c) {
      const auto code = c < static_cast<int>(row.size())
                            ? static_cast<std::uint8_t>(row[static_cast<std::size_t>(c)])
                            : std::uint8_t{' '};
      g.put_cell(kLcdLeft + 1 + c, y, v.display_on ? cell_text(code, v.glyphs, u) : " ", lcd);
    }
  }
  if (!v.display_on) {
    g.put(kLcdLeft + 1, kLcdTop + kLcdRows + 1, "display off", Style::kDim);
  }
}

void draw_knobs(Grid& g, const ViewState& v) {
  g.put(kKnobLeft, kLcdTop - 1, "knob  turned  phase  keys", Style::kDim);
  for (int k = 0; k < kKnobs; ++k) {
    const KnobView& knob = v.knobs[static_cast<std::size_t>(k)];
    const int y = kLcdTop + k;
    char text[32];
    std::snprintf(text, sizeof text, "%d", k);
    int x = g.put(kKnobLeft + 1, y, text, Style::kTitle);
    x = g.put(x + 2, y, pointer(knob.detents, v.utf8), Style::kTitle);
    std::snprintf(text, sizeof text, "%+5d", knob.detents);
    g.put(x, y, text);
    std::snprintf(text, sizeof text, "%d", knob.phase);
    g.put(kKnobLeft + 16, y, text);
    const auto& keys = kKnobKeys[static_cast<std::size_t>(k)];
    x = g.put(kKnobLeft + 20, y, std::string(1, keys[0]), Style::kKey);
    x = g.put(x, y, v.utf8 ? " ◀ ▶ " : " < > ");
    g.put(x, y, std::string(1, keys[1]), Style::kKey);
    if (knob.pending > 0) {
      std::snprintf(text, sizeof text, "(%d to go)", knob.pending);
      g.put(kKnobLeft + 30, y, text, Style::kDim);
    }
  }
}

// The help page: every key, and what the knob table's arrows mean. Fits the smallest frame.
void draw_help(Grid& g, const ViewState& v) {
  struct Line {
    const char* keys;
    const char* what;
  };
  static constexpr Line kLines[] = {
      {"z x  c v  b n", "knob 0, 1, 2: one detent counter-clockwise, clockwise"},
      {"Z X  C V  B N", "the same, ten detents"},
      {"Tab, Enter", "type a line for the serial port: Enter sends it with CR"},
      {"", "(1 to 40 characters), Backspace erases, Tab/Esc: knobs"},
      {"p, Space", "pause or resume: virtual time stands still while paused"},
      {"s, S", "speed up, down: 1x, 10x, as fast as the host can"},
      {"r", "reset: power the board on again (asks first)"},
      {"w", "screenshot: a PNG of the display into the working folder"},
      {"[ ]  { }", "back, forward in time: 0.1 s, 1 s (then paused)"},
      {"e", "with --record FILE: record an expect of the screen now"},
      {"Ctrl-L", "redraw     ?  this help     q, Ctrl-C  quit"},
  };
  g.put(1, 0, "trivane keys", Style::kTitle);
  g.put(g.width() - 25, 0, "any key closes this help", Style::kDim);
  int y = 1;
  for (const Line& line : kLines) {
    g.put(1, y, line.keys, Style::kKey);
    g.put(16, y, line.what);
    ++y;
  }
  const bool u = v.utf8;
  std::string turns;
  for (int d = 1; d < 8; ++d) {
    turns += std::string(" ") + pointer(d, u);
  }
  g.put(1, y++,
        std::string("Knob arrows: where a pointer on the shaft would point, ") + pointer(0, u) +
            " at 0,",
        Style::kDim);
  g.put(1, y, "one eighth of a turn per detent by keys, clockwise:" + turns, Style::kDim);
}

// The serial line's length against the firmware's limit, under the line.
void draw_line_limit(Grid& g, const ViewState& v, int y) {
  const int n = static_cast<int>(v.line.size());
  char text[96];
  if (n <= kFirmwareLineMax) {
    std::snprintf(text, sizeof text, "%d/%d characters (the firmware takes lines of 1 to %d)", n,
                  kFirmwareLineMax, kFirmwareLineMax);
    g.put(1, y, text, Style::kDim);
  } else {
    std::snprintf(text, sizeof text,
                  "%d/%d: the firmware keeps %d, loses the %dst, the rest is a new line", n,
                  kFirmwareLineMax, kFirmwareLineMax, kFirmwareLineMax + 1);
    g.put(1, y, text, Style::kAlert);
  }
}

// The status line: state, virtual time, speed, load and the recording.
void draw_status(Grid& g, const ViewState& v, int y) {
  const char* none = v.utf8 ? "—" : "-";
  char text[128];
  std::string speed = "speed ";
  if (v.speed >= 0) {
    std::snprintf(text, sizeof text, "%.2fx", v.speed);
    speed += text;
  } else {
    speed += none;
  }
  if (v.speed_asked > 0) {
    std::snprintf(text, sizeof text, " (asked %gx)", v.speed_asked);
  } else {
    std::snprintf(text, sizeof text, " (asked: max)");
  }
  speed += text;
  std::string load = "load ";
  if (v.load >= 0) {
    std::snprintf(text, sizeof text, "%d%%", static_cast<int>(std::lround(v.load * 100)));
    load += text;
  } else {
    load += none;
  }
  int x = g.put(1, y, v.state, v.alert ? Style::kAlert : Style::kTitle);
  x = g.put(x + 3, y, "t " + format_seconds(v.now));
  x = g.put(x + 3, y, speed);
  x = g.put(x + 3, y, load);
  if (v.recording) {
    // A path too long for the rest of the line keeps its end, where the file's name is.
    std::vector<std::string> path = split_utf8(v.record);
    const int room = g.width() - (x + 3 + 10);
    if (static_cast<int>(path.size()) > room && room > 1) {
      path.erase(path.begin(), path.end() - (room - 1));
      path.insert(path.begin(), v.utf8 ? "…" : "<");
    }
    std::string shown;
    for (const std::string& c : path) {
      shown += c;
    }
    g.put(x + 3, y, shown.empty() ? "recording" : "recording " + shown, Style::kAlert);
  }
}

}  // namespace

const char* pointer(int detents, bool utf8) {
  static constexpr const char* kArrows[] = {"↑", "↗", "→", "↘", "↓", "↙", "←", "↖"};
  static constexpr const char* kAscii[] = {"|", "/", "-", "\\", "|", "/", "-", "\\"};
  const int i = ((detents % 8) + 8) % 8;
  return utf8 ? kArrows[i] : kAscii[i];
}

std::string format_seconds(Cycles t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds_from_cycles(t));
  return text;
}

Grid render(const ViewState& v, int width, int height) {
  Grid g(width, height);
  if (width < kMinWidth || height < kMinHeight) {
    char text[64];
    std::snprintf(text, sizeof text, "terminal too small: %dx%d, needs %dx%d", width, height,
                  kMinWidth, kMinHeight);
    g.put(0, 0, text, Style::kAlert);
    g.put(0, 1, "q: quit", Style::kDim);
    return g;
  }
  if (v.help) {
    draw_help(g, v);
    return g;
  }
  g.put(1, 0, "trivane", Style::kTitle);
  g.put(9, 0, "virtual board, firmware running on a simulated Cortex-M0", Style::kDim);
  draw_lcd(g, v);
  draw_knobs(g, v);

  // Serial input line.
  const int line_y = kLcdTop + kLcdRows + 2;
  const int x = g.put(1, line_y, "serial>", Style::kTitle);
  if (v.line_mode) {
    g.put(x + 1, line_y, v.line, Style::kInput);
  } else {
    g.put(x + 1, line_y, "(Tab to type a line for the serial port)", Style::kDim);
  }

  const int status_y = line_y + 2;
  if (v.line_mode) {
    draw_line_limit(g, v, line_y + 1);
  }
  draw_status(g, v, status_y);

  std::string links;
  auto add = [&](const std::string& label, const std::string& value) {
    if (!value.empty()) {
      links += (links.empty() ? "" : "   ") + label + " " + value;
    }
  };
  add("serial", v.serial);
  add("gdb", v.gdb);
  add("vcd", v.vcd);
  g.put(1, status_y + 1, links, Style::kDim);
  g.put(1, status_y + 2, v.message, Style::kNormal);

  const std::string help =
      v.line_mode   ? "Enter: send with CR  Backspace: erase  Tab/Esc: knobs  Ctrl-C: quit"
      : v.paused    ? "paused: p or Space resumes  knobs z/x c/v b/n  ?: help  q: quit"
      : v.recording ? "knobs z/x c/v b/n (Shift: 10)  Tab: type  e: expect  ?: help  q: quit"
                    : "knobs z/x c/v b/n (Shift: 10)  Tab: type  p: pause  ?: help  q: quit";
  g.put(1, height - 1, help, Style::kKey);
  return g;
}

}  // namespace sim::tui
