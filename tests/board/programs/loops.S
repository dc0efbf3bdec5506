# Endless loops the board must end: VARIANT 0 spins on a load without
# stores (no progress), 1 stores for ever (only the budget ends it), 2 runs
# into RAM that holds the fill pattern (an exception). VARIANT 3 is no endless
# loop: a store-free loop that counts down for millions of passes (as a
# checksum over a large kernel does), then halts.
  .include "board_test.inc"
  .text
  .globl _start
_start:
  li $t0, 0x80100000
  .if VARIANT == 0
1:lw $t1, 0($t0)
  bnez $t1, 1b
  nop
  .elseif VARIANT == 1
1:sw $t1, 0($t0)
  addiu $t1, $t1, 1
  b 1b
  nop
  .elseif VARIANT == 2
  jr $t0
  nop
  .else
  li $t2, 3000000
1:lw $t1, 0($t0)
  addiu $t2, $t2, -1
  bnez $t2, 1b
  nop
  .endif
  halt
