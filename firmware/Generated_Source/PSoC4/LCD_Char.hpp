#pragma once
// HD44780-compatible 4x20 character display on a 4-bit bus.
// Every operation waits for the display's busy flag before each byte, at most 404 polls.

#include "cytypes.hpp"

// Control bytes.
#define LCD_Char_CLEAR_DISPLAY 0x01u
#define LCD_Char_DISPLAY_ON_CURSOR_OFF 0x0Cu
#define LCD_Char_SET_DDRAM_ADDRESS 0x80u

// Start addresses of rows 0 to 3 in display data memory.
#define LCD_Char_ROW_0_START 0x00u
#define LCD_Char_ROW_1_START 0x40u
#define LCD_Char_ROW_2_START 0x14u
#define LCD_Char_ROW_3_START 0x54u

extern "C" {
// 0 until the first LCD_Char_Start has initialised the controller.
extern uint8 LCD_Char_initVar;

// First call: power-on initialisation, the eight bar-graph glyphs in codes 0 to 7, cleared
// display with the cursor at row 0, column 0. Every call: display on, cursor and blink off.
void LCD_Char_Start(void);

// Moves the cursor to the row's start address plus the column (control byte 0x80 | address).
// A row above 3 sends nothing.
void LCD_Char_Position(uint8 row, uint8 column);

// Writes the bytes before the terminating NUL at the cursor, one display address each.
void LCD_Char_PrintString(char8 const string[]);

// Sends one control byte; 1 clears the display and homes the cursor.
void LCD_Char_WriteControl(uint8 cByte);
}
