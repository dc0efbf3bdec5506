# Sends 'K' on the serial port, then halts.
  .include "board_test.inc"
  .text
  .globl _start
_start:
  lui $t0, SERIAL_HIGH
  li $t1, 'K'
  .if VARIANT == 0       # the waits on transmitter empty, before and after
  wait_status TRANSMITTER_EMPTY
  sw $t1, TRANSMIT($t0)
  wait_status TRANSMITTER_EMPTY
  .elseif VARIANT == 1   # no wait at all
  sw $t1, TRANSMIT($t0)
  .elseif VARIANT == 2   # waits on holding register empty, which comes too early
  wait_status 0x20
  sw $t1, TRANSMIT($t0)
  .elseif VARIANT == 3   # a byte store to the transmit register
  wait_status TRANSMITTER_EMPTY
  sb $t1, TRANSMIT($t0)
  .elseif VARIANT == 4   # another register of the port: line control
  lw $t2, TRANSMIT + 0x0c($t0)
  .elseif VARIANT == 5   # a load from the transmit register
  lw $t2, TRANSMIT($t0)
  .elseif VARIANT == 6   # a byte load of the line status register
  lbu $t2, LINE_STATUS($t0)
  .endif
  halt
