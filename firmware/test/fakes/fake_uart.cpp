// Serial fake: SCB0 in UART mode as the firmware sees it, with its receive interrupt registers.
// NOT_EMPTY is a condition: writing 1 clears it, but it is set again at once while the FIFO
// holds data. Error causes are events that stay set until cleared.

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

#include "Generated_Source/PSoC4/UART_SCB.hpp"
#include "Generated_Source/PSoC4/cydevice.hpp"
#include "platform_fakes.hpp"

namespace fake::uart {

namespace {

constexpr std::size_t kFifoDepth = 8;

struct Block {
  std::deque<uint8> fifo;
  uint32 intr = 0;
  uint32 mask = 0;
  bool started = false;
};

Block scb;

void arrive(uint8 byte, uint32 error) {
  // On a full FIFO the new byte is dropped together with its error cause, and the eight queued
  // bytes stay intact.
  if (scb.fifo.size() == kFifoDepth) {
    scb.intr |= UART_SCB_INTR_RX_OVERFLOW;
    return;
  }
  scb.fifo.push_back(byte);
  scb.intr |= UART_SCB_INTR_RX_NOT_EMPTY | error;
}

std::string hex(uint32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string register_name(uint32 addr) {
  switch (addr) {
    case CYREG_SCB0_INTR_RX:
      return "INTR_RX";
    case CYREG_SCB0_INTR_RX_SET:
      return "INTR_RX_SET";
    case CYREG_SCB0_INTR_RX_MASK:
      return "INTR_RX_MASK";
    case CYREG_SCB0_INTR_RX_MASKED:
      return "INTR_RX_MASKED";
    default:
      return hex(addr);
  }
}

}  // namespace

// The mask goes back to 0, so bytes that arrive before UART_SCB_Start set their cause but request
// no interrupt.
void reset() { scb = Block{}; }

void receive(uint8 byte) { arrive(byte, 0u); }
void receive_with_frame_error(uint8 byte) { arrive(byte, UART_SCB_INTR_RX_FRAME_ERROR); }
void receive_text(const std::string &text) {
  for (char c : text) {
    receive((uint8)c);
  }
}

std::size_t fifo_size() { return scb.fifo.size(); }
uint32 causes() { return scb.intr; }
uint32 mask() { return scb.mask; }
bool started() { return scb.started; }
// Masking hides a cause without clearing it, so a line resumes requesting as soon as NOT_EMPTY is
// unmasked with bytes still queued.
bool interrupt_requested() { return (scb.intr & scb.mask) != 0u; }

}  // namespace fake::uart

using fake::uart::scb;

extern "C" {

void UART_SCB_Start(void) {
  fake::log_call("UART_SCB_Start");
  scb.started = true;
  // Only NOT_EMPTY may request the interrupt; error causes are recorded without requesting it.
  scb.mask = UART_SCB_INTR_RX_NOT_EMPTY;
}

// Taking the last byte does not clear NOT_EMPTY; the caller does that by writing INTR_RX. An empty
// FIFO answers 0.
uint32 UART_SCB_UartGetChar(void) {
  fake::log_call("UART_SCB_UartGetChar");
  uint32 c = 0u;
  if (!scb.fifo.empty()) {
    c = scb.fifo.front();
    scb.fifo.pop_front();
  }
  // Error causes belong to the block, not to one byte: a pending one turns whichever character is
  // read next into 0 and is then cleared, so the following read is normal again.
  if ((scb.intr & UART_SCB_INTR_RX_ERR) != 0u) {
    scb.intr &= ~UART_SCB_INTR_RX_ERR;
    c = 0u;
  }
  return c;
}

uint32 UART_SCB_GetRxInterruptMode(void) {
  fake::log_call("UART_SCB_GetRxInterruptMode");
  return scb.mask;
}

void UART_SCB_SetRxInterruptMode(uint32 interruptMask) {
  fake::log_call("UART_SCB_SetRxInterruptMode(" + fake::uart::hex(interruptMask) + ")");
  // Replaces the whole mask, so callers that change one cause must start from the current mode.
  scb.mask = interruptMask;
}

uint32 CyHostGetReg32(uint32 addr) {
  fake::log_call("read " + fake::uart::register_name(addr));
  switch (addr) {
    case CYREG_SCB0_INTR_RX:
      return scb.intr;
    case CYREG_SCB0_INTR_RX_MASK:
      return scb.mask;
    case CYREG_SCB0_INTR_RX_MASKED:
      return scb.intr & scb.mask;
    // INTR_RX_SET has a name for the log but no read case, so reading it fails the test.
    default:
      ADD_FAILURE() << "read of a register the fakes do not have: " << fake::uart::hex(addr);
      return 0u;
  }
}

void CyHostSetReg32(uint32 addr, uint32 value) {
  fake::log_call("write " + fake::uart::register_name(addr) + "=" + fake::uart::hex(value));
  switch (addr) {
    case CYREG_SCB0_INTR_RX:
      scb.intr &= ~value;
      // With two bytes queued and one taken, the clear is undone here and the handler is entered
      // again for the second byte.
      if (!scb.fifo.empty()) {
        scb.intr |= UART_SCB_INTR_RX_NOT_EMPTY;
      }
      break;
    case CYREG_SCB0_INTR_RX_SET:
      // Raises causes without a byte arriving; bits that are already set stay set.
      scb.intr |= value;
      break;
    case CYREG_SCB0_INTR_RX_MASK:
      scb.mask = value;
      break;
    default:
      ADD_FAILURE() << "write of a register the fakes do not have or that is read only: "
                    << fake::uart::hex(addr);
      break;
  }
}

}  // extern "C"
