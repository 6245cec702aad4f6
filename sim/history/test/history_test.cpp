// Time travel on the real image: every state a forward run passed through is reached again going
// back, exactly; breakpoint and watchpoint stops going back are those a forward run made; inputs
// are given again going forward, and a new input in the past starts a new future.

#include "history/history.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr Cycles kMs = kCpuHz / 1000;
constexpr std::uint32_t kSramBase = 0x2000'0000;
constexpr std::uint32_t kSramSize = 4 * 1024;
constexpr unsigned kSerialException = Board::interrupt_exception(Board::kSerialIrq);

// What an instruction sees: registers, flags and the whole SRAM (as a hash).
struct State {
  Cycles now = 0;
  std::array<std::uint32_t, 16> r{};
  std::uint32_t xpsr = 0;
  std::uint64_t sram = 0;
  bool operator==(const State&) const = default;
};

State state_of(const Board& board) {
  State s;
  s.now = board.now();
  for (unsigned n = 0; n < 16; ++n) {
    s.r[n] = board.reg(n);
  }
  s.xpsr = board.xpsr();
  std::uint64_t h = 0xcbf2'9ce4'8422'2325u;  // FNV-1a over the words of SRAM
  for (std::uint32_t a = kSramBase; a < kSramBase + kSramSize; a += 4) {
    h = (h ^ board.read_memory(a, 4)) * 0x100'0000'01b3u;
  }
  s.sram = h;
  return s;
}

std::string describe(const State& s) {
  char text[200];
  std::snprintf(text, sizeof text, "t=%llu pc=0x%08x sp=0x%08x xpsr=0x%08x sram=%016llx",
                static_cast<unsigned long long>(s.now), s.r[15], s.r[13], s.xpsr,
                static_cast<unsigned long long>(s.sram));
  return text;
}

class HistoryTest : public ::testing::Test {
 protected:
  // Booted once, past the start-up screen, with the encoder rows drawn.
  static void SetUpTestSuite() {
    booted_ = new Board(TRIVANE_FIRMWARE_ELF);
    booted_->run_until(3500 * kMs);
  }
  static void TearDownTestSuite() {
    delete booted_;
    booted_ = nullptr;
  }
  static const Board& booted() { return *booted_; }

  // A small stride, so that the windows below span several snapshots.
  static History::Options small_stride() {
    return History::Options{kMs / 2, History::kDefaultMemory};
  }

 private:
  static Board* booted_;
};

Board* HistoryTest::booted_ = nullptr;

TEST_F(HistoryTest, StepsBackThroughSysTickAndReceiveInterruptsToEveryStateTheForwardRunHad) {
  Board board = booted();
  History history(board, small_stride());
  history.run_until(board.now() + 3 * kMs);

  // Forward, one step at a time, over a SysTick and the receive interrupts of two characters
  // (one sent before the window, one in it, so the log gives it again going forward).
  board.serial_send({'4'});
  const Cycles window_end = board.now() + 3 * kMs / 2;
  std::vector<State> forward;
  std::set<unsigned> exceptions;
  bool second_sent = false;
  while (board.now() < window_end) {
    if (!second_sent && board.now() >= window_end - kMs) {
      board.serial_send({'2'});
      second_sent = true;
    }
    forward.push_back(state_of(board));
    exceptions.insert(board.xpsr() & 0x3F);
    ASSERT_EQ(history.step(), Board::Stop::kTime);
  }
  const State last = state_of(board);
  ASSERT_TRUE(exceptions.count(Board::kSysTickException)) << "no SysTick in the window";
  ASSERT_TRUE(exceptions.count(kSerialException)) << "no receive interrupt in the window";

  // Back through every one of them.
  std::size_t compared = 0;
  for (std::size_t i = forward.size(); i-- > 0;) {
    ASSERT_EQ(history.step_back().reason, History::Back::Reason::kStep) << "at step " << i;
    const State back = state_of(board);
    ASSERT_EQ(back, forward[i]) << "step " << i << " back: " << describe(back)
                                << "\n  forward: " << describe(forward[i]);
    ++compared;
  }
  // And forward again over the same steps, the second character given again from the log.
  for (std::size_t i = 0; i < forward.size(); ++i) {
    ASSERT_EQ(state_of(board), forward[i]) << "step " << i << " forward again";
    history.step();
  }
  EXPECT_EQ(state_of(board), last);
  EXPECT_EQ(history.inputs_ahead(), 0u);
  std::printf("exactness: %zu steps compared going back (%zu exception numbers seen)\n", compared,
              exceptions.size());
}

