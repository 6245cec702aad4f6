#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/charset.hpp"
#include "tui/grid.hpp"
#include "tui/keys.hpp"
#include "tui/view.hpp"

namespace sim::tui {
namespace {

// A glyph of `columns` lit from the left (or right) on all eight rows.
Glyph columns_lit(std::uint8_t pattern) {
  Glyph g{};
  g.fill(pattern);
  return g;
}

TEST(Charset, ShowsTheModulesRomCharactersAsOneColumnText) {
  const Glyphs none{};
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {'A', "A"},
      {'~' - 1, "}"},
      {0x5C, "¥"},
      {0x7E, "→"},
      {0x7F, "←"},
      {0x10, " "},
      {0x1F, " "},
      {0xA0, " "},
      {0xA1, "｡"},
      {0xB1, "ｱ"},
      {0xDF, "ﾟ"},
      {0xE0, "α"},
      {0xF4, "Ω"},
      {0xFF, "█"},
      {0xFE, " "},
      {0x80, "\xEF\xBF\xBD"},
      {0xFA, "\xEF\xBF\xBD"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(cell_text(code, none, true), text) << "code 0x" << std::hex << int{code};
    EXPECT_EQ(split_utf8(cell_text(code, none, true)).size(), 1u);
  }
}

TEST(Charset, FallsBackToAsciiWithoutUtf8) {
  const Glyphs none{};
  EXPECT_EQ(cell_text(0x5C, none, false), "Y");
  EXPECT_EQ(cell_text(0x7E, none, false), ">");
  EXPECT_EQ(cell_text(0xB1, none, false), "?");
  Glyphs g{};
  g[3] = columns_lit(0x1F);
  EXPECT_EQ(cell_text(3, g, false), "#");
  EXPECT_EQ(cell_text(4, g, false), " ");
}

TEST(Charset, DrawsUserGlyphsAsTheBarCellsTheyHold) {
  Glyph lower_half{};
  for (int r = 4; r < 8; ++r) {
    lower_half[static_cast<std::size_t>(r)] = 0x1F;
  }
  Glyph top_row{};
  top_row[0] = 0x1F;
  Glyph seven_rows = columns_lit(0x1C);
  seven_rows[7] = 0;                                             // the cursor row left dark
  Glyph letter{0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11, 0x00};  // an "A"
  const std::vector<std::pair<Glyph, std::string>> cases = {
      {Glyph{}, " "},           {columns_lit(0x10), "▎"},  // one column of five from the left
      {columns_lit(0x18), "▍"}, {columns_lit(0x1C), "▋"},
      {seven_rows, "▋"},        {columns_lit(0x1E), "▊"},
      {columns_lit(0x1F), "█"}, {columns_lit(0x01), "▕"},  // from the right
      {columns_lit(0x07), "▐"}, {lower_half, "▄"},
      {top_row, "▔"},           {letter, "▒"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(glyph_text(cases[i].first, true), cases[i].second) << "case " << i;
  }
  // Codes 8 to 15 show the same eight glyphs.
  Glyphs glyphs{};
  glyphs[2] = columns_lit(0x18);
  EXPECT_EQ(cell_text(0x0A, glyphs, true), "▍");
  EXPECT_EQ(cell_text(0x02, glyphs, true), "▍");
}

TEST(Grid, PutsOneCharacterPerCellAndClipsAtTheEdge) {
  Grid g(6, 2);
  EXPECT_EQ(g.put(1, 0, "a¥→ｱbcdef"), 10);
  EXPECT_EQ(g.row(0), " a¥→ｱb");
  EXPECT_EQ(g.row(1), "");
  g.put(-1, 1, "xy");
  g.put(0, 5, "zz");
  EXPECT_EQ(g.text(), " a¥→ｱb\ny\n");
  // A stray continuation byte stands alone instead of swallowing the next character.
  EXPECT_EQ(split_utf8("\x80z").size(), 2u);
  EXPECT_EQ(split_utf8("\xE2\x86").size(), 2u);
}

ViewState running_view() {
  ViewState v;
  v.rows = {"Trivane Dial Monitor", "enc:0 v:32768 c:0   ", "enc:1 v:32769 c:1   ",
            "enc:2 v:32768 c:0   "};
  v.knobs[1].detents = 1;
  v.knobs[1].phase = 2;
  v.now = 4 * kCpuHz + kCpuHz / 2;
  v.speed = 0.98;
  v.speed_asked = 1;
  v.load = 0.034;
  v.serial = "/dev/pts/7";
  v.gdb = "127.0.0.1:3333 (no debugger)";
  return v;
}

TEST(View, DrawsTheDisplayKnobsStatusAndHelpOfARunningBoard) {
  const Grid g = render(running_view(), 80, 16);
  const std::vector<std::string> expected = {
      " trivane virtual board, firmware running on a simulated Cortex-M0",
      " ┌────────────────────┐   knob  turned  phase  keys",
      " │Trivane Dial Monitor│    0  ↑   +0      0   z ◀ ▶ x",
      " │enc:0 v:32768 c:0   │    1  ↗   +1      2   c ◀ ▶ v",
      " │enc:1 v:32769 c:1   │    2  ↑   +0      0   b ◀ ▶ n",
      " │enc:2 v:32768 c:0   │",
      " └────────────────────┘",
      "",
      " serial> (Tab to type a line for the serial port)",
      "",
      " running   t 4.500 s   speed 0.98x (asked 1x)   load 3%",
      " serial /dev/pts/7   gdb 127.0.0.1:3333 (no debugger)",
      "",
      "",
      "",
      " knobs z/x c/v b/n (Shift: 10)  Tab: type  p: pause  ?: help  q: quit",
  };
  for (int y = 0; y < g.height(); ++y) {
    EXPECT_EQ(g.row(y), expected[static_cast<std::size_t>(y)]) << "row " << y;
  }
  EXPECT_EQ(g.at(2, 2).style, Style::kLcd);
}

TEST(View, ShowsTheLineBeingTypedPendingStepsAndAFault) {
  ViewState v = running_view();
  v.line_mode = true;
  v.line = "hello";
  v.knobs[0].pending = 12;
  v.state = "stopped: HardFault at pc 0x000001a4";
  v.alert = true;
  v.speed_asked = 0;
  const Grid g = render(v, 80, 16);
  EXPECT_EQ(g.row(8), " serial> hello");
  EXPECT_EQ(g.at(9, 8).style, Style::kInput);
  EXPECT_NE(g.row(2).find("(12 to go)"), std::string::npos);
  EXPECT_NE(g.row(10).find("(asked: max)"), std::string::npos);
  EXPECT_NE(g.row(10).find("stopped: HardFault at pc 0x000001a4"), std::string::npos);
  EXPECT_EQ(g.row(15).substr(0, 26), " Enter: send with CR  Back");
}

TEST(View, BlanksTheModuleWhileTheDisplayIsOffAndAsksForRoomWhenTooSmall) {
  ViewState v = running_view();
  v.display_on = false;
  Grid g = render(v, 80, 16);
  EXPECT_EQ(g.row(2), " │                    │    0  ↑   +0      0   z ◀ ▶ x");
  EXPECT_EQ(g.row(7), "  display off");
  g = render(v, 40, 10);
  EXPECT_EQ(g.row(0), "terminal too small: 40x10, needs 72x14");
}

TEST(View, ShowsNoSpeedOrLoadFigureBeforeTheyAreMeasured) {
  ViewState v = running_view();
  v.speed = -1;
  v.load = -1;
  EXPECT_EQ(render(v, 80, 16).row(10), " running   t 4.500 s   speed — (asked 1x)   load —");
  v.utf8 = false;
  EXPECT_EQ(render(v, 80, 16).row(10), " running   t 4.500 s   speed - (asked 1x)   load -");
}

TEST(View, SaysPausedAndRecordingOnTheStatusAndHintLines) {
  ViewState v = running_view();
  v.state = "paused";
  v.paused = true;
  v.speed = -1;
  Grid g = render(v, 80, 16);
  EXPECT_EQ(g.row(10), " paused   t 4.500 s   speed — (asked 1x)   load 3%");
  EXPECT_EQ(g.row(15), " paused: p or Space resumes  knobs z/x c/v b/n  ?: help  q: quit");
  v = running_view();
  v.recording = true;
  v.record = "session.scn";
  g = render(v, 80, 16);
  EXPECT_EQ(g.row(10),
            " running   t 4.500 s   speed 0.98x (asked 1x)   load 3%   recording session.scn");
  EXPECT_EQ(g.row(15), " knobs z/x c/v b/n (Shift: 10)  Tab: type  e: expect  ?: help  q: quit");
  // A path too long for the line keeps the end with the file's name.
  v.record = "/tmp/a/long/folder/of/sessions/session.scn";
  EXPECT_EQ(render(v, 80, 16).row(10),
            " running   t 4.500 s   speed 0.98x (asked 1x)   load 3%   recording …session.scn");
  EXPECT_EQ(render(v, 150, 16).row(10).substr(58), "recording " + v.record);
  // Every hint line fits the smallest frame.
  for (const bool line_mode : {false, true}) {
    for (const bool paused : {false, true}) {
      for (const bool recording : {false, true}) {
        v.line_mode = line_mode;
        v.paused = paused;
        v.recording = recording;
        const std::string hint = render(v, kMinWidth, kMinHeight).row(kMinHeight - 1);
        EXPECT_EQ(hint, render(v, 200, kMinHeight).row(kMinHeight - 1)) << "clipped: " << hint;
      }
    }
  }
}

TEST(View, CountsTheSerialLineAgainstTheFirmwaresLimitAndWarnsPastIt) {
  ViewState v = running_view();
  v.line_mode = true;
  const struct {
    std::size_t length;
    const char* hint;
    Style style;
  } cases[] = {
      {0, " 0/40 characters (the firmware takes lines of 1 to 40)", Style::kDim},
      {23, " 23/40 characters (the firmware takes lines of 1 to 40)", Style::kDim},
      {40, " 40/40 characters (the firmware takes lines of 1 to 40)", Style::kDim},
      {41, " 41/40: the firmware keeps 40, loses the 41st, the rest is a new line", Style::kAlert},
      {62, " 62/40: the firmware keeps 40, loses the 41st, the rest is a new line", Style::kAlert},
  };
  for (const auto& c : cases) {
    v.line = std::string(c.length, 'a');
    const Grid g = render(v, kMinWidth, 16);
    EXPECT_EQ(g.row(9), c.hint) << c.length;
    EXPECT_EQ(g.at(1, 9).style, c.style) << c.length;
  }
  v.line_mode = false;
  EXPECT_EQ(render(v, 80, 16).row(9), "");
}

TEST(View, HelpPageListsEveryKeyAndExplainsTheKnobArrowsInTheSmallestFrame) {
  ViewState v = running_view();
  v.help = true;
  const std::vector<std::string> expected = {
      " trivane keys                                  any key closes this help",
      " z x  c v  b n  knob 0, 1, 2: one detent counter-clockwise, clockwise",
      " Z X  C V  B N  the same, ten detents",
      " Tab, Enter     type a line for the serial port: Enter sends it with CR",
      "                (1 to 40 characters), Backspace erases, Tab/Esc: knobs",
      " p, Space       pause or resume: virtual time stands still while paused",
      " s, S           speed up, down: 1x, 10x, as fast as the host can",
      " r              reset: power the board on again (asks first)",
      " w              screenshot: a PNG of the display into the working folder",
      " [ ]  { }       back, forward in time: 0.1 s, 1 s (then paused)",
      " e              with --record FILE: record an expect of the screen now",
      " Ctrl-L         redraw     ?  this help     q, Ctrl-C  quit",
      " Knob arrows: where a pointer on the shaft would point, ↑ at 0,",
      " one eighth of a turn per detent by keys, clockwise: ↗ → ↘ ↓ ↙ ← ↖",
  };
  const Grid g = render(v, kMinWidth, kMinHeight);
  for (int y = 0; y < g.height(); ++y) {
    EXPECT_EQ(g.row(y), expected[static_cast<std::size_t>(y)]) << "row " << y;
  }
  // Nothing of the board shows behind it.
  EXPECT_EQ(g.text().find("Trivane Dial Monitor"), std::string::npos);
  v.utf8 = false;
  EXPECT_NE(render(v, kMinWidth, kMinHeight).row(13).find("clockwise: / - \\ | / - \\"),
            std::string::npos);
}

TEST(Keys, TurnKnobsQuitAndSwitchToTheSerialLine) {
  using K = Key::Kind;
  using A = Action::Kind;
  struct Case {
    Key key;
    bool line_mode;
    Action::Kind kind;
    int knob;
    int detents;
  };
  const std::vector<Case> cases = {
      {{K::kChar, 'z'}, false, A::kTurn, 0, -1},
      {{K::kChar, 'x'}, false, A::kTurn, 0, 1},
      {{K::kChar, 'V'}, false, A::kTurn, 1, 10},
      {{K::kChar, 'B'}, false, A::kTurn, 2, -10},
      {{K::kChar, 'n'}, false, A::kTurn, 2, 1},
      {{K::kChar, 'q'}, false, A::kQuit, 0, 0},
      {{K::kInterrupt}, false, A::kQuit, 0, 0},
      {{K::kInterrupt}, true, A::kQuit, 0, 0},
      {{K::kTab}, false, A::kLineMode, 0, 0},
      {{K::kEnter}, false, A::kLineMode, 0, 0},
      {{K::kTab}, true, A::kKnobMode, 0, 0},
      {{K::kEscape}, true, A::kKnobMode, 0, 0},
      {{K::kChar, 'q'}, true, A::kLineChar, 0, 0},
      {{K::kChar, 'z'}, true, A::kLineChar, 0, 0},
      {{K::kEnter}, true, A::kLineSend, 0, 0},
      {{K::kBackspace}, true, A::kLineErase, 0, 0},
      {{K::kChar, 0x7F}, true, A::kLineRejected, 0, 0},
      {{K::kChar, 0xE9}, true, A::kLineRejected, 0, 0},
      {{K::kChar, 0x20AC}, true, A::kLineRejected, 0, 0},
      {{K::kChar, 'k'}, false, A::kNone, 0, 0},
      {{K::kBackspace}, false, A::kNone, 0, 0},
      {{K::kChar, 'p'}, false, A::kPause, 0, 0},
      {{K::kChar, ' '}, false, A::kPause, 0, 0},
      {{K::kChar, 'p'}, true, A::kLineChar, 0, 0},
      {{K::kChar, ' '}, true, A::kLineChar, 0, 0},
      {{K::kChar, 's'}, false, A::kSpeed, 0, 1},
      {{K::kChar, 'S'}, false, A::kSpeed, 0, -1},
      {{K::kChar, 'r'}, false, A::kReset, 0, 0},
      {{K::kChar, 'w'}, false, A::kScreenshot, 0, 0},
      {{K::kChar, '?'}, false, A::kHelp, 0, 0},
      {{K::kChar, '?'}, true, A::kLineChar, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Action a = action_for(cases[i].key, cases[i].line_mode);
    EXPECT_EQ(a.kind, cases[i].kind) << "case " << i;
    if (a.kind == A::kTurn || a.kind == A::kSpeed) {
      EXPECT_EQ(a.knob, cases[i].knob) << "case " << i;
      EXPECT_EQ(a.detents, cases[i].detents) << "case " << i;
    }
    if (a.kind == A::kLineChar) {
      EXPECT_EQ(static_cast<std::uint32_t>(a.ch), cases[i].key.ch) << "case " << i;
    }
    if (a.kind == A::kLineRejected) {
      EXPECT_EQ(a.code, cases[i].key.ch) << "case " << i;
    }
  }
}

}  // namespace
}  // namespace sim::tui
