// HD44780 display on a 4-bit bus: P1.0 to P1.3 = DB4 to DB7, P1.4 = E, P1.5 = RS, P1.6 = R/W.
//
// Bus timing at 24 MHz (41.7 ns a cycle). Every bus change is one store to the port's output
// data (STR, 2 cycles), and BusDelay<n> puts n single-cycle NOPs after it. The compiler may add
// instructions between two stores but never remove the NOPs, so each figure below is a minimum.
// "At least" counts only the NOPs, which holds even if a pin changed at the end of one store and
// at the start of the next; start to start, every gap is 2 cycles longer.
//
//   RS and R/W set-up before E rises (40 ns):     kAddressSetup = 2 cycles,   83 ns
//   E pulse width high (230 ns):                  kEnableHigh   = 8 cycles,  333 ns
//   write data set-up before E falls (80 ns):     data is set with RS, so >= 2 + 8 = 10 cycles
//   hold of RS, R/W and data after E falls (10 ns), and E low time:
//                                                 kEnableLow    = 8 cycles,  333 ns
//   enable cycle, E rise to E rise (500 ns):      >= 2 + 8 + 8 = 18 cycles, 750 ns
//   read data valid after E rises (160 ns):       kReadAccess   = 6 cycles,  250 ns before the
//                                                 pin-state load; E then stays high >= 2 + 2 more
//
// Reading the busy flag never lets both sides drive DB4 to DB7: the pins become digital inputs
// before R/W and E rise, and strong outputs again only after R/W has gone low (the module
// drives the bus only while R/W = 1 and E = 1).

#include "LCD_Char.hpp"

#include "CyLib.hpp"
#include "cyfitter_cfg.hpp"

extern "C" {
uint8 LCD_Char_initVar = 0u;
}

