// SCB0 as a standard UART: 24 MHz / 17 / 12 = 117,647 bit/s, 8 data bits, no parity, 1 stop bit.
// Only the receiver is used; the transmit pin idles high.

#include "UART_SCB.hpp"

#include "cyfitter_cfg.hpp"

extern "C" {
uint8 UART_SCB_initVar = 0u;
}

namespace {

constexpr uint32 kOversample = 12u;  // SCB clocks per bit
constexpr uint32 kBreakWidth = 10u;  // a break is a low line of 11 bit periods or more

constexpr uint32 kCtrl =
    ((kOversample - 1u) << scb_ctrl::kOvsShift) | scb_ctrl::kModeUart | scb_ctrl::kEnabled;
constexpr uint32 kUartCtrl = scb_uart_ctrl::kModeStd;  // no loop-back
constexpr uint32 kUartTxCtrl = scb_uart_rx_tx_ctrl::kStopBitsOne;
// Characters with a framing or parity error still enter the FIFO and set their error cause.
constexpr uint32 kUartRxCtrl =
    scb_uart_rx_tx_ctrl::kStopBitsOne | (kBreakWidth << scb_uart_rx_tx_ctrl::kBreakWidthShift);
constexpr uint32 kTxCtrl = scb_rx_tx_ctrl::kDataWidth8;  // LSB first
constexpr uint32 kRxCtrl = scb_rx_tx_ctrl::kDataWidth8;  // LSB first, no median filter
constexpr uint32 kRxInterrupts = scb_intr_rx::kNotEmpty;

static_assert(UART_SCB_INTR_RX_NOT_EMPTY == scb_intr_rx::kNotEmpty);
static_assert(UART_SCB_INTR_RX_ERR == (scb_intr_rx::kOverflow | scb_intr_rx::kUnderflow |
                                       scb_intr_rx::kFrameError | scb_intr_rx::kParityError));

void Init() {
  CY_SET_REG32(CYREG_SCB0_UART_CTRL, kUartCtrl);
  CY_SET_REG32(CYREG_SCB0_UART_TX_CTRL, kUartTxCtrl);
  CY_SET_REG32(CYREG_SCB0_UART_RX_CTRL, kUartRxCtrl);
  CY_SET_REG32(CYREG_SCB0_TX_CTRL, kTxCtrl);
  CY_SET_REG32(CYREG_SCB0_RX_CTRL, kRxCtrl);
  CY_SET_REG32(CYREG_SCB0_TX_FIFO_CTRL, 0u);
  CY_SET_REG32(CYREG_SCB0_RX_FIFO_CTRL, 0u);
  CY_SET_REG32(CYREG_SCB0_INTR_RX_MASK, kRxInterrupts);
}

void Enable() {
  // Route the transmit pin to the block (the chip configuration did so too; a restart after
  // the pin was handed back to firmware control needs it again).
  const uint32 sel =
      CY_GET_REG32(fitter::kUartHsiom) & ~hsiom::Field(fitter::kUartTxPin, hsiom::kPinMask);
  CY_SET_REG32(fitter::kUartHsiom, sel | hsiom::Field(fitter::kUartTxPin, hsiom::kAct1));
  // CTRL last: mode, oversampling and the enable in one write.
  CY_SET_REG32(CYREG_SCB0_CTRL, kCtrl);
}

}  // namespace

extern "C" void UART_SCB_Start(void) {
  if (UART_SCB_initVar == 0u) {
    Init();
    UART_SCB_initVar = 1u;
  }
  Enable();
}

extern "C" uint32 UART_SCB_UartGetChar(void) {
  uint32 data = 0u;
  // Reading an empty FIFO would set UNDERFLOW, so read only what is there.
  if ((CY_GET_REG32(CYREG_SCB0_RX_FIFO_STATUS) & scb_rx_fifo::kStatusUsedMask) != 0u) {
    data = CY_GET_REG32(CYREG_SCB0_RX_FIFO_RD) & scb_rx_fifo::kDataMask;
  }
  // A receive error voids the character: clear the error causes (write 1 to clear) and give 0.
  if ((CY_GET_REG32(CYREG_SCB0_INTR_RX) & UART_SCB_INTR_RX_ERR) != 0u) {
    CY_SET_REG32(CYREG_SCB0_INTR_RX, UART_SCB_INTR_RX_ERR);
    data = 0u;
  }
  return data;
}

extern "C" uint32 UART_SCB_GetRxInterruptMode(void) {
  return CY_GET_REG32(CYREG_SCB0_INTR_RX_MASK);
}

extern "C" void UART_SCB_SetRxInterruptMode(uint32 interruptMask) {
  CY_SET_REG32(CYREG_SCB0_INTR_RX_MASK, interruptMask);
}
