// Received serial lines on the real image: lengths, line ends, errors and 0 bytes, characters
// held while a line waits, and lines together with turning knobs.

#include "image.hpp"
#include "scenario/screen_text.hpp"

namespace trivane::system {
namespace {

const std::string kForty = "abcdefghijklmnopqrstABCDEFGHIJKLMNOPQRST";

std::string quoted(const std::string& s) { return scenario::quote_text(s); }

std::string screen_line(const char* command, const Screen& s, const char* tail = "") {
  std::string line = command;
  for (const std::string& r : s) {
    line += " " + quoted(r);
  }
  return line + tail + "\n";
}

// Sends `text`, waits until the line step is surely done, and checks the whole screen.
std::string send_and_expect(const std::string& text, const Screen& screen) {
  return "send " + quoted(text) + "\nwait 20ms\n" + screen_line("expect screen", screen);
}

TEST(SerialLines, ALineOfUpTo40CharactersFillsRowZeroAndGoesOnInRowTwo) {
  const struct {
    std::string text;
    Screen screen;
  } cases[] = {
      {"x\r", {"x", "", "", ""}},
      {kForty.substr(0, 20) + "\r", {kForty.substr(0, 20), "", "", ""}},
      {kForty.substr(0, 21) + "\r", {kForty.substr(0, 20), "", "A", ""}},
      {kForty + "\r", {kForty.substr(0, 20), "", kForty.substr(20), ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.text));
    sim::Board board = Image::started();
    EXPECT_TRUE(passed(run_script(board, send_and_expect(c.text, c.screen))));
  }
}

TEST(SerialLines, APeerAtEitherBitRateIsReceived) {
  for (const char* baud : {"115200", "117647"}) {
    SCOPED_TRACE(baud);
    sim::Board board = Image::started();
    EXPECT_TRUE(passed(run_script(
        board,
        std::string("baud ") + baud + "\n" +
            send_and_expect(kForty + "\n", {kForty.substr(0, 20), "", kForty.substr(20), ""}))));
  }
}

TEST(SerialLines, AHostAtAnotherRateOrFramingIsReceivedAsTheReceiversEightN1SamplesIt) {
  // The receiver takes 8 data bits and does not check its one stop bit: a parity bit or a second
  // stop bit falls where it looks for nothing, and of 7-bit frames the bit after the data (parity
  // or stop) becomes bit 7. At 9600 bit/s the start bit alone outlasts a frame: 0 bytes.
  const struct {
    const char* baud;
    const char* framing;
    std::string text;
    Screen screen;  // once a CR at 115200 8N1 has ended the line
  } cases[] = {
      {"115200", "8N2", "hi\r", {"hi", "", "", ""}},
      {"117647", "8E1", "hi\r", {"hi", "", "", ""}},
      {"115200", "8O2", "hi\r", {"hi", "", "", ""}},
      {"115200", "7O1", "bad\r", {"bad", "", "", ""}},  // odd counts of ones: parity bit 0
      {"115200", "7O1", "hi\r", {"h\xe9", "", "", ""}},
      {"115200", "7E1", "hi\r", {"\xe8i\x8d", "", "", ""}},  // the CR arrives as 0x8D
      {"115200", "7M1", "hi\r", {"\xe8\xe9\x8d", "", "", ""}},
      {"115200", "7S1", "hi\r", {"hi", "", "", ""}},
      // 9-bit frames back to back: the receiver is still in the first when the second starts and
      // takes its next start from a falling edge within the data (d1 of 'i', d4 of the CR).
      {"115200", "7N1", "hi\r", {"\xe8\xba\xfc", "", "", ""}},
      {"9600", "8N1", "hi\r", {"", "", "", ""}},
      {"9600", "7E2", "hi\r", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.baud) + " " + c.framing);
    sim::Board board = Image::started();
    EXPECT_TRUE(passed(run_script(board, std::string("baud ") + c.baud + "\nframing " + c.framing +
                                             "\nsend " + quoted(c.text) +
                                             "\nwait 20ms\nbaud 115200\nframing 8N1\n" +
                                             send_and_expect("\r", c.screen))));
  }
}

TEST(SerialLines, The41stCharacterEndsTheLineAndIsLostAndThe42ndBeginsTheNext) {
  sim::Board board = Image::started();
  EXPECT_TRUE(passed(run_script(
      board, "send " + quoted(kForty + "@Z") + "\n" +
                 screen_line("until screen", {kForty.substr(0, 20), "", kForty.substr(20), ""},
                             " within 50ms") +
                 "wait 20ms\n" + send_and_expect("\r", {"Z", "", "", ""}))));
}

TEST(SerialLines, CrLfAndEachLineEndAloneOrPairedEndOneLine) {
  // A second, empty line would clear the display again and leave row 0 blank.
  for (const char* end : {"\r", "\n", "\r\n", "\n\r"}) {
    SCOPED_TRACE(quoted(end));
    sim::Board board = Image::started();
    EXPECT_TRUE(passed(run_script(
        board, send_and_expect(std::string("line") + end, {"line", "", "", ""}) + "turn 1 1\n" +
                   screen_line("expect screen", {"line", "", "enc:1 v:32769 c:1", ""}))));
  }
}

TEST(SerialLines, LineEndsWithNothingBeforeThemLeaveTheDisplayAlone) {
  for (const char* ends : {"\r", "\n", "\r\n", "\n\r\n\r\r"}) {
    SCOPED_TRACE(quoted(ends));
    sim::Board board = Image::started();
    EXPECT_TRUE(passed(run_script(board, send_and_expect(ends, started_screen()))));
  }
}

TEST(SerialLines, AFramingErrorInMidLineBecomesAZeroThatEndsTheShownText) {
  sim::Board board = Image::started();
  ASSERT_TRUE(passed(run_script(
      board, "send \"AB\"\nsend-error\n" + send_and_expect("CD\r", {"AB", "", "", ""}))));
  const std::optional<sim::Board::Symbol> line = board.lookup_symbol("uartString");
  ASSERT_TRUE(line.has_value());
  std::string stored;
  for (std::uint32_t i = 0; i < 6; ++i) {
    stored.push_back(static_cast<char>(board.read_memory(line->address + i, 1)));
  }
  EXPECT_EQ(stored, std::string("AB\0CD\0", 6)) << "five characters and the terminator";
}

TEST(SerialLines, ALineThatStartsWithAnErrorOrAZeroByteClearsTheDisplayToBlank) {
  const std::string blank_after[] = {"send-error\nsend \"CD\\r\"\n", "send \"\\x00CD\\r\"\n"};
  for (const std::string& input : blank_after) {
    SCOPED_TRACE(input);
    sim::Board board = Image::started();
    EXPECT_TRUE(
        passed(run_script(board, input + "wait 20ms\nexpect screen \"\" \"\" \"\" \"\"\n")));
  }
  sim::Board board = Image::started();
  EXPECT_TRUE(
      passed(run_script(board, send_and_expect(std::string("AB\0CD\r", 6), {"AB", "", "", ""}))));
}

TEST(SerialLines, CharactersArrivingWhileALineWaitsAreTakenInOrderAfterItIsShown) {
  // The second line arrives back to back with the first, while the first is being shown. The
  // first stands for only 60 us before the second's clear, too short to settle: `until raw`.
  sim::Board board = Image::started();
  EXPECT_TRUE(passed(run_script(board, R"(
    send "first\rsecond\r"
    until raw row 0 "first" within 20ms
    until screen "second" "" "" "" within 20ms
    wait 20ms
    expect screen "second" "" "" ""
  )")));
}

TEST(SerialLines, OfMoreThanEightCharactersWhileALineWaitsTheRestAreLostAndTheFirstBecomesZero) {
  // Eleven characters take 0.94 ms, less than the display clear of the waiting line alone:
  // A to H are held, I, J and the CR are lost, and the overflow turns A into 0.
  sim::Board board = Image::started();
  EXPECT_TRUE(passed(run_script(board, R"(
    send "one\rABCDEFGHIJ\r"
    until row 0 "one" within 20ms
    wait 20ms
    expect screen "one" "" "" ""
    send "\r"
    until screen "" "" "" "" within 20ms
    send "two\r"
    until screen "two" "" "" "" within 20ms
  )")));
}

TEST(SerialLines, ABreakOnTheLineDoesNotStopLaterLines) {
  sim::Board board = Image::started();
  EXPECT_TRUE(passed(run_script(board, "send-break 5ms\nwait 5ms\nsend \"\\r\"\nwait 10ms\n" +
                                           send_and_expect("after\r", {"after", "", "", ""}))));
}

TEST(SerialLines, AfterALineOnlyTheRowsOfKnobsThatMoveComeBack) {
  sim::Board board = Image::started();
  EXPECT_TRUE(passed(run_script(board, send_and_expect("hi\r", {"hi", "", "", ""}) + R"(
    turn 2 1
    expect screen "hi" "" "" "enc:2 v:32769 c:1"
    turn 0 -1
    expect screen "hi" "enc:0 v:32767 c:-1" "" "enc:2 v:32769 c:1"
  )")));
}

TEST(SerialLines, KnobOnesRowDrawsOverCharacters21To40OfALine) {
  sim::Board board = Image::started();
  EXPECT_TRUE(passed(run_script(
      board,
      send_and_expect(kForty + "\r", {kForty.substr(0, 20), "", kForty.substr(20), ""}) +
          "turn 1 -1\n" +
          screen_line("expect screen", {kForty.substr(0, 20), "", "enc:1 v:32767 c:-1", ""}))));
}

TEST(SerialLines, ALineArrivingWhileAKnobTurnsIsShownAndTheKnobsRowKeepsUp) {
  // The line arrives during the first phase step; showing it holds the main loop up for a few
  // scans, which the 10 ms between steps covers.
  sim::Board board = Image::started();
  board.serial_send({'t', 'u', 'r', 'n', 'i', 'n', 'g', '\r'});
  EXPECT_TRUE(passed(run_script(board, R"(
    turn 1 4
    wait 20ms
    expect screen "turning" "" "enc:1 v:32772 c:4" ""
  )")));
}

// A flood of lines back to back overflows the receive FIFO once or so a line, more often than
// the notes list: the run ends with the totals, as the model counted them, said once.
TEST(SerialLines, AFloodOfMoreOverflowsThanAreListedEndsWithTheirTotals) {
  std::string flood;
  for (int i = 0; i < 2500; ++i) {
    flood += "0123456789\r";
  }
  sim::Board board = Image::started();
  std::string printed;
  ASSERT_TRUE(passed(
      run_script(board, "send " + scenario::quote_text(flood) + " nowait\nwait 2.5s\n", &printed)));
  const sim::Board::SerialOverflows o = board.serial_overflows();
  ASSERT_GT(o.count, 1000u);
  std::size_t listed = 0;
  std::size_t totals = 0;
  for (const sim::Report& r : board.diagnostics().reports()) {
    listed += r.message.starts_with("receive FIFO overflow: ") ? 1 : 0;
    totals += r.message.starts_with("receive overflows: ") ? 1 : 0;
  }
  EXPECT_EQ(listed, 1000u);
  EXPECT_EQ(totals, 1u);
  const std::string expected = "receive overflows: " + std::to_string(o.count) + " in all, " +
                               std::to_string(o.characters) + " characters lost (1000 listed)";
  EXPECT_NE(printed.find("scb0: " + expected + "\n"), std::string::npos)
      << expected << "\n"
      << printed.substr(printed.size() - std::min<std::size_t>(printed.size(), 600));
  EXPECT_GT(o.characters, o.count);
  board.flush_reports();
  EXPECT_EQ(board.diagnostics().reports().back().message, expected);
  EXPECT_EQ(board.diagnostics().reports().size(), listed + totals + 1)
      << "the counted-not-listed note and the above, nothing more";
}

}  // namespace
}  // namespace trivane::system
