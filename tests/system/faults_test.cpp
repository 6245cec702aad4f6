// Hardware faults injected from scenario scripts on the real image: the display stuck busy or
// not answering at all, a knob contact stuck, contacts bouncing far longer than the scan period,
// the serial line held low for seconds. Each case checks that the firmware keeps running (no
// fault, no misuse, the main loop's pass keeps coming, the other knobs keep counting) and how
// the screen comes back once the fault ends; what the firmware shows meanwhile is printed.

#include <algorithm>
#include <cstdio>
#include <string>

#include "image.hpp"
#include "scenario/screen_text.hpp"
#include "time/observer.hpp"

namespace trivane::system {
namespace {

// Counts the starts of the main loop's pass and the longest time between two of them.
class PassWatch final : public sim::TraceObserver {
 public:
  explicit PassWatch(std::uint32_t entry) : entry_(entry) {}
  void retired(std::uint32_t pc, sim::Cycles start, unsigned, std::uint32_t) override {
    if (pc != entry_) {
      return;
    }
    if (passes_ > 0) {
      longest_ = std::max(longest_, start - last_);
    }
    last_ = start;
    ++passes_;
  }
  void exception_entered(unsigned, sim::Cycles, std::uint32_t, std::uint32_t, sim::Cycles,
                         unsigned) override {}
  void exception_returned(unsigned, std::uint32_t, bool) override {}
  void slept(std::uint32_t, sim::Cycles, sim::Cycles) override {}

  std::uint64_t passes() const { return passes_; }
  sim::Cycles longest() const { return longest_; }

