#pragma once
// Serial communication block 0 in UART mode: 117,647 bit/s 8N1, receive only.
// The receive FIFO holds 8 characters; FIFO not-empty is the only interrupt cause enabled.

#include "cydevice.hpp"
#include "cytypes.hpp"

// Receive interrupt causes (bits of CYREG_SCB0_INTR_RX and its mask).
#define UART_SCB_INTR_RX_NOT_EMPTY 0x04u
#define UART_SCB_INTR_RX_OVERFLOW 0x20u
#define UART_SCB_INTR_RX_UNDERFLOW 0x40u
#define UART_SCB_INTR_RX_FRAME_ERROR 0x100u
#define UART_SCB_INTR_RX_PARITY_ERROR 0x200u
#define UART_SCB_INTR_RX_ERR                                                               \
  (UART_SCB_INTR_RX_OVERFLOW | UART_SCB_INTR_RX_UNDERFLOW | UART_SCB_INTR_RX_FRAME_ERROR | \
   UART_SCB_INTR_RX_PARITY_ERROR)

extern "C" {
// 0 until the first UART_SCB_Start has configured the block.
extern uint8 UART_SCB_initVar;

// First call configures the block; every call enables it and connects its pins.
void UART_SCB_Start(void);

// Takes the oldest character from the receive FIFO, or 0 when it is empty. When a receive error
// cause is set afterwards, clears the error causes and answers 0 in place of the character.
uint32 UART_SCB_UartGetChar(void);

// Reads and writes the receive interrupt mask (which causes request the interrupt).
uint32 UART_SCB_GetRxInterruptMode(void);
void UART_SCB_SetRxInterruptMode(uint32 interruptMask);
}
