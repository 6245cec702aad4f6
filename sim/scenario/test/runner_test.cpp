#include "scenario/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "fake_target.hpp"
#include "picture/picture.hpp"

namespace scenario {
namespace {

using testing::FakeTarget;
using Status = Outcome::Status;

constexpr sim::Cycles kMs = sim::kCpuHz / 1'000;
constexpr sim::Cycles kUs = sim::kCpuHz / 1'000'000;

class RunnerTest : public ::testing::Test {
 protected:
  Outcome run(const std::string& source, std::uint64_t seed = 0) {
    Runner runner(fake, out, seed);
    return runner.run(parse_script(source, "case.scn"));
  }
  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  FakeTarget fake;
  std::ostringstream out;
};

TEST_F(RunnerTest, WaitAdvancesVirtualTimeByExactlyTheDuration) {
  const Outcome o = run("wait 1.5ms\nwait 3s\n");
  EXPECT_EQ(o.status, Status::kPassed);
  EXPECT_EQ(fake.now(), 3 * sim::kCpuHz + 36'000);
  EXPECT_EQ(o.end, fake.now());
  EXPECT_GT(fake.run_calls, 300) << "a long wait runs in chunks, so progress can be shown";
}

TEST_F(RunnerTest, SendReturnsWhenTheLastStopBitIsOnTheLineAtTheLatestBaud) {
  const Outcome o = run("baud 9600\nsend \"ab\\r\"\nsend-error\nsend-break 2ms\n");
  EXPECT_EQ(o.status, Status::kPassed);
  EXPECT_DOUBLE_EQ(fake.bit_rate, 9600.0);
  EXPECT_EQ(fake.sent, (std::vector<std::uint8_t>{'a', 'b', '\r'}));
  // 3 bytes and an error frame plus an idle frame, then the break.
  const sim::Cycles frames = static_cast<sim::Cycles>(50.0 * sim::kCpuHz / 9600);
  EXPECT_NEAR(static_cast<double>(fake.now()), static_cast<double>(frames + 2 * kMs), 3.0);
}

TEST_F(RunnerTest, AtRunsToATimeAfterPowerOnAndSendNowaitGoesOnAtOnce) {
  const Outcome o = run("at 2.5ms\nsend \"abc\" nowait\nat 2500001ns\nstep 1 1 every 0s\n");
  EXPECT_EQ(o.status, Status::kPassed) << o.message;
  EXPECT_EQ(fake.now(), 60'000u) << "2.5 ms and 1 ns round to the same cycle";
  EXPECT_EQ(fake.sent, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  ASSERT_EQ(fake.steps.size(), 1u);
  EXPECT_EQ(fake.steps[0].at, 60'000u) << "the step while the bytes are still on the line";
}

TEST_F(RunnerTest, AtATimeTheScriptHasPassedIsAnError) {
  const Outcome o = run("wait 2ms\nat 1ms\n");
  EXPECT_EQ(o.status, Status::kError);
  EXPECT_EQ(o.line, 2);
  EXPECT_TRUE(contains(o.message, "already at 0.002000 s, past 0.001000 s")) << o.message;
}

// Before the run, an at is checked against the time the commands before it take where that is
// known (wait, at, turn and step by the knob's detent, send-break at least its length), with
// the column of its TIME; after a send or an until only the run knows, and says so with the
// column too.
TEST_F(RunnerTest, AnAtEarlierThanTheTimeAlreadyReachedIsFoundBeforeTheRunWhereThatIsKnown) {
  const struct {
    const char* source;
    int line;
    int column;
    const char* says;
  } refused[] = {
      {"at 2s\nat 1s\n", 2, 4,
       "the script is already at 2.000000 s here (from the at on line 1 on), past 1.000000 s"},
      {"wait 2ms\n  at  1ms # late\n", 2, 7, "already at 0.002000 s here, past 0.001000 s"},
      {"at 1s\nturn 0 5\nprint\nat 1.1s\n", 4, 4, "already at 1.200000 s here (from the at on"},
      {"turn 1 -2 every 5ms\nat 19ms\n", 2, 4, "already at 0.020000 s here"},
      {"step 2 3 every 1ms\nwait 1ms\nexpect row 0 \"\"\nat 3999us\n", 4, 4,
       "already at 0.004000 s here"},
      {"send-break 5ms\nat 4ms\n", 2, 4, "already at 0.005000 s or later here, past 0.004000 s"},
      {"until row 0 \"x\" within 1s\nwait 2ms\nat 1ms\n", 3, 4, "0.002000 s or later here"},
      {"send \"ab\"\nwait 1s\nat 999ms\n", 3, 4, "1.000000 s or later here"},
  };
  for (const auto& c : refused) {
    try {
      check_times(parse_script(c.source, "t.scn"), fake);
      ADD_FAILURE() << "accepted " << c.source;
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.line(), c.line) << c.source;
      EXPECT_EQ(e.column(), c.column) << c.source;
      EXPECT_TRUE(contains(e.what(), c.says)) << e.what();
    }
  }
  for (const char* source :
       {"at 1s\nturn 0 5\nat 1.2s\n", "send \"abc\" nowait\nat 0s\n", "at 5ms\nat 5ms\n",
        "until row 0 \"x\" within 1s\nat 1ms\n", "at 1s\nsend \"abc\"\nat 1s\n",
        "turn 0 100000 every 1000000s\nturn 0 100000 every 1000000s\n"}) {
    EXPECT_NO_THROW(check_times(parse_script(source, "t.scn"), fake)) << source;
  }
  // A send's end is known when it runs.
  const Outcome o = run("at 1s\nsend \"abc\"\n   at 1s\n");
  EXPECT_EQ(o.status, Status::kError);
  EXPECT_TRUE(contains(o.message, "case.scn:3:7: the script is already at 1.00")) << o.message;
}

TEST_F(RunnerTest, TurnSpreadsPhaseStepsByTheKnobsDetentAndEndsOneIntervalAfterTheLast) {
  const struct {
    const char* line;
    int enc;
    int dir;
    int steps;
    sim::Cycles every;
  } cases[] = {
      {"turn 0 1", 0, 1, 4, 10 * kMs},   {"turn 1 -2 every 2ms", 1, -1, 4, 2 * kMs},
      {"turn 2 3 every 0s", 2, 1, 6, 0}, {"step 0 -3 every 500us", 0, -1, 3, 500 * kUs},
      {"step 2 1", 2, 1, 1, 10 * kMs},
  };
  for (const auto& c : cases) {
    FakeTarget f;
    std::ostringstream sink;
    Runner(f, sink).run(parse_script(std::string("wait 1ms\n") + c.line, "t.scn"));
    ASSERT_EQ(f.steps.size(), static_cast<std::size_t>(c.steps)) << c.line;
    for (int i = 0; i < c.steps; ++i) {
      EXPECT_EQ(f.steps[static_cast<std::size_t>(i)].enc, c.enc) << c.line;
      EXPECT_EQ(f.steps[static_cast<std::size_t>(i)].dir, c.dir) << c.line;
      EXPECT_EQ(f.steps[static_cast<std::size_t>(i)].at,
                kMs + static_cast<sim::Cycles>(i) * c.every)
          << c.line << " step " << i;
    }
    EXPECT_EQ(f.now(), kMs + static_cast<sim::Cycles>(c.steps) * c.every) << c.line;
  }
}

TEST_F(RunnerTest, ExpectComparesRowsPaddedToTwentyColumns) {
  fake.change_row_at(0, 0, "Trivane Dial Monitor");
  fake.change_row_at(0, 1, "030615");
  const Outcome o =
      run("wait 1us\n"
          "expect row 1 \"030615\"\n"
          "expect row 2 \"\"\n"
          "expect screen \"Trivane Dial Monitor\" \"030615\" \"\" \"\"\n");
  EXPECT_EQ(o.status, Status::kPassed) << o.message;
}

TEST_F(RunnerTest, AFailedExpectReportsLineExpectedActualScreenAndTime) {
  fake.change_row_at(0, 1, "enc:0 v:32768 c:0");
  const Outcome o = run("wait 2ms\n\nexpect row 1 \"enc:0 v:32769 c:1\"\nwait 1s\n");
  EXPECT_EQ(o.status, Status::kFailed);
  EXPECT_EQ(exit_code(o.status), 1);
  EXPECT_EQ(o.line, 3);
  EXPECT_EQ(fake.now(), 2 * kMs) << "the run stops at the failure";
  EXPECT_TRUE(contains(o.message, "case.scn:3: expect row 1 failed")) << o.message;
  EXPECT_TRUE(contains(o.message, "row 1 expected: \"enc:0 v:32769 c:1   \"")) << o.message;
  EXPECT_TRUE(contains(o.message, "row 1 actual:   \"enc:0 v:32768 c:0   \"")) << o.message;
  EXPECT_TRUE(contains(o.message, "|enc:0 v:32768 c:0   |")) << o.message;
  EXPECT_TRUE(contains(o.message, "t=0.002000 s")) << o.message;
}

TEST_F(RunnerTest, AFailedExpectScreenListsOnlyTheRowsThatDiffer) {
  fake.change_row_at(0, 0, "title");
  fake.change_row_at(0, 3, "\x01 bar");
  const Outcome o = run("wait 1us\nexpect screen \"title\" \"\" \"\" \"x bar\"\n");
  EXPECT_EQ(o.status, Status::kFailed);
  EXPECT_FALSE(contains(o.message, "row 0 expected")) << o.message;
  EXPECT_TRUE(contains(o.message, "row 3 actual:   \"\\x01 bar")) << o.message;
  EXPECT_TRUE(contains(o.message, "|# bar")) << "glyph codes show as a placeholder";
}

TEST_F(RunnerTest, UntilReturnsWhenTheRowHasBeenStillForTheSettleTime) {
  fake.change_row_at(5 * kMs + 3, 0, "hello");
  fake.touch_display_at(6 * kMs);
  const Outcome o = run("until row 0 \"hello\" within 10ms\n");
  EXPECT_EQ(o.status, Status::kPassed) << o.message;
  EXPECT_EQ(fake.now(), 5 * kMs + 3 + kSettle);
}

// The answer of until and watch can change only where the display changes or settles: they
// run on to there (in chunks, for progress), not in short polls.
TEST_F(RunnerTest, UntilAndWatchRunToTheNextChangeOfTheDisplayOrItsSettleTime) {
  fake.change_row_at(25 * kMs + 3, 0, "hello");
  const Outcome o = run("until row 0 \"hello\" within 40ms\n");
  EXPECT_EQ(o.status, Status::kPassed) << o.message;
  EXPECT_EQ(fake.now(), 25 * kMs + 3 + kSettle);
  // 10 ms chunks to the change, then one run to its settle time.
  EXPECT_EQ(fake.run_calls, 4);
  fake.run_calls = 0;
  fake.change_row_at(fake.now() + 5 * kMs, 1, "x");
  Runner runner(fake, out);
  EXPECT_EQ(runner.watch(20 * kMs).status, Status::kPassed);
  EXPECT_TRUE(contains(out.str(), "|x   ")) << out.str();
  EXPECT_EQ(fake.run_calls, 4);  // to the change, to its settle time, two more chunks
}

TEST_F(RunnerTest, UntilRawReturnsSoonAfterTheRowAppears) {
  fake.change_row_at(5 * kMs + 3, 0, "hello");
  const Outcome o = run("until raw row 0 \"hello\" within 10ms\n");
  EXPECT_EQ(o.status, Status::kPassed) << o.message;
  EXPECT_EQ(fake.now(), 5 * kMs + 3);  // where the row changed
}

TEST_F(RunnerTest, UntilDoesNotMatchAStateTheDisplayOnlyPassesThrough) {
  // "Hello" stands 60 us on its way to "Hello world"; a clear leaves the screen blank for 90 us
  // before the next text. Both states pass raw, neither settled.
  const struct {
    const char* wait;
    const char* until;
  } cases[] = {
      {"500us", "row 0 \"Hello\""},
      {"2ms", "screen \"\" \"\" \"\" \"\""},
      {"500us", "row 0 \"Hello world\""},
  };
  for (const auto& c : cases) {
    for (const bool raw : {false, true}) {
      FakeTarget f;
      f.change_row_at(1 * kMs, 0, "Hello");
      f.change_row_at(1 * kMs + 60 * kUs, 0, "Hello world");
      f.change_row_at(3 * kMs, 0, "");
      f.change_row_at(3 * kMs + 90 * kUs, 0, "next");
      std::ostringstream sink;
      const std::string line = std::string("wait ") + c.wait + "\nuntil " + (raw ? "raw " : "") +
                               c.until + " within 5ms\n";
      const Outcome o = Runner(f, sink).run(parse_script(line, "t.scn"));
      const bool settled_match = std::string(c.until).find("world") != std::string::npos;
      EXPECT_EQ(o.status, raw || settled_match ? Status::kPassed : Status::kFailed)
          << line << o.message;
      if (settled_match && !raw) {
        EXPECT_EQ(f.now(), 1 * kMs + 60 * kUs + kSettle) << "settled 100 us after its last change";
      }
    }
  }
}

TEST_F(RunnerTest, UntilOnAMatchThatHasNotSettledByTheDeadlineSaysSo) {
  fake.change_row_at(2 * kMs, 0, "hello");
  const Outcome o = run("until row 0 \"hello\" within 2050us\n");
  EXPECT_EQ(o.status, Status::kFailed);
  EXPECT_TRUE(contains(o.message, "it showed, but the display had not been still for 0.000100 s"))
      << o.message;
}

TEST_F(RunnerTest, UntilAlreadyTrueOnASettledDisplayTakesNoTime) {
  run("wait 1ms\n");
  const Outcome o = run("until screen \"\" \"\" \"\" \"\"\n");
  EXPECT_EQ(o.status, Status::kPassed);
  EXPECT_EQ(fake.now(), kMs);
}

TEST_F(RunnerTest, UntilFailsAtItsDeadlineWithTheScreenAsItWas) {
  fake.change_row_at(2 * kMs, 0, "hell");
  fake.change_row_at(50 * kMs, 0, "hello");
  const Outcome o = run("wait 1ms\nuntil row 0 \"hello\" within 20ms\n");
  EXPECT_EQ(o.status, Status::kFailed);
  EXPECT_EQ(o.line, 2);
  EXPECT_EQ(fake.now(), 21 * kMs);
  EXPECT_TRUE(contains(o.message, "until row 0 did not happen within 0.020000 s")) << o.message;
  EXPECT_TRUE(contains(o.message, "actual:   \"hell                \"")) << o.message;
  EXPECT_TRUE(contains(o.message, "in: until row 0 \"hello\" within 20ms")) << o.message;
}

TEST_F(RunnerTest, AFirmwareFaultEndsTheRunWithItsProgramCounter) {
  fake.fault_at(7 * kMs, 0x1234, "HardFault: unmapped read of 4 bytes at 0x30000000");
  const Outcome o = run("wait 1ms\nwait 1s\nprint\n");
  EXPECT_EQ(o.status, Status::kFault);
  EXPECT_EQ(exit_code(o.status), 3);
  EXPECT_EQ(o.line, 2);
  EXPECT_EQ(fake.now(), 7 * kMs);
  EXPECT_TRUE(contains(o.message, "case.scn:2: firmware fault at pc 0x00001234: HardFault"))
      << o.message;
  EXPECT_TRUE(out.str().empty()) << "nothing after the fault runs";
}

TEST_F(RunnerTest, AHardwareMisuseEndsTheRunWithTheModelsReport) {
  fake.misuse_at(3 * kMs, 0xabc, "write while busy");
  const Outcome o = run("until row 0 \"never\"\n");
  EXPECT_EQ(o.status, Status::kFault);
  EXPECT_TRUE(contains(o.message, "hardware misuse")) << o.message;
  EXPECT_TRUE(contains(o.message, "MISUSE at pc 0x00000abc")) << o.message;
  EXPECT_TRUE(contains(o.message, "lcd: write while busy")) << o.message;
}

TEST_F(RunnerTest, ABoardThatStopsShortWithoutAReasonEndsTheRunInsteadOfHanging) {
  fake.stall_at(4 * kMs);
  const Outcome o = run("wait 1ms\nwait 1s\n");
  EXPECT_EQ(o.status, Status::kFault);
  EXPECT_EQ(o.line, 2);
  EXPECT_TRUE(contains(o.message, "stopped at 0.004000 s before")) << o.message;
}

TEST_F(RunnerTest, FaultsReachTheTargetAndClearTogether) {
  using DisplayFault = sim::Board::DisplayFault;
  run("fault display busy\nfault knob 1 A low\nfault knob 2 B high\n");
  EXPECT_EQ(fake.display, DisplayFault::kStuckBusy);
  EXPECT_EQ(fake.stuck[1][0], std::optional<bool>(true));
  EXPECT_EQ(fake.stuck[2][1], std::optional<bool>(false));
  EXPECT_EQ(fake.stuck[1][1], std::nullopt);
  run("fault display dead\n");
  EXPECT_EQ(fake.display, DisplayFault::kDead);
  run("fault clear\n");
  EXPECT_EQ(fake.display, DisplayFault::kNone);
  for (const auto& knob : fake.stuck) {
    EXPECT_EQ(knob[0], std::nullopt);
    EXPECT_EQ(knob[1], std::nullopt);
  }
}

TEST_F(RunnerTest, TheDisplayCornerReachesTheTarget) {
  using DisplayCorner = sim::Board::DisplayCorner;
  run("display-corner slow\n");
  EXPECT_EQ(fake.corner, DisplayCorner::kSlow);
  run("display-corner typical\n");
  EXPECT_EQ(fake.corner, DisplayCorner::kTypical);
}

TEST_F(RunnerTest, BounceGivesEachKnobItsOwnSeedThatRepeatsWithTheRunSeed) {
  run("bounce 0 200us\nbounce 1 200us\nbounce 0 off\n", 42);
  ASSERT_EQ(fake.bounces.size(), 3u);
  EXPECT_EQ(fake.bounces[0].max, 200 * kUs);
  EXPECT_EQ(fake.bounces[2].max, 0u);
  EXPECT_NE(fake.bounces[0].seed, fake.bounces[1].seed);

  FakeTarget again;
  std::ostringstream sink;
  Runner(again, sink, 42).run(parse_script("bounce 0 200us\n", "t.scn"));
  FakeTarget other_seed;
  Runner(other_seed, sink, 43).run(parse_script("bounce 0 200us\n", "t.scn"));
  EXPECT_EQ(again.bounces.at(0).seed, fake.bounces[0].seed);
  EXPECT_NE(other_seed.bounces.at(0).seed, fake.bounces[0].seed);
}

TEST_F(RunnerTest, NotesOfTheModelsArePrintedAsTheyComeAndDoNotFailTheRun) {
  fake.note_at(2 * kMs, "receive FIFO overflow: 3 characters lost");
  fake.note_on_flush("receive FIFO overflow: 1 character lost");
  const Outcome o = run("wait 1ms\nprint\nwait 2ms\nprint\n");
  EXPECT_EQ(o.status, Status::kPassed);
  const std::string s = out.str();
  const std::size_t first = s.find("scb0: receive FIFO overflow: 3 characters lost\n");
  ASSERT_NE(first, std::string::npos) << s;
  EXPECT_EQ(s.rfind("\nnote at pc ", first), s.rfind('\n', first - 1)) << "one line each:\n" << s;
  EXPECT_LT(s.find("t=0.001000 s\n"), first) << "in order with the printed screens:\n" << s;
  EXPECT_GT(s.find("\nt=0.003000 s\n"), first) << s;
  // What a model still held when the script ended is reported at its end.
  EXPECT_GT(s.find("scb0: receive FIFO overflow: 1 character lost\n"), s.find("\nt=0.003000 s\n"))
      << s;
}

TEST_F(RunnerTest, PrintShowsAFramedScreenWithTheVirtualTime) {
  fake.change_row_at(0, 0, "Trivane Dial Monitor");
  fake.change_row_at(0, 2, std::string("a\x07\x80z", 4));
  run("wait 1.25ms\nprint\n");
  EXPECT_EQ(out.str(),
            "t=0.001250 s\n"
            "+--------------------+\n"
            "|Trivane Dial Monitor|\n"
            "|                    |\n"
            "|a#.z                |\n"
            "|                    |\n"
            "+--------------------+\n");
}

TEST_F(RunnerTest, WatchPrintsEachSettledScreenOnceWithTheTimeOfItsLastChange) {
  fake.change_row_at(1 * kMs, 0, "T");
  fake.change_row_at(1 * kMs + 40 * kUs, 0, "Ti");  // same settle window: shown once, complete
  fake.touch_display_at(5 * kMs);                   // no visible change: nothing printed
  fake.change_row_at(9 * kMs + 30 * kUs, 1, "x");
  Runner runner(fake, out);
  const Outcome o = runner.watch(10 * kMs);
  EXPECT_EQ(o.status, Status::kPassed);
  EXPECT_EQ(fake.now(), 10 * kMs);
  const std::string s = out.str();
  std::size_t frames = 0;
  for (std::size_t p = s.find("t="); p != std::string::npos; p = s.find("t=", p + 1)) {
    ++frames;
  }
  EXPECT_EQ(frames, 3u) << s;
  EXPECT_TRUE(contains(s, "t=0.000000 s\n")) << s;
  // The time the display reached the screen, not the time a poll saw it.
  EXPECT_TRUE(contains(s, "t=0.001040 s\n+--------------------+\n|Ti  ")) << s;
  EXPECT_FALSE(contains(s, "|T                   |")) << "a half-written row is not shown";
  EXPECT_TRUE(contains(s, "t=0.009030 s\n")) << s;
}

TEST_F(RunnerTest, ExpectVarAndSetVarReadAndWriteTheVariableAtItsSize) {
  fake.add_variable("count", 4, 2);
  fake.add_variable("offset", 8, 1, true);
  fake.write_memory(4, 0x1234, 2);
  fake.write_memory(6, 0xAA, 1);  // the byte after count, which a 2-byte write must keep
  const Outcome o =
      run("expect var count 0x1234\n"
          "set var count 65535\n"
          "expect var count 65535\n"
          "set var offset -3\n"
          "expect var offset -3\n");
  EXPECT_EQ(o.status, Status::kPassed) << o.message;
  EXPECT_EQ(fake.read_memory(4, 2), 0xFFFFu);
  EXPECT_EQ(fake.read_memory(6, 1), 0xAAu);
  EXPECT_EQ(fake.read_memory(8, 1), 0xFDu);
}

TEST_F(RunnerTest, AFailedExpectVarShowsBothValuesAndTheVariable) {
  fake.add_variable("offset", 0, 2, true);
  fake.write_memory(0, 0xFFFE, 2);
  const Outcome o = run("wait 1ms\nexpect var offset 3\n");
  EXPECT_EQ(o.status, Status::kFailed);
  EXPECT_EQ(o.line, 2);
  EXPECT_TRUE(
      contains(o.message, "case.scn:2: expect var offset failed (fake, at 0x00000000, 2 bytes)"))
      << o.message;
  EXPECT_TRUE(contains(o.message, "expected: 3 (0x0003)")) << o.message;
  EXPECT_TRUE(contains(o.message, "actual:   -2 (0xfffe)")) << o.message;
}

// A value fits the range of the variable's type: an unsigned one takes no negative value (-1
// does not stand for 65535), a signed one nothing above its largest; a variable without debug
// information is taken as unsigned.
TEST_F(RunnerTest, AVariableThatIsNotThereOrAValueThatDoesNotFitStopsTheScriptAsAnError) {
  const struct {
    const char* line;
    int column;
    const char* says;
  } cases[] = {
      {"expect var nothing 1\n", 12, "no variable"},
      {"set var small 256\n", 9, "value 256 does not fit small (fake, 1 byte: 0 to 255)"},
      {"set var small -1\n", 9, "value -1 does not fit small (fake, 1 byte: 0 to 255)"},
      {"expect var count -32768\n", 12,
       "value -32768 does not fit count (fake, 2 bytes: 0 to 65535)"},
      {"expect var count -1\n", 12, "value -1 does not fit count (fake, 2 bytes: 0 to 65535)"},
      {"set var offset 128\n", 9, "value 128 does not fit offset (fake, 1 byte: -128 to 127)"},
      {"expect var offset -129\n", 12, "does not fit offset"},
      {"set var wide 4294967295\n", 9,
       "does not fit wide (fake, 4 bytes: -2147483648 to 2147483647)"},
      {"set var untyped 65536\n", 9, "value 65536 does not fit untyped (2 bytes: 0 to 65535)"},
      {"set var untyped -1\n", 9, "value -1 does not fit untyped (2 bytes: 0 to 65535)"},
  };
  const auto with_variables = [](FakeTarget& f) {
    f.add_variable("small", 0, 1);
    f.add_variable("count", 2, 2);
    f.add_variable("offset", 4, 1, true);
    f.add_variable("wide", 8, 4, true);
    f.add_variable("untyped", 12, 2, false, "");
  };
  for (const auto& c : cases) {
    const char* line = c.line;
    FakeTarget f;
    with_variables(f);
    std::ostringstream sink;
    const Script script = parse_script(std::string("wait 1ms\n") + line, "v.scn");
    try {
      check_variables(script, f);
      ADD_FAILURE() << "accepted " << line;
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.line(), 2) << line;
      EXPECT_EQ(e.column(), c.column) << line;
      EXPECT_TRUE(contains(e.what(), c.says)) << e.what();
    }
    const Outcome o = Runner(f, sink).run(script);
    EXPECT_EQ(o.status, Status::kError) << line;
    EXPECT_TRUE(contains(o.message, c.says)) << o.message;
    EXPECT_EQ(exit_code(o.status), 2);
  }
  with_variables(fake);
  EXPECT_NO_THROW(check_variables(parse_script("set var small 255\nset var small 0\n"
                                               "set var offset -128\nset var offset 127\n"
                                               "set var count 65535\nexpect var wide -2147483648\n"
                                               "set var untyped 0\nset var untyped 65535\n",
                                               "v.scn"),
                                  fake));
}

TEST_F(RunnerTest, ScreenshotWritesAPictureOfTheScreenAtThatMoment) {
  fake.change_row_at(1 * kMs, 0, "first");
  fake.change_row_at(3 * kMs, 0, "second");
  fake.stored_glyphs[0] = {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F};
  fake.change_row_at(3 * kMs, 1, std::string(1, '\0'));
  std::filesystem::create_directories("runner_pictures");
  const Outcome o =
      run("wait 2ms\nscreenshot \"runner_pictures/at2.png\"\nwait 2ms\n"
          "screenshot \"runner_pictures/at4.png\"\n");
  EXPECT_EQ(o.status, Status::kPassed) << o.message;
  EXPECT_TRUE(
      contains(out.str(), "t=0.002000 s: picture of the screen written to runner_pictures/at2.png"))
      << out.str();
  sim::picture::Screen at2;
  at2.rows = {pad_row("first"), pad_row(""), pad_row(""), pad_row("")};
  sim::picture::Screen at4 = at2;
  at4.rows[0] = pad_row("second");
  at4.rows[1] = pad_row(std::string(1, '\0'));
  at4.glyphs = fake.stored_glyphs;
  EXPECT_EQ(sim::picture::read_png("runner_pictures/at2.png"), sim::picture::render(at2));
  EXPECT_EQ(sim::picture::read_png("runner_pictures/at4.png"), sim::picture::render(at4));

  const Outcome missing = run("screenshot \"no_such_dir/x.png\"\n");
  EXPECT_EQ(missing.status, Status::kError);
  EXPECT_TRUE(contains(missing.message, "no_such_dir/x.png")) << missing.message;
}

TEST_F(RunnerTest, WatchStopsAtAFault) {
  fake.fault_at(2 * kMs, 0x20, "lockup");
  Runner runner(fake, out);
  const Outcome o = runner.watch(sim::kCpuHz, "headless");
  EXPECT_EQ(o.status, Status::kFault);
  EXPECT_TRUE(contains(o.message, "headless: firmware fault at pc 0x00000020: lockup"))
      << o.message;
}

}  // namespace
}  // namespace scenario
