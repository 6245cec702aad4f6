// The start-up sequence on the real image: the start-up screen, the rows after it, and serial
// input that comes while it stands.

#include <algorithm>
#include <optional>

#include "image.hpp"

namespace trivane::system {
namespace {

// Index of the first `s` at or after `from`, or -1.
std::ptrdiff_t index_of(const std::vector<Screen>& screens, const Screen& s,
                        std::ptrdiff_t from = 0) {
  const auto it = std::find(screens.begin() + std::max<std::ptrdiff_t>(from, 0), screens.end(), s);
  return it == screens.end() ? -1 : it - screens.begin();
}

TEST(StartUp, ShowsTheTitleAnd030615ForThreeSecondsThenTheTitleAloneThenTheEncoderRows) {
  const BootRecord& boot = Image::boot_record();
  ASSERT_TRUE(boot.problem.empty()) << boot.problem;
  const sim::Cycles shown_for = boot.cleared_at - boot.shown_at;
  EXPECT_GE(shown_for, 3000 * kMs) << scenario::format_time(shown_for);
  EXPECT_LE(shown_for, 3005 * kMs) << scenario::format_time(shown_for);

  const Screen blank = {kBlank, kBlank, kBlank, kBlank};
  const Screen start_up = {kTitle, "030615              ", kBlank, kBlank};
  const Screen title_alone = {kTitle, kBlank, kBlank, kBlank};
  const std::ptrdiff_t at_blank = index_of(boot.screens, blank);
  const std::ptrdiff_t at_start_up = index_of(boot.screens, start_up);
  const std::ptrdiff_t at_title = index_of(boot.screens, title_alone, at_start_up);
  const std::ptrdiff_t at_rows = index_of(boot.screens, started_screen(), at_title);
  EXPECT_EQ(at_blank, 0) << "the display starts blank";
  EXPECT_GT(at_start_up, at_blank);
  EXPECT_GT(at_title, at_start_up) << "the title stands alone after the clear";
  EXPECT_EQ(at_rows, static_cast<std::ptrdiff_t>(boot.screens.size()) - 1);
  EXPECT_GT(at_rows, at_title);
  // Between those, only the characters being written change: the title is not redrawn and
  // nothing else appears.
  for (std::ptrdiff_t i = at_title; i < at_rows; ++i) {
    EXPECT_EQ(boot.screens[static_cast<std::size_t>(i)][0], kTitle) << "screen " << i;
  }
}

TEST(StartUp, LeavesEachEncoderAtItsStartCountWithTwentyCharacterRows) {
  const sim::Board& board = Image::started();
  const Screen screen = board.screen();
  EXPECT_EQ(screen[1], "enc:0 v:32768 c:0   ");
  EXPECT_EQ(screen[2], "enc:1 v:32768 c:0   ");
  EXPECT_EQ(screen[3], "enc:2 v:32768 c:0   ");
  // The table as built: modes 4, 2, 2 and counts 0x8000 (this also checks the layout the
  // cases below write counts through).
  const std::uint32_t table = encoders_address(board);
  const unsigned modes[] = {4, 2, 2};
  for (int enc = 0; enc < 3; ++enc) {
    EXPECT_EQ(board.read_memory(table + kEncoderSize * static_cast<unsigned>(enc) + kModeOffset, 1),
              modes[enc])
        << "encoder " << enc;
    EXPECT_EQ(count_of(board, enc), 0x8000u) << "encoder " << enc;
  }
  EXPECT_TRUE(no_misuse(board));
}

TEST(StartUpInput, ALineSentDuringTheStartUpScreenIsHeldAndShownAfterIt) {
  sim::Board board = Image::power_on();
  EXPECT_TRUE(passed(run_script(board, R"(
    wait 1s
    send "hi\r"
    wait 1.9s
    expect screen "Trivane Dial Monitor" "030615" "" ""
    until screen "hi" "" "" "" within 500ms
    wait 50ms
    expect screen "hi" "" "" ""
  )")));
}

TEST(StartUpInput, AnEmptyLineSentDuringTheStartUpScreenChangesNothing) {
  sim::Board board = Image::power_on();
  EXPECT_TRUE(passed(run_script(board, R"(
    wait 10ms
    send "\r\n\n\r"
    until screen "Trivane Dial Monitor" "enc:0 v:32768 c:0" "enc:1 v:32768 c:0" "enc:2 v:32768 c:0" within 3.5s
    wait 100ms
    expect screen "Trivane Dial Monitor" "enc:0 v:32768 c:0" "enc:1 v:32768 c:0" "enc:2 v:32768 c:0"
  )")));
}

TEST(StartUpInput,
     OfMoreThanEightCharactersDuringStartUpTheReceiverKeepsEightAndTheFirstBecomesZero) {
  sim::Board board = Image::power_on();
  ASSERT_TRUE(passed(run_script(board, R"(
    wait 1s
    send "ABCDEFGHIJ"
    until row 1 "enc:0 v:32768 c:0" within 2.5s
    wait 50ms
    expect screen "Trivane Dial Monitor" "enc:0 v:32768 c:0" "enc:1 v:32768 c:0" "enc:2 v:32768 c:0"
  )")));
  // A to H were held; the overflow turned A into 0; I and J were lost.
  const std::optional<sim::Board::Symbol> line = board.lookup_symbol("uartString");
  ASSERT_TRUE(line.has_value()) << "the image has no symbol uartString";
  std::string held;
  for (std::uint32_t i = 0; i < 8; ++i) {
    held.push_back(static_cast<char>(board.read_memory(line->address + i, 1)));
  }
  EXPECT_EQ(held, std::string("\0BCDEFGH", 8));
  // The CR completes that line; its 0 hides the rest, so the display clears to blank.
  EXPECT_TRUE(passed(run_script(board, R"(
    send "\r"
    until screen "" "" "" "" within 100ms
    send "ok\r"
    until screen "ok" "" "" "" within 100ms
  )")));
}

TEST(StartUp, TheIdleCodeTheBoardNamesHoldsTheCoreMostOfTheTimeOnceTheRowsAreDrawn) {
  // Symbols come with their sizes: the three encoder entries.
  const std::optional<sim::Board::Symbol> encoders = Image::started().lookup_symbol("encoders");
  ASSERT_TRUE(encoders.has_value());
  EXPECT_EQ(encoders->size, 3 * kEncoderSize);

  sim::Board board = Image::started();
  const std::vector<sim::Board::CodeRange> idle = board.idle_code();
  ASSERT_EQ(idle.size(), 4u) << "main, main_loop_pass, encoder_update, Tempix_GetTimerStatus";
  // With nothing to do, the main loop waits for its next tick: most instants find it there.
  int in_idle = 0;
  constexpr int kSamples = 200;
  for (int i = 0; i < kSamples; ++i) {
    board.run_for(97 * kUs);  // not a divisor of the 1 ms tick
    const std::uint32_t pc = board.reg(sim::Board::kPc);
    const bool idle_pc = std::any_of(idle.begin(), idle.end(),
                                     [&](const auto& r) { return pc >= r.begin && pc < r.end; });
    in_idle += !board.in_handler() && idle_pc ? 1 : 0;
  }
  EXPECT_GT(in_idle, kSamples / 2);
}

}  // namespace
}  // namespace trivane::system
