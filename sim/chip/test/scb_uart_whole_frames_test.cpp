// Whole frames against sampling bit by bit: two receivers on one scheduler see the same RX
// waveform and the same register traffic, one taking each frame in one event, the other sampling
// each bit with its own. At every cycle each register the firmware can read must read the same
// on both; at the end their interrupt changes (level, cycle), notes and FIFO contents must match.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chip/clock_dividers.hpp"
#include "chip/memory_map.hpp"
#include "chip/scb_uart.hpp"
#include "harness.hpp"

namespace sim {
namespace {

using test::run_to;

constexpr std::uint32_t kCtrlUart = 0x8200'000B;  // ENABLED, MODE 2, OVS 11
constexpr Cycles kClock = 17;
constexpr Cycles kBit = 12 * kClock;
constexpr double kChipBaud = 24e6 / 17 / 12;
constexpr std::uint32_t kRx8N1 = 0x000A'0001;  // BREAK_WIDTH 10, one stop bit (not checked)
constexpr std::uint32_t kRxStopChecked = 0x000A'0002;
constexpr std::uint32_t kParityEven = 1u << 5;
constexpr std::uint32_t kPolarity = 1u << 6;
constexpr unsigned kIrqLine = 7;

class TimedIrq : public IrqSink {
 public:
  explicit TimedIrq(const Scheduler& s) : s_(s) {}
  void set_irq(unsigned, bool level) override { changes.push_back({level, s_.now()}); }
  std::vector<std::pair<bool, Cycles>> changes;

 private:
  const Scheduler& s_;
};

// One receiver with its own clock block, diagnostics and interrupt line.
struct Receiver {
  Receiver(Scheduler& s, std::uint32_t slot, bool whole)
      : irq(s),
        clocks(chip::kClockDividersBase, &s, &diag),
        scb(chip::kScb0Base, &s, slot, &diag, IrqLine{&irq, kIrqLine}, &clocks) {
    diag.set_echo(false);
    diag.bind(&s, nullptr);
    clocks.set_listener(&scb);
    scb.set_whole_frames(whole);
    clocks.reset();
    clocks.write(0x000, 0x8000'0010, 4);  // A00: 24 MHz / 17
    clocks.write(0x208, 0x10, 4);         // CLK_SELECT2 = A00
    configure(kRx8N1, kCtrlUart);
  }
  void configure(std::uint32_t uart_rx_ctrl, std::uint32_t ctrl) {
    scb.write(ScbUart::kUartCtrl, 0, 4);
    scb.write(ScbUart::kUartRxCtrl, uart_rx_ctrl, 4);
    scb.write(ScbUart::kRxCtrl, 0x07, 4);
    scb.write(ScbUart::kRxFifoCtrl, 0, 4);
    scb.write(ScbUart::kIntrRxMask, ScbUart::kRxNotEmpty | ScbUart::kRxFrameError, 4);
    scb.write(ScbUart::kCtrl, ctrl, 4);
  }

  Diagnostics diag;
  TimedIrq irq;
  ClockDividers clocks;
  ScbUart scb;
};

class WholeFrames : public ::testing::Test {
 protected:
  // Something the firmware does at a cycle, on both receivers (after the events due then, as the
  // core runs them before an access).
  void at(Cycles t, std::function<void(Receiver&)> action) {
    actions.emplace(t, std::move(action));
  }
  void on_both(const std::function<void(Receiver&)>& action) {
    action(bits);
    action(whole);
  }

