@ An image that measures its own SysTick latency while the thread runs nothing but load
@ multiples: a period of 101 cycles against 8-cycle LDMs puts the tick on each cycle of an LDM in
@ turn. The handler reads the SysTick counter as its second instruction; the core abandons an LDM
@ for the interrupt, so every read shows the same count. After 256 ticks the image signals that
@ the reads agreed by writing the read-only pin state register of port 2 (a hardware misuse at
@ `finished`); reads that differ end in a HardFault at `spread` (UDF).
  .syntax unified
  .cpu cortex-m0
  .thumb

  .equ SYST_CSR, 0xE000E010
  .equ SAMPLES, 0x20000000  @ reads still to take
  .equ LOW, 0x20000004      @ the lowest count read
  .equ HIGH, 0x20000008     @ the highest

  .section .vectors, "a"
  .word 0x20001000  @ initial stack pointer
  .word reset       @ reset
  .word halt        @ NMI
  .word halt        @ HardFault
  .rept 11
  .word halt        @ 4-14
  .endr
  .word systick     @ 15

  .text
  .thumb_func
  .global reset
reset:
  ldr r0, =SAMPLES
  movs r1, #0
  subs r1, #1
  str r1, [r0, #4]  @ LOW = 0xFFFFFFFF
  movs r1, #0
  str r1, [r0, #8]  @ HIGH = 0
  movs r1, #255
  adds r1, #1
  str r1, [r0]      @ SAMPLES = 256
  ldr r0, =SYST_CSR
  movs r1, #100     @ RELOAD: a period of 101 cycles
  str r1, [r0, #4]
  movs r1, #0
  str r1, [r0, #8]  @ CVR
  ldr r7, =words
  movs r1, #7       @ ENABLE, TICKINT, CLKSOURCE (CPU clock)
  str r1, [r0]
loop:
first:
  ldm r7, {r0-r5, r7}  @ r7 loads its own value back: 1 + 7 cycles
  .rept 63
  ldm r7, {r0-r5, r7}
  .endr
last:
  b loop

  .thumb_func
systick:
  ldr r0, =SYST_CSR + 8
  ldr r1, [r0]        @ the count, 3 cycles into the handler
  ldr r2, [sp, #24]   @ the return address
  ldr r3, =first + 2  @ from the second LDM (the first may follow the branch)
  cmp r2, r3
  blo done
  ldr r3, =last
  cmp r2, r3
  bhs done            @ the branch itself waits as every instruction does
  ldr r2, =SAMPLES
  ldr r3, [r2, #4]
  cmp r1, r3
  bhs 1f
  str r1, [r2, #4]
1:
  ldr r3, [r2, #8]
  cmp r1, r3
  bls 2f
  str r1, [r2, #8]
2:
  ldr r3, [r2]
  subs r3, #1
  str r3, [r2]
  bne done
  ldr r1, [r2, #4]
  ldr r3, [r2, #8]
  cmp r1, r3
  bne spread
  .thumb_func
finished:
  ldr r0, =0x40040204  @ GPIO_PRT2_PS: read only
  str r1, [r0]
done:
  bx lr
spread:
  udf #0

  .thumb_func
halt:
  b halt

  .align 2
words:
  .word 1, 2, 3, 4, 5, 6
  .word words         @ what r7 loads
  .ltorg
