# Keeps every register as the boot ROM left it and reads Status into k0
# before halting; the test compares the halted state with the boot ROM's.
  .include "board_test.inc"
  .text
  .globl _start
_start:
  mfc0 $k0, $12
  halt
