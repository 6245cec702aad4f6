// The register-level platform layer on the host: its register sequences against a fake register
// file, and the display driver against a small HD44780 bus model that also watches for bus
// contention. Bus timing is left to the virtual board, which runs the real image cycle by cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Generated_Source/PSoC4/CyLib.hpp"
#include "Generated_Source/PSoC4/ENCA.hpp"
#include "Generated_Source/PSoC4/ENCB.hpp"
#include "Generated_Source/PSoC4/ENCC.hpp"
#include "Generated_Source/PSoC4/LCD_Char.hpp"
#include "Generated_Source/PSoC4/UART_SCB.hpp"
#include "Generated_Source/PSoC4/core_cm0.hpp"
#include "Generated_Source/PSoC4/cydevice.hpp"
#include "Generated_Source/PSoC4/cyfitter_cfg.hpp"
#include "Generated_Source/PSoC4/isrRX.hpp"

namespace {

// ---- a minimal HD44780 on port 1, seen through DR, PC and PS

constexpr uint32_t kE = 1u << 4;
constexpr uint32_t kRs = 1u << 5;
constexpr uint32_t kRw = 1u << 6;
constexpr uint32_t kDb = 0xFu;

struct Lcd {
  // What the controller received, in order: "n3" a nibble in 8-bit mode, "c28" a control byte,
  // "d41" a data byte; the fixture adds "ms40" / "us200" for the waits.
  std::vector<std::string>* log = nullptr;
  bool eight_bit = true;
  bool second_nibble = false;
  uint32_t high = 0;
  bool pulse_rs = false, pulse_rw = false;
  uint32_t busy_polls = 0;  // polls each byte stays busy for
  uint32_t busy_left = 0;   // polls left before the current byte is done
  bool always_busy = false;
  uint32_t polls = 0;       // busy-flag reads (pairs of read pulses)
  uint32_t violations = 0;  // both sides driving, or R/W high while the MCU drives
  uint32_t e = 0, rs = 0, rw = 0;
  uint8_t ac = 0;

  static bool mcu_drives(uint32_t pc) {
    for (uint32_t pin = 0; pin < 4; ++pin) {
      const uint32_t mode = (pc >> (3 * pin)) & 7u;
      if (mode != gpio_pc::kAnalogHiZ && mode != gpio_pc::kDigitalHiZ) {
        return true;
      }
    }
    return false;
  }

  bool busy() const { return always_busy || busy_left > 0; }

  uint32_t driven_nibble() const {
    const uint32_t status = (busy() ? 8u : 0u) | ((ac >> 4) & 7u);
    return second_nibble ? (ac & 0xFu) : status;
  }

  void pins(uint32_t dr, uint32_t pc) {
    const uint32_t new_e = dr & kE, new_rs = dr & kRs, new_rw = dr & kRw;
    if (new_rw && mcu_drives(pc)) {
      ++violations;  // the data pins must be inputs before R/W rises
    }
    if (new_e && !e) {
      pulse_rs = new_rs != 0;
      pulse_rw = new_rw != 0;
    }
    if (!new_e && e) {
      fall(dr & kDb);
    }
    e = new_e;
    rs = new_rs;
    rw = new_rw;
  }

  void fall(uint32_t nibble) {
    char text[8];
    if (pulse_rw) {
      if (second_nibble) {
        ++polls;
        if (busy_left > 0) {
          --busy_left;
        }
      }
      second_nibble = !second_nibble;
      return;
    }
    if (eight_bit) {
      snprintf(text, sizeof text, "n%x", static_cast<unsigned>(nibble));
      log->push_back(text);
      if (nibble == 0x2u) {
        eight_bit = false;
        second_nibble = false;
      }
      return;
    }
    if (!second_nibble) {
      high = nibble;
      second_nibble = true;
      return;
    }
    second_nibble = false;
    const unsigned byte = (high << 4) | nibble;
    snprintf(text, sizeof text, "%c%02x", pulse_rs ? 'd' : 'c', byte);
    log->push_back(text);
    if (busy()) {
      log->push_back("busy!");  // a byte the controller would have dropped
    }
    busy_left = busy_polls;
    ++ac;
  }
};

// ---- the register file

struct Registers {
  std::map<uint32_t, uint32_t> values;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::vector<uint32_t> reads;
  std::deque<uint32_t> rx_fifo;
  Lcd lcd;