TEST_F(HistoryTest, ContinuingBackStopsAtEachBreakpointHitWithTheStateTheForwardRunHadThere) {
  Board board = booted();
  History history(board, small_stride());
  const std::uint32_t isr = *board.symbol("Tempix_SysTickISR");
  board.add_breakpoint(isr);
  history.set_points({{isr}, {}});

  std::vector<State> hits;
  const Cycles end = board.now() + 5 * kMs;
  while (board.now() < end) {
    if (history.run_until(end) == Board::Stop::kBreakpoint) {
      hits.push_back(state_of(board));
    }
  }
  ASSERT_GE(hits.size(), 4u);
  for (std::size_t i = hits.size(); i-- > 0;) {
    ASSERT_EQ(history.continue_back().reason, History::Back::Reason::kBreakpoint) << "hit " << i;
    ASSERT_EQ(state_of(board), hits[i]) << "hit " << i << ": " << describe(state_of(board));
  }
  // Before the first hit there is none: back to the start of the history.
  EXPECT_EQ(history.continue_back().reason, History::Back::Reason::kStart);
  EXPECT_EQ(board.now(), history.start());
  // Forward from there stops at the first hit again, with the breakpoint still armed.
  while (history.run_until(end) != Board::Stop::kBreakpoint) {
  }
  EXPECT_EQ(state_of(board), hits.front());
}

TEST_F(HistoryTest, ContinuingBackWithAWriteWatchpointFindsTheWritesAForwardRunRecorded) {
  Board board = booted();
  History history(board, small_stride());
  const std::uint32_t count = *board.symbol("Tempix_SysTickCount");
  board.add_watchpoint(count, 4, Board::Watch::kWrite);
  history.set_points({{}, {{count, 4, Board::Watch::kWrite}}});

  struct Write {
    Cycles at;
    std::uint32_t value;
  };
  std::vector<Write> writes;
  const Cycles end = board.now() + 4 * kMs;
  while (board.now() < end) {
    if (history.run_until(end) == Board::Stop::kWatchpoint) {
      writes.push_back({board.now(), board.read_memory(count, 4)});
    }
  }
  ASSERT_GE(writes.size(), 3u);
  // From just after the last write, it counts as the last write before now.
  for (std::size_t i = writes.size(); i-- > 0;) {
    const History::Back back = history.continue_back();
    ASSERT_EQ(back.reason, History::Back::Reason::kWatchpoint) << "write " << i;
    EXPECT_EQ(back.watch_address, count);
    EXPECT_EQ(board.now(), writes[i].at) << "write " << i;
    EXPECT_EQ(board.read_memory(count, 4), writes[i].value) << "write " << i;
    // One step back undoes the write: the counter one lower.
    ASSERT_EQ(history.step_back().reason, History::Back::Reason::kStep);
    EXPECT_EQ(board.read_memory(count, 4), writes[i].value - 1) << "before write " << i;
  }
}

