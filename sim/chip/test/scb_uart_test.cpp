// SCB0's UART receiver on synthetic RX waveforms, its FIFO and its interrupt causes.

#include "chip/scb_uart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/clock_dividers.hpp"
#include "chip/memory_map.hpp"
#include "harness.hpp"

namespace sim {
namespace {

using test::has_report;
using test::run_to;

// The firmware's configuration: SCB clock 24 MHz / 17, 12 clocks per bit, 8N1, NOT_EMPTY only.
constexpr std::uint32_t kCtrlUart = 0x8200'000B;  // ENABLED, MODE 2, OVS 11
constexpr Cycles kClock = 17;
constexpr Cycles kBit = 12 * kClock;  // 204 cycles: 117,647 bit/s
constexpr double kChipBaud = 24e6 / 17 / 12;
constexpr std::uint32_t kRx8N1 = 0x000A'0001;  // BREAK_WIDTH 10, one stop bit

// The interrupt line this test wires the model to (the board uses 10): the model drives the line
// it is given.
constexpr unsigned kIrqLine = 7;

class ScbTest : public ::testing::Test {
 protected:
  ScbTest() {
    diag.set_echo(false);
    clocks.reset();
    clocks.write(0x000, 0x8000'0010, 4);  // A00: 24 MHz / 17, edges at multiples of 17
    clocks.write(0x208, 0x10, 4);         // CLK_SELECT2 = A00
    configure(kRx8N1, kCtrlUart);
  }
  void configure(std::uint32_t uart_rx_ctrl, std::uint32_t ctrl) {
    scb.write(ScbUart::kUartCtrl, 0, 4);
    scb.write(ScbUart::kUartRxCtrl, uart_rx_ctrl, 4);
    scb.write(ScbUart::kRxCtrl, 0x07, 4);  // 8 bits, LSB first
    scb.write(ScbUart::kRxFifoCtrl, 0, 4);
    scb.write(ScbUart::kIntrRxMask, ScbUart::kRxNotEmpty, 4);
    scb.write(ScbUart::kCtrl, ctrl, 4);
  }
  std::uint32_t intr() { return scb.read(ScbUart::kIntrRx, 4); }
  std::uint32_t pop() { return scb.read(ScbUart::kRxFifoRd, 4); }
  unsigned used() { return scb.read(ScbUart::kRxFifoStatus, 4) & 0x1F; }

  Scheduler sched;
  Diagnostics diag;
  test::IrqRecorder irq;
  ClockDividers clocks{chip::kClockDividersBase, &sched, &diag};
  ScbUart scb{chip::kScb0Base, &sched, 8, &diag, IrqLine{&irq, kIrqLine}, &clocks};
  test::Waveform line{sched, 20, [this](bool level) { scb.set_rx(level); }};
};

TEST_F(ScbTest, AFrameEntersTheFifoAtTheMiddleOfItsStopBit) {
  // The fall at 1000 is seen at the next SCB clock edge, 1003; the stop bit's middle is
  // 6 + 9 * 12 clocks later.
  line.frame(1000, 'A', kChipBaud);
  const Cycles stop_middle = 1003 + (6 + 9 * 12) * kClock;
  run_to(sched, stop_middle - 1);
  EXPECT_EQ(used(), 0u);
  EXPECT_FALSE(irq.levels[kIrqLine]);
  run_to(sched, stop_middle);
  EXPECT_EQ(used(), 1u);
  EXPECT_TRUE(irq.levels[kIrqLine]);
  EXPECT_EQ(scb.read(ScbUart::kIntrRxMasked, 4), ScbUart::kRxNotEmpty);
  EXPECT_EQ(pop(), static_cast<std::uint32_t>('A'));
  EXPECT_EQ(intr() & ScbUart::kRxFrameError, 0u);
}

// The core runs events between instructions, so a model's event may run a few cycles after its
// time; the receiver keeps its clock's grid all the same. (The line's own edges come exactly.)
TEST_F(ScbTest, SamplesRunLateByAnInstructionDoNotMoveTheFrameEnd) {
  const Cycles start = 1000;
  line.frame(start, 'A', kChipBaud);
  const Cycles stop_middle = 1003 + (6 + 9 * 12) * kClock;
  constexpr Cycles kLate = 3;  // a 4-cycle instruction under way at each of the receiver's events
  auto on_edge = [&](Cycles t) { return t >= start && (t - start) % kBit == 0; };
  while (sched.next_time() < stop_middle) {
    const Cycles t = sched.next_time();
    Cycles run_at = t;
    if (!on_edge(t)) {
      while (run_at < t + kLate && !on_edge(run_at + 1)) {
        ++run_at;
      }
    }
    sched.set_now(run_at);
    sched.run_due();
  }
  EXPECT_EQ(used(), 0u) << "not in the FIFO before the stop bit's middle";
  run_to(sched, stop_middle);
  EXPECT_EQ(used(), 1u);
  EXPECT_EQ(pop(), static_cast<std::uint32_t>('A'));
}

TEST_F(ScbTest, AFallOnAClockEdgeIsSeenAtTheNextEdge) {
  line.frame(1003, 'A', kChipBaud);
  const Cycles stop_middle = 1020 + (6 + 9 * 12) * kClock;
  run_to(sched, stop_middle - 1);
  EXPECT_EQ(used(), 0u);
  run_to(sched, stop_middle);
  EXPECT_EQ(used(), 1u);
}

TEST_F(ScbTest, BytesAtTheChipRateAndAt115200AreReceivedRight) {
  for (double baud : {kChipBaud, 115200.0}) {
    SCOPED_TRACE(baud);
    scb.write(ScbUart::kIntrRx, 0xFFF, 4);
    const std::uint8_t bytes[] = {0x00, 0xFF, 0x55, 0xAA, 0x01, 0x80, 0x0D, 0x7E};
    Cycles t = sched.now() + 100;
    for (std::uint8_t b : bytes) {
      t = line.frame(t, b, baud);  // back to back
    }
    run_to(sched, t + 10 * kBit);
    ASSERT_EQ(used(), 8u);
    for (std::uint8_t b : bytes) {
      EXPECT_EQ(pop(), b);
    }
    EXPECT_EQ(intr() & (ScbUart::kRxFrameError | ScbUart::kRxOverflow), 0u);
  }
}

TEST_F(ScbTest, ASenderAt105000BitPerSecondIsReadWrong) {
  // At 228.6 cycles per bit against the receiver's 204, the fifth sample still falls in data
  // bit 3 and every later one a bit behind: 0x55 (bits 10101010) reads 10100101 = 0xA5.
  line.frame(1000, 0x55, 105000.0);
  run_to(sched, 1000 + 12 * 229);
  ASSERT_EQ(used(), 1u);
  EXPECT_EQ(pop(), 0xA5u);
}

TEST_F(ScbTest, TheStartBitIsCheckedAtItsMiddleClockEdge) {
  // Fall at 1000, seen at 1003; the start bit's middle is the edge at 1003 + 6 * 17 = 1105,
  // which sees the level of cycle 1104.
  for (const auto& [rise, error] : {std::pair<Cycles, bool>{1104, true}, {1105, false}}) {
    SCOPED_TRACE(rise);
    const Cycles base = (sched.now() / kClock + 10 * 12) * kClock;  // a clock edge, line idle
    scb.write(ScbUart::kIntrRx, 0xFFF, 4);
    line.at(base + 1000, false);
    line.at(base + rise, true);
    run_to(sched, base + 1000 + 12 * kBit);
    EXPECT_EQ((intr() & ScbUart::kRxFrameError) != 0, error);
    EXPECT_EQ(used(), 1u);
    pop();
  }
}

TEST_F(ScbTest, AStartGlitchIsAFramingErrorAndTheFrameStillEntersTheFifo) {
  line.at(1000, false);
  line.at(1000 + 52, true);  // a quarter bit
  run_to(sched, 1000 + 12 * kBit);
  EXPECT_NE(intr() & ScbUart::kRxFrameError, 0u);
  ASSERT_EQ(used(), 1u);
  EXPECT_EQ(pop(), 0xFFu);
}

TEST_F(ScbTest, DropOnFrameErrorKeepsTheFrameOutButSetsTheCause) {
  configure(kRx8N1 | 0x200, kCtrlUart);  // DROP_ON_FRAME_ERROR
  line.at(1000, false);
  line.at(1052, true);
  run_to(sched, 1000 + 12 * kBit);
  EXPECT_NE(intr() & ScbUart::kRxFrameError, 0u);
  EXPECT_EQ(used(), 0u);
}

TEST_F(ScbTest, AGlitchShorterThanOneClockIsNotSeen) {
  line.at(1004, false);
  line.at(1010, true);  // low between two clock edges (1003, 1020)
  run_to(sched, 1000 + 12 * kBit);
  EXPECT_EQ(used(), 0u);
  EXPECT_EQ(intr(), 0u);
}

TEST_F(ScbTest, ANinthFrameIntoAFullFifoIsLostAndSetsOverflow) {
  Cycles t = 1000;
  for (int i = 0; i < 9; ++i) {
    t = line.frame(t, static_cast<std::uint8_t>('a' + i), kChipBaud);
  }
  run_to(sched, t + kBit);
  EXPECT_EQ(used(), 8u);
  EXPECT_NE(intr() & ScbUart::kRxOverflow, 0u);
  EXPECT_NE(intr() & ScbUart::kRxFull, 0u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(pop(), static_cast<std::uint32_t>('a' + i));
  }
  EXPECT_EQ(used(), 0u);
}

// Overflows are reported as notes (the firmware may drop characters on purpose), one for each
// run of frames lost while the FIFO stayed full, once room is made or the front end asks.
TEST_F(ScbTest, EachOverflowIsNotedWithItsTimeAndTheCharactersLost) {
  const auto overflow_notes = [&] {
    std::vector<Report> out;
    for (const Report& r : diag.reports()) {
      if (r.message.find("receive FIFO overflow") != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  };
  Cycles t = 1000;
  Cycles ninth = 0;
  for (int i = 0; i < 11; ++i) {
    if (i == 8) {
      ninth = t;
    }
    t = line.frame(t, static_cast<std::uint8_t>('a' + i), kChipBaud);
  }
  run_to(sched, t + kBit);
  EXPECT_TRUE(overflow_notes().empty()) << "the FIFO is still full: more may be lost";
  pop();
  std::vector<Report> notes = overflow_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, Report::Kind::kNote);
  EXPECT_NE(notes[0].message.find("3 characters lost"), std::string::npos) << notes[0].message;
  // The first lost frame ended at the middle of its stop bit (the fall is seen up to a clock
  // later).
  const double first = std::stod(notes[0].message.substr(notes[0].message.find("from t=") + 7));
  EXPECT_NEAR(first, seconds_from_cycles(ninth + (6 + 9 * 12) * kClock), 1e-6) << notes[0].message;
  EXPECT_EQ(scb.overflows(), 1u);
  EXPECT_EQ(scb.characters_lost(), 3u);

  // Room for one: the next frame enters, the one after is lost and noted when asked.
  t = line.frame(t + kBit, 'x', kChipBaud);
  t = line.frame(t, 'y', kChipBaud);
  run_to(sched, t + kBit);
  EXPECT_EQ(overflow_notes().size(), 1u);
  scb.flush_overflow();
  notes = overflow_notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[1].message.find("1 character lost"), std::string::npos) << notes[1].message;
  EXPECT_EQ(scb.overflows(), 2u);
  EXPECT_EQ(scb.characters_lost(), 4u);
  EXPECT_FALSE(diag.has_misuse());
}

TEST_F(ScbTest, NotEmptyComesBackWhileDataIsHeldAndClearsOnceTheFifoIsEmpty) {
  Cycles t = line.frame(1000, 'x', kChipBaud);
  t = line.frame(t, 'y', kChipBaud);
  run_to(sched, t + kBit);
  ASSERT_EQ(used(), 2u);
  scb.write(ScbUart::kIntrRx, ScbUart::kRxNotEmpty, 4);
  EXPECT_NE(intr() & ScbUart::kRxNotEmpty, 0u) << "set again at once";
  EXPECT_TRUE(irq.levels[kIrqLine]);
  pop();
  pop();
  EXPECT_NE(intr() & ScbUart::kRxNotEmpty, 0u) << "a cause stays until cleared";
  scb.write(ScbUart::kIntrRx, ScbUart::kRxNotEmpty, 4);
  EXPECT_EQ(intr() & ScbUart::kRxNotEmpty, 0u);
  EXPECT_FALSE(irq.levels[kIrqLine]);
}

TEST_F(ScbTest, ReadingAnEmptyFifoSetsUnderflowAndAnswersZero) {
  EXPECT_EQ(pop(), 0u);
  EXPECT_NE(intr() & ScbUart::kRxUnderflow, 0u);
  EXPECT_EQ(scb.read(ScbUart::kRxFifoRdSilent, 4), 0u);
}

TEST_F(ScbTest, TheSilentReadPeeksWithoutPopping) {
  run_to(sched, line.frame(1000, 'q', kChipBaud) + kBit);
  EXPECT_EQ(scb.read(ScbUart::kRxFifoRdSilent, 4), static_cast<std::uint32_t>('q'));
  EXPECT_EQ(used(), 1u);
}

TEST_F(ScbTest, TheIrqLineFollowsTheMaskedCauses) {
  scb.write(ScbUart::kIntrRxSet, ScbUart::kRxFrameError, 4);
  EXPECT_FALSE(irq.levels[kIrqLine]) << "FRAME_ERROR is not enabled";
  EXPECT_EQ(scb.read(ScbUart::kIntrCause, 4), 0u);
  scb.write(ScbUart::kIntrRxMask, ScbUart::kRxNotEmpty | ScbUart::kRxFrameError, 4);
  EXPECT_TRUE(irq.levels[kIrqLine]);
  EXPECT_EQ(scb.read(ScbUart::kIntrCause, 4), ScbUart::kCauseRx);
  scb.write(ScbUart::kIntrRx, ScbUart::kRxFrameError, 4);
  EXPECT_FALSE(irq.levels[kIrqLine]);
  for (const auto& [line_no, level] : irq.changes) {
    EXPECT_EQ(line_no, kIrqLine);
  }
}

TEST_F(ScbTest, MaskedCausesAndTheFifoStatusAreReadOnly) {
  scb.write(ScbUart::kIntrRxSet, ScbUart::kRxNotEmpty, 4);
  scb.write(ScbUart::kIntrRxMasked, 0, 4);
  EXPECT_TRUE(has_report(diag, Report::Kind::kMisuse, "read-only"));
  EXPECT_EQ(scb.read(ScbUart::kIntrRxMasked, 4), ScbUart::kRxNotEmpty);
  diag.clear();
  scb.write(ScbUart::kRxFifoStatus, 0, 4);
  EXPECT_TRUE(diag.has_misuse());
}

TEST_F(ScbTest, DisablingTheBlockClearsTheFifo) {
  run_to(sched, line.frame(1000, 'z', kChipBaud) + kBit);
  ASSERT_EQ(used(), 1u);
  scb.write(ScbUart::kCtrl, kCtrlUart & ~ScbUart::kCtrlEnabled, 4);
  EXPECT_EQ(used(), 0u);
  // Disabled, it receives nothing.
  run_to(sched, line.frame(sched.now() + 10, 'z', kChipBaud) + kBit);
  EXPECT_EQ(used(), 0u);
}

TEST_F(ScbTest, WithoutItsClockTheReceiverGetsNothing) {
  clocks.write(0x208, 0x00, 4);
  run_to(sched, line.frame(1000, 'z', kChipBaud) + kBit);
  EXPECT_EQ(used(), 0u);
  EXPECT_TRUE(has_report(diag, Report::Kind::kNote, "no clock"));
}

TEST_F(ScbTest, ParityErrorsAreFlaggedForEvenAndOddParity) {
  struct Case {
    std::uint32_t uart_rx_ctrl;  // PARITY_ENABLED, PARITY
    int sent_parity;             // what the waveform adds to make the count of ones even
    bool error;
  };
  const Case cases[] = {
      {kRx8N1 | 0x20, 0, false},  // even parity, sent even
      {kRx8N1 | 0x20, 1, true},   // even parity, sent odd
      {kRx8N1 | 0x30, 1, false},  // odd parity, sent odd
      {kRx8N1 | 0x30, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uart_rx_ctrl);
    configure(c.uart_rx_ctrl, kCtrlUart);
    scb.write(ScbUart::kIntrRx, 0xFFF, 4);
    run_to(sched, line.frame(sched.now() + 100, 0x13, kChipBaud, c.sent_parity) + kBit);
    EXPECT_EQ((intr() & ScbUart::kRxParityError) != 0, c.error);
    EXPECT_EQ(pop(), 0x13u);
  }
}

TEST_F(ScbTest, ALongLowLineIsABreakButAZeroByteIsNot) {
  run_to(sched, line.frame(1000, 0x00, kChipBaud) + kBit);
  EXPECT_EQ(intr() & ScbUart::kRxBreakDetect, 0u);
  EXPECT_EQ(pop(), 0u);
  // BREAK_WIDTH 10: low for 11 bit periods from the start edge.
  const Cycles fall = sched.now() + 100;
  line.at(fall, false);
  line.at(fall + 20 * kBit, true);
  const Cycles seen = (fall / kClock + 1) * kClock;
  run_to(sched, seen + 11 * kBit - 1);
  EXPECT_EQ(intr() & ScbUart::kRxBreakDetect, 0u);
  run_to(sched, seen + 11 * kBit);
  EXPECT_NE(intr() & ScbUart::kRxBreakDetect, 0u);
  run_to(sched, fall + 21 * kBit);
  EXPECT_EQ(used(), 1u) << "the frame during the break is received as zero";
}

TEST_F(ScbTest, TriggerIsSetWhileMoreEntriesThanTheLevelAreHeld) {
  scb.write(ScbUart::kRxFifoCtrl, 2, 4);
  Cycles t = 1000;
  for (int i = 0; i < 3; ++i) {
    t = line.frame(t, 'k', kChipBaud);
  }
  run_to(sched, t - kBit);  // two frames in
  EXPECT_EQ(used(), 2u);
  EXPECT_EQ(intr() & ScbUart::kRxTrigger, 0u);
  run_to(sched, t + kBit);
  EXPECT_NE(intr() & ScbUart::kRxTrigger, 0u);
}

TEST_F(ScbTest, FifoClearEmptiesItAndOffsetsThatAreNoRegisterAreMisuse) {
  run_to(sched, line.frame(1000, 'c', kChipBaud) + kBit);
  scb.write(ScbUart::kRxFifoCtrl, 1u << 16, 4);
  scb.write(ScbUart::kRxFifoCtrl, 0, 4);
  EXPECT_EQ(used(), 0u);
  EXPECT_FALSE(diag.has_misuse());
  scb.read(0x004, 4);  // STATUS exists
  EXPECT_FALSE(diag.has_misuse());
  scb.read(0x0F0, 4);
  EXPECT_TRUE(has_report(diag, Report::Kind::kMisuse, "0x400600f0"));
}

TEST_F(ScbTest, EveryRegisterAnswersAsItsTableEntrySays) {
  run_to(sched, line.frame(1000, 'c', kChipBaud) + kBit);  // an entry in the FIFO to pop
  test::expect_model_follows_table(
      scb, RegisterReports(ScbUart::registers(), "scb0", chip::kScb0Base), diag);
}

TEST_F(ScbTest, ReportsNameTheRegisterFromTheTable) {
  struct Case {
    std::uint32_t offset;
    bool write;
    Report::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {ScbUart::kRxFifoStatus, true, Report::Kind::kMisuse,
       "write of 0x00000001 to RX_FIFO_STATUS (0x40060308), which is read-only"},
      {ScbUart::kIntrM + 12, true, Report::Kind::kMisuse,
       "write of 0x00000001 to INTR_M_MASKED (0x40060f0c), which is read-only"},
      {ScbUart::kTxFifoWr, false, Report::Kind::kNote,
       "read of TX_FIFO_WR (0x40060240), which is write-only, answers 0"},
      {ScbUart::kTxFifoWr, true, Report::Kind::kNote,
       "transmit is not modelled: TX_FIFO_WR (0x40060240) byte dropped"},
      {ScbUart::kEzData + 8, false, Report::Kind::kNote,
       "read of EZ_DATA2 (0x40060408), which is not modelled, answers 0"},
      {ScbUart::kStatus, true, Report::Kind::kNote,
       "write of 0x00000001 to STATUS (0x40060004), which is not modelled, ignored"},
      {ScbUart::kIntrS + 8, true, Report::Kind::kNote,
       "INTR_S_MASK (0x40060f48): these causes are never raised by the model"},
      {ScbUart::kRxCtrl, true, Report::Kind::kNote,
       "RX_CTRL.MEDIAN: the median filter is not modelled"},
      {0xFF0, false, Report::Kind::kMisuse, "read of 0x40060ff0, which is no SCB register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    diag.clear();
    if (c.write) {
      scb.write(c.offset, c.offset == ScbUart::kRxCtrl ? 0x207 : 1, 4);
    } else {
      scb.read(c.offset, 4);
    }
    ASSERT_EQ(diag.reports().size(), 1u);
    EXPECT_EQ(diag.reports()[0].kind, c.kind);
    EXPECT_EQ(diag.reports()[0].message, c.message);
  }
}

}  // namespace
}  // namespace sim
