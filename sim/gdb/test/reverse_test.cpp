// Reverse execution through the remote protocol on the real image: what gdb sends (bs, bc, Z
// packets, monitor words) and what it gets back, against what a forward run recorded.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "gdb/board_debug_target.hpp"
#include "gdb/packet.hpp"
#include "gdb/session.hpp"
#include "gdb/test/fake_target.hpp"
#include "history/history.hpp"

namespace sim::gdb {
namespace {

constexpr Cycles kMs = kCpuHz / 1000;

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

class ReverseSession : public ::testing::Test {
 protected:
  ReverseSession() {
    target.set_history(&history);
    EXPECT_NE(ask("qSupported:swbreak+").find("ReverseStep+;ReverseContinue+"), std::string::npos);
  }

  static void SetUpTestSuite() {
    booted_ = new Board(TRIVANE_FIRMWARE_ELF);
    // Into the main loop, with SysTick counting.
    booted_->run_until(3500 * kMs);
  }
  static void TearDownTestSuite() {
    delete booted_;
    booted_ = nullptr;
  }

  std::string ask(std::string_view packet) {
    const std::vector<std::string> replies = session.handle(packet);
    EXPECT_EQ(replies.size(), 1u) << "for " << packet;
    return replies.empty() ? std::string("<none>") : replies.back();
  }
  // The console text of a monitor command.
  std::string monitor(const std::string& command) {
    const std::vector<std::string> replies = session.handle("qRcmd," + to_hex(command));
    EXPECT_EQ(replies.size(), 2u);
    std::string text;
    if (!replies.empty() && replies[0].starts_with("O")) {
      from_hex(replies[0].substr(1), text);
    }
    return text;
  }
  // Continues and runs the board until the next stop, as the live program does.
  std::string cont() {
    EXPECT_TRUE(session.handle("c").empty());
    for (;;) {
      if (const std::optional<StopEvent> stop = target.run_until(board.now() + kMs)) {
        return session.stopped(*stop);
      }
    }
  }
  std::array<std::uint32_t, kRegisterCount> registers() {
    std::array<std::uint32_t, kRegisterCount> r{};
    for (unsigned n = 0; n < kRegisterCount; ++n) {
      r[n] = target.read_register(n);
    }
    return r;
  }

  static Board* booted_;
  Board board{*booted_};
  History history{board, History::Options{kMs / 2, History::kDefaultMemory}};
  BoardDebugTarget target{board};
  Session session{target};
};

Board* ReverseSession::booted_ = nullptr;

TEST_F(ReverseSession, ReverseStepsRetraceForwardStepsOverAnInterruptEntry) {
  const std::uint32_t isr = *board.symbol("Tempix_SysTickISR");
  ASSERT_EQ(ask("Z0," + hex32(isr) + ",2"), "OK");
  EXPECT_EQ(cont(), "T05swbreak:;");
  ASSERT_EQ(ask("z0," + hex32(isr) + ",2"), "OK");
  ASSERT_EQ(board.reg(Board::kPc), isr);
  // Forward steps from the handler's first instruction, then back over them and the entry.
  std::vector<std::array<std::uint32_t, kRegisterCount>> seen{registers()};
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ask("s"), "S05");
    seen.push_back(registers());
  }
  for (std::size_t i = seen.size() - 1; i-- > 0;) {
    ASSERT_EQ(ask("bs"), "S05");
    ASSERT_EQ(registers(), seen[i]) << "back to step " << i;
  }
  ASSERT_EQ(ask("bs"), "S05");
  EXPECT_EQ(board.xpsr() & 0x3F, 0u) << "one step before the entry runs the interrupted code";
  EXPECT_NE(board.reg(Board::kPc), isr);
}

TEST_F(ReverseSession, ReverseContinueStopsAtTheBreakpointHitsAForwardRunMade) {
  const std::uint32_t isr = *board.symbol("Tempix_SysTickISR");
  ASSERT_EQ(ask("Z0," + hex32(isr) + ",2"), "OK");
  std::vector<std::array<std::uint32_t, kRegisterCount>> hits;
  std::vector<Cycles> at;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(cont(), "T05swbreak:;");
    hits.push_back(registers());
    at.push_back(board.now());
  }
  for (std::size_t i = hits.size() - 1; i-- > 0;) {
    ASSERT_EQ(ask("bc"), "T05swbreak:;") << "hit " << i;
    EXPECT_EQ(registers(), hits[i]);
    EXPECT_EQ(board.now(), at[i]);
  }
  // Forward again: the next hit is the one after, as before.
  EXPECT_EQ(cont(), "T05swbreak:;");
  EXPECT_EQ(board.now(), at[1]);
  EXPECT_EQ(registers(), hits[1]);
}

