// The firmware's two handlers, SysTick and the receive interrupt of SCB0, share a priority: when
// one falls due while the other runs, the core enters it at the other's return by a tail-chain,
// with no thread instruction between them and no unstacking and stacking again.

#include <vector>

#include "image.hpp"
#include "time/observer.hpp"

namespace trivane::system {
namespace {

constexpr unsigned kSysTick = 15;
constexpr unsigned kScb0 = 16 + 10;

// Counts the handovers from one handler to the other and what happened between them.
class Handovers final : public sim::TraceObserver {
 public:
  struct Handover {
    unsigned from = 0;
    unsigned to = 0;
    sim::Cycles returned_at = 0;  // the end of the returning instruction
    sim::Cycles entered_at = 0;   // the start of the next entry
    unsigned entry_cycles = 0;
    bool thread_between = false;  // an instruction of thread code ran in between
  };
  void retired(std::uint32_t, sim::Cycles start, unsigned cycles, std::uint32_t) override {
    if (returning_ != 0) {
      returned_at_ = start + cycles;
      last_returned_ = returning_;
      returning_ = 0;
      thread_since_return_ = false;
      return;
    }
    if (depth_ == 0) {
      thread_since_return_ = true;
    }
  }
  void exception_entered(unsigned number, sim::Cycles, std::uint32_t, std::uint32_t,
                         sim::Cycles start, unsigned cycles) override {
    if (last_returned_ != 0 && last_returned_ != number &&
        (number == kSysTick || number == kScb0) &&
        (last_returned_ == kSysTick || last_returned_ == kScb0) && start - returned_at_ < 100) {
      handovers.push_back(
          {last_returned_, number, returned_at_, start, cycles, thread_since_return_});
    }
    last_returned_ = 0;
    ++depth_;
  }
  void exception_returned(unsigned number, std::uint32_t, bool) override {
    returning_ = number;
    --depth_;
  }
  void slept(std::uint32_t, sim::Cycles, sim::Cycles) override {}

  std::vector<Handover> handovers;

 private:
  unsigned returning_ = 0;
  unsigned last_returned_ = 0;
  sim::Cycles returned_at_ = 0;
  bool thread_since_return_ = true;
  int depth_ = 0;
};

TEST(HandlerPair, TheTickDueDuringTheReceiveHandlerIsTailChainedAndTheOtherWayRound) {
  sim::Board board = Image::started();
  Handovers watch;
  board.set_execution_observer(&watch);
  // A full stream of characters for half a second: 500 ticks fall among some 5700 receive
  // interrupts.
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 5760; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(i % 40 == 39 ? '\r' : 'A' + i % 26));
  }
  board.serial_send(bytes);
  ASSERT_EQ(board.run_for(500 * kMs), sim::Board::Stop::kTime);
  board.set_execution_observer(nullptr);
  EXPECT_TRUE(no_misuse(board));

  unsigned tick_after_receive = 0;
  unsigned receive_after_tick = 0;
  for (const Handovers::Handover& h : watch.handovers) {
    if (h.thread_between) {
      continue;  // the thread ran between them: an ordinary entry
    }
    EXPECT_EQ(h.entered_at, h.returned_at) << "the chained entry starts where the return ends";
    EXPECT_EQ(h.entry_cycles, 7u) << "8 cycles from the start of the returning BX or POP";
    (h.to == kSysTick ? tick_after_receive : receive_after_tick) += 1;
  }
  EXPECT_GT(tick_after_receive, 0u) << "no tick was chained at the receive handler's return";
  EXPECT_GT(receive_after_tick, 0u) << "no character was chained at the tick's return";
  std::printf(
      "tail-chains in 0.5 s of a full stream: %u ticks after a character, %u characters "
      "after a tick, of %zu handovers\n",
      tick_after_receive, receive_after_tick, watch.handovers.size());
}

}  // namespace
}  // namespace trivane::system