namespace {

using namespace fitter;

constexpr uint32 kDataShift = kLcdDb4Pin;
constexpr uint32 kDataMask = 0xFu << kDataShift;
constexpr uint32 kDb7 = 1u << (kDataShift + 3u);
constexpr uint32 kE = 1u << kLcdEPin;
constexpr uint32 kRs = 1u << kLcdRsPin;
constexpr uint32 kRw = 1u << kLcdRwPin;
constexpr uint32 kBusMask = kDataMask | kE | kRs | kRw;

constexpr uint32 kDataPcMask = gpio_pc::Field(kDataShift + 0u, gpio_pc::kPinMask) |
                               gpio_pc::Field(kDataShift + 1u, gpio_pc::kPinMask) |
                               gpio_pc::Field(kDataShift + 2u, gpio_pc::kPinMask) |
                               gpio_pc::Field(kDataShift + 3u, gpio_pc::kPinMask);
constexpr uint32 kDataPcInput = gpio_pc::Field(kDataShift + 0u, gpio_pc::kDigitalHiZ) |
                                gpio_pc::Field(kDataShift + 1u, gpio_pc::kDigitalHiZ) |
                                gpio_pc::Field(kDataShift + 2u, gpio_pc::kDigitalHiZ) |
                                gpio_pc::Field(kDataShift + 3u, gpio_pc::kDigitalHiZ);
constexpr uint32 kDataPcStrong = gpio_pc::Field(kDataShift + 0u, gpio_pc::kStrong) |
                                 gpio_pc::Field(kDataShift + 1u, gpio_pc::kStrong) |
                                 gpio_pc::Field(kDataShift + 2u, gpio_pc::kStrong) |
                                 gpio_pc::Field(kDataShift + 3u, gpio_pc::kStrong);

// Bus delays in cycles (see the table at the top).
constexpr unsigned kAddressSetup = 2u;
constexpr unsigned kEnableHigh = 8u;
constexpr unsigned kEnableLow = 8u;
constexpr unsigned kReadAccess = 6u;
constexpr unsigned kReadHold = 2u;

// Ready wait: at most 404 busy-flag polls, 5 us apart. A busy poll takes about 250 cycles
// (the two read cycles about 125, the wait with its call about 130), so the wait gives up after
// about 404 x 10.7 us = 4.3 ms: almost three times the 1.52 ms of the slowest instruction
// (clear display) at the controller's nominal 270 kHz.
constexpr uint32 kReadyPolls = 404u;
constexpr uint16 kPollIntervalUs = 5u;

// Power-on initialisation for 4-bit operation.
constexpr uint32 kPowerOnWaitMs = 40u;     // > 15 ms after VCC reaches 4.5 V (40 ms at 2.7 V)
constexpr uint32 kFirstNibbleWaitMs = 5u;  // > 4.1 ms
constexpr uint16 kNibbleWaitUs = 200u;     // > 100 us, and the 37 us of each instruction
constexpr uint8 kNibble8Bit = 0x3u;
constexpr uint8 kNibble4Bit = 0x2u;

constexpr uint8 kFunctionSet4Bit2Line = 0x28u;
constexpr uint8 kDisplayOff = 0x08u;
constexpr uint8 kEntryIncrement = 0x06u;
constexpr uint8 kSetCgramAddress = 0x40u;

constexpr uint8 kRowStart[4] = {LCD_Char_ROW_0_START, LCD_Char_ROW_1_START, LCD_Char_ROW_2_START,
                                LCD_Char_ROW_3_START};

// Eight bar-graph glyphs of 8 rows, bits 4..0 = columns left to right. Codes 0 to 4: a bar
// growing from the left, 1 to 5 columns; codes 5 to 7: a bar growing from the right, 1 to 3
// columns.
constexpr uint8 kGlyphColumns[8] = {0x10u, 0x18u, 0x1Cu, 0x1Eu, 0x1Fu, 0x01u, 0x03u, 0x07u};
constexpr uint32 kGlyphRows = 8u;

template <unsigned kCycles>
[[gnu::always_inline]] inline void BusDelay() {
  __asm__ volatile(".rept %c0\n\tnop\n\t.endr" : : "i"(kCycles) : "memory");
}

inline uint32 OtherPins() { return CY_GET_REG32(kLcdDr) & ~kBusMask; }

inline void SetBus(uint32 value) { CY_SET_REG32(kLcdDr, value); }

inline void SetDataDrive(uint32 mode) {
  CY_SET_REG32(kLcdPc, (CY_GET_REG32(kLcdPc) & ~kDataPcMask) | mode);
}

// One write cycle: RS and the nibble with E low, E high, E low (the controller latches here).
void WriteNibble(uint32 rs, uint32 nibble) {
  const uint32 bus = OtherPins() | rs | ((nibble << kDataShift) & kDataMask);
  SetBus(bus);
  BusDelay<kAddressSetup>();
  SetBus(bus | kE);
  BusDelay<kEnableHigh>();
  SetBus(bus);
  BusDelay<kEnableLow>();
}

// One read cycle with RS = 0 and R/W = 1 already on the bus; answers DB4 to DB7 as read.
uint32 ReadNibble(uint32 bus) {
  SetBus(bus | kE);
  BusDelay<kReadAccess>();
  const uint32 pins = CY_GET_REG32(kLcdPs);
  BusDelay<kReadHold>();
  SetBus(bus);
  BusDelay<kEnableLow>();
  return pins;
}

// Reads the busy flag and the address counter (two read cycles, BF = DB7 of the first).
bool ReadBusy() {
  const uint32 idle = OtherPins();
  SetDataDrive(kDataPcInput);
  const uint32 read = idle | kRw;
  SetBus(read);
  BusDelay<kAddressSetup>();
  const uint32 high = ReadNibble(read);
  (void)ReadNibble(read);
  SetBus(idle);  // R/W low: from here only this side may drive the data lines
  BusDelay<kAddressSetup>();
  SetDataDrive(kDataPcStrong);
  return (high & kDb7) != 0u;
}

// Waits until the controller is ready, at most kReadyPolls polls; then goes on regardless.
void WaitReady() {
  for (uint32 poll = 0u; poll < kReadyPolls; ++poll) {
    if (!ReadBusy()) {
      return;
    }
    CyDelayUs(kPollIntervalUs);
  }
}

void WriteByte(uint32 rs, uint8 value) {
  WaitReady();
  WriteNibble(rs, static_cast<uint32>(value) >> 4);
  WriteNibble(rs, value);
}

void WriteData(uint8 value) { WriteByte(kRs, value); }

void LoadGlyphs() {
  LCD_Char_WriteControl(kSetCgramAddress);
  for (const uint8 columns : kGlyphColumns) {
    for (uint32 row = 0u; row < kGlyphRows; ++row) {
      WriteData(columns);
    }
  }
}

void Init() {
  CyDelay(kPowerOnWaitMs);
  // The controller may be in 8-bit mode or half-way through a 4-bit byte: three 0x3 nibbles put
  // it into 8-bit mode whatever its state, then 0x2 selects 4 bits. The busy flag cannot be read
  // before that, so these steps use fixed waits.
  WriteNibble(0u, kNibble8Bit);
  CyDelay(kFirstNibbleWaitMs);
  WriteNibble(0u, kNibble8Bit);
  CyDelayUs(kNibbleWaitUs);
  WriteNibble(0u, kNibble8Bit);
  CyDelayUs(kNibbleWaitUs);
  WriteNibble(0u, kNibble4Bit);

  LCD_Char_WriteControl(kFunctionSet4Bit2Line);
  LCD_Char_WriteControl(kDisplayOff);
  LCD_Char_WriteControl(LCD_Char_CLEAR_DISPLAY);
  LCD_Char_WriteControl(kEntryIncrement);
  LoadGlyphs();
  // Leaves the address counter in display memory again, at row 0, column 0.
  LCD_Char_WriteControl(LCD_Char_CLEAR_DISPLAY);
}

}  // namespace

extern "C" void LCD_Char_Start(void) {
  if (LCD_Char_initVar == 0u) {
    Init();
    LCD_Char_initVar = 1u;
  }
  LCD_Char_WriteControl(LCD_Char_DISPLAY_ON_CURSOR_OFF);
}

extern "C" void LCD_Char_Position(uint8 row, uint8 column) {
  if (row >= sizeof kRowStart) {
    return;
  }
  LCD_Char_WriteControl(static_cast<uint8>(LCD_Char_SET_DDRAM_ADDRESS | (kRowStart[row] + column)));
}

extern "C" void LCD_Char_PrintString(char8 const string[]) {
  for (const char8 *c = string; *c != '\0'; ++c) {
    WriteData(static_cast<uint8>(*c));
  }
}

extern "C" void LCD_Char_WriteControl(uint8 cByte) { WriteByte(0u, cByte); }
