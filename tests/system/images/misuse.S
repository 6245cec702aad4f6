@ An image that writes the read-only pin state register of port 2 (pc 0x14): a hardware misuse.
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
  ldr r0, =0x40040204  @ 0x10: GPIO_PRT2_PS
  movs r1, #0          @ 0x12
  str r1, [r0]         @ 0x14: read only
  .thumb_func
halt:
  b halt
  .ltorg
