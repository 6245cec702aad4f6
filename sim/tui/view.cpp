#include "tui/view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

// A knob's pointer, one eighth of a turn per detent, clockwise from the top.
const char* pointer(int detents, bool utf8) {
  static constexpr const char* kArrows[] = {"↑", "↗", "→", "↘", "↓", "↙", "←", "↖"};
  static constexpr const char* kAscii[] = {"|", "/", "-", "\\", "|", "/", "-", "\\"};
  const int i = ((detents % 8) + 8) % 8;
  return utf8 ? kArrows[i] : kAscii[i];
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

}  // namespace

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
  g.put(1, 0, "trivane", Style::kTitle);
  g.put(9, 0, "virtual board, firmware running on a simulated Cortex-M0", Style::kDim);
  draw_lcd(g, v);
  draw_knobs(g, v);

  // Serial input line.
  const int line_y = kLcdTop + kLcdRows + 2;
  int x = g.put(1, line_y, "serial>", Style::kTitle);
  if (v.line_mode) {
    g.put(x + 1, line_y, v.line, Style::kInput);
  } else {
    g.put(x + 1, line_y, "(Tab to type a line for the serial port)", Style::kDim);
  }

  // Status.
  const int status_y = line_y + 2;
  char text[128];
  std::string speed = "speed ";
  std::snprintf(text, sizeof text, "%.2fx", v.speed);
  speed += text;
  if (v.speed_asked > 0) {
    std::snprintf(text, sizeof text, " (asked %gx)", v.speed_asked);
  } else {
    std::snprintf(text, sizeof text, " (asked: max)");
  }
  speed += text;
  x = g.put(1, status_y, v.state, v.alert ? Style::kAlert : Style::kTitle);
  x = g.put(x + 3, status_y, "t " + format_seconds(v.now));
  x = g.put(x + 3, status_y, speed);
  if (v.load >= 0) {
    std::snprintf(text, sizeof text, "load %d%%", static_cast<int>(std::lround(v.load * 100)));
    g.put(x + 3, status_y, text);
  }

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
      : v.recording ? "z/x c/v b/n: knob 0/1/2 -/+ (Shift: 10)  Tab: type  e: expect  q: quit"
                    : "z/x c/v b/n: knob 0/1/2 one detent -/+ (Shift: 10)  Tab: type  q: quit";
  g.put(1, height - 1, help, Style::kKey);
  return g;
}

}  // namespace sim::tui
