// Display fake: an HD44780 controller in 2-line mode behind the LCD_Char operations.

#include <array>

#include "Generated_Source/PSoC4/LCD_Char.hpp"
#include "platform_fakes.hpp"

namespace fake::lcd {

namespace {

constexpr int kRows = 4;
constexpr int kColumns = 20;
constexpr std::array<uint8, kRows> kRowStart = {LCD_Char_ROW_0_START, LCD_Char_ROW_1_START,
                                                LCD_Char_ROW_2_START, LCD_Char_ROW_3_START};

struct Controller {
  // Covers the full 7-bit address range, so any address set by an instruction stays within the
  // array.
  std::array<uint8, 0x80> ddram{};
  uint8 ac = 0;
  bool started = false;
  bool on = false;
  int data = 0;
  int control = 0;
};

Controller lcd;

void clear() {
  lcd.ddram.fill(' ');
  lcd.ac = 0;
}

void advance() {
  if (lcd.ac == 0x27u) {
    lcd.ac = 0x40u;
  } else if (lcd.ac == 0x67u) {
    lcd.ac = 0x00u;
  } else {
    lcd.ac = (uint8)((lcd.ac + 1u) & 0x7Fu);
  }
}

// Decodes by the highest set bit, so the address test comes first: 0xC0 sets address 0x40. Bytes
// that match no branch, such as 0x28 and 0x06, are only counted.
void instruction(uint8 byte) {
  lcd.control++;
  if ((byte & 0x80u) != 0u) {
    lcd.ac = (uint8)(byte & 0x7Fu);
  } else if (byte == 0x01u) {
    clear();
  } else if ((byte & 0xFEu) == 0x02u) {
    lcd.ac = 0;
  } else if ((byte & 0xF8u) == 0x08u) {
    lcd.on = (byte & 0x04u) != 0u;
  }
}

}  // namespace

void reset() {
  lcd = Controller{};
  // A new Controller holds zero bytes; clearing turns them into blanks, so that unwritten cells
  // compare as spaces.
  clear();
}

std::string row(int r) {
  std::string text;
  for (int c = 0; c < kColumns; c++) {
    text.push_back((char)lcd.ddram[kRowStart[r] + c]);
  }
  return text;
}

std::vector<std::string> screen() {
  std::vector<std::string> rows;
  rows.reserve(kRows);
  for (int r = 0; r < kRows; r++) {
    rows.push_back(row(r));
  }
  return rows;
}

uint8 address_counter() { return lcd.ac; }
int data_bytes() { return lcd.data; }
int control_bytes() { return lcd.control; }
bool display_on() { return lcd.on; }

}  // namespace fake::lcd

using namespace fake::lcd;

extern "C" {

void LCD_Char_Start(void) {
  fake::log_call("LCD_Char_Start");
  // Only the first start sends the set-up sequence and clears the text. A later start just
  // switches the display on.
  if (!lcd.started) {
    lcd.started = true;
    instruction(0x28u);
    instruction(0x08u);
    instruction(LCD_Char_CLEAR_DISPLAY);
    instruction(0x06u);
  }
  instruction(LCD_Char_DISPLAY_ON_CURSOR_OFF);
}

void LCD_Char_Position(uint8 row, uint8 column) {
  fake::log_call("LCD_Char_Position(" + std::to_string(row) + "," + std::to_string(column) + ")");
  // A row above 3 is logged but sends nothing, so the address counter stays where it was. The
  // column is added unchecked.
  if (row < kRows) {
    instruction((uint8)(LCD_Char_SET_DDRAM_ADDRESS | (uint8)(kRowStart[row] + column)));
  }
}

void LCD_Char_PrintString(char8 const string[]) {
  fake::log_call("LCD_Char_PrintString(\"" + std::string(string) + "\")");
  // Printing goes on from the current address and does not stop at the end of a row: a
  // 20-character title from address 0x00 leaves the counter at 0x14, the start of row 2.
  for (const char8 *p = string; *p != 0; p++) {
    lcd.ddram[lcd.ac] = (uint8)*p;
    lcd.data++;
    advance();
  }
}

void LCD_Char_WriteControl(uint8 cByte) {
  fake::log_call("LCD_Char_WriteControl(" + std::to_string(cByte) + ")");
  instruction(cByte);
}

}  // extern "C"
