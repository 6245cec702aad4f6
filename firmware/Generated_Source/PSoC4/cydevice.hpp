#pragma once
// Register addresses of the PSoC 4200 used by the firmware, named as the chip's manual names them.
// Written from the board's chip facts; extended by the platform layer as it needs more.
// Field constants live in one namespace per register (or register group) beside the addresses.

#include "cytypes.hpp"

// ---- Memories
#define CYDEV_FLASH_BASE 0x00000000u
#define CYDEV_FLASH_SIZE 0x00008000u
#define CYDEV_SRAM_BASE 0x20000000u
#define CYDEV_SRAM_SIZE 0x00001000u

// ---- CPU subsystem
#define CYREG_CPUSS_CONFIG 0x40000000u

namespace cpuss_config {
// 1: the core fetches its vectors from the table at the start of SRAM instead of flash.
inline constexpr uint32 kVectInRam = 1u << 0;
}  // namespace cpuss_config

// ---- High-speed I/O matrix: one PORT_SEL register per port, 4 bits per pin.
#define CYREG_HSIOM_BASE 0x40010000u
#define CYREG_HSIOM_PORT_SEL4 (CYREG_HSIOM_BASE + 0x400u)

namespace hsiom {
inline constexpr uint32 kPinBits = 4u;
inline constexpr uint32 kPinMask = 0xFu;
inline constexpr uint32 kGpio = 0u;  // firmware-controlled GPIO (reset value)
inline constexpr uint32 kAct1 = 9u;  // P4.0 / P4.1: SCB0 UART RX / TX
inline constexpr uint32 Field(uint32 pin, uint32 value) { return value << (kPinBits * pin); }
}  // namespace hsiom

// ---- GPIO ports: port n at 0x40040000 + 0x100 * n.
#define CYREG_GPIO_BASE 0x40040000u
#define CYREG_PRT1_DR (CYREG_GPIO_BASE + 0x100u)
#define CYREG_PRT1_PS (CYREG_GPIO_BASE + 0x104u)
#define CYREG_PRT1_PC (CYREG_GPIO_BASE + 0x108u)
#define CYREG_PRT2_DR (CYREG_GPIO_BASE + 0x200u)
#define CYREG_PRT2_PS (CYREG_GPIO_BASE + 0x204u)
#define CYREG_PRT2_PC (CYREG_GPIO_BASE + 0x208u)
#define CYREG_PRT4_DR (CYREG_GPIO_BASE + 0x400u)
#define CYREG_PRT4_PS (CYREG_GPIO_BASE + 0x404u)
#define CYREG_PRT4_PC (CYREG_GPIO_BASE + 0x408u)

namespace gpio_pc {
// Drive modes, 3 bits per pin (pin i at bits [3i+2:3i]). The input buffer is on in modes 1 to 7.
inline constexpr uint32 kAnalogHiZ = 0u;
inline constexpr uint32 kDigitalHiZ = 1u;  // digital input
inline constexpr uint32 kResPullUp = 2u;   // strong 0, resistive 1
inline constexpr uint32 kResPullDown = 3u;
inline constexpr uint32 kOpenDrainLow = 4u;
inline constexpr uint32 kOpenDrainHigh = 5u;
inline constexpr uint32 kStrong = 6u;
inline constexpr uint32 kResPullUpDown = 7u;
inline constexpr uint32 kPinBits = 3u;
inline constexpr uint32 kPinMask = 7u;
inline constexpr uint32 Field(uint32 pin, uint32 mode) { return mode << (kPinBits * pin); }
}  // namespace gpio_pc

// ---- Peripheral clock dividers and their connection to peripherals.
#define CYREG_PERI_BASE 0x40020000u
#define CYREG_PERI_CLK_DIVIDER_A00 (CYREG_PERI_BASE + 0x000u)
#define CYREG_PERI_CLK_SELECT2 (CYREG_PERI_BASE + 0x208u)  // destination 2: SCB0

namespace peri_clk {
inline constexpr uint32 kDividerMask = 0xFFFFu;  // DIVIDER [15:0] = ratio - 1
inline constexpr uint32 kEnable = 1u << 31;
inline constexpr uint32 kSelectDividerA = 1u << 4;  // DIVIDER_ABC [5:4] = 1; DIVIDER_N [3:0]
}  // namespace peri_clk

// ---- System resources: clock selection and the internal main oscillator.
#define CYREG_SRSS_CLK_SELECT 0x400B0100u
#define CYREG_SRSS_CLK_IMO_TRIM2 0x400BFF2Cu

namespace srss_clk_select {
inline constexpr uint32 kDirectSelMask = 7u << 0;   // 0 = IMO
inline constexpr uint32 kHfclkSelMask = 3u << 16;   // 0 = direct
inline constexpr uint32 kHalfEn = 1u << 18;         // needed only above 24 MHz
inline constexpr uint32 kSysclkDivMask = 7u << 19;  // 0: SYSCLK = HFCLK
}  // namespace srss_clk_select

namespace srss_imo_trim2 {
inline constexpr uint32 kFreqMask = 0x3Fu;
inline constexpr uint32 kFreq24MHz = 25u;
}  // namespace srss_imo_trim2

