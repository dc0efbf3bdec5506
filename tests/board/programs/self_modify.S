# Writes a two-instruction routine (a halt loop) as data to 0x80100000,
# optionally makes the caches coherent over it, and jumps to it.
  .include "board_test.inc"
  .text
  .globl _start
_start:
  li $t0, 0x80100000
  lw $t1, routine
  lw $t2, routine + 4
  sw $t1, 0($t0)
  sw $t2, 4($t0)
  .if VARIANT == 0       # data cache first, then instruction cache
  cache 0x15, 0($t0)
  cache 0x10, 0($t0)
  .elseif VARIANT == 2   # the wrong order leaves the line stale
  cache 0x10, 0($t0)
  cache 0x15, 0($t0)
  .endif                 # VARIANT 1: no cache maintenance
  sync
  jr $t0
  nop
routine:
  b routine
  nop
