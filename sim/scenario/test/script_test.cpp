#include "scenario/script.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace scenario {
namespace {

using Kind = Command::Kind;

constexpr sim::Cycles kUs = sim::kCpuHz / 1'000'000;
constexpr sim::Cycles kMs = sim::kCpuHz / 1'000;

Command parse_one(const std::string& line) {
  const Script s = parse_script(line, "t.scn");
  EXPECT_EQ(s.commands.size(), 1u) << line;
  return s.commands.empty() ? Command{} : s.commands[0];
}

TEST(ScriptDurations, ConvertToCyclesOfTheSystemClock) {
  const struct {
    const char* word;
    sim::Cycles cycles;
  } cases[] = {
      {"3s", 3 * sim::kCpuHz},
      {"2.5ms", 60'000},
      {"85us", 85 * kUs},
      {"0s", 0},
      {"1000ns", 24},
      {"0.5s", 12'000'000},
      {"100ns", 2},  // 2.4 cycles rounds down
      {"63ns", 2},   // 1.512 rounds up
      {"1.ms", kMs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_duration(c.word), c.cycles) << c.word;
  }
}

TEST(ScriptDurations, RejectWordsThatAreNotANumberWithAUnit) {
  for (const char* word : {"3", "ms", "3 s", "3sec", "-1s", "1.2.3s", "", "3S", ".s", "1e3ms",
                           "2000000s", "1234567890123456789ns"}) {
    EXPECT_THROW(parse_duration(word), std::invalid_argument) << "'" << word << "'";
  }
}

TEST(ScriptTexts, ResolveEveryEscapeAndKeepOtherBytes) {
  EXPECT_EQ(parse_text(R"(a\r\n\t\\\"b)"), "a\r\n\t\\\"b");
  EXPECT_EQ(parse_text(R"(\x00\x7f\xFF\x41)"), std::string("\x00\x7f\xff"
                                                           "A",
                                                           4));
  EXPECT_EQ(parse_text("plain # not a comment"), "plain # not a comment");
  for (const char* bad : {R"(\q)", R"(\x4)", R"(\xg0)", R"(end\)"}) {
    EXPECT_THROW(parse_text(bad), std::invalid_argument) << bad;
  }
}

TEST(ScriptParser, ReadsEveryCommandWithItsArguments) {
  Command c = parse_one("wait 2.5ms");
  EXPECT_EQ(c.kind, Kind::kWait);
  EXPECT_EQ(c.time, 60'000u);

  c = parse_one("baud 115200");
  EXPECT_EQ(c.kind, Kind::kBaud);
  EXPECT_DOUBLE_EQ(c.bit_rate, 115200.0);

  c = parse_one("framing 7e2");
  EXPECT_EQ(c.kind, Kind::kFraming);
  EXPECT_EQ(c.framing, (sim::SerialFraming{7, sim::SerialFraming::Parity::kEven, 2}));
  EXPECT_EQ(parse_one("framing 5S1").framing.name(), "5S1");

  c = parse_one(R"(send "AB\r\x00")");
  EXPECT_EQ(c.kind, Kind::kSend);
  EXPECT_EQ(c.bytes, (std::vector<std::uint8_t>{'A', 'B', '\r', 0}));

  EXPECT_EQ(parse_one("send-error").kind, Kind::kSendError);

  c = parse_one("send-break 1ms");
  EXPECT_EQ(c.kind, Kind::kSendBreak);
  EXPECT_EQ(c.time, kMs);

  c = parse_one("turn 1 -3");
  EXPECT_EQ(c.kind, Kind::kTurn);
  EXPECT_EQ(c.encoder, 1);
  EXPECT_EQ(c.count, -3);
  EXPECT_EQ(c.time, 10 * kMs);

  c = parse_one("step 2 +5 every 1ms");
  EXPECT_EQ(c.kind, Kind::kStep);
  EXPECT_EQ(c.encoder, 2);
  EXPECT_EQ(c.count, 5);
  EXPECT_EQ(c.time, kMs);

  c = parse_one(R"(expect row 3 "enc:2")");
  EXPECT_EQ(c.kind, Kind::kExpectRow);
  EXPECT_EQ(c.row, 3);
  EXPECT_EQ(c.rows, std::vector<std::string>{"enc:2               "});

  c = parse_one(R"(expect screen "a" "" "c" "Trivane Dial Monitor")");
  EXPECT_EQ(c.kind, Kind::kExpectScreen);
  ASSERT_EQ(c.rows.size(), 4u);
  EXPECT_EQ(c.rows[1], std::string(20, ' '));
  EXPECT_EQ(c.rows[3], "Trivane Dial Monitor");

  c = parse_one(R"(until row 0 "x")");
  EXPECT_EQ(c.kind, Kind::kUntilRow);
  EXPECT_EQ(c.time, sim::kCpuHz);

  c = parse_one(R"(until screen "" "" "" "" within 4s)");
  EXPECT_EQ(c.kind, Kind::kUntilScreen);
  EXPECT_EQ(c.time, 4 * sim::kCpuHz);

  c = parse_one("bounce 0 500us");
  EXPECT_EQ(c.kind, Kind::kBounce);
  EXPECT_EQ(c.time, 500 * kUs);
  EXPECT_EQ(parse_one("bounce 0 off").time, 0u);

  EXPECT_EQ(parse_one("print").kind, Kind::kPrint);

  using Fault = Command::Fault;
  c = parse_one("fault display busy");
  EXPECT_EQ(c.kind, Kind::kFault);
  EXPECT_EQ(c.fault, Fault::kDisplayBusy);
  EXPECT_EQ(parse_one("fault display dead").fault, Fault::kDisplayDead);
  EXPECT_EQ(parse_one("fault clear").fault, Fault::kClear);
  c = parse_one("fault knob 2 B high");
  EXPECT_EQ(c.fault, Fault::kKnobStuck);
  EXPECT_EQ(c.encoder, 2);
  EXPECT_EQ(c.contact, 1);
  EXPECT_FALSE(c.low);
  c = parse_one("fault knob 0 A low");
  EXPECT_EQ(c.contact, 0);
  EXPECT_TRUE(c.low);

  c = parse_one("display-corner slow");
  EXPECT_EQ(c.kind, Kind::kDisplayCorner);
  EXPECT_TRUE(c.slow);
  EXPECT_FALSE(parse_one("display-corner typical").slow);
}

TEST(ScriptParser, SkipsCommentsAndBlankLinesAndKeepsLineNumbers) {
  const Script s = parse_script(
      "# a comment\r\n"
      "\n"
      "   wait 1s   # why we wait\r\n"
      "\t\n"
      "send \"#1 is not a comment\"#but this is\n"
      "print",
      "x.scn");
  ASSERT_EQ(s.commands.size(), 3u);
  EXPECT_EQ(s.commands[0].line, 3);
  EXPECT_EQ(s.commands[0].text, "wait 1s");
  EXPECT_EQ(s.commands[1].line, 5);
  EXPECT_EQ(std::string(s.commands[1].bytes.begin(), s.commands[1].bytes.end()),
            "#1 is not a comment");
  EXPECT_EQ(s.commands[1].text, "send \"#1 is not a comment\"");
  EXPECT_EQ(s.commands[2].line, 6);
}

TEST(ScriptParser, NamesFileLineColumnAndWordOfEachMistake) {
  const struct {
    const char* line;
    int column;
    const char* says;
  } cases[] = {
      {"jump 3", 1, "unknown command 'jump'"},
      {"wait", 5, "DURATION is missing"},
      {"wait 3", 6, "bad duration '3'"},
      {"wait 3x", 6, "bad duration '3x'"},
      {"wait 1s 2s", 9, "unexpected '2s'"},
      {"turn 3 1", 6, "encoder '3' is out of range 0 to 2"},
      {"turn 0 one", 8, "bad detents 'one'"},
      {"turn 0 1 every", 15, "DURATION is missing"},
      {"turn 0 1 evry 2ms", 10, "unexpected 'evry'"},
      {"step 1 2 every fast", 16, "bad duration 'fast'"},
      {"expect row 4 \"x\"", 12, "row '4' is out of range 0 to 3"},
      {"expect row 1 x", 14, "expected a text in double quotes here, not 'x'"},
      {"expect column 1 \"x\"", 8, "takes row, screen or var, not 'column'"},
      {"until column 1 \"x\"", 7, "takes row or screen, not 'column'"},
      {"until raw var x 1", 11, "takes row or screen, not 'var'"},
      {"expect var", 11, "NAME is missing"},
      {"expect var encoderIdx", 22, "VALUE is missing"},
      {"expect var encoderIdx one", 23, "bad value 'one'"},
      {"set var x 0x1g", 11, "bad value '0x1g'"},
      {"set var x 4294967296", 11, "out of range -2147483648 to 4294967295"},
      {"set var x -2147483649", 11, "out of range"},
      {"set x 1", 5, "set takes var NAME VALUE"},
      {"screenshot shot.png", 12, "expected a text in double quotes"},
      {"screenshot \"shot.jpg\"", 12, "ends in .png"},
      {"screenshot \"/tmp/shot.png\"", 12, "relative to the working directory"},
      {"screenshot \"a/../../shot.png\"", 12, "no '..'"},
      {"screenshot \"..\"", 12, "ends in .png"},
      {"screenshot \"../x.png\"", 12, "no '..'"},
      {"screenshot \"a\\nb.png\"", 12, "no control characters"},
      {"expect row 0 \"123456789012345678901\"", 14, "this text has 21"},
      {"expect screen \"a\" \"b\" \"c\"", 26, "\"ROW3\" is missing"},
      {"until row 0 \"x\" within", 23, "DURATION is missing"},
      {"send hello", 6, "expected a text in double quotes here, not 'hello'"},
      {"send \"\"", 6, "at least one character"},
      {"send \"abc", 6, "unterminated text"},
      {"send \"a\\qb\"", 6, "unknown escape '\\q'"},
      {"send \"x\"y", 9, "a blank must follow"},
      {"send-break 0s", 12, "longer than 0"},
      {"baud fast", 6, "bad bit rate 'fast'"},
      {"baud 0", 6, "out of range"},
      {"framing", 8, "FRAMING is missing"},
      {"framing 8N3", 9, "bad framing '8N3': expected data bits 5 to 8"},
      {"framing 9N1", 9, "bad framing '9N1'"},
      {"framing 8X1", 9, "bad framing '8X1'"},
      {"framing 7E1 fast", 13, "unexpected 'fast'"},
      {"bounce 1 on", 10, "bad duration 'on'"},
      {"\"print\"", 1, "starts with a command"},
      {"print now", 7, "unexpected 'now'"},
      {"fault lcd busy", 7, "fault takes display, knob or clear, not 'lcd'"},
      {"fault display slow", 15, "busy or dead, not 'slow'"},
      {"fault knob 3 A low", 12, "out of range 0 to 2"},
      {"fault knob 1 C low", 14, "contacts are A and B, not 'C'"},
      {"fault knob 1 A", 15, "low or high is missing"},
      {"fault knob 1 A on", 16, "held low or high, not 'on'"},
      {"fault clear all", 13, "unexpected 'all'"},
      {"display-corner", 15, "slow or typical is missing"},
      {"display-corner fast", 16, "display-corner takes slow or typical, not 'fast'"},
      {"display-corner slow now", 21, "unexpected 'now'"},
  };
  for (const auto& c : cases) {
    const std::string source = std::string("wait 1s\n# two\n") + c.line + "\n";
    try {
      parse_script(source, "dir/case.scn");
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.line(), 3) << c.line;
      EXPECT_EQ(e.column(), c.column) << c.line << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("dir/case.scn:3:" + std::to_string(c.column) + ": "),
                std::string::npos)
          << e.what();
      EXPECT_NE(e.message().find(c.says), std::string::npos) << c.line << ": " << e.what();
    }
  }
}

TEST(ScriptParser, ReadsVariablesValuesRawUntilAndScreenshots) {
  const struct {
    const char* line;
    Kind kind;
    const char* name;
    std::int64_t value;
  } cases[] = {
      {"expect var encoderIdx 1", Kind::kExpectVar, "encoderIdx", 1},
      {"expect var encoders[1].counterValue 32767", Kind::kExpectVar, "encoders[1].counterValue",
       32767},
      {"set var Tempix_SysTickCount 0xFFFFEC77", Kind::kSetVar, "Tempix_SysTickCount", 0xFFFFEC77},
      {"set var x -1", Kind::kSetVar, "x", -1},
      {"set var x +7", Kind::kSetVar, "x", 7},
      {"expect var encoders[0].direction '+'", Kind::kExpectVar, "encoders[0].direction", '+'},
      {"screenshot \"pictures/start up.png\"", Kind::kScreenshot, "pictures/start up.png", 0},
  };
  for (const auto& c : cases) {
    const Command cmd = parse_one(c.line);
    EXPECT_EQ(cmd.kind, c.kind) << c.line;
    EXPECT_EQ(cmd.name, c.name) << c.line;
    EXPECT_EQ(cmd.value, c.value) << c.line;
  }
  EXPECT_EQ(parse_one("expect var x 1").name_column, 12);
  const Command raw = parse_one("until raw screen \"a\" \"\" \"\" \"\" within 5ms");
  EXPECT_EQ(raw.kind, Kind::kUntilScreen);
  EXPECT_TRUE(raw.raw);
  EXPECT_EQ(raw.time, 5 * kMs);
  EXPECT_FALSE(parse_one("until row 0 \"a\"").raw);
}

TEST(ScriptParser, ListsEveryCommandOnceWithWhatItDoes) {
  std::string all = "\n";
  for (const CommandHelp& c : command_help()) {
    EXPECT_NE(std::string(c.what), "") << c.syntax;
    all += std::string(c.syntax) + "\n";
  }
  for (const char* name : {"wait ",
                           "baud ",
                           "framing ",
                           "send ",
                           "send-error",
                           "send-break ",
                           "turn ",
                           "step ",
                           "expect row",
                           "expect screen",
                           "expect var",
                           "set var",
                           "until row",
                           "until screen",
                           "until raw",
                           "bounce ",
                           "print",
                           "screenshot ",
                           "fault display busy",
                           "fault display dead",
                           "fault knob ",
                           "fault clear",
                           "display-corner "}) {
    EXPECT_NE(all.find(std::string("\n") + name), std::string::npos) << name;
  }
}

TEST(ScriptParser, ReportsAScriptFileThatCannotBeRead) {
  const std::string fifo = ::testing::TempDir() + "script.fifo";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = ::testing::TempDir() + "huge.scn";
  { std::ofstream out(huge, std::ios::binary | std::ios::trunc); }
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(kMaxScriptBytes + 1)), 0);  // sparse
  const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {"/nonexistent/dir/missing.scn", "cannot read the script"},
      {::testing::TempDir(), "is a directory"},
      // A device or a pipe would be read without end, a huge file whole into memory.
      {"/dev/zero", "is not a regular file (a device, pipe or socket), not a script"},
      {fifo, "is not a regular file (a device, pipe or socket), not a script"},
      {huge, "is 16777217 bytes, larger than any script (16777216 bytes at most)"},
  };
  for (const auto& c : cases) {
    try {
      load_script(c.path);
      ADD_FAILURE() << "loaded " << c.path;
    } catch (const ScriptError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.path + ": " + c.says, 0), 0u)
          << std::string(e.what()).substr(0, 200);
    }
  }
  std::remove(fifo.c_str());
  std::remove(huge.c_str());
}

