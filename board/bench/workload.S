# The benchmark's synthetic boot, for the link-address placement: it writes
# a 16 MiB kernel at 0x80001000 with word stores (its first instruction a
# branch to itself), makes both caches coherent over every line of it,
# prints one byte, and jumps to it.
  .set noreorder
  .set mips32r2
  .text
  .globl _start
_start:
  li $t0, 0x80001000        # kernel address
  li $t1, 0x81001000        # 16 MiB above it
  move $t2, $t0
1:sw $t2, 0($t2)
  addiu $t2, $t2, 4
  bne $t2, $t1, 1b
  nop
  lui $t3, 0x1000           # b . (beq $0, $0, -1), then a nop
  ori $t3, $t3, 0xffff
  sw $t3, 0($t0)
  sw $zero, 4($t0)
  move $t2, $t0
2:cache 0x15, 0($t2)
  cache 0x10, 0($t2)
  addiu $t2, $t2, 32
  bne $t2, $t1, 2b
  nop
  sync
  lui $t4, 0xbe00           # one byte on the serial port
3:lw $t5, 0x0c14($t4)
  andi $t5, $t5, 0x40
  beqz $t5, 3b
  nop
  li $t5, '.'
  sw $t5, 0x0c00($t4)
4:lw $t5, 0x0c14($t4)
  andi $t5, $t5, 0x40
  beqz $t5, 4b
  nop
  jr $t0
  nop
