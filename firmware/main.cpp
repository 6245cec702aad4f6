// Application: start-up sequence, main loop, the encoder rows of the display and the serial line
// receiver with its hand-off to the main loop.
//
// Display layout (4 rows of 20 columns): row 0 holds the title, later the last received line;
// rows 1 to 3 hold encoders 0 to 2.

#include <stdio.h>

#include "Generated_Source/PSoC4/CyLib.hpp"
#include "Generated_Source/PSoC4/LCD_Char.hpp"
#include "Generated_Source/PSoC4/Tempix.hpp"
#include "Generated_Source/PSoC4/UART_SCB.hpp"
#include "Generated_Source/PSoC4/core_cm0.hpp"
#include "Generated_Source/PSoC4/cydevice.hpp"
#include "Generated_Source/PSoC4/isrRX.hpp"
#include "dialscan.hpp"

namespace {

constexpr uint32 kStartScreenMs = 3000u;
constexpr uint8 kLineMax = 40u;
constexpr unsigned char kCr = 13u;
constexpr unsigned char kLf = 10u;

constexpr char8 kTitle[] = "Trivane Dial Monitor";
constexpr char8 kVersion[] = "030615";

constexpr uint8 kRowWidth = 20u;

}  // namespace

extern "C" {

// Line buffer shared with the receive handler; uartStringComplet hands it over. While the flag is
// 0 only the handler writes the buffer; while it is 1 only the main loop reads it.
volatile char8 uartString[kLineMax + 1u];
volatile uint8 uartStrCount;
unsigned char inchar;

void lcd_update(void);
void InterruptRX(void);
void main_start_up(void);
void main_loop_pass(void);

}  // extern "C"

static volatile uint8 uartStringComplet;

extern "C" {

// GCC cannot carry the offset's range from the branches into snprintf and reports truncation
// that the branches rule out; snprintf is bounded by lcdRow in any case.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
void lcd_update(void) {
  const uint8 idx = encoderIdx;
  if (idx >= kEncoderCount) {
    return;  // no such encoder, and no row for it
  }
  char lcdRow[kRowWidth + 1u];
  const int index = idx;
  const uint16 value = encoders[idx].counterValue;

  LCD_Char_Position((uint8)(idx + 1u), 0u);
  // "enc:%i v:%5u c:%-4i" is 20 characters while the offset (count - 32768) takes at most 4, for
  // counts 31769 to 42767. Longer offsets would overrun the row, so a 5-character offset drops
  // the blank before "c:" and a 6-character one also the blank before "v:": the row stays 20
  // characters and no digit is lost.
  if ((value >= kCountStart - 999u) && (value <= kCountStart + 9999u)) {
    const int offset = (int)value - (int)kCountStart;  // -999 to 9999
    (void)snprintf(lcdRow, sizeof lcdRow, "enc:%i v:%5u c:%-4i", index, (unsigned)value, offset);
  } else if (value >= kCountStart - 9999u) {
    const int offset = (int)value - (int)kCountStart;  // -9999 to -1000, 10000 to 32767
    (void)snprintf(lcdRow, sizeof lcdRow, "enc:%i v:%5uc:%-4i", index, (unsigned)value, offset);
  } else {
    const int offset = (int)value - (int)kCountStart;  // -32768 to -10000
    (void)snprintf(lcdRow, sizeof lcdRow, "enc:%iv:%5uc:%-4i", index, (unsigned)value, offset);
  }
  LCD_Char_PrintString(lcdRow);
}
#pragma GCC diagnostic pop

void InterruptRX(void) {
  if ((CY_GET_REG32(CYREG_SCB0_INTR_RX_MASKED) & UART_SCB_INTR_RX_NOT_EMPTY) == 0u) {
    return;
  }
  if (uartStringComplet != 0u) {
    // A line waits. The not-empty cause is set again at once while the FIFO holds data, so it
    // must stop requesting the interrupt until the line step has taken the line; the characters
    // wait in the FIFO meanwhile.
    UART_SCB_SetRxInterruptMode(UART_SCB_GetRxInterruptMode() & ~UART_SCB_INTR_RX_NOT_EMPTY);
  } else {
    inchar = (unsigned char)UART_SCB_UartGetChar();
    if ((inchar == kCr) || (inchar == kLf) || (uartStrCount > kLineMax - 1u)) {
      // Ends the line; a CR or LF with nothing before it is ignored, and a 41st character is lost.
      if (uartStrCount != 0u) {
        uartString[uartStrCount] = 0;
        uartStrCount = 0u;
        uartStringComplet = 1u;
      }
    } else {
      uartString[uartStrCount] = (char8)inchar;
      uartStrCount = (uint8)(uartStrCount + 1u);
    }
  }
  CY_SET_REG32(CYREG_SCB0_INTR_RX, UART_SCB_INTR_RX_NOT_EMPTY);
}

void main_start_up(void) {
  LCD_Char_Start();
  UART_SCB_Start();
  encoder_init();
  isrRX_StartEx(&InterruptRX);

  LCD_Char_PrintString(kTitle);
  LCD_Char_Position(1u, 0u);
  LCD_Char_PrintString(kVersion);
  CyDelay(kStartScreenMs);

  LCD_Char_WriteControl(LCD_Char_CLEAR_DISPLAY);
  LCD_Char_PrintString(kTitle);

  // The pool's first start releases the timer encoder_init took, so take it again.
  Tempix_Start();
  encScanTimer = Tempix_GetTimer(kScanPeriodTicks);
  __enable_irq();

  for (encoderIdx = 0u; encoderIdx < kEncoderCount; encoderIdx++) {
    lcd_update();
  }
}

void main_loop_pass(void) {
  encoder_update();

  // Until the first due scan encoderIdx is still 3 from the start-up drawing: no entry to check.
  if (encoderIdx < kEncoderCount) {
    const ENCODER_t *const enc = &encoders[encoderIdx];
    if (enc->lastCounterValue != enc->counterValue) {
      lcd_update();
    }
  }

  if (uartStringComplet == 1u) {
    LCD_Char_WriteControl(LCD_Char_CLEAR_DISPLAY);
    LCD_Char_Position(0u, 0u);
    // The handler leaves the buffer alone while the flag is 1, so it may be read as plain memory.
    LCD_Char_PrintString(const_cast<char8 const *>(uartString));
    uartStringComplet = 0u;
    // The waiting characters are now taken one per interrupt, oldest first.
    UART_SCB_SetRxInterruptMode(UART_SCB_GetRxInterruptMode() | UART_SCB_INTR_RX_NOT_EMPTY);
  }
}

}  // extern "C"

int main(void) {
  main_start_up();
  for (;;) {
    main_loop_pass();
  }
}