  // Runs to `end` cycle by cycle, comparing what a read would answer; then the histories.
  void run_and_compare(Cycles end) {
    static constexpr std::uint32_t kReadable[] = {ScbUart::kIntrRx, ScbUart::kIntrRxMasked,
                                                  ScbUart::kIntrCause, ScbUart::kRxFifoStatus,
                                                  ScbUart::kRxFifoRdSilent};
    for (Cycles t = sched.now() + 1; t <= end; ++t) {
      run_to(sched, t);
      for (auto [it, last] = actions.equal_range(t); it != last; ++it) {
        on_both(it->second);
      }
      for (const std::uint32_t reg : kReadable) {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        std::string why;
        ASSERT_TRUE(bits.scb.debug_read(reg, a, why) && whole.scb.debug_read(reg, b, why));
        ASSERT_EQ(a, b) << "register 0x" << std::hex << reg << std::dec << " at cycle " << t;
      }
      ASSERT_EQ(bits.scb.receiving_frame(), whole.scb.receiving_frame()) << "cycle " << t;
    }
    EXPECT_EQ(bits.irq.changes, whole.irq.changes);
    on_both([](Receiver& r) { r.scb.flush_overflow(); });
    std::vector<std::string> notes[2];
    for (int i = 0; i < 2; ++i) {
      for (const Report& r : (i == 0 ? bits : whole).diag.reports()) {
        notes[i].push_back(Diagnostics::format(r));
      }
    }
    EXPECT_EQ(notes[0], notes[1]);
    EXPECT_EQ(bits.scb.overflows(), whole.scb.overflows());
    EXPECT_EQ(bits.scb.characters_lost(), whole.scb.characters_lost());
    std::vector<std::uint32_t> fifo[2];
    for (int i = 0; i < 2; ++i) {
      Receiver& r = i == 0 ? bits : whole;
      while (r.scb.rx_fifo_used() > 0) {
        fifo[i].push_back(r.scb.read(ScbUart::kRxFifoRd, 4));
      }
    }
    EXPECT_EQ(fifo[0], fifo[1]);
    EXPECT_EQ(bits.scb.frames_whole(), 0u);
  }

  Scheduler sched;
  Receiver bits{sched, 8, false};
  Receiver whole{sched, 9, true};
  test::Waveform line{sched, 20, [this](bool level) {
                        bits.scb.set_rx(level);
                        whole.scb.set_rx(level);
                      }};
  std::multimap<Cycles, std::function<void(Receiver&)>> actions;
};

// A frame whose bits are given one by one (start bit first), each `bit` cycles long.
Cycles bits_at(test::Waveform& line, Cycles start, const std::vector<bool>& levels, double bit) {
  bool level = true;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] != level) {
      level = levels[i];
      line.at(start + static_cast<Cycles>(static_cast<double>(i) * bit), level);
    }
  }
  const Cycles end = start + static_cast<Cycles>(static_cast<double>(levels.size()) * bit);
  if (!level) {
    line.at(end, true);
  }
  return end;
}

// The clock edge at which a receiver sees the fall at `fall`, and the middle of that frame's
// stop bit (8N1).
Cycles seen_at(Cycles fall) { return (fall / kClock + 1) * kClock; }
Cycles stop_middle(Cycles fall) { return seen_at(fall) + (6 + 9 * 12) * kClock; }

TEST_F(WholeFrames, SendersAtWrongRatesGiveTheSameBitsAndFramingErrors) {
  on_both([](Receiver& r) { r.configure(kRxStopChecked, kCtrlUart); });
  const std::uint8_t bytes[] = {0x00, 0xFF, 0x55, 0xAA, 'A', '\r', 0x80, 0x01};
  Cycles t = 1000;
  for (const double baud : {kChipBaud, 115200.0, 105000.0, 125000.0, 140000.0, 95000.0}) {
    at(t - kBit, [](Receiver& r) { r.scb.write(ScbUart::kIntrRx, 0xFFF, 4); });
    for (const std::uint8_t b : bytes) {
      t = line.frame(t, b, baud);
    }
    t += 3 * kBit;
  }
  // A FIFO read before each group's last frame keeps room.
  for (Cycles read = 1000 + 5 * kBit; read < t; read += 8 * kBit) {
    at(read, [](Receiver& r) { r.scb.read(ScbUart::kRxFifoRd, 4); });
  }
  run_and_compare(t + 20 * kBit);
  EXPECT_GE(whole.scb.frames_whole(), 40u);
  EXPECT_EQ(whole.scb.frames_fallen_back(), 0u);
  EXPECT_NE(bits.scb.intr_rx() & ScbUart::kRxFrameError, 0u) << "the wrong rates must show";
}

