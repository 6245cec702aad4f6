#pragma once
// What the tests see of the firmware modules, and a fixture that puts them back to power-on state.

#include <gtest/gtest.h>

#include <array>

#include "Generated_Source/PSoC4/Tempix.hpp"
#include "Generated_Source/PSoC4/cytypes.hpp"
#include "dialscan.hpp"
#include "fakes/platform_fakes.hpp"

// The application module's interface (main.cpp).
extern "C" {
extern volatile char8 uartString[41];
extern volatile uint8 uartStrCount;
extern unsigned char inchar;
void lcd_update(void);
void InterruptRX(void);
void main_start_up(void);
void main_loop_pass(void);
}
// main() itself, renamed in the host build.
int trivane_main(void);

namespace firmware_test {

constexpr int kEncoderCount = 3;

// The encoder table as the image initialises it, captured before any test ran.
const std::array<ENCODER_t, kEncoderCount> &build_time_encoders();

// Every module variable and every fake back to power-on state. A line left waiting by an earlier
// test is taken by one loop pass (the flag is private to main.cpp) before the fakes are reset.
void reset_modules();

// The first `length` bytes of uartString, 0 bytes included.
std::string line_buffer(std::size_t length);

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_modules(); }
  void TearDown() override { fake::set_call_hook(nullptr); }
};

}  // namespace firmware_test
