// The board on a small test program (probe.S): wiring of pins to the display, the knobs and the
// serial peer, the vector-table switch, run stops, snapshots and image loading.

#include "board/board.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include "core/cpu.hpp"

namespace sim {
namespace {

constexpr std::uint32_t kMbox = 0x2000'0400;
constexpr std::uint32_t kLoops = 0x00;
constexpr std::uint32_t kTicks = 0x04;
constexpr std::uint32_t kRamTicks = 0x08;
constexpr std::uint32_t kRxCount = 0x0C;
constexpr std::uint32_t kLcdDr = 0x10;
constexpr std::uint32_t kLcdPc = 0x14;
constexpr std::uint32_t kEncDr = 0x18;
constexpr std::uint32_t kPs1 = 0x1C;
constexpr std::uint32_t kPs2 = 0x20;
constexpr std::uint32_t kCommand = 0x24;
constexpr std::uint32_t kPollBytes = 0x28;
constexpr std::uint32_t kPollLast = 0x2C;
constexpr std::uint32_t kPollPins = 0x30;
constexpr std::uint32_t kRxBuf = 0x40;

constexpr Cycles kMs = 24'000;
constexpr Cycles kUs = 24;

constexpr std::uint32_t kLcdE = 1u << 4;
constexpr std::uint32_t kLcdRs = 1u << 5;
constexpr std::uint32_t kLcdRw = 1u << 6;
constexpr std::uint32_t kEncA = 1u << 3;
constexpr std::uint32_t kEncB = 1u << 4;

class BoardTest : public ::testing::Test {
 protected:
  std::uint32_t mbox(std::uint32_t offset) const { return board.read_memory(kMbox + offset, 4); }
  void set_mbox(std::uint32_t offset, std::uint32_t value) {
    board.write_memory(kMbox + offset, value, 4);
  }
  // Runs long enough for the probe's loop to copy the mailbox to the pins and back.
  Board::Stop settle() { return board.run_for(5 * kUs); }
  // Past the probe's set-up code, which writes the mailbox defaults.
  void SetUp() override { ASSERT_EQ(board.run_for(50 * kUs), Board::Stop::kTime); }