  uint32_t get(uint32_t addr) {
    reads.push_back(addr);
    switch (addr) {
      case CYREG_SCB0_RX_FIFO_STATUS:
        return static_cast<uint32_t>(rx_fifo.size());
      case CYREG_SCB0_RX_FIFO_RD: {
        if (rx_fifo.empty()) {
          values[CYREG_SCB0_INTR_RX] |= scb_intr_rx::kUnderflow;
          return 0u;
        }
        const uint32_t data = rx_fifo.front();
        rx_fifo.pop_front();
        return data;
      }
      case CYREG_PRT1_PS: {
        const uint32_t dr = values[CYREG_PRT1_DR];
        uint32_t ps = dr & ~kDb;
        if (lcd.e && lcd.rw) {
          ps |= lcd.driven_nibble();
        } else if (Lcd::mcu_drives(values[CYREG_PRT1_PC])) {
          ps |= dr & kDb;
        }
        return ps;
      }
      default:
        return values[addr];
    }
  }

  void set(uint32_t addr, uint32_t value) {
    writes.emplace_back(addr, value);
    if (addr == CYREG_SCB0_INTR_RX) {
      values[addr] &= ~value;  // write 1 to clear
      return;
    }
    values[addr] = value;
    if (addr == CYREG_PRT1_DR || addr == CYREG_PRT1_PC) {
      if (lcd.e && lcd.rw && Lcd::mcu_drives(values[CYREG_PRT1_PC])) {
        ++lcd.violations;  // both sides drive the data lines
      }
      lcd.pins(values[CYREG_PRT1_DR], values[CYREG_PRT1_PC]);
    }
  }

