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
      " z/x c/v b/n: knob 0/1/2 one detent -/+ (Shift: 10)  Tab: type  q: quit",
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
      {{K::kChar, 'z'}, false, A::kTurn, 0, -1},   {{K::kChar, 'x'}, false, A::kTurn, 0, 1},
      {{K::kChar, 'V'}, false, A::kTurn, 1, 10},   {{K::kChar, 'B'}, false, A::kTurn, 2, -10},
      {{K::kChar, 'n'}, false, A::kTurn, 2, 1},    {{K::kChar, 'q'}, false, A::kQuit, 0, 0},
      {{K::kInterrupt}, false, A::kQuit, 0, 0},    {{K::kInterrupt}, true, A::kQuit, 0, 0},
      {{K::kTab}, false, A::kLineMode, 0, 0},      {{K::kEnter}, false, A::kLineMode, 0, 0},
      {{K::kTab}, true, A::kKnobMode, 0, 0},       {{K::kEscape}, true, A::kKnobMode, 0, 0},
      {{K::kChar, 'q'}, true, A::kLineChar, 0, 0}, {{K::kChar, 'z'}, true, A::kLineChar, 0, 0},
      {{K::kEnter}, true, A::kLineSend, 0, 0},     {{K::kBackspace}, true, A::kLineErase, 0, 0},
      {{K::kChar, 0x7F}, true, A::kNone, 0, 0},    {{K::kChar, 0xE9}, true, A::kNone, 0, 0},
      {{K::kChar, 'k'}, false, A::kNone, 0, 0},    {{K::kBackspace}, false, A::kNone, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Action a = action_for(cases[i].key, cases[i].line_mode);
    EXPECT_EQ(a.kind, cases[i].kind) << "case " << i;
    if (a.kind == A::kTurn) {
      EXPECT_EQ(a.knob, cases[i].knob) << "case " << i;
      EXPECT_EQ(a.detents, cases[i].detents) << "case " << i;
    }
    if (a.kind == A::kLineChar) {
      EXPECT_EQ(static_cast<std::uint32_t>(a.ch), cases[i].key.ch) << "case " << i;
    }
  }
}

}  // namespace
}  // namespace sim::tui