  Board board{TRIVANE_PROBE_ELF};
};

TEST_F(BoardTest, TheProbeBootsAndRunsWithoutFindings) {
  EXPECT_EQ(board.run_for(kMs), Board::Stop::kTime);
  EXPECT_GE(board.now(), kMs);
  EXPECT_GT(mbox(kLoops), 100u);
  EXPECT_GE(mbox(kTicks), 9u);  // SysTick every 100 us
  EXPECT_LE(mbox(kTicks), 10u);
  EXPECT_FALSE(board.diagnostics().has_misuse());
  EXPECT_FALSE(board.fault().has_value());
  EXPECT_TRUE(board.pin_level(Pin::kTx)) << "TX idles high through HSIOM";
  EXPECT_TRUE(board.pin_level(Pin::kRx));
}

TEST_F(BoardTest, BytesFromTheSerialPeerReachTheHandlerThroughScb0AndIrq10) {
  board.run_for(kMs);
  const Cycles end = board.serial_send({'h', 'i', '!', 0x00, 0xFF});
  EXPECT_EQ(board.run_until(end + 100 * kUs), Board::Stop::kTime);
  ASSERT_EQ(mbox(kRxCount), 5u);
  const std::uint8_t want[] = {'h', 'i', '!', 0x00, 0xFF};
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(board.read_memory(kMbox + kRxBuf + i, 1), want[i]) << i;
  }
}

TEST_F(BoardTest, KnobContactsPullTheSharedInputsLowOnlyWhileSelected) {
  settle();
  // Knob 0 selected, resting at phase 0: both contacts closed.
  EXPECT_EQ(mbox(kPs2) & (kEncA | kEncB), 0u);
  board.encoder_step(0, -1);  // phase 1: A closed, B open
  settle();
  EXPECT_EQ(mbox(kPs2) & (kEncA | kEncB), kEncB);
  board.encoder_step(1, +1);  // phase 3 on an unselected knob changes nothing
  settle();
  EXPECT_EQ(mbox(kPs2) & (kEncA | kEncB), kEncB);
  set_mbox(kEncDr, 0x1F);  // no knob selected: both pull-ups win
  settle();
  EXPECT_EQ(mbox(kPs2) & (kEncA | kEncB), kEncA | kEncB);
  set_mbox(kEncDr, 0x1D);  // knob 1 at phase 3: A open, B closed
  settle();
  EXPECT_EQ(mbox(kPs2) & (kEncA | kEncB), kEncA);
  EXPECT_FALSE(board.pin_level(Pin::kSel1));
  EXPECT_TRUE(board.pin_level(Pin::kSel0));
  EXPECT_FALSE(board.diagnostics().has_misuse());
}

TEST_F(BoardTest, TheDisplayModuleDrivesTheDataPinsWhileReadWithEHigh) {
  set_mbox(kLcdPc, 0x1B6249);  // DB4-DB7 digital inputs, E, RS, R/W strong
  settle();
  set_mbox(kLcdDr, kLcdRw);
  settle();
  set_mbox(kLcdDr, kLcdRw | kLcdE);
  settle();
  // Busy after power-on: BF on DB7, address counter 0.
  EXPECT_EQ(mbox(kPs1) & 0x0F, 0x08u);
  EXPECT_TRUE(board.pin_level(Pin::kLcdDb7));
  EXPECT_FALSE(board.diagnostics().has_misuse());
}

TEST_F(BoardTest, ReadsWithEHeldHighSeeTheBusyFlagFallAtItsTime) {
  // The probe reads PS of the display's port in a loop while E stays high: every read after the
  // power-on busy time (10 ms) finds BF = 0, with skipping and without.
  for (const bool skipping : {true, false}) {
    SCOPED_TRACE(skipping ? "skipping" : "every instruction");
    Board b{TRIVANE_PROBE_ELF};
    b.set_skipping(skipping);
    ASSERT_EQ(b.run_for(50 * kUs), Board::Stop::kTime);
    b.write_memory(kMbox + kLcdPc, 0x1B6249, 4);  // DB4-DB7 digital inputs, E, RS, R/W strong
    b.write_memory(kMbox + kLcdDr, kLcdRw, 4);
    ASSERT_EQ(b.run_for(5 * kUs), Board::Stop::kTime);
    b.write_memory(kMbox + kLcdDr, kLcdRw | kLcdE, 4);
    ASSERT_EQ(b.run_until(9 * kMs), Board::Stop::kTime);
    EXPECT_EQ(b.read_memory(kMbox + kPs1, 4) & 0x0F, 0x08u) << "busy";
    ASSERT_EQ(b.run_until(10 * kMs + 20 * kUs), Board::Stop::kTime);
    EXPECT_EQ(b.read_memory(kMbox + kPs1, 4) & 0x0F, 0x00u) << "BF fell, address counter 0";
    EXPECT_FALSE(b.pin_level(Pin::kLcdDb7));
    EXPECT_FALSE(b.diagnostics().has_misuse());
  }
}

TEST_F(BoardTest, DrivingTheDataPinsWhileTheModuleDrivesThemIsContention) {
  board.diagnostics().set_echo(false);
  settle();
  set_mbox(kLcdDr, kLcdRw);
  settle();
  set_mbox(kLcdDr, kLcdRw | kLcdE);  // DB4-DB7 are still strong outputs
  EXPECT_EQ(board.run_for(kMs), Board::Stop::kMisuse);
  bool found = false;
  for (const Report& r : board.diagnostics().reports()) {
    found = found || r.message == "bus contention on P1.3";
  }
  EXPECT_TRUE(found);
  EXPECT_LT(board.now(), kMs) << "the run stops soon after the report";
}

TEST_F(BoardTest, VectInRamMakesTheCoreTakeExceptionsThroughTheSramTable) {
  board.run_for(kMs);
  const std::uint32_t ticks = mbox(kTicks);
  set_mbox(kCommand, 1);
  board.run_for(kMs);
  EXPECT_GE(mbox(kRamTicks), 9u);
  EXPECT_LE(mbox(kTicks) - ticks, 1u);
  EXPECT_EQ(board.vector_base(), 0x2000'0000u);
}

TEST_F(BoardTest, AFirmwareFaultStopsTheRunWithWhereAndWhat) {
  board.diagnostics().set_echo(false);
  settle();
  const std::uint32_t sp = board.reg(13);  // the probe's loop pushes nothing
  set_mbox(kCommand, 2);
  EXPECT_EQ(board.run_for(kMs), Board::Stop::kFault);
  ASSERT_TRUE(board.fault().has_value());
  const Board::Fault f = *board.fault();
  EXPECT_NE(f.what.find("0x30000000"), std::string::npos) << f.what;
  const std::optional<Board::Symbol> at = board.lookup_symbol("read_unmapped");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(f.pc, at->address + 2);
  EXPECT_EQ(f.symbol, "read_unmapped+0x2");
  // The registers of the faulting load, not those of the handler the entry went on to.
  ASSERT_TRUE(f.registers.has_value());
  const Board::Fault::Registers& r = *f.registers;
  EXPECT_EQ(r[0], 0x3000'0000u);
  EXPECT_EQ(r[7], kMbox);
  EXPECT_EQ(r[13], sp);
  EXPECT_EQ(r[15], f.pc);
  EXPECT_EQ(r[16] & 0x3Fu, 0u) << "thread mode";
  EXPECT_NE(r[16] & (1u << 24), 0u) << "Thumb";
  EXPECT_NE(board.reg(13), sp) << "the entry stacked a frame";
  const std::string shown = Board::format_registers(f, "  ");
  EXPECT_NE(shown.find("  r0   0x30000000  r1   "), std::string::npos) << shown;
  EXPECT_NE(shown.find("  r12  "), std::string::npos) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 5) << shown;
}

// symbol_of: sized functions by their extent, assembly labels up to the next label within the
// code, nothing outside it.
TEST_F(BoardTest, ACodeAddressIsNamedByTheFunctionOrLabelHoldingItAndItsOffset) {
  const std::uint32_t loop = board.lookup_symbol("loop")->address;
  const std::uint32_t read_unmapped = board.lookup_symbol("read_unmapped")->address;
  const struct {
    std::uint32_t address;
    std::string symbol;
  } cases[] = {
      {loop, "loop"},    {loop + 6, "loop+0x6"}, {read_unmapped + 2, "read_unmapped+0x2"},
      {0x2000'0000, ""},  // SRAM: no code
      {0x1000'0000, ""},  // past every segment of the image
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board.symbol_of(c.address), c.symbol) << std::hex << c.address;
  }
  EXPECT_EQ(
      board.describe_address(loop + 6), "0x" + [&] {
        char t[16];
        std::snprintf(t, sizeof t, "%08x", loop + 6);
        return std::string(t);
      }() + " (loop+0x6)");
  EXPECT_EQ(board.describe_address(0x1000'0000), "0x10000000");
}

TEST_F(BoardTest, AMisuseReportStopsTheRun) {
  board.diagnostics().set_echo(false);
  settle();
  set_mbox(kCommand, 3);  // writes GPIO_PRT1_PS
  EXPECT_EQ(board.run_for(kMs), Board::Stop::kMisuse);
  EXPECT_TRUE(board.diagnostics().has_misuse());
  EXPECT_EQ(board.run_for(kMs), Board::Stop::kTime) << "the next run goes on";
}

TEST_F(BoardTest, ABreakpointStopsBeforeTheInstruction) {
  board.run_for(kMs);
  const std::optional<Board::Symbol> handler = board.lookup_symbol("uart_rx");
  ASSERT_TRUE(handler.has_value());
  board.add_breakpoint(handler->address);
  const Cycles end = board.serial_send({'x'});
  EXPECT_EQ(board.run_until(end + kMs), Board::Stop::kBreakpoint);
  EXPECT_EQ(board.reg(15), handler->address);
  EXPECT_LT(board.now(), end + kMs);
  EXPECT_FALSE(board.symbol("no_such_symbol").has_value());
}

TEST_F(BoardTest, AWatchpointStopsAfterTheAccess) {
  board.add_watchpoint(kMbox + kRxCount, 4, Board::Watch::kWrite);
  const Cycles end = board.serial_send({'w'});
  EXPECT_EQ(board.run_until(end + kMs), Board::Stop::kWatchpoint);
  EXPECT_EQ(board.watch_hit(), kMbox + kRxCount);
  EXPECT_EQ(mbox(kRxCount), 1u);
}

TEST_F(BoardTest, ADebuggerReadsRegistersWithoutSideEffectsAndIsRefusedThoseWithOne) {
  board.run_for(kMs);
  set_mbox(kLcdDr, 0x25);
  settle();
  const std::optional<Board::Symbol> handler = board.lookup_symbol("uart_rx");
  ASSERT_TRUE(handler.has_value());
  board.add_breakpoint(handler->address);
  const Cycles end = board.serial_send({'x'});
  ASSERT_EQ(board.run_until(end + kMs), Board::Stop::kBreakpoint);  // 'x' waits in the FIFO
  const std::size_t reports = board.diagnostics().reports().size();

  struct Readable {
    std::uint32_t address;
    std::uint32_t mask;
    std::uint32_t value;
  };
  const Readable readable[] = {
      {0xE000E010, 0x0001'0007, 0x0001'0007},  // SYST_CSR: on, and COUNTFLAG stays set
      {0xE000E010, 0x0001'0007, 0x0001'0007},
      {0xE000ED00, 0xFFFF'FFFF, 0x410C'C200},  // CPUID of the Cortex-M0
      {0x4004'0100, 0xFF, 0x25},               // GPIO_PRT1_DR, from the mailbox
      {kMbox + kLcdDr, 0xFF, 0x25},            // SRAM
      {0x4006'0308, 0xFF, 1},                  // SCB0 RX_FIFO_STATUS: one byte used
      {0x4006'0344, 0xFF, 'x'},                // RX_FIFO_RD_SILENT shows it
  };
  for (const Readable& r : readable) {
    std::uint32_t value = 0;
    std::string why;
    ASSERT_TRUE(board.debug_read(r.address, value, why)) << hex(r.address) << ": " << why;
    EXPECT_EQ(value & r.mask, r.value) << hex(r.address);
  }
  const std::pair<std::uint32_t, const char*> refused[] = {
      {0x4006'0340, "receive FIFO"},     // RX_FIFO_RD pops
      {0x4006'0240, "write-only"},       // TX_FIFO_WR
      {0xE000'ED08, "no SCB register"},  // VTOR, which the Cortex-M0 does not have
      {0x4004'0140, "no GPIO register"}, {0x5000'0000, "no memory or register"},
      {0x0FFF'F000, "not modelled"},  // supervisory flash
  };
  for (const auto& [address, reason] : refused) {
    std::uint32_t value = 0;
    std::string why;
    EXPECT_FALSE(board.debug_read(address, value, why)) << hex(address);
    EXPECT_NE(why.find(reason), std::string::npos) << hex(address) << ": " << why;
  }
  EXPECT_EQ(board.diagnostics().reports().size(), reports) << "debugger reads report nothing";

  // The byte is still there for the firmware, and the firmware's own read clears COUNTFLAG.
  board.remove_breakpoint(handler->address);
  EXPECT_EQ(board.run_for(kMs), Board::Stop::kTime);
  EXPECT_EQ(mbox(kRxCount), 1u);
  EXPECT_EQ(board.read_memory(kMbox + kRxBuf, 1), 'x');
}

TEST_F(BoardTest, ADebuggerWriteGoesWhereAFirmwareWriteWouldAndIntoFlash) {
  std::string why;
  EXPECT_TRUE(board.debug_write(0x7FFC, 0xCAFE'F00D, 4, why)) << why;
  EXPECT_EQ(board.read_memory(0x7FFC, 4), 0xCAFE'F00Du);
  EXPECT_TRUE(board.debug_write(0xE000'E014, 0x1234, 4, why)) << why;  // SYST_RVR
  std::uint32_t value = 0;
  ASSERT_TRUE(board.debug_read(0xE000'E014, value, why));
  EXPECT_EQ(value, 0x1234u);
  EXPECT_TRUE(board.debug_write(0x4000'0000, 1, 4, why)) << why;  // CPUSS_CONFIG.VECT_IN_RAM
  EXPECT_EQ(board.vector_base(), 0x2000'0000u);
  EXPECT_FALSE(board.debug_write(0x4004'0101, 0, 2, why));
  EXPECT_NE(why.find("aligned"), std::string::npos) << why;
  EXPECT_FALSE(board.debug_write(0xE000'E014, 0, 1, why));
  EXPECT_NE(why.find("word"), std::string::npos) << why;
  EXPECT_FALSE(board.debug_write(0x5000'0000, 0, 4, why));
  EXPECT_NE(why.find("no memory or register"), std::string::npos) << why;
  EXPECT_TRUE(board.mapped(0x4006'0340, 4));
  EXPECT_FALSE(board.in_memory(0x4006'0340, 4));
  EXPECT_TRUE(board.in_memory(0x2000'0FFE, 2));
  EXPECT_FALSE(board.in_memory(0x2000'0FFE, 4));
}

// The listing of register blocks is what a debugger's register description is made of: each
// block is where the board placed its model, and its registers answer a debugger as listed.
TEST_F(BoardTest, EachListedRegisterBlockAnswersADebuggerAsItsTableSays) {
  const auto blocks = Board::register_blocks();
  ASSERT_FALSE(blocks.empty());
  std::uint32_t end = 0;
  const std::size_t reports = board.diagnostics().reports().size();
  for (const Board::RegisterBlock& b : blocks) {
    SCOPED_TRACE(b.name);
    EXPECT_GE(b.base, end) << "listed by address, without overlap";
    end = b.base + b.size;
    EXPECT_TRUE(board.mapped(b.base, b.size));
    EXPECT_FALSE(board.in_memory(b.base, 4));
    const RegisterTable& t = *b.registers;
    const RegisterReports listed(t, "", b.base);
    unsigned shown = 0;
    for (const Register& r : t.registers) {
      for (unsigned copy = 0; copy < t.copies; ++copy) {
        for (unsigned i = 0; i < r.count; ++i) {
          const std::uint32_t offset = copy * t.copy_stride + r.offset + i * r.stride;
          ASSERT_LT(offset, b.size);
          std::string expected;
          const bool readable = listed.debug_readable(offset, expected);
          std::uint32_t value = 0;
          std::string why;
          EXPECT_EQ(board.debug_read(b.base + offset, value, why), readable)
              << hex(b.base + offset);
          EXPECT_EQ(why, expected);
          shown += readable ? 1 : 0;
        }
      }
    }
    EXPECT_GT(shown, 0u) << "a listed block shows some register";
  }
  EXPECT_EQ(board.diagnostics().reports().size(), reports) << "debugger reads report nothing";
}

TEST_F(BoardTest, ADebuggerWriteTheFirmwareMayNotMakeIsRefusedAndIsNoMisuse) {
  const std::pair<std::uint32_t, const char*> refused[] = {
      {0xE000'ED00, "CPUID (0xe000ed00) is read-only"},
      {0xE000'E01C, "SYST_CALIB (0xe000e01c) is read-only"},
      {0xE000'ED08, "no SCB register at 0xe000ed08"},  // VTOR, which the Cortex-M0 does not have
      {0x4006'0308, "RX_FIFO_STATUS (0x40060308) is read-only"},
      {0x4006'0004, "STATUS (0x40060004) is not modelled"},
      {0x4006'0FF0, "no SCB register at 0x40060ff0"},
      {0x4000'0004, "CPUSS register 0x40000004 is not modelled"},
      {0x1000'0000, "no register is modelled at 0x10000000"},  // boot ROM
  };
  for (const auto& [address, reason] : refused) {
    SCOPED_TRACE(hex(address));
    std::string why;
    EXPECT_FALSE(board.debug_write(address, 0, 4, why));
    EXPECT_EQ(why, reason);
  }
  EXPECT_EQ(board.diagnostics().misuse_count(), 0u) << "a debugger's write is no firmware misuse";
  EXPECT_EQ(board.run_for(kMs), Board::Stop::kTime);
}

TEST(BoardResetTest, AResetKeepsWhatFlashHoldsAndStartsFromTheVectorsThere) {
  const Board power_on{TRIVANE_PROBE_ELF};
  Board board = power_on;
  board.run_for(kMs);
  std::string why;
  ASSERT_TRUE(board.debug_write(0x7FFC, 0xCAFE'F00D, 4, why)) << why;
  ASSERT_TRUE(board.debug_write(0x0, 0x2000'0800, 4, why)) << why;  // initial stack pointer
  board.reset_to(power_on);
  EXPECT_EQ(board.now(), 0u);
  EXPECT_EQ(board.read_memory(0x7FFC, 4), 0xCAFE'F00Du);
  EXPECT_EQ(board.reg(13), 0x2000'0800u);
  EXPECT_EQ(board.reg(15), power_on.reg(15));
  EXPECT_EQ(board.read_memory(kMbox + kLoops, 4), 0u) << "SRAM is back at power-on";

  // With flash as at power-on, a reset is the power-on state exactly.
  Board untouched = power_on;
  untouched.run_for(kMs);
  untouched.reset_to(power_on);
  EXPECT_EQ(untouched.reg(13), power_on.reg(13));
  EXPECT_EQ(untouched.now(), 0u);
}

class Recorder : public PinObserver {
 public:
  void pin_changed(Pin pin, bool level, Cycles at) override { changes.push_back({pin, level, at}); }
  std::vector<std::tuple<Pin, bool, Cycles>> changes;
};

TEST_F(BoardTest, ThePinObserverHearsEachChangeAtItsTimeAndIsNotCopied) {
  Recorder rec;
  settle();
  board.set_pin_observer(&rec);
  set_mbox(kLcdDr, kLcdRs);
  const Cycles before = board.now();
  settle();
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(std::get<0>(rec.changes[0]), Pin::kLcdRs);
  EXPECT_TRUE(std::get<1>(rec.changes[0]));
  EXPECT_GE(std::get<2>(rec.changes[0]), before);
  EXPECT_LE(std::get<2>(rec.changes[0]), board.now());
  EXPECT_TRUE(board.pin_level(Pin::kLcdRs));

  Board copy(board);
  copy.write_memory(kMbox + kLcdDr, 0, 4);
  copy.run_for(5 * kUs);
  EXPECT_FALSE(copy.pin_level(Pin::kLcdRs));
  EXPECT_EQ(rec.changes.size(), 1u) << "the copy has no observer";

  // The serial line is traced too: start bit of one frame.
  const Cycles end = board.serial_send({0x0F});
  board.run_until(end);
  EXPECT_GE(rec.changes.size(), 3u);
  EXPECT_EQ(std::get<0>(rec.changes[1]), Pin::kRx);
  EXPECT_FALSE(std::get<1>(rec.changes[1]));
}

// Everything a run can change that a test can see.
struct State {
  Cycles now;
  std::vector<std::uint32_t> regs;
  std::vector<std::uint8_t> sram;
  std::vector<bool> pins;
  std::array<std::string, 4> screen;
  std::size_t reports;
  int phase0;
  bool operator==(const State&) const = default;
};

State state_of(const Board& b) {
  State s{b.now(), {}, {}, {}, b.screen(), b.diagnostics().reports().size(), b.encoder_phase(0)};
  for (unsigned r = 0; r < 16; ++r) {
    s.regs.push_back(b.reg(r));
  }
  s.regs.push_back(b.xpsr());
  for (std::uint32_t a = 0; a < 4096; ++a) {
    s.sram.push_back(static_cast<std::uint8_t>(b.read_memory(0x2000'0000 + a, 1)));
  }
  for (int p = 0; p < static_cast<int>(Pin::kCount); ++p) {
    s.pins.push_back(b.pin_level(static_cast<Pin>(p)));
  }
  return s;
}

TEST_F(BoardTest, ACopyRunsExactlyLikeTheOriginalAndRestoringRepeatsTheRun) {
  board.run_for(kMs);
  // Leave work in flight: a frame half sent, a knob bouncing.
  board.encoder_bounce(0, 200 * kUs, 7);
  board.encoder_step(0, -1);
  board.serial_send({'a', 'b', 'c'});
  board.run_for(120 * kUs);

  Board snapshot(board);
  const auto drive = [](Board& b) {
    b.run_for(300 * kUs);
    b.encoder_step(0, -1);
    b.serial_send({'d'});
    b.run_for(2 * kMs);
  };
  drive(board);
  Board copy(snapshot);
  drive(copy);
  const State first = state_of(board);
  EXPECT_EQ(state_of(copy), first);
  EXPECT_EQ(mbox(kRxCount), 4u);

  // Restore into a board that has run elsewhere, then repeat.
  board.serial_send({'z', 'z'});
  board.run_for(kMs);
  board = snapshot;
  drive(board);
  EXPECT_EQ(state_of(board), first);
  // The snapshot itself never ran.
  EXPECT_LT(snapshot.now(), first.now);
}

// A restored snapshot brings the state only: the board keeps its observer and its skipping
// setting (with the receiver's whole frames that go with it), and the snapshot stays as it was.
TEST_F(BoardTest, AssigningASnapshotBackKeepsTheBoardsObserverAndSkippingSetting) {
  board.run_for(kMs);
  const Board snapshot(board);
  ASSERT_TRUE(snapshot.skipping());
  Recorder rec;
  board.set_pin_observer(&rec);
  board.set_skipping(false);
  board.run_for(kMs);

  board = snapshot;
  EXPECT_FALSE(board.skipping());
  const Cycles end = board.serial_send({0x0F});
  board.run_until(end + kMs);
  EXPECT_FALSE(rec.changes.empty()) << "the restored board still tells its observer";
  EXPECT_EQ(board.serial_frames().whole, 0u) << "the receiver samples every bit, as set";
  EXPECT_EQ(mbox(kRxCount), 1u);

  Board copy(board);
  EXPECT_FALSE(copy.skipping()) << "a copy takes the setting of the board it copies";
  EXPECT_EQ(snapshot.now(), Board(snapshot).now());
  EXPECT_LT(snapshot.now(), board.now());
}

// ---- image loading

std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string write_file(const std::string& name, const std::vector<char>& bytes) {
  std::string path = testing::TempDir() + name;
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

void put32(std::vector<char>& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

std::uint32_t get32(const std::vector<char>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(BoardLoadTest, ImagesThatCannotRunAreRefusedNamingTheFileAndTheReason) {
  const std::vector<char> good = read_file(TRIVANE_PROBE_ELF);
  ASSERT_GT(good.size(), 52u);
  const std::uint32_t phoff = get32(good, 28);  // e_phoff; the first header is the code

  std::vector<char> not_arm = good;
  not_arm[18] = 3;  // EM_386
  std::vector<char> no_vectors = good;
  put32(no_vectors, phoff + 8, 0x100);   // p_vaddr
  put32(no_vectors, phoff + 12, 0x100);  // p_paddr
  std::vector<char> too_big = good;
  put32(too_big, phoff + 20, 0x9000);  // p_memsz: beyond the 32 KiB of flash
  const std::string text = "not an image\n";

  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {testing::TempDir() + "missing.elf", "cannot open"},
      {write_file("text.elf", {text.begin(), text.end()}), "not an ELF file"},
      {write_file("not_arm.elf", not_arm), "not an ARM image"},
      {write_file("no_vectors.elf", no_vectors), "vector table"},
      {write_file("too_big.elf", too_big), "outside flash"},
  };
  for (const Case& c : cases) {
    try {
      Board b(c.path);
      ADD_FAILURE() << c.path << " was loaded";
    } catch (const LoadError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

// Everything the firmware can see of a run: register accesses, exception entries and pin
// changes, each with its cycle.
class SeenTrace final : public TraceObserver, public PinObserver {
 public:
  void register_access(std::uint32_t address, unsigned size, std::uint32_t value, bool write,
                       Cycles at) override {
    events.push_back({write ? 'w' : 'r', address, size, value, at});
  }
  void exception_entered(unsigned number, Cycles, std::uint32_t, std::uint32_t, Cycles start,
                         unsigned) override {
    events.push_back({'x', number, 0, 0, start});
  }
  void pin_changed(Pin pin, bool level, Cycles at) override {
    events.push_back({'p', static_cast<std::uint32_t>(pin), 0, level ? 1u : 0u, at});
  }
  struct Event {
    char kind;
    std::uint32_t what;
    unsigned size;
    std::uint32_t value;
    Cycles at;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
};

// A loop that polls the receiver's FIFO status and a port's input levels (the probe's poll
// mode): between events its passes are skipped, and the run is the same, event by event, as
// one that runs every pass; the skipped passes' reads are traced at their cycles.
TEST_F(BoardTest, APollingLoopIsSkippedUpToTheNextEventAndRunsAsIfEveryPassRan) {
  set_mbox(kCommand, 4);
  ASSERT_EQ(settle(), Board::Stop::kTime);
  struct Run {
    std::vector<SeenTrace::Event> events;
    Cycles now;
    std::uint64_t instructions;
    std::uint32_t bytes, last, pins;
    std::uint64_t skipped;
  };
  const auto run = [this](bool skipping) {
    Board b = board;
    b.set_skipping(skipping);
    SeenTrace trace;
    b.set_trace_observer(&trace);
    b.set_pin_observer(&trace);
    const std::uint64_t skipped = b.cpu().skip_counts().passes;
    b.run_for(kMs);
    b.run_until(b.serial_send({'o', 'k'}) + kMs);
    b.encoder_step(0, 1);
    b.run_for(2 * kMs);
    b.set_trace_observer(nullptr);
    b.set_pin_observer(nullptr);
    return Run{std::move(trace.events),
               b.now(),
               b.cpu().instructions(),
               static_cast<std::uint32_t>(b.read_memory(kMbox + kPollBytes, 4)),
               static_cast<std::uint32_t>(b.read_memory(kMbox + kPollLast, 4)),
               static_cast<std::uint32_t>(b.read_memory(kMbox + kPollPins, 4)),
               b.cpu().skip_counts().passes - skipped};
  };
  const Run plain = run(false);
  const Run skipped = run(true);
  EXPECT_EQ(plain.bytes, 2u);
  EXPECT_EQ(plain.last, static_cast<std::uint32_t>('k'));
  EXPECT_GE(plain.pins, 1u);
  EXPECT_EQ(plain.skipped, 0u);
  EXPECT_GT(skipped.skipped, 1000u) << "the poll loop's passes were not skipped";
  EXPECT_GT(plain.events.size(), 10'000u);
  EXPECT_TRUE(skipped.events == plain.events) << plain.events.size() << " events without "
                                              << "skipping, " << skipped.events.size() << " with";
  EXPECT_EQ(skipped.now, plain.now);
  EXPECT_EQ(skipped.instructions, plain.instructions);
  EXPECT_EQ(std::tie(skipped.bytes, skipped.last, skipped.pins),
            std::tie(plain.bytes, plain.last, plain.pins));
  EXPECT_FALSE(board.diagnostics().has_misuse());
}

}  // namespace
}  // namespace sim