  // Index of the first write to addr, or -1.
  int first_write(uint32_t addr) const {
    for (size_t i = 0; i < writes.size(); ++i) {
      if (writes[i].first == addr) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

Registers* regs = nullptr;
std::vector<std::string> events;
int irq_disables = 0;

}  // namespace

// ---- what the platform layer links against on the host

extern "C" {
uint32 CyHostGetReg32(uint32 addr) { return regs->get(addr); }
void CyHostSetReg32(uint32 addr, uint32 value) { regs->set(addr, value); }
SysTick_Type SysTick_HostBlock;
NVIC_Type NVIC_HostBlock;
SCB_Type SCB_HostBlock;
void __enable_irq(void) {}
void __disable_irq(void) { ++irq_disables; }
cyisraddress CyRamVectors[CY_NUM_VECTORS];
void CyDelay(uint32 milliseconds) { events.push_back("ms" + std::to_string(milliseconds)); }
void CyDelayUs(uint16 microseconds) { events.push_back("us" + std::to_string(microseconds)); }
}

namespace {

class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    regs = &registers;
    registers.lcd.log = &events;
    events.clear();
    irq_disables = 0;
    LCD_Char_initVar = 0u;
    UART_SCB_initVar = 0u;
    NVIC_HostBlock = NVIC_Type{};
    SCB_HostBlock = SCB_Type{};
    // Port 1 as the chip configuration leaves it: every display line a strong output, all low.
    registers.values[CYREG_PRT1_PC] = 0x001B6DB6u;
  }
  void TearDown() override { EXPECT_EQ(registers.lcd.violations, 0u); }

  // The display after its power-on initialisation, with the log cleared.
  void StartDisplay() {
    LCD_Char_Start();
    events.clear();
  }

  Registers registers;
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(' ', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// ---- display

TEST_F(Platform, DisplayStartRunsThe4BitPowerOnSequenceLoadsTheGlyphsAndSwitchesOn) {
  LCD_Char_Start();
  std::vector<std::string> expected = Split("ms40 n3 ms5 n3 us200 n3 us200 n2 c28 c08 c01 c06 c40");
  for (const unsigned columns : {0x10u, 0x18u, 0x1Cu, 0x1Eu, 0x1Fu, 0x01u, 0x03u, 0x07u}) {
    for (int row = 0; row < 8; ++row) {
      char text[8];
      snprintf(text, sizeof text, "d%02x", columns);
      expected.push_back(text);
    }
  }
  expected.push_back("c01");
  expected.push_back("c0c");
  EXPECT_EQ(events, expected);
}

TEST_F(Platform, DisplayStartAgainOnlySwitchesTheDisplayOn) {
  StartDisplay();
  LCD_Char_Start();
  EXPECT_EQ(events, Split("c0c"));
}

TEST_F(Platform, EveryByteWaitsUntilTheBusyFlagClears) {
  StartDisplay();
  registers.lcd.busy_polls = 3;  // each byte keeps the controller busy for three polls
  registers.lcd.polls = 0;
  LCD_Char_PrintString("AB");
  // First byte: one poll finds it ready. Second byte: three busy polls, each followed by a
  // wait, then a ready one. No "busy!": nothing is sent while the controller is busy.
  EXPECT_EQ(events, Split("d41 us5 us5 us5 d42"));
  EXPECT_EQ(registers.lcd.polls, 1u + 4u);
}

TEST_F(Platform, ADisplayThatNeverGetsReadyCostsEachByte404PollsAndTheByteIsSentAnyway) {
  StartDisplay();
  registers.lcd.always_busy = true;
  registers.lcd.polls = 0;
  LCD_Char_WriteControl(LCD_Char_CLEAR_DISPLAY);
  EXPECT_EQ(registers.lcd.polls, 404u);
  ASSERT_EQ(events.size(), 404u + 2u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "us5"), 404);  // polls spaced by waits
  EXPECT_EQ(events[404], "c01");
  EXPECT_EQ(events[405], "busy!");
}

TEST_F(Platform, PositionSendsTheRowStartPlusTheColumnAndIgnoresRowsAboveThree) {
  StartDisplay();
  LCD_Char_Position(0u, 0u);
  LCD_Char_Position(1u, 0u);
  LCD_Char_Position(2u, 5u);
  LCD_Char_Position(3u, 19u);
  LCD_Char_Position(4u, 0u);
  LCD_Char_Position(255u, 0u);
  EXPECT_EQ(events, Split("c80 cc0 c99 ce7"));
}

TEST_F(Platform, PrintStringSendsEveryByteBeforeTheNulAsData) {
  StartDisplay();
  const char8 text[] = {'h', '\x7f', '\xb0', '\x01', '\0', 'x', '\0'};
  LCD_Char_PrintString(text);
  LCD_Char_PrintString("");
  EXPECT_EQ(events, Split("d68 d7f db0 d01"));
}

// ---- serial

TEST_F(Platform, SerialStartConfiguresTheBlockOnceAndWritesCtrlLast) {
  UART_SCB_Start();
  const std::map<uint32_t, uint32_t> expected = {
      {CYREG_SCB0_CTRL, 0x8200000Bu},          // enabled, UART, 12 clocks per bit
      {CYREG_SCB0_UART_CTRL, 0u},              // standard UART, no loop-back
      {CYREG_SCB0_UART_TX_CTRL, 1u},           // one stop bit, no parity
      {CYREG_SCB0_UART_RX_CTRL, 0x000A0001u},  // one stop bit, no parity, keep bad frames
      {CYREG_SCB0_TX_CTRL, 7u},                // 8 bits, LSB first
      {CYREG_SCB0_RX_CTRL, 7u},
      {CYREG_SCB0_INTR_RX_MASK, scb_intr_rx::kNotEmpty},
  };
  for (const auto& [addr, value] : expected) {
    EXPECT_EQ(registers.values[addr], value) << std::hex << addr;
  }
  EXPECT_EQ(registers.writes.back().first, CYREG_SCB0_CTRL);
  EXPECT_EQ((registers.values[CYREG_HSIOM_PORT_SEL4] >> 4) & 0xFu, hsiom::kAct1);

  registers.writes.clear();
  registers.values[CYREG_SCB0_INTR_RX_MASK] = 0u;  // changed at run time: a restart keeps it
  UART_SCB_Start();
  EXPECT_EQ(registers.first_write(CYREG_SCB0_INTR_RX_MASK), -1);
  EXPECT_EQ(registers.values[CYREG_SCB0_CTRL], 0x8200000Bu);
}

TEST_F(Platform, GetCharTakesACharacterOnlyWhenThereIsOneAndVoidsItOnAReceiveError) {
  struct Case {
    const char* what;
    std::vector<uint32_t> fifo;
    uint32_t intr_rx;
    uint32_t result;
    size_t left_in_fifo;
    uint32_t intr_rx_after;
  };
  const uint32_t kNe = scb_intr_rx::kNotEmpty;
  const Case cases[] = {
      {"empty FIFO", {}, 0u, 0u, 0u, 0u},
      {"one character", {'A'}, kNe, 'A', 0u, kNe},
      {"oldest first", {'A', 'B'}, kNe, 'A', 1u, kNe},
      {"framing error", {'A'}, kNe | scb_intr_rx::kFrameError, 0u, 0u, kNe},
      {"parity error", {'A'}, scb_intr_rx::kParityError, 0u, 0u, 0u},
      {"overflow before", {'A', 'B'}, kNe | scb_intr_rx::kOverflow, 0u, 1u, kNe},
      {"underflow on empty", {}, scb_intr_rx::kUnderflow, 0u, 0u, 0u},
      {"other causes stay",
       {'A'},
       kNe | scb_intr_rx::kFull | scb_intr_rx::kBreakDetect,
       'A',
       0u,
       kNe | scb_intr_rx::kFull | scb_intr_rx::kBreakDetect},
  };
  for (const Case& c : cases) {
    registers.rx_fifo.assign(c.fifo.begin(), c.fifo.end());
    registers.values[CYREG_SCB0_INTR_RX] = c.intr_rx;
    EXPECT_EQ(UART_SCB_UartGetChar(), c.result) << c.what;
    EXPECT_EQ(registers.rx_fifo.size(), c.left_in_fifo) << c.what;
    EXPECT_EQ(registers.values[CYREG_SCB0_INTR_RX], c.intr_rx_after) << c.what;
  }
  // An empty FIFO is never read, so no underflow is caused by asking.
  registers.reads.clear();
  registers.rx_fifo.clear();
  registers.values[CYREG_SCB0_INTR_RX] = 0u;
  EXPECT_EQ(UART_SCB_UartGetChar(), 0u);
  for (const uint32_t addr : registers.reads) {
    EXPECT_NE(addr, CYREG_SCB0_RX_FIFO_RD);
  }
}

TEST_F(Platform, RxInterruptModeReadsAndWritesTheReceiveInterruptMask) {
  UART_SCB_SetRxInterruptMode(0x24u);
  EXPECT_EQ(registers.values[CYREG_SCB0_INTR_RX_MASK], 0x24u);
  registers.values[CYREG_SCB0_INTR_RX_MASK] = 0x4u;
  EXPECT_EQ(UART_SCB_GetRxInterruptMode(), 0x4u);
}

void Handler(void) {}
void OtherHandler(void) {}

TEST_F(Platform, ReceiveInterruptStartBindsEntry26AtPriority3AndKeepsAPendingRequest) {
  NVIC_HostBlock.IP[2] = 0x40404040u;  // lines 8 to 11 at priority 1
  NVIC_HostBlock.ICPR[0] = 0xA5A5A5A5u;
  isrRX_StartEx(&Handler);
  EXPECT_EQ(CyRamVectors[26], &Handler);
  EXPECT_EQ(NVIC_HostBlock.IP[2], 0x40C04040u);  // line 10 alone at 3 (0xC0)
  EXPECT_EQ(NVIC_HostBlock.ICER[0], 1u << 10);
  EXPECT_EQ(NVIC_HostBlock.ISER[0], 1u << 10);
  EXPECT_EQ(NVIC_HostBlock.ICPR[0], 0xA5A5A5A5u);  // never written
}

TEST_F(Platform, SysVectorBindingAnswersTheOldEntryAndLeavesInterruptEntriesAlone) {
  CyRamVectors[15] = &OtherHandler;
  EXPECT_EQ(CyIntSetSysVector(15u, &Handler), &OtherHandler);
  EXPECT_EQ(CyRamVectors[15], &Handler);
  CyRamVectors[16] = &OtherHandler;
  EXPECT_EQ(CyIntSetSysVector(16u, &Handler), nullptr);
  EXPECT_EQ(CyIntSetSysVector(200u, &Handler), nullptr);
  EXPECT_EQ(CyRamVectors[16], &OtherHandler);
}

// ---- encoder pins

TEST_F(Platform, SelectWriteChangesOnlyPins0To2OfPort2) {
  struct Case {
    uint32_t dr_before;
    uint8 value;
    uint32_t dr_after;
  };
  const Case cases[] = {
      {0x18u, 0xFEu, 0x1Eu},  // select encoder 0; the pull-ups of P2.3/P2.4 stay
      {0x1Eu, 0xFDu, 0x1Du},  // select encoder 1
      {0x1Du, 0xFBu, 0x1Bu},  // select encoder 2
      {0xF8u, 0x07u, 0xFFu},  // higher pins keep their data
      {0xFFu, 0x00u, 0xF8u},
  };
  for (const Case& c : cases) {
    registers.values[CYREG_PRT2_DR] = c.dr_before;
    ENCC_Write(c.value);
    EXPECT_EQ(registers.values[CYREG_PRT2_DR], c.dr_after) << std::hex << c.dr_before;
  }
}

TEST_F(Platform, EncoderInputsReadPins3And4OfPort2) {
  const std::pair<uint32_t, std::pair<uint8, uint8>> cases[] = {{0x00u, {0u, 0u}},
                                                                {0x08u, {1u, 0u}},
                                                                {0x10u, {0u, 1u}},
                                                                {0xE7u, {0u, 0u}},
                                                                {0xFFu, {1u, 1u}}};
  for (const auto& [ps, ab] : cases) {
    registers.values[CYREG_PRT2_PS] = ps;
    EXPECT_EQ(ENCA_Read(), ab.first) << std::hex << ps;
    EXPECT_EQ(ENCB_Read(), ab.second) << std::hex << ps;
  }
}

// ---- chip configuration

TEST_F(Platform, ChipConfigurationMasksInterruptsAndSetsClocksPinsAndTheSerialClock) {
  registers.values.clear();
  registers.values[CYREG_SRSS_CLK_SELECT] = 0x001F0007u;  // something other than IMO direct
  registers.values[CYREG_SRSS_CLK_IMO_TRIM2] = 0x000000C0u;
  cyfitter_cfg();
  EXPECT_EQ(irq_disables, 1);
  const std::map<uint32_t, uint32_t> expected = {
      {CYREG_SRSS_CLK_SELECT, 0u},
      {CYREG_SRSS_CLK_IMO_TRIM2, 0xC0u | 25u},
      {CYREG_PRT1_DR, 0u},
      {CYREG_PRT1_PC, 0x001B6DB6u},  // P1.0 to P1.6 strong
      {CYREG_PRT2_DR, 0x18u},        // select lines 0, pull-up data 1
      {CYREG_PRT2_PC, 0x000025B6u},  // P2.0-P2.2 strong (6), P2.3-P2.4 pull-up (2)
      {CYREG_PRT4_DR, 0x2u},         // TX idles high
      {CYREG_PRT4_PC, 0x31u},        // P4.0 digital input (1), P4.1 strong (6)
      {CYREG_HSIOM_PORT_SEL4, 0x99u},
      {CYREG_PERI_CLK_DIVIDER_A00, 0x80000010u},
      {CYREG_PERI_CLK_SELECT2, 0x10u},
  };
  for (const auto& [addr, value] : expected) {
    EXPECT_EQ(registers.values[addr], value) << std::hex << addr;
  }
  // Output data before drive mode, so that no pin drives a wrong level on the way.
  for (const auto& [dr, pc] : {std::pair{CYREG_PRT1_DR, CYREG_PRT1_PC},
                               {CYREG_PRT2_DR, CYREG_PRT2_PC},
                               {CYREG_PRT4_DR, CYREG_PRT4_PC}}) {
    EXPECT_LT(registers.first_write(dr), registers.first_write(pc)) << std::hex << dr;
  }
  EXPECT_LT(registers.first_write(CYREG_PERI_CLK_DIVIDER_A00),
            registers.first_write(CYREG_PERI_CLK_SELECT2));
}

}  // namespace