 private:
  std::uint32_t entry_;
  std::uint64_t passes_ = 0;
  sim::Cycles last_ = 0;
  sim::Cycles longest_ = 0;
};

std::string shown(const sim::Board& board) {
  std::string out;
  for (int r = 0; r < 4; ++r) {
    out += "  |" + board.row(r) + "|\n";
  }
  return out;
}

// Runs `during` with the fault in place, watching the main loop's pass; prints what the display
// showed at the end of it.
void run_watched(sim::Board& board, const std::string& name, const std::string& during) {
  const std::optional<std::uint32_t> entry = board.symbol("main_loop_pass");
  ASSERT_TRUE(entry.has_value());
  PassWatch watch(*entry & ~1u);
  board.set_execution_observer(&watch);
  const scenario::Outcome o = run_script(board, during);
  board.set_execution_observer(nullptr);
  EXPECT_TRUE(passed(o));
  EXPECT_TRUE(no_misuse(board));
  EXPECT_FALSE(board.fault().has_value());
  EXPECT_GT(watch.passes(), 10u) << "the main loop's pass keeps coming";
  std::printf("%s: %llu passes of the main loop, at most %.3f ms apart; the display shows\n%s",
              name.c_str(), static_cast<unsigned long long>(watch.passes()),
              static_cast<double>(watch.longest()) / static_cast<double>(kMs),
              shown(board).c_str());
}

std::string until_row(int enc, unsigned count, const char* within) {
  return "until row " + std::to_string(enc + 1) + " \"" + encoder_row(enc, count) + "\" within " +
         within + "\n";
}

// Stuck busy: every byte waits the firmware's 404 polls (4.3 ms), so a row draw takes 90 ms and
// the main loop's pass, which also scans the knobs, comes that much later. Dead: the data lines
// read BF = 0 and the firmware writes on into nothing at full speed. Either way the display
// keeps the picture it had; after the fault a row is drawn again only when its count changes.
TEST(HardwareFaults, TheDisplayStuckBusyOrDeadFreezesThePictureAndTheCountsGoOn) {
  for (const char* fault : {"busy", "dead"}) {
    SCOPED_TRACE(fault);
    sim::Board board = Image::started();
    run_watched(board, std::string("display ") + fault,
                std::string("fault display ") + fault +
                    "\nturn 1 3 every 150ms\nturn 2 -2 every 150ms\nwait 200ms\n"
                    "expect var encoders[1].counterValue 32771\n"
                    "expect var encoders[2].counterValue 32766\n"
                    "expect var encoders[0].counterValue 32768\n");
    EXPECT_EQ(board.screen(), started_screen()) << "the picture from before the fault";
    EXPECT_TRUE(passed(
        run_script(board, "fault clear\nwait 500ms\nexpect row 2 \"" + encoder_row(1, 32768) +
                              "\"\nturn 1 1\n" + until_row(1, 32772, "20ms") + "turn 2 1\n" +
                              until_row(2, 32767, "20ms") +
                              "send \"back\\r\"\nuntil row 0 \"back\" within 20ms\n")));
    EXPECT_TRUE(no_misuse(board));
  }
}

TEST(HardwareFaults, TheDisplayStuckBusySlowsTheScanSoThatFastTurnsLoseCounts) {
  sim::Board board = Image::started();
  run_watched(board, "display busy, fast turns",
              "fault display busy\nturn 1 3\nturn 2 -2\nwait 200ms\n");
  const int one = count_of(board, 1) - 32768;
  const int two = count_of(board, 2) - 32768;
  std::printf("turned +3 and -2 at 10 ms a phase step: counted %+d and %+d\n", one, two);
  EXPECT_LT(one, 3);
  EXPECT_GT(two, -2);
}

// A contact stuck, or bouncing for up to 20 ms (the knob is scanned every 3 ms): that knob counts
// wrong, the others count exactly and their rows follow. Once the contact is free again the knob
// counts each detent from where its count stands (freeing it may add one count at once).
TEST(HardwareFaults, AStuckOrLongBouncingContactMiscountsOnlyItsKnob) {
  const struct {
    const char* fault;
    const char* clear;
  } cases[] = {
      {"fault knob 1 A low", "fault clear"},
      {"fault knob 1 B high", "fault clear"},
      {"bounce 1 20ms", "bounce 1 off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    sim::Board board = Image::started();
    run_watched(board, c.fault,
                std::string(c.fault) +
                    "\nturn 1 3\nturn 0 2\nturn 1 -5 every 30ms\nturn 2 -2 every 50ms\n"
                    "wait 100ms\n"
                    "expect var encoders[0].counterValue 32770\n"
                    "expect var encoders[2].counterValue 32766\n" +
                    until_row(0, 32770, "1ms") + until_row(2, 32766, "1ms"));
    std::printf("  knob 1 turned -2 in all, counted %+d\n", count_of(board, 1) - 32768);
    ASSERT_TRUE(passed(run_script(board, std::string(c.clear) + "\nwait 100ms\n")));
    const unsigned at = count_of(board, 1);
    ASSERT_TRUE(passed(run_script(board, until_row(1, at, "1ms") + "turn 1 2\n" +
                                             until_row(1, at + 2, "20ms") + "turn 1 -1\n" +
                                             until_row(1, at + 1, "20ms"))));
    EXPECT_EQ(count_of(board, 1), at + 1);
    EXPECT_TRUE(no_misuse(board));
  }
}

// A break of 3 s on the serial line: the knobs count on meanwhile; the break reaches the line
// as a 0 byte, which ends the text of the line it falls into, and the next line shows exactly.
TEST(HardwareFaults, ASerialBreakOfSecondsCutsItsLineAndTheNextLineShowsExactly) {
  sim::Board board = Image::started();
  board.serial_send({'a', 'b'});
  const sim::Cycles end = board.serial_send_break(3 * sim::kCpuHz);
  run_watched(board, "serial break",
              "turn 0 2\nturn 2 -1 every 100ms\nwait 2s\n" + until_row(0, 32770, "1ms") +
                  until_row(2, 32767, "1ms") + "expect row 0 \"" + kTitle + "\"\n");
  EXPECT_LT(board.now(), end) << "the break still holds";
  EXPECT_TRUE(passed(run_script(board,
                                "wait 1s\nsend \"hello\\r\"\n"
                                "until row 0 \"ab\" within 20ms\n"
                                "send \"world\\r\"\n"
                                "until screen \"world\" \"\" \"\" \"\" within 20ms\n"
                                "turn 1 1\n" +
                                    until_row(1, 32769, "20ms"))));
  EXPECT_TRUE(no_misuse(board));
}

}  // namespace
}  // namespace trivane::system
