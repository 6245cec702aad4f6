@ Board test program: configures the pins, SCB0 and SysTick as the board is used, then mirrors
@ a mailbox in SRAM to the pins in an endless loop, so a test steers the pins by writing the
@ mailbox and reads the inputs back from it. Received bytes are stored by the SCB0 handler.

  .syntax unified
  .cpu cortex-m0
  .thumb

  .equ CPUSS_CONFIG,    0x40000000
  .equ HSIOM_PORT_SEL4, 0x40010400
  .equ CLK_DIVIDER_A00, 0x40020000
  .equ CLK_SELECT2,     0x40020208
  .equ GPIO_PRT1,       0x40040100
  .equ GPIO_PRT2,       0x40040200
  .equ GPIO_PRT4,       0x40040400
  .equ SCB0,            0x40060000
  .equ NVIC_ISER,       0xE000E100
  .equ NVIC_ICER,       0xE000E180
  .equ SYST_CSR,        0xE000E010

  @ Mailbox, above the place of a RAM vector table.
  .equ MBOX,      0x20000400
  .equ LOOPS,     0x00  @ main loop passes
  .equ TICKS,     0x04  @ SysTick entries through the flash vector table
  .equ RAM_TICKS, 0x08  @ SysTick entries through the RAM vector table
  .equ RX_COUNT,  0x0C  @ bytes received
  .equ LCD_DR,    0x10  @ copied to GPIO_PRT1_DR on every pass
  .equ LCD_PC,    0x14  @ copied to GPIO_PRT1_PC
  .equ ENC_DR,    0x18  @ copied to GPIO_PRT2_DR
  .equ PS1,       0x1C  @ GPIO_PRT1_PS as read on the last pass
  .equ PS2,       0x20  @ GPIO_PRT2_PS
  .equ COMMAND,   0x24  @ 1 RAM vectors, 2 read unmapped memory, 3 write a read-only register,
                        @ 4 poll SCB0 and port 2 from then on (no receive interrupt)
  .equ POLL_BYTES, 0x28 @ bytes the poll loop took from the receive FIFO
  .equ POLL_LAST,  0x2C @ the last of them
  .equ POLL_PINS,  0x30 @ changes of GPIO_PRT2_PS the poll loop saw
  .equ POLL_PS,    0x34 @ GPIO_PRT2_PS at the last change
  .equ RX_BUF,    0x40  @ received bytes

  .section .vectors, "a"
  .global vectors
vectors:
  .word 0x20001000
  .word reset
  .rept 13
  .word fault_handler   @ 2-14
  .endr
  .word systick         @ 15
  .rept 10
  .word fault_handler   @ IRQ 0-9
  .endr
  .word uart_rx         @ IRQ 10, SCB0
  .rept 21
  .word fault_handler   @ IRQ 11-31
  .endr

  .text
  .global reset
  .thumb_func
