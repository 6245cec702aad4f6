// GPIO drive modes and pin resolution, HSIOM routing to SCB0.

#include "chip/gpio.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "chip/memory_map.hpp"
#include "harness.hpp"

namespace sim {
namespace {

using test::has_report;

class Recorder : public GpioListener {
 public:
  void pins_changed(unsigned port, std::uint8_t changed) override {
    changes.push_back({port, changed});
  }
  void pins_sampled(unsigned port) override { sampled.push_back(port); }
  void uart_rx_changed(bool level) override { rx.push_back(level); }
  std::vector<std::pair<unsigned, std::uint8_t>> changes;
  std::vector<unsigned> sampled;
  std::vector<bool> rx;
};

// SCB0's UART as the board routes it: P4.0 RX and P4.1 TX through HSIOM selection 9.
constexpr UartPins kUart{4, 0, 1, 9};

constexpr std::uint32_t port_reg(unsigned port, std::uint32_t reg) {
  return port * Gpio::kPortStride + reg;
}

class GpioTest : public ::testing::Test {
 protected:
  GpioTest() {
    diag.set_echo(false);
    gpio.reset();
    hsiom.reset();
  }
  void set_mode(unsigned port, unsigned pin, std::uint32_t mode) {
    const std::uint32_t pc = gpio.read(port_reg(port, Gpio::kPc), 4);
    gpio.write(port_reg(port, Gpio::kPc), (pc & ~(7u << (3 * pin))) | (mode << (3 * pin)), 4);
  }
  std::uint32_t ps(unsigned port) { return gpio.read(port_reg(port, Gpio::kPs), 4); }