// ---- Serial communication block 0
#define CYREG_SCB0_BASE 0x40060000u
#define CYREG_SCB0_CTRL (CYREG_SCB0_BASE + 0x000u)
#define CYREG_SCB0_UART_CTRL (CYREG_SCB0_BASE + 0x040u)
#define CYREG_SCB0_UART_TX_CTRL (CYREG_SCB0_BASE + 0x044u)
#define CYREG_SCB0_UART_RX_CTRL (CYREG_SCB0_BASE + 0x048u)
#define CYREG_SCB0_TX_CTRL (CYREG_SCB0_BASE + 0x200u)
#define CYREG_SCB0_TX_FIFO_CTRL (CYREG_SCB0_BASE + 0x204u)
#define CYREG_SCB0_TX_FIFO_STATUS (CYREG_SCB0_BASE + 0x208u)
#define CYREG_SCB0_TX_FIFO_WR (CYREG_SCB0_BASE + 0x240u)
#define CYREG_SCB0_RX_CTRL (CYREG_SCB0_BASE + 0x300u)
#define CYREG_SCB0_RX_FIFO_CTRL (CYREG_SCB0_BASE + 0x304u)
#define CYREG_SCB0_RX_FIFO_STATUS (CYREG_SCB0_BASE + 0x308u)
#define CYREG_SCB0_RX_FIFO_RD (CYREG_SCB0_BASE + 0x340u)
#define CYREG_SCB0_RX_FIFO_RD_SILENT (CYREG_SCB0_BASE + 0x344u)
#define CYREG_SCB0_INTR_CAUSE (CYREG_SCB0_BASE + 0xE00u)
#define CYREG_SCB0_INTR_RX (CYREG_SCB0_BASE + 0xFC0u)
#define CYREG_SCB0_INTR_RX_SET (CYREG_SCB0_BASE + 0xFC4u)
#define CYREG_SCB0_INTR_RX_MASK (CYREG_SCB0_BASE + 0xFC8u)
#define CYREG_SCB0_INTR_RX_MASKED (CYREG_SCB0_BASE + 0xFCCu)

namespace scb_ctrl {
inline constexpr uint32 kOvsShift = 0u;  // OVS [3:0]: bit period = OVS + 1 SCB clocks
inline constexpr uint32 kOvsMask = 0xFu;
inline constexpr uint32 kByteMode = 1u << 11;
inline constexpr uint32 kModeUart = 2u << 24;  // MODE [25:24]
inline constexpr uint32 kEnabled = 1u << 31;
}  // namespace scb_ctrl

namespace scb_uart_ctrl {
inline constexpr uint32 kLoopback = 1u << 16;
inline constexpr uint32 kModeStd = 0u << 24;  // MODE [25:24]: standard UART
}  // namespace scb_uart_ctrl

namespace scb_uart_rx_tx_ctrl {
// Shared by UART_TX_CTRL and UART_RX_CTRL.
inline constexpr uint32 kStopBitsOne = 1u;  // STOP_BITS [2:0]: stop length in half bits - 1
inline constexpr uint32 kParity = 1u << 4;
inline constexpr uint32 kParityEnabled = 1u << 5;
// UART_RX_CTRL only.
inline constexpr uint32 kPolarity = 1u << 6;
inline constexpr uint32 kDropOnParityError = 1u << 8;
inline constexpr uint32 kDropOnFrameError = 1u << 9;
inline constexpr uint32 kBreakWidthShift = 16u;  // BREAK_WIDTH [19:16]
}  // namespace scb_uart_rx_tx_ctrl

namespace scb_rx_tx_ctrl {
// Shared by TX_CTRL and RX_CTRL.
inline constexpr uint32 kDataWidth8 = 7u;  // DATA_WIDTH [3:0] = bits - 1
inline constexpr uint32 kMsbFirst = 1u << 8;
inline constexpr uint32 kMedian = 1u << 9;  // RX_CTRL only
}  // namespace scb_rx_tx_ctrl

namespace scb_rx_fifo {
inline constexpr uint32 kCtrlClear = 1u << 16;
inline constexpr uint32 kStatusUsedMask = 0x1Fu;  // RX_FIFO_STATUS.USED [4:0]
inline constexpr uint32 kDataMask = 0xFFu;        // 8 data bits
}  // namespace scb_rx_fifo

namespace scb_intr_rx {
inline constexpr uint32 kTrigger = 1u << 0;
inline constexpr uint32 kNotEmpty = 1u << 2;
inline constexpr uint32 kFull = 1u << 3;
inline constexpr uint32 kOverflow = 1u << 5;
inline constexpr uint32 kUnderflow = 1u << 6;
inline constexpr uint32 kBlocked = 1u << 7;
inline constexpr uint32 kFrameError = 1u << 8;
inline constexpr uint32 kParityError = 1u << 9;
inline constexpr uint32 kBaudDetect = 1u << 10;
inline constexpr uint32 kBreakDetect = 1u << 11;
}  // namespace scb_intr_rx
