#pragma once
// Host fakes of the platform layer: they implement the component headers in
// Generated_Source/PSoC4 and model what the firmware relies on, so tests can assert what the
// display shows and drive the interrupts the way the hardware would.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Generated_Source/PSoC4/cytypes.hpp"

namespace fake {

// Every platform operation appends one entry ("LCD_Char_Position(1,0)", "ENCA_Read", ...) and
// then calls the hook, if one is set. The hook may throw to end a run of the firmware.
std::vector<std::string> &calls();
void set_call_hook(std::function<void(const std::string &)> hook);
void log_call(const std::string &entry);

// Back to power-on state: empty log, no hook, every fake as after reset.
void reset_all();

namespace lcd {
// What a 4x20 HD44780 module shows: DDRAM 0x00-0x27 and 0x40-0x67, rows starting at 0x00, 0x40,
// 0x14 and 0x54, the address counter running on 0x13 -> 0x14 (row 0 into row 2), 0x27 -> 0x40
// and 0x67 -> 0x00.
std::string row(int r);
std::vector<std::string> screen();
uint8 address_counter();
// Bytes sent to the controller since reset: characters and control bytes.
int data_bytes();
int control_bytes();
bool display_on();
}  // namespace lcd

namespace uart {
// A frame arrives on the receive pin and enters the 8-entry FIFO; with the FIFO full it is lost
// and sets OVERFLOW. A frame with a framing error enters the FIFO and sets FRAME_ERROR.
void receive(uint8 byte);
void receive_with_frame_error(uint8 byte);
void receive_text(const std::string &text);
std::size_t fifo_size();
uint32 causes();  // INTR_RX
uint32 mask();    // INTR_RX_MASK
bool started();
// The block's interrupt line: high while a masked cause is set.
bool interrupt_requested();
}  // namespace uart

namespace core {
bool interrupts_enabled();
// Enters the receive handler bound to line 10, as the NVIC would, for as long as the line
// requests it and interrupts are enabled; at most `limit` entries. Answers the number of entries.
int service_rx(int limit = 100);
// Lets `count` milliseconds pass: each takes the SysTick exception through vector 15 when the
// counter and its exception are enabled and interrupts are not masked.
void elapse_ms(int count);
}  // namespace core

namespace cylib {
std::vector<uint32> &delays();
}  // namespace cylib

namespace pins {
// Quadrature phase 0 to 3 of an encoder's contacts; (A, B) = 00, 01, 11, 10. Only encoders whose
// select line is low reach the inputs; a closed contact (level 0) of any selected encoder pulls
// its input low, and with none selected both inputs read 1.
void set_phase(int encoder, int phase);
void set_levels(int encoder, uint8 a, uint8 b);
uint8 select_output();  // bits 0 to 2 as last written; 0 at power-on
std::vector<uint8> &select_writes();
}  // namespace pins

}  // namespace fake
