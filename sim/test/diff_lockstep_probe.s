@ A small image for the lockstep harness's own checks: it reads and writes the recording device
@ in all sizes, lets the values read steer branches and reach RAM, and calls a subroutine.
@ 1 + 100 x 3 = 301 device reads and 1 + 100 x 2 = 201 writes, then it spins.
  .syntax unified
  .cpu cortex-m0
  .thumb

  .section .vectors, "a"
  .word 0x20001000
  .word reset + 1

  .text
  .global reset
  .thumb_func
reset:
  cpsid i
  ldr r4, =0x40040000       @ a GPIO port block: DR at +0, PS at +4
  ldr r5, =0x20000000
  movs r0, #0x5A
  str r0, [r4]
  ldr r1, [r4]
  movs r6, #0
  movs r7, #100
loop:
  ldrb r1, [r4, #4]         @ PS: never written, reads 0
  adds r6, r6, r1
  ldrh r2, [r4]             @ DR as last written
  adds r6, r6, r2
  lsrs r3, r2, #1
  bcc even
  adds r6, #3
even:
  strb r6, [r4, #1]
  str r6, [r5]
  adds r5, #4
  bl helper
  subs r7, #1
  bne loop
done:
  b done

  .thumb_func
helper:
  push {r4, lr}
  ldr r0, [r4]
  adds r0, #1
  strh r0, [r4]
  pop {r4, pc}
