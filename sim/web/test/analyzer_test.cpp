#include "web/analyzer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sim::web {
namespace {

std::vector<std::string> texts(const Analyzer& a, Annotation::Lane lane) {
  std::vector<std::string> out;
  for (const Annotation& n : a.annotations().take(0, 10'000).items) {
    if (n.lane == lane) {
      out.push_back(n.text);
    }
  }
  return out;
}

// Drives the analyzer's pins by hand, as the board would tell it of them.
class Pins {
 public:
  explicit Pins(Analyzer& a) : a_(a) {}
  void set(Pin p, bool level, Cycles at) {
    a_.pin_changed(p, level, at);
    now_ = at;
  }
  // One asynchronous frame on RX from `at`, 8 data bits, LSB first.
  Cycles serial(std::uint8_t byte, Cycles at, double bit, const SerialFraming& f,
                bool stop_low = false) {
    auto when = [&](int i) { return at + static_cast<Cycles>(i * bit); };
    set(Pin::kRx, false, when(0));
    int i = 1;
    for (int b = 0; b < f.data_bits; ++b, ++i) {
      set(Pin::kRx, (byte >> b & 1) != 0, when(i));
    }
    if (f.has_parity()) {
      set(Pin::kRx, f.parity_bit(byte), when(i++));
    }
    set(Pin::kRx, !stop_low, when(i));
    if (stop_low) {
      set(Pin::kRx, true, when(i + 1));
    }
    return when(i + f.stop_bits + (stop_low ? 1 : 0));
  }
  // One E pulse with RS, R/W and DB7-DB4 as given.
  Cycles strobe(bool rs, bool read, unsigned nibble, Cycles at) {
    set(Pin::kLcdRs, rs, at);
    set(Pin::kLcdRw, read, at);
    const Pin data[4] = {Pin::kLcdDb4, Pin::kLcdDb5, Pin::kLcdDb6, Pin::kLcdDb7};
    for (int b = 0; b < 4; ++b) {
      set(data[b], (nibble >> b & 1) != 0, at);
    }
    set(Pin::kLcdE, true, at + 10);
    set(Pin::kLcdE, false, at + 30);
    return at + 50;
  }
  Cycles write_byte(bool rs, std::uint8_t value, Cycles at) {
    return strobe(rs, false, value & 0x0F, strobe(rs, false, value >> 4, at));
  }

 private:
  Analyzer& a_;
  Cycles now_ = 0;
};

// A board-less analyzer: RX idle high, everything else low, as the tests drive them.
struct Fixture {
  Fixture() { a.pin_changed(Pin::kRx, true, 1); }
  Analyzer a{Analyzer::Idle{}};
  Pins pins{a};
};

TEST(WebAnalyzer, ReadsEachSerialByteAsAReceiverDoesWithItsErrors) {
  struct Case {
    std::uint8_t byte;
    SerialFraming framing;
    bool stop_low;
    bool wrong_parity;
    const char* expected;
  };
  const SerialFraming f8n1;
  const SerialFraming f7e1{7, SerialFraming::Parity::kEven, 1};
  const Case cases[] = {
      {'A', f8n1, false, false, "'A' 0x41"}, {'\r', f8n1, false, false, "CR 0x0D"},
      {0xFF, f8n1, false, false, "0xFF"},  // no edge after the start bit's end
      {0x00, f8n1, false, false, "0x00"},    {'z', f8n1, true, false, "'z' 0x7A framing error"},
      {'a', f7e1, false, false, "'a' 0x61"}, {'a', f7e1, false, true, "'a' 0x61 parity error"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    const double rate = 115200;
    fx.a.set_serial_line(rate, c.framing);
    const double bit = kCpuHz / rate;
    Cycles end = 0;
    if (c.wrong_parity) {
      // Sent with odd parity where even is expected.
      SerialFraming odd = c.framing;
      odd.parity = SerialFraming::Parity::kOdd;
      end = fx.pins.serial(c.byte, 100, bit, odd);
    } else {
      end = fx.pins.serial(c.byte, 100, bit, c.framing, c.stop_low);
    }
    fx.a.advance_to(end + 10 * static_cast<Cycles>(bit));
    const auto got = texts(fx.a, Annotation::Lane::kSerial);
    ASSERT_EQ(got.size(), 1u) << c.expected;
    EXPECT_EQ(got[0], c.expected);
    const Annotation first = fx.a.annotations().take(0, 1).items.at(0);
    EXPECT_EQ(first.begin, 100u);
    EXPECT_EQ(first.end, 100 + static_cast<Cycles>(c.framing.bits() * bit)) << c.expected;
  }
}

TEST(WebAnalyzer, ALowPulseShorterThanHalfABitStartsNoByte) {
  Fixture fx;
  fx.pins.set(Pin::kRx, false, 1000);
  fx.pins.set(Pin::kRx, true, 1000 + 50);  // a bit is 208 cycles
  fx.a.advance_to(100'000);
  EXPECT_TRUE(texts(fx.a, Annotation::Lane::kSerial).empty());
  // The next frame is read whole.
  const Cycles end = fx.pins.serial('B', 200'000, kCpuHz / 115200.0, SerialFraming{});
  fx.a.advance_to(end + 1000);
  EXPECT_EQ(texts(fx.a, Annotation::Lane::kSerial), std::vector<std::string>{"'B' 0x42"});
}

TEST(WebAnalyzer, ReadsTheDisplayBusInWholeBytesUntilTheFunctionSetSelectsFourBits) {
  Fixture fx;
  Cycles t = 100;
  for (int i = 0; i < 3; ++i) {
    t = fx.pins.strobe(false, false, 0x3, t);  // 8-bit interface: one strobe a byte
  }
  t = fx.pins.strobe(false, false, 0x2, t);  // 0x20: to 4 bits
  t = fx.pins.write_byte(false, 0x28, t);
  t = fx.pins.write_byte(false, 0x01, t);
  t = fx.pins.strobe(false, true, 0x8, t);  // a read of the busy flag: BF = 1, AC = 0x05
  t = fx.pins.strobe(false, true, 0x5, t);
  t = fx.pins.write_byte(false, 0xC0, t);
  t = fx.pins.write_byte(true, 'H', t);
  t = fx.pins.write_byte(true, 0x01, t);
  fx.pins.write_byte(false, 0x48, t);
  const std::vector<std::string> expected = {"function set 8-bit 1 line",
                                             "function set 8-bit 1 line",
                                             "function set 8-bit 1 line",
                                             "function set 4-bit 1 line",
                                             "function set 4-bit 2 lines",
                                             "clear",
                                             "read BF=1 AC=0x05",
                                             "DDRAM 0x40",
                                             "'H'",
                                             "char 0x01",
                                             "CGRAM 0x08"};
  EXPECT_EQ(texts(fx.a, Annotation::Lane::kDisplay), expected);
}

TEST(WebAnalyzer, NamesEveryKindOfDisplayCommand) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0x01, "clear"},
      {0x02, "home"},
      {0x06, "entry increment"},
      {0x05, "entry decrement shift"},
      {0x0C, "display on"},
      {0x0F, "display on cursor blink"},
      {0x08, "display off"},
      {0x14, "move cursor right"},
      {0x18, "shift display left"},
      {0x34, "function set 8-bit 1 line 5x10"},
      {0x00, "command 0x00"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(describe_display(value, false, false), text);
  }
  EXPECT_EQ(describe_display(0x7F, true, true), "read data 0x7F");
}

TEST(WebAnalyzer, TellsEachPhaseStepOfTheSelectedKnobAndNothingWhileSeveralAreSelected) {
  Fixture fx;
  // Knobs 1 and 2 deselected (high), knob 0 selected (low): contacts (A, B) = 00, phase 0.
  fx.pins.set(Pin::kSel1, true, 10);
  fx.pins.set(Pin::kSel2, true, 10);
  fx.pins.set(Pin::kEncA, true, 100);   // (1, 0): phase 3, a clockwise step of knob 0
  fx.pins.set(Pin::kEncB, true, 200);   // (1, 1): phase 2, clockwise again
  fx.pins.set(Pin::kEncB, false, 300);  // back to 3: counter-clockwise
  // Knob 1 selected instead: its contacts rest at phase 0 as before.
  fx.pins.set(Pin::kSel0, true, 400);
  fx.pins.set(Pin::kEncA, false, 400);
  fx.pins.set(Pin::kSel1, false, 400);
  fx.pins.set(Pin::kEncB, true, 500);  // (0, 1): phase 1, counter-clockwise
  // Knobs 1 and 2 both selected: the inputs mix their contacts and tell nothing.
  fx.pins.set(Pin::kSel2, false, 600);
  fx.pins.set(Pin::kEncB, false, 700);
  fx.pins.set(Pin::kEncA, true, 800);
  fx.pins.set(Pin::kSel2, true, 900);
  fx.pins.set(Pin::kSel2, false, 1000);
  // Knob 1 was last seen at phase 1; alone again from 900 it shows (1, 0), phase 3.
  const std::vector<std::string> expected = {"knob 0 cw (phase 3)", "knob 0 cw (phase 2)",
                                             "knob 0 ccw (phase 3)", "knob 1 ccw (phase 1)",
                                             "knob 1 jumped two steps (phase 3)"};
  EXPECT_EQ(texts(fx.a, Annotation::Lane::kKnobs), expected);
}

TEST(WebAnalyzer, KeepsTheNewestChangesAndTellsAReaderHowManyItLost) {
  Ring<int> ring(4);
  for (int i = 0; i < 10; ++i) {
    ring.push(i);
  }
  const Taken<int> all = ring.take(0, 100);
  EXPECT_EQ(all.items, (std::vector<int>{6, 7, 8, 9}));
  EXPECT_EQ(all.lost, 6u);
  EXPECT_EQ(all.next, 10u);
  const Taken<int> newest = ring.take(7, 1);
  EXPECT_EQ(newest.items, (std::vector<int>{9}));
  EXPECT_EQ(newest.lost, 2u);
  EXPECT_TRUE(ring.take(10, 5).items.empty());
  EXPECT_EQ(ring.take(10, 5).lost, 0u);
}

TEST(WebAnalyzer, HoldsOnlyRealChangesSoTheLevelsBeforeABatchFollowFromTheLevelsNow) {
  Fixture fx;
  fx.pins.set(Pin::kLcdE, true, 10);
  fx.pins.set(Pin::kLcdE, true, 20);  // no change: not held
  fx.pins.set(Pin::kSel2, true, 30);
  const Taken<PinChange> t = fx.a.changes().take(0, 100);
  ASSERT_EQ(t.items.size(), 3u);  // RX, E, select 2
  std::uint32_t levels = fx.a.levels();
  for (const PinChange& c : t.items) {
    levels ^= 1u << c.pin;
  }
  EXPECT_EQ(levels, 0u);
}

TEST(WebAnalyzer, DecodesTheImagesStartUpAndASentLineOnTheRealBoard) {
  Board board(TRIVANE_FIRMWARE_ELF);
  Analyzer a(board);
  board.set_pin_observer(&a);
  board.run_for(kCpuHz / 10);
  const auto display = texts(a, Annotation::Lane::kDisplay);
  EXPECT_NE(std::find(display.begin(), display.end(), "function set 4-bit 2 lines"), display.end());
  EXPECT_NE(std::find(display.begin(), display.end(), "clear"), display.end());
  board.run_until(3'200 * kCpuHz / 1000);  // past the start-up screen
  board.serial_send({'h', 'i', '\r'});
  board.run_for(kCpuHz / 50);
  a.advance_to(board.now());
  EXPECT_EQ(texts(a, Annotation::Lane::kSerial),
            (std::vector<std::string>{"'h' 0x68", "'i' 0x69", "CR 0x0D"}));
  const auto shown = texts(a, Annotation::Lane::kDisplay);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "'h'"), shown.end());
  // The knobs' scan: turning knob 2 shows as its steps.
  board.encoder_step(2, 1);
  board.run_for(kCpuHz / 100);
  const auto steps = texts(a, Annotation::Lane::kKnobs);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().rfind("knob 2 ", 0), 0u) << steps.back();
}

std::vector<std::string> described(const Analyzer& a) {
  std::vector<std::string> out;
  for (const PinChange& c : a.changes().take(0, Analyzer::kChangeCapacity).items) {
    out.push_back(std::to_string(c.at) + " " + std::to_string(c.pin) + "=" +
                  std::to_string(c.level));
  }
  for (const Annotation& n : a.annotations().take(0, Analyzer::kAnnotationCapacity).items) {
    out.push_back(std::to_string(n.begin) + "-" + std::to_string(n.end) + " " + lane_name(n.lane) +
                  " " + n.text);
  }
  return out;
}

TEST(WebAnalyzer, GoingBackKeepsWhatCameBeforeAndARunOnFromThereMakesTheSameTraceAgain) {
  // A run with a sent line and a knob step, seen by two analyzers; one of them goes back to
  // points in it (mid-byte, mid-transfer, between) and sees the same run on from there.
  Board booted(TRIVANE_FIRMWARE_ELF);
  booted.run_until(3'200 * kCpuHz / 1000);  // past the start-up screen
  const Cycles sent_at = booted.now();
  const auto run = [&](Board& board, Cycles until) {
    while (board.now() < until) {
      if (board.now() == sent_at) {
        board.serial_send({'h', 'i', '\r'});
      }
      if (board.now() == sent_at + kCpuHz / 200) {
        board.encoder_step(1, 1);
      }
      const Cycles next = board.now() < sent_at + kCpuHz / 200 && board.now() >= sent_at
                              ? sent_at + kCpuHz / 200
                              : until;
      board.run_until(std::min(next, until));
    }
  };
  const Cycles end = sent_at + kCpuHz / 50;
  Board straight = booted;
  Analyzer reference(straight);
  straight.set_pin_observer(&reference);
  run(straight, end);
  reference.advance_to(end);

  const Cycles bit = kCpuHz / 115'200;
  // Mid-byte, mid-transfer, at the knob step, and past the analyzer's first checkpoint (its
  // 1024th change).
  const Cycles ms = kCpuHz / 1000;
  for (const Cycles back_to : {sent_at + 15 * bit, sent_at + 25 * bit + 7, sent_at + 5 * ms,
                               sent_at + 10 * ms, sent_at + 17 * ms, sent_at + 19 * ms + 3}) {
    Board board = booted;
    Analyzer a(board);
    board.set_pin_observer(&a);
    run(board, end);
    a.advance_to(end);
    // Back: the analyzer sees none of the replay up to there.
    board.set_pin_observer(nullptr);
    board = booted;
    run(board, back_to);
    a.rewind(board);
    for (const PinChange& c : a.changes().take(0, Analyzer::kChangeCapacity).items) {
      ASSERT_LE(c.at, back_to);
    }
    std::uint32_t levels = 0;
    for (int p = 0; p < kPins; ++p) {
      levels |= board.pin_level(static_cast<Pin>(p)) ? 1u << p : 0;
    }
    EXPECT_EQ(a.levels(), levels);
    board.set_pin_observer(&a);
    run(board, end);
    a.advance_to(end);
    const std::vector<std::string> got = described(a);
    const std::vector<std::string> expected = described(reference);
    const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    EXPECT_TRUE(g == got.end() && e == expected.end())
        << "back to " << back_to << ": " << (g == got.end() ? "(none)" : *g)
        << " where the run had " << (e == expected.end() ? "(none)" : *e);
  }
  ASSERT_GT(reference.changes().head(), Analyzer::kCheckpointEvery) << "a run too short";
  const auto serial = texts(reference, Annotation::Lane::kSerial);
  EXPECT_EQ(serial, (std::vector<std::string>{"'h' 0x68", "'i' 0x69", "CR 0x0D"}));
}

}  // namespace
}  // namespace sim::web