TEST_F(WholeFrames, AStopBitOfTheWrongLevelAndParityErrorsAreTheSame) {
  on_both([](Receiver& r) { r.configure(kRxStopChecked | kParityEven, kCtrlUart); });
  Cycles t = 1000;
  for (const int parity : {0, 1, 1, 0}) {  // 1: the wrong parity bit
    t = line.frame(t, 'B', kChipBaud, parity);
  }
  // Start, 0x55 LSB first, even parity 0, then a stop bit that reads 0.
  t = bits_at(line, t + kBit,
              {false, true, false, true, false, true, false, true, false, false, false},
              static_cast<double>(kBit));
  // Stop bits that end one cycle after, and at, the very edge of their sample.
  for (const Cycles early : {0, 1}) {
    const Cycles fall = t + kBit;
    line.frame(fall, 0xC1, kChipBaud, 0);
    const Cycles end = seen_at(fall) + (6 + 10 * 12) * kClock - early;
    line.at(end, false);
    line.at(end + kBit, true);
    t = end + 12 * kBit;
  }
  at(t, [](Receiver& r) { r.scb.write(ScbUart::kIntrRx, 0xFFF, 4); });
  t = line.frame(t + kBit, 'C', kChipBaud, 1);  // the wrong parity bit
  run_and_compare(t + 20 * kBit);
  EXPECT_GE(whole.scb.frames_whole(), 9u);
  EXPECT_NE(bits.scb.intr_rx() & ScbUart::kRxParityError, 0u);
}