reset:
  @ SCB0 clock: divider A00 = 24 MHz / 17, selected for SCB0.
  ldr r0, =CLK_DIVIDER_A00
  ldr r1, =0x80000010
  str r1, [r0]
  ldr r0, =CLK_SELECT2
  movs r1, #0x10
  str r1, [r0]
  @ P4.0 digital input, P4.1 strong and high, both handed to SCB0.
  ldr r0, =GPIO_PRT4
  movs r1, #2
  str r1, [r0, #0]
  movs r1, #0x31
  str r1, [r0, #8]
  ldr r0, =HSIOM_PORT_SEL4
  movs r1, #0x99
  str r1, [r0]
  @ SCB0: standard UART, 8N1, 12 clocks per bit, NOT_EMPTY interrupt; CTRL last.
  ldr r0, =SCB0
  movs r1, #0
  str r1, [r0, #0x40]
  ldr r1, =0x000A0001
  str r1, [r0, #0x48]
  ldr r2, =0x300
  movs r1, #7
  str r1, [r0, r2]
  ldr r2, =0xFC8
  movs r1, #4
  str r1, [r0, r2]
  ldr r1, =0x8200000B
  str r1, [r0]
  ldr r0, =NVIC_ISER
  ldr r1, =(1 << 10)
  str r1, [r0]
  @ Mailbox defaults: P1.0-P1.6 strong and low; knob 0 selected, pull-ups on A and B.
  ldr r7, =MBOX
  ldr r1, =0x1B6DB6
  str r1, [r7, #LCD_PC]
  movs r1, #0x1E
  str r1, [r7, #ENC_DR]
  @ Port 2: select lines strong, A and B resistive pull-up.
  ldr r0, =GPIO_PRT2
  ldr r1, =0x25B6
  str r1, [r0, #8]
  @ SysTick every 100 us.
  ldr r0, =SYST_CSR
  ldr r1, =2399
  str r1, [r0, #4]
  movs r1, #0
  str r1, [r0, #8]
  movs r1, #7
  str r1, [r0, #0]
  cpsie i

  .global loop
  .thumb_func
loop:
  @ PS1 is read a whole pass after DR was written: the display's read data needs 160 ns.
  ldr r0, =GPIO_PRT1
  ldr r1, [r0, #4]
  str r1, [r7, #PS1]
  ldr r1, [r7, #LCD_PC]
  str r1, [r0, #8]
  ldr r1, [r7, #LCD_DR]
  str r1, [r0, #0]
  ldr r0, =GPIO_PRT2
  ldr r1, [r7, #ENC_DR]
  str r1, [r0, #0]
  ldr r1, [r0, #4]
  str r1, [r7, #PS2]
  ldr r1, [r7, #LOOPS]
  adds r1, #1
  str r1, [r7, #LOOPS]
  ldr r1, [r7, #COMMAND]
  cmp r1, #1
  beq use_ram_vectors
  cmp r1, #2
  beq read_unmapped
  cmp r1, #3
  beq write_read_only
  cmp r1, #4
  beq poll_mode
  b loop

  @ Copies the 48 vectors to SRAM, points SysTick at its RAM handler and switches.
use_ram_vectors:
  movs r1, #0
  str r1, [r7, #COMMAND]
  ldr r2, =0x20000000
  movs r3, #0
copy:
  ldr r4, [r3]
  str r4, [r2, r3]
  adds r3, #4
  cmp r3, #192
  bne copy
  ldr r4, =systick_ram
  str r4, [r2, #60]
  ldr r0, =CPUSS_CONFIG
  movs r1, #1
  str r1, [r0]
  b loop

read_unmapped:
  ldr r0, =0x30000000
  ldr r1, [r0]
  b loop

write_read_only:
  movs r1, #0
  str r1, [r7, #COMMAND]
  ldr r0, =GPIO_PRT1
  str r1, [r0, #4]
  b loop

  @ A polling receiver: waits on RX_FIFO_STATUS and on a change of the knob inputs, the way a
  @ firmware without interrupts does; SysTick goes on.
poll_mode:
  movs r1, #0
  str r1, [r7, #COMMAND]
  ldr r0, =NVIC_ICER
  ldr r1, =(1 << 10)
  str r1, [r0]
  ldr r4, =SCB0
  ldr r5, =GPIO_PRT2
  ldr r6, [r5, #4]
poll:
  ldr r2, =0x308        @ RX_FIFO_STATUS: USED in bits 8:0
  ldr r1, [r4, r2]
  lsls r1, r1, #23
  bne poll_byte
  ldr r1, [r5, #4]
  cmp r1, r6
  bne poll_pins
  b poll
poll_byte:
  ldr r2, =0x340        @ RX_FIFO_RD
  ldr r1, [r4, r2]
  str r1, [r7, #POLL_LAST]
  ldr r1, [r7, #POLL_BYTES]
  adds r1, #1
  str r1, [r7, #POLL_BYTES]
  b poll
poll_pins:
  mov r6, r1
  str r1, [r7, #POLL_PS]
  ldr r1, [r7, #POLL_PINS]
  adds r1, #1
  str r1, [r7, #POLL_PINS]
  b poll
  .ltorg

  .thumb_func
systick:
  ldr r0, =MBOX
  ldr r1, [r0, #TICKS]
  adds r1, #1
  str r1, [r0, #TICKS]
  bx lr

  .thumb_func
systick_ram:
  ldr r0, =MBOX
  ldr r1, [r0, #RAM_TICKS]
  adds r1, #1
  str r1, [r0, #RAM_TICKS]
  bx lr

  @ One byte per entry while NOT_EMPTY is set; NOT_EMPTY comes back while the FIFO holds more.
  .global uart_rx
  .thumb_func
uart_rx:
  ldr r0, =SCB0
  ldr r2, =0xFCC
  ldr r1, [r0, r2]
  movs r3, #4
  tst r1, r3
  beq 1f
  ldr r2, =0x340
  ldr r1, [r0, r2]
  ldr r2, =MBOX
  ldr r3, [r2, #RX_COUNT]
  adds r3, #RX_BUF
  strb r1, [r2, r3]
  subs r3, #(RX_BUF - 1)
  str r3, [r2, #RX_COUNT]
  ldr r2, =0xFC0
  movs r1, #4
  str r1, [r0, r2]
1:
  bx lr
  .ltorg

  .thumb_func
fault_handler:
  b fault_handler