TEST_F(ReverseSession, AWriteWatchpointGoingBackStopsAfterTheLastWriteBeforeNow) {
  const std::uint32_t count = *board.symbol("Tempix_SysTickCount");
  target.run_until(board.now() + 3 * kMs);
  const std::uint32_t now_value = board.read_memory(count, 4);
  ASSERT_EQ(ask("Z2," + hex32(count) + ",4"), "OK");
  char watch[40];
  std::snprintf(watch, sizeof watch, "T05watch:%08x;", count);
  EXPECT_EQ(ask("bc"), watch);
  // The write is the instruction just done: one step back (gdb's own, over the watchpoint)
  // gives the value before it.
  EXPECT_EQ(board.read_memory(count, 4), now_value);
  ASSERT_EQ(ask("bs"), "S05");
  EXPECT_EQ(board.read_memory(count, 4), now_value - 1);
}

TEST_F(ReverseSession, TheStartOfTheHistoryEndsAReverseRunWithReplayLogBegin) {
  EXPECT_EQ(ask("bs"), "T05replaylog:begin;");
  target.run_until(board.now() + kMs);
  EXPECT_EQ(ask("bc"), "T05replaylog:begin;");
  EXPECT_EQ(board.now(), history.start());
}

TEST_F(ReverseSession, MonitorGotoMovesTheBoardInTimeAndMonitorHistoryShowsTheSpan) {
  const Cycles begin = board.now();
  target.run_until(begin + 5 * kMs);
  const std::string span = monitor("history");
  EXPECT_NE(span.find("history: t=3.500000 s to t=3.505"), std::string::npos) << span;
  EXPECT_NE(monitor("goto 3.502").find("the board stands at t=3.502"), std::string::npos);
  EXPECT_GE(board.now(), 3502 * kMs);
  EXPECT_LT(board.now(), 3502 * kMs + 100);
  EXPECT_NE(monitor("goto 3503ms").find("t=3.503"), std::string::npos);
  EXPECT_NE(monitor("goto end").find("t=3.505"), std::string::npos);
  EXPECT_NE(monitor("goto start").find("t=3.500000"), std::string::npos);
  EXPECT_EQ(board.now(), begin);
  const struct {
    const char* command;
    const char* answer;
  } refused[] = {
      {"goto 1.0", "lies before the start of the history"},
      {"goto soon", "'soon' is no time"},
      {"goto 3.5h", "'3.5h' is no time"},
      {"goto -1", "'-1' is no time"},
  };
  for (const auto& r : refused) {
    EXPECT_NE(monitor(r.command).find(r.answer), std::string::npos) << r.command;
    EXPECT_EQ(board.now(), begin) << r.command;
  }
  EXPECT_NE(monitor("help").find("monitor goto TIME"), std::string::npos);
}

TEST_F(ReverseSession, ARegisterWrittenInThePastDropsTheFuture) {
  target.run_until(board.now() + 2 * kMs);
  EXPECT_EQ(monitor("goto start").find("goto:"), std::string::npos);
  EXPECT_GE(history.end() - history.start(), 2 * kMs);
  ASSERT_EQ(ask("P0=01000000"), "OK");
  EXPECT_EQ(history.end(), board.now());
  EXPECT_EQ(history.inputs_ahead(), 0u);
}

TEST(GdbSessionWithoutHistory, AnnouncesNoReverseExecutionAndAnswersItsPacketsEmpty) {
  FakeTarget target;
  Session session{target};
  const std::vector<std::string> supported = session.handle("qSupported:swbreak+");
  ASSERT_EQ(supported.size(), 1u);
  EXPECT_EQ(supported[0].find("Reverse"), std::string::npos);
  EXPECT_EQ(session.handle("bs"), std::vector<std::string>{""});
  EXPECT_EQ(session.handle("bc"), std::vector<std::string>{""});
}

}  // namespace
}  // namespace sim::gdb
