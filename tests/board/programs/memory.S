# One load from a chosen address, then a halt.
  .include "board_test.inc"
  .text
  .globl _start
_start:
  lui $t0, ADDRESS >> 16     # always two instructions: the access sits at 0x8000100c
  ori $t0, $t0, ADDRESS & 0xffff
  nop
access:
  .if STORE
  sw $zero, 0($t0)
  .else
  lw $t1, 0($t0)
  .endif
  halt