TEST_F(WholeFrames, GlitchesBreaksAndNoiseAreTheSame) {
  Cycles t = 1000;
  // A start bit that is a glitch of a quarter bit (framing error), then one of 10 cycles.
  line.at(t, false);
  line.at(t + kBit / 4, true);
  t += 12 * kBit;
  line.at(t, false);
  line.at(t + 10, true);
  t += 12 * kBit;
  // A break of 30 bits, then a zero byte (no break).
  line.at(t, false);
  line.at(t + 30 * kBit, true);
  t = line.frame(t + 32 * kBit, 0x00, kChipBaud);
  // Low lines that rise one cycle before, and at, the break check's edge (11 bits from the
  // start edge).
  for (const Cycles early : {1, 0}) {
    const Cycles low = t + kBit;
    line.at(low, false);
    line.at(seen_at(low) + 11 * kBit - early, true);
    t = low + 14 * kBit;
    at(t, [](Receiver& r) { r.scb.write(ScbUart::kIntrRx, 0xFFF, 4); });
  }
  // A start edge at the very middle of the stop bit (after a frame whose last edge comes before
  // its last data sample); a rise at the very edge of a data sample.
  const Cycles fall = t + kBit;
  t = line.frame(fall, 0xC1, kChipBaud);
  t = line.frame(stop_middle(fall), 'Z', kChipBaud);
  const Cycles fall2 = t + 3 * kBit;
  line.at(fall2, false);
  line.at(seen_at(fall2) + (6 + 12) * kClock, true);
  line.at(seen_at(fall2) + (6 + 4 * 12) * kClock + 1, false);
  line.at(fall2 + 12 * kBit, true);
  t = fall2 + 14 * kBit;
  // BREAK_WIDTH 3: the break check comes inside the frame of a zero byte.
  at(t, [](Receiver& r) { r.configure(0x0003'0001, kCtrlUart); });
  t = line.frame(t + kBit, 0x00, kChipBaud);
  t = line.frame(t, 0x10, kChipBaud);
  // Noise: glitches of 1 cycle to half a bit at random gaps, over 60 bits.
  std::mt19937_64 rng(12);
  const Cycles noise_end = t + 60 * kBit;
  for (Cycles n = t + 1 + rng() % kBit; n < noise_end; n += 1 + rng() % (2 * kBit)) {
    const Cycles width = 1 + rng() % (kBit / 2);
    line.at(n, false);
    line.at(n + width, true);
    n += width;
  }
  run_and_compare(noise_end + 30 * kBit);
  EXPECT_GE(whole.scb.frames_whole(), 10u);
  EXPECT_NE(bits.scb.intr_rx() & ScbUart::kRxBreakDetect, 0u);
}

TEST_F(WholeFrames, OverflowsAndReadsDuringFramesAreTheSame) {
  Cycles t = 1000;
  for (int i = 0; i < 12; ++i) {
    t = line.frame(t, static_cast<std::uint8_t>('a' + i), 115200.0);
  }
  // Reads in the middle of frames, a clear of the causes, and the FIFO drained late.
  at(1000 + 93 * kBit + 5, [](Receiver& r) { r.scb.read(ScbUart::kRxFifoRd, 4); });
  at(1000 + 96 * kBit + 77, [](Receiver& r) { r.scb.write(ScbUart::kIntrRx, 0xFFF, 4); });
  at(1000 + 97 * kBit + 3, [](Receiver& r) { r.scb.read(ScbUart::kRxFifoRd, 4); });
  for (int i = 0; i < 12; ++i) {
    t = line.frame(t, static_cast<std::uint8_t>('A' + i), 115200.0);
  }
  run_and_compare(t + 20 * kBit);
  EXPECT_GT(bits.scb.overflows(), 1u);
  EXPECT_EQ(whole.scb.frames_whole(), 24u);
}

TEST_F(WholeFrames, WritesDuringAFrameMakeItGoOnBitByBit) {
  Cycles t = 1000;
  const auto during = [&](std::uint8_t byte, Cycles after, std::function<void(Receiver&)> action) {
    at(t + after, std::move(action));
    t = line.frame(t, byte, kChipBaud) + 2 * kBit;
  };
  during('p', 3 * kBit,
         [](Receiver& r) { r.scb.write(ScbUart::kUartRxCtrl, kRx8N1 | kPolarity, 4); });
  during('q', 4 * kBit, [](Receiver& r) { r.scb.write(ScbUart::kUartRxCtrl, kRx8N1, 4); });
  during('r', 2 * kBit, [](Receiver& r) { r.scb.write(ScbUart::kRxCtrl, 0x107, 4); });  // MSB first
  during('s', 5 * kBit, [](Receiver& r) { r.scb.write(ScbUart::kRxCtrl, 0x07, 4); });
  during('t', 6 * kBit, [](Receiver& r) { r.scb.write(ScbUart::kCtrl, kCtrlUart - 1, 4); });
  during('u', 1 * kBit, [](Receiver& r) { r.scb.write(ScbUart::kCtrl, kCtrlUart, 4); });
  // The clock reprogrammed (the frame is lost, with a note), then put back.
  during('v', 4 * kBit, [](Receiver& r) { r.clocks.write(0x000, 0x8000'0011, 4); });
  during('w', 7 * kBit, [](Receiver& r) { r.clocks.write(0x000, 0x8000'0010, 4); });
  // Disabled in the middle of a frame, enabled again after it.
  during('x', 3 * kBit, [](Receiver& r) { r.scb.write(ScbUart::kCtrl, 0, 4); });
  at(t - kBit, [](Receiver& r) { r.scb.write(ScbUart::kCtrl, kCtrlUart, 4); });
  // Writes that sampling does not use change nothing.
  during('y', 5 * kBit, [](Receiver& r) { r.scb.write(ScbUart::kIntrRxMask, 0x7FF, 4); });
  during('z', 5 * kBit, [](Receiver& r) { r.scb.write(ScbUart::kRxFifoCtrl, 3, 4); });
  run_and_compare(t + 20 * kBit);
  EXPECT_GE(whole.scb.frames_fallen_back(), 6u);
  EXPECT_GE(whole.scb.frames_whole(), 2u);
}

TEST_F(WholeFrames, TheSwitchTurnedOffDuringAFrameSamplesTheRestBitByBit) {
  Cycles t = 1000;
  for (int i = 0; i < 4; ++i) {
    t = line.frame(t, static_cast<std::uint8_t>('0' + i), 115200.0);
  }
  // Off in the middle of the second frame, at the very edge of its stop bit's sample in the
  // third, and on again in the fourth.
  const Cycles second = 1000 + 10 * static_cast<Cycles>(24e6 / 115200.0);
  at(second + 4 * kBit, [this](Receiver& r) {
    if (&r == &whole) {
      r.scb.set_whole_frames(false);
    }
  });
  at(second + 12 * kBit, [this](Receiver& r) {
    if (&r == &whole) {
      r.scb.set_whole_frames(true);
    }
  });
  run_and_compare(t + 20 * kBit);
  EXPECT_EQ(whole.scb.frames_fallen_back(), 1u);
  EXPECT_EQ(whole.scb.frames_whole(), 2u);
}

}  // namespace
}  // namespace sim
