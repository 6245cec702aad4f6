@ An image that reads from an address nothing answers: a HardFault at the load (pc 0x12).
  .syntax unified
  .cpu cortex-m0
  .thumb

  .section .vectors, "a"
  .word 0x20001000  @ initial stack pointer
  .word reset       @ reset
  .word halt        @ NMI
  .word halt        @ HardFault

  .text
  .thumb_func
  .global reset
reset:
  ldr r0, =0x30000000  @ 0x10: unmapped
  ldr r1, [r0]         @ 0x12: faults
  .thumb_func
halt:
  b halt
  .ltorg
