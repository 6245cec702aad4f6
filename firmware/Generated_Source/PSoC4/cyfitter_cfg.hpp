#pragma once
// The chip configuration of this board: system clock, pin placement and drive modes, and the
// serial block's clock. The start-up code applies it once, before main.

#include "cydevice.hpp"
#include "cytypes.hpp"

// System clock: the IMO at 24 MHz, undivided.
#define CYDEV_BCLK__SYSCLK__HZ 24000000u
#define CYDEV_BCLK__SYSCLK__KHZ 24000u

// Pin placement. Port 1 carries the display bus, port 2 the encoders, port 4 the serial port.
namespace fitter {
// Display: P1.0 to P1.3 = DB4 to DB7, P1.4 = E, P1.5 = RS, P1.6 = R/W.
inline constexpr uint32 kLcdDr = CYREG_PRT1_DR;
inline constexpr uint32 kLcdPs = CYREG_PRT1_PS;
inline constexpr uint32 kLcdPc = CYREG_PRT1_PC;
inline constexpr uint32 kLcdDb4Pin = 0u;
inline constexpr uint32 kLcdEPin = 4u;
inline constexpr uint32 kLcdRsPin = 5u;
inline constexpr uint32 kLcdRwPin = 6u;

// Encoders: P2.0 to P2.2 = select lines of encoders 0 to 2, P2.3 = A, P2.4 = B.
inline constexpr uint32 kEncDr = CYREG_PRT2_DR;
inline constexpr uint32 kEncPs = CYREG_PRT2_PS;
inline constexpr uint32 kEncPc = CYREG_PRT2_PC;
inline constexpr uint32 kEncSel0Pin = 0u;
inline constexpr uint32 kEncSelMask = 0x7u << kEncSel0Pin;
inline constexpr uint32 kEncAPin = 3u;
inline constexpr uint32 kEncBPin = 4u;

// Serial: P4.0 = SCB0 UART RX, P4.1 = SCB0 UART TX.
inline constexpr uint32 kUartDr = CYREG_PRT4_DR;
inline constexpr uint32 kUartPc = CYREG_PRT4_PC;
inline constexpr uint32 kUartHsiom = CYREG_HSIOM_PORT_SEL4;
inline constexpr uint32 kUartRxPin = 0u;
inline constexpr uint32 kUartTxPin = 1u;

// SCB0 clock: 24 MHz / 17 = 1,411,765 Hz, 12 of them per bit.
inline constexpr uint32 kScb0ClockRatio = 17u;
}  // namespace fitter

extern "C" {
// Masks interrupts globally, then sets the clocks and the pins.
void cyfitter_cfg(void);
}
