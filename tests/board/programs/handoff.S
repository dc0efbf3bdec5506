# Booted at the link address, it plays a loader: it writes a halt loop to the
# kernel address, makes the caches coherent over it (VARIANT 0) or not
# (VARIANT 1), and jumps there with a0 to a3 untouched.
  .include "board_test.inc"
  .text
  .globl _start
_start:
  li $t0, 0x80001000
  lui $t1, 0x1000        # b . (beq $0, $0, -1)
  ori $t1, $t1, 0xffff
  sw $t1, 0($t0)
  sw $zero, 4($t0)
  .if VARIANT == 0
  cache 0x15, 0($t0)
  cache 0x10, 0($t0)
  .endif
  jr $t0
  nop