TEST_F(HistoryTest, AnInputGivenInThePastStartsANewFutureAndDropsTheOldOne) {
  Board board = booted();
  History history(board, small_stride());
  std::vector<Cycles> told;
  history.set_on_new_future([&told](Cycles at) { told.push_back(at); });
  history.run_until(board.now() + kMs);
  const Cycles turn_at = board.now();
  board.encoder_step(0, 1);
  board.serial_send({'7'});
  history.run_until(board.now() + 4 * kMs);
  const Cycles end = board.now();
  ASSERT_EQ(history.inputs(), 2u);
  EXPECT_TRUE(told.empty()) << "inputs at the end of the history start no new future";

  // Back before the inputs: they lie ahead, and going forward gives them again.
  ASSERT_TRUE(history.go_to(turn_at - kMs / 2));
  EXPECT_EQ(history.inputs_ahead(), 2u);
  EXPECT_EQ(history.end(), end);
  const State then = state_of(board);

  // A new input there drops them and what came after, and says so once.
  board.encoder_step(1, -1);
  board.encoder_step(2, 1);
  EXPECT_EQ(told, std::vector<Cycles>{then.now});
  EXPECT_EQ(history.inputs(), 2u);
  EXPECT_EQ(history.inputs_ahead(), 0u);
  EXPECT_EQ(history.end(), board.now());
  history.run_until(end);
  const State new_future = state_of(board);

  // Going back into the new future gives the new input again, not the old ones.
  ASSERT_TRUE(history.go_to(then.now));
  EXPECT_EQ(state_of(board), then);
  history.run_until(end);
  EXPECT_EQ(state_of(board), new_future);
  EXPECT_EQ(board.encoder_phase(0), booted().encoder_phase(0));
}

TEST_F(HistoryTest, GoingBackStopsAtTheStartOfTheHistoryAndLeavesTheBoardThere) {
  Board board = booted();
  History history(board, small_stride());
  const State start = state_of(board);
  EXPECT_EQ(history.step_back().reason, History::Back::Reason::kStart);
  EXPECT_EQ(state_of(board), start);
  history.run_until(board.now() + kMs);
  EXPECT_FALSE(history.go_to(start.now - 1));
  EXPECT_EQ(history.continue_back().reason, History::Back::Reason::kStart);
  EXPECT_EQ(state_of(board), start);
}

TEST_F(HistoryTest, AFullHistoryDropsItsOldestSnapshotsAndTheInputsBeforeThem) {
  Board board = booted();
  History probe(board, small_stride());
  const std::size_t bytes = probe.snapshot_bytes();
  ASSERT_GT(bytes, 0u);
  Board other = booted();
  // Room for about eight snapshots.
  History history(other, History::Options{kMs / 2, 8 * bytes + bytes / 2});
  const Cycles begin = other.now();
  other.serial_send({'1'});
  history.run_until(begin + 20 * kMs);
  EXPECT_LE(history.memory(), history.options().memory_bound);
  EXPECT_GE(history.snapshots(), 7u);
  EXPECT_LE(history.snapshots(), 8u);
  EXPECT_GT(history.start(), begin + 10 * kMs);
  EXPECT_EQ(history.inputs(), 0u) << "the input before the new start went with its snapshots";
  EXPECT_FALSE(history.go_to(begin + kMs));
  // What is left is exact: back to the start and forward to the same state.
  const State now = state_of(other);
  ASSERT_TRUE(history.go_to(history.start()));
  history.run_until(now.now);
  EXPECT_EQ(state_of(other), now);
}

TEST_F(HistoryTest, AResetStartsTheHistoryAnew) {
  Board board = booted();
  Board power_on(TRIVANE_FIRMWARE_ELF);
  History history(board, small_stride());
  board.encoder_step(2, 1);
  history.run_until(board.now() + 2 * kMs);
  board.reset_to(power_on);
  EXPECT_EQ(history.start(), 0u);
  EXPECT_EQ(history.inputs(), 0u);
  EXPECT_EQ(history.snapshots(), 1u);
  EXPECT_EQ(history.step_back().reason, History::Back::Reason::kStart);
}

TEST_F(HistoryTest, RefusesAStrideOfNoCycles) {
  Board board = booted();
  EXPECT_THROW(History(board, History::Options{0, History::kDefaultMemory}), std::invalid_argument);
}

}  // namespace
}  // namespace sim