  Diagnostics diag;
  Recorder rec;
  Gpio gpio{chip::kGpioBase, &diag, &rec, kUart};
  Hsiom hsiom{chip::kHsiomBase, &diag, &gpio};
};

enum Ext { kNone, kPushPull0, kPushPull1, kSink };

TEST_F(GpioTest, EachDriveModeResolvesAgainstEachExternalDriver) {
  // Per drive mode and DR bit, what PS reads with no external driver, a device driving 0, a
  // device driving 1, and a contact sinking the pin: '0' / '1', or 'x' for bus contention.
  struct Row {
    std::uint32_t mode;
    const char* dr0;
    const char* dr1;
  };
  const Row rows[] = {
      {Gpio::kAnalogHiZ, "0000", "0000"},  // no input buffer: PS reads 0
      {Gpio::kDigitalHiZ, "0010", "0010"},    {Gpio::kResPullUp, "0xx0", "1010"},
      {Gpio::kResPullDown, "0010", "1xxx"},   {Gpio::kOpenDrainLow, "0xx0", "0010"},
      {Gpio::kOpenDrainHigh, "0010", "1xxx"}, {Gpio::kStrong, "0xx0", "1xxx"},
      {Gpio::kResPullUpDown, "0010", "1010"},
  };
  for (const Row& row : rows) {
    for (int d = 0; d < 2; ++d) {
      for (int ext = kNone; ext <= kSink; ++ext) {
        Diagnostics local;
        local.set_echo(false);
        Gpio g(chip::kGpioBase, &local, nullptr, kUart);
        g.reset();
        g.write(port_reg(1, Gpio::kDr), static_cast<std::uint32_t>(d) << 2, 4);
        g.write(port_reg(1, Gpio::kPc), row.mode << 6, 4);
        const std::uint8_t pin = 1u << 2;
        switch (ext) {
          case kPushPull0:
            g.set_external(1, pin, 0, 0);
            break;
          case kPushPull1:
            g.set_external(1, pin, pin, 0);
            break;
          case kSink:
            g.set_external(1, 0, 0, pin);
            break;
          default:
            break;
        }
        const char want = (d == 0 ? row.dr0 : row.dr1)[ext];
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << " DR " << d << " ext " << ext);
        if (want == 'x') {
          EXPECT_TRUE(has_report(local, Report::Kind::kMisuse, "bus contention on P1.2"));
        } else {
          EXPECT_FALSE(local.has_misuse());
          EXPECT_EQ((g.read(port_reg(1, Gpio::kPs), 4) >> 2) & 1u,
                    static_cast<std::uint32_t>(want - '0'));
        }
      }
    }
  }
}

TEST_F(GpioTest, ContentionIsReportedOncePerOnsetWithTheProgramCounter) {
  const std::uint32_t pc = 0x1234;
  Scheduler sched;
  diag.bind(&sched, &pc);
  set_mode(1, 2, Gpio::kStrong);
  gpio.set_external(1, 0x04, 0x04, 0);          // the MCU drives 0, the device 1
  gpio.write(port_reg(1, Gpio::kDr), 0x01, 4);  // the port resolves again: no second report
  ASSERT_EQ(diag.misuse_count(), 1u);
  EXPECT_EQ(diag.reports().back().pc, pc);
  gpio.set_external(1, 0, 0, 0);
  gpio.set_external(1, 0x04, 0x04, 0);
  EXPECT_EQ(diag.misuse_count(), 2u);
}

TEST_F(GpioTest, AnUndrivenPinKeepsItsLastLevelAndPc2HidesItFromPs) {
  set_mode(2, 0, Gpio::kStrong);
  gpio.write(port_reg(2, Gpio::kDr), 1, 4);
  set_mode(2, 0, Gpio::kDigitalHiZ);
  EXPECT_EQ(ps(2) & 1u, 1u);
  EXPECT_EQ(gpio.driven(2) & 1u, 0u);
  gpio.write(port_reg(2, Gpio::kPc2), 1, 4);
  EXPECT_EQ(ps(2) & 1u, 0u);
  EXPECT_TRUE(gpio.level(2, 0)) << "the pin itself is unchanged";
  set_mode(2, 0, Gpio::kAnalogHiZ);
  gpio.write(port_reg(2, Gpio::kPc2), 0, 4);
  EXPECT_EQ(ps(2) & 1u, 0u) << "drive mode 0 has no input buffer";
}

TEST_F(GpioTest, TheListenerHearsLevelChangesOnlyAndWatchedReads) {
  set_mode(1, 4, Gpio::kStrong);
  rec.changes.clear();
  gpio.write(port_reg(1, Gpio::kDr), 0x10, 4);
  gpio.write(port_reg(1, Gpio::kDr), 0x10, 4);
  gpio.write(port_reg(1, Gpio::kDr), 0x30, 4);  // pin 5 is High-Z: no level change
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(rec.changes[0], (std::pair<unsigned, std::uint8_t>{1, 0x10}));
  ps(1);
  EXPECT_TRUE(rec.sampled.empty());
  gpio.watch_reads(1, true);
  ps(1);
  ps(2);
  EXPECT_EQ(rec.sampled, (std::vector<unsigned>{1}));
}

TEST_F(GpioTest, PsIsReadOnlyAndTheNewerSetClearRegistersAreNotOnThisChip) {
  gpio.write(port_reg(0, Gpio::kPs), 1, 4);
  EXPECT_TRUE(has_report(diag, Report::Kind::kMisuse,
                         "write of 0x00000001 to GPIO_PRT0_PS (0x40040004), which is read-only"));
  diag.clear();
  gpio.write(port_reg(2, Gpio::kDrSet), 1, 4);
  EXPECT_TRUE(has_report(diag, Report::Kind::kMisuse, "not known on the 4200"));
  EXPECT_EQ(gpio.read(port_reg(2, Gpio::kDr), 4), 0u);
  diag.clear();
  gpio.write(port_reg(2, Gpio::kIntrCfg), 3, 4);
  EXPECT_FALSE(diag.has_misuse());
  EXPECT_TRUE(has_report(diag, Report::Kind::kNote, "pin interrupts are not modelled"));
  gpio.read(port_reg(5, Gpio::kDr), 4);
  EXPECT_TRUE(
      has_report(diag, Report::Kind::kMisuse, "read of 0x40040500, which is no GPIO register"));
}

TEST_F(GpioTest, EveryRegisterOfGpioAndHsiomAnswersAsItsTableEntrySays) {
  test::expect_model_follows_table(
      gpio, RegisterReports(Gpio::registers(), "gpio", chip::kGpioBase), diag);
  test::expect_model_follows_table(
      hsiom, RegisterReports(Hsiom::registers(), "hsiom", chip::kHsiomBase), diag);
}

TEST_F(GpioTest, ByteWritesMergeIntoTheDriveModeRegister) {
  gpio.write(port_reg(2, Gpio::kPc), 0x0000'6DB6, 4);
  gpio.write(port_reg(2, Gpio::kPc) + 1, 0x00, 1);
  EXPECT_EQ(gpio.read(port_reg(2, Gpio::kPc), 4), 0x0000'00B6u);
  EXPECT_EQ(gpio.read(port_reg(2, Gpio::kPc), 1), 0xB6u);
}

TEST_F(GpioTest, HsiomValue9HandsTheUartPinsToScb0) {
  set_mode(4, 0, Gpio::kDigitalHiZ);
  set_mode(4, 1, Gpio::kStrong);        // DR stays 0
  gpio.set_external(4, 0x01, 0x00, 0);  // the peer holds RX low
  EXPECT_FALSE(gpio.level(4, 1));
  EXPECT_TRUE(gpio.uart_rx()) << "unrouted, the receiver sees an idle line";
  rec.rx.clear();

  hsiom.write(0x400, 0x99, 4);  // PORT_SEL4: P4.0 and P4.1 to SCB0
  EXPECT_TRUE(gpio.level(4, 1)) << "TX idles high, DR no longer matters";
  EXPECT_EQ(rec.rx, (std::vector<bool>{false}));
  gpio.set_external(4, 0x01, 0x01, 0);
  EXPECT_TRUE(gpio.uart_rx());
  EXPECT_EQ(hsiom.read(0x400, 4), 0x99u);

  hsiom.write(0x400, 0x00, 4);
  EXPECT_FALSE(gpio.level(4, 1)) << "back to DR";
  EXPECT_FALSE(diag.has_misuse());
}

TEST_F(GpioTest, TheScbReceivesThroughTheInputBuffer) {
  hsiom.write(0x400, 0x09, 4);
  gpio.set_external(4, 0x01, 0x01, 0);
  EXPECT_FALSE(gpio.uart_rx()) << "drive mode 0: no input buffer, the receiver sees 0";
  set_mode(4, 0, Gpio::kDigitalHiZ);
  EXPECT_TRUE(gpio.uart_rx());
}

TEST_F(GpioTest, HsiomRegistersSitAt0x100StepsAndOtherRoutesAreNotes) {
  hsiom.write(0x004, 0x9, 4);  // PORT_SEL1 by the other reading of the map
  EXPECT_TRUE(has_report(diag, Report::Kind::kMisuse, "0x40010004"));
  diag.clear();
  set_mode(2, 3, Gpio::kStrong);
  gpio.write(port_reg(2, Gpio::kDr), 0x08, 4);
  hsiom.write(0x200, 0x3000, 4);  // P2.3 to DSI
  EXPECT_FALSE(diag.has_misuse());
  EXPECT_TRUE(has_report(diag, Report::Kind::kNote, "P2.3 routed to HSIOM selection 3"));
  EXPECT_EQ(gpio.driven(2) & 0x08, 0u);
}

// One pin resolved on its own, from the drive-mode table and the resolution rules of the model's
// header: the reference that the model's all-pins-at-once resolution must match.
struct PinDriver {
  bool strong = false;
  bool resistive = false;
  bool value = false;
};

PinDriver reference_driver(std::uint32_t mode, bool d) {
  switch (mode) {
    case Gpio::kResPullUp:  // strong 0 / resistive 1
      return d ? PinDriver{false, true, true} : PinDriver{true, false, false};
    case Gpio::kResPullDown:  // resistive 0 / strong 1
      return d ? PinDriver{true, false, true} : PinDriver{false, true, false};
    case Gpio::kOpenDrainLow:  // strong 0 / off
      return d ? PinDriver{} : PinDriver{true, false, false};
    case Gpio::kOpenDrainHigh:  // off / strong 1
      return d ? PinDriver{true, false, true} : PinDriver{};
    case Gpio::kStrong:
      return PinDriver{true, false, d};
    case Gpio::kResPullUpDown:
      return PinDriver{false, true, d};
    default:
      return PinDriver{};
  }
}

struct PortInputs {
  std::uint32_t dr = 0, pc = 0, pc2 = 0, sel = 0;
  std::uint8_t drive = 0, levels = 0, sink = 0;
};

struct PortState {
  std::uint8_t level = 0, ps = 0, driven = 0, mcu_strong = 0, contention = 0;
};

PortState reference_resolve(unsigned port, const PortInputs& in, std::uint8_t old_level) {
  PortState out;
  for (unsigned i = 0; i < Gpio::kPins; ++i) {
    const std::uint32_t mode = (in.pc >> (3 * i)) & 7u;
    const std::uint32_t sel = (in.sel >> (4 * i)) & 0xFu;
    const bool d = ((in.dr >> i) & 1u) != 0;
    PinDriver mcu;
    if (sel == Gpio::kHsiomGpio) {
      mcu = reference_driver(mode, d);
    } else if (sel == kUart.hsiom_sel && port == kUart.port && i == kUart.tx_pin) {
      mcu = reference_driver(mode, true);  // the SCB's TX line idles high
    }
    const bool pp = ((in.drive >> i) & 1u) != 0;
    const bool pp_level = pp && ((in.levels >> i) & 1u) != 0;
    const bool sink = ((in.sink >> i) & 1u) != 0;
    const bool any_high = (mcu.strong && mcu.value) || pp_level;
    const bool any_low = (mcu.strong && !mcu.value) || (pp && !pp_level) || sink;
    const bool contention = (mcu.strong && pp) || (any_high && any_low);
    bool level = ((old_level >> i) & 1u) != 0;  // nothing drives: the line keeps its charge
    if (any_high || any_low) {
      level = any_high && !any_low;
    } else if (mcu.resistive) {
      level = mcu.value;
    }
    const auto bit = static_cast<std::uint8_t>(1u << i);
    const bool buffer = mode != Gpio::kAnalogHiZ && ((in.pc2 >> i) & 1u) == 0;
    out.level |= level ? bit : 0;
    out.ps |= level && buffer ? bit : 0;
    out.driven |= mcu.strong || mcu.resistive || pp || sink ? bit : 0;
    out.mcu_strong |= mcu.strong ? bit : 0;
    out.contention |= contention ? bit : 0;
  }
  return out;
}

TEST_F(GpioTest, RandomRegisterAndDeviceChangesResolveAsEachPinOnItsOwn) {
  // Drive modes, data, input buffers, routing and what the devices do, changed one at a time in
  // random order on every port: after each change every port must show what the per-pin
  // reference resolves, the listener must hear exactly the pins that changed, and each new
  // contention must be reported once.
  std::mt19937 rng(12);
  const auto pick = [&rng](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
  };
  std::array<PortInputs, Gpio::kPorts> in{};
  std::array<PortState, Gpio::kPorts> want{};
  for (unsigned port = 0; port < Gpio::kPorts; ++port) {
    want[port] = reference_resolve(port, in[port], 0);
  }
  diag.clear();
  rec.changes.clear();
  for (int step = 0; step < 20000; ++step) {
    const unsigned port = pick(Gpio::kPorts);
    PortInputs& p = in[port];
    const std::uint8_t pins = static_cast<std::uint8_t>(pick(256));
    switch (pick(6)) {
      case 0:
        p.dr = pick(256);
        gpio.write(port_reg(port, Gpio::kDr), p.dr, 4);
        break;
      case 1: {
        // Change the modes of a few pins, as drivers switch their lines between out and in.
        for (unsigned i = 0; i < Gpio::kPins; ++i) {
          if ((pins >> i) & 1u) {
            p.pc = (p.pc & ~(7u << (3 * i))) | (pick(8) << (3 * i));
          }
        }
        gpio.write(port_reg(port, Gpio::kPc), p.pc, 4);
        break;
      }
      case 2:
        p.pc2 = pick(8) == 0 ? pins : 0;
        gpio.write(port_reg(port, Gpio::kPc2), p.pc2, 4);
        break;
      case 3: {
        const unsigned pin = pick(Gpio::kPins);
        const std::uint32_t sels[] = {Gpio::kHsiomGpio, kUart.hsiom_sel, 3};
        p.sel = (p.sel & ~(0xFu << (4 * pin))) | (sels[pick(3)] << (4 * pin));
        gpio.set_port_sel(port, p.sel);
        break;
      }
      default:
        p.drive = pick(3) == 0 ? pins : 0;
        p.levels = static_cast<std::uint8_t>(pick(256)) & p.drive;
        p.sink = pick(3) == 0 ? static_cast<std::uint8_t>(pick(256)) : 0;
        gpio.set_external(port, p.drive, p.levels, p.sink);
        break;
    }
    const PortState before = want[port];
    want[port] = reference_resolve(port, p, before.level);
    const std::uint8_t changed = before.level ^ want[port].level;
    const auto onsets = static_cast<std::size_t>(
        std::popcount(static_cast<unsigned>(want[port].contention & ~before.contention)));
    ASSERT_EQ(diag.misuse_count(), onsets) << "step " << step;
    ASSERT_EQ(rec.changes.size(), changed != 0 ? 1u : 0u) << "step " << step;
    if (changed != 0) {
      ASSERT_EQ(rec.changes[0], (std::pair<unsigned, std::uint8_t>{port, changed}))
          << "step " << step;
    }
    for (unsigned q = 0; q < Gpio::kPorts; ++q) {
      ASSERT_EQ(gpio.levels(q), want[q].level) << "step " << step << " port " << q;
      ASSERT_EQ(gpio.ps(q), want[q].ps) << "step " << step << " port " << q;
      ASSERT_EQ(gpio.driven(q), want[q].driven) << "step " << step << " port " << q;
      ASSERT_EQ(gpio.mcu_strong(q), want[q].mcu_strong) << "step " << step << " port " << q;
    }
    const bool routed = ((in[kUart.port].sel >> (4 * kUart.rx_pin)) & 0xFu) == kUart.hsiom_sel;
    ASSERT_EQ(gpio.uart_rx(), !routed || ((want[kUart.port].ps >> kUart.rx_pin) & 1u) != 0)
        << "step " << step;
    diag.clear();
    rec.changes.clear();
  }
}

}  // namespace
}  // namespace sim