// What the parser quotes from the script: bytes outside printable ASCII as \xHH, so a NUL does
// not end the message and nothing raw reaches the terminal, and long words cut short.
TEST(ScriptParser, QuotesWordsEscapedAndCutShort) {
  const std::string long_word(1 << 20, 'w');
  const struct {
    std::string line;
    std::string says;
  } cases[] = {
      {std::string("wa\0it 1s", 8), "unknown command 'wa\\x00it'"},
      {"\xef\xbb\xbfwait 1s", "unknown command '\\xef\\xbb\\xbfwait'"},
      {"wait 1\x1b[2Js", "bad duration '1\\x1b[2Js'"},
      {"wait \xff\xfe", "bad duration '\\xff\\xfe'"},
      {"send \"a\\\x01\"", "unknown escape '\\\\x01'"},
      {"expect row 0 x\x7f", "not 'x\\x7f'"},
      {std::string("wait \"\0\"", 8), "not the text \"\\x00\""},
      {long_word, "unknown command 'www"},
  };
  for (const auto& c : cases) {
    try {
      parse_script(c.line + "\n", "t.scn");
      ADD_FAILURE() << "accepted: " << c.line.substr(0, 40);
    } catch (const ScriptError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what.substr(0, 200);
      EXPECT_LT(what.size(), 400u) << what.substr(0, 200);
      for (const char ch : what) {
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(b >= 0x20 && b <= 0x7e)
            << "raw byte " << static_cast<int>(b) << " in " << what.substr(0, 200);
      }
    }
  }
  try {
    parse_script(long_word + "\n", "t.scn");
  } catch (const ScriptError& e) {
    EXPECT_NE(std::string(e.what()).find("(1048576 bytes)"), std::string::npos)
        << std::string(e.what()).substr(0, 200);
  }
}

}  // namespace
}  // namespace scenario
