# Short sequences for the board's cycle estimate. VARIANT picks the sequence,
# DISTANCE (where used) how many instructions after a result its first use
# comes: 1 is the next instruction.
  .include "board_test.inc"

  .macro nops count
  .rept \count
  nop
  .endr
  .endm

  # Ten passes of a loop whose closing branch is at the label 9.
  .macro ten_passes
  li $t2, 10
  .endm
  .macro next_pass
  addiu $t2, $t2, -1
9:bnez $t2, 1b
  nop
  .endm

  .text
  .globl _start
_start:
  li $t0, 0x80001000
  li $t1, 3
  li $t2, 5
  .if VARIANT == 0            # load, then its use
  lw $t3, 0($t0)
  nops DISTANCE-1
  addu $t4, $t3, $t3
  .elseif VARIANT == 1        # mul, then its use
  mul $t3, $t1, $t2
  nops DISTANCE-1
  addu $t4, $t3, $t3
  .elseif VARIANT == 2        # mult, then mflo, whose own result is ready at once
  mult $t1, $t2
  nops DISTANCE-1
  mflo $t3
  addu $t4, $t3, $t3
  .elseif VARIANT == 3        # a load in a delay slot, used at the branch target
  b 1f
  lw $t3, 0($t0)
1:addu $t4, $t3, $t3
  .elseif VARIANT == 4        # mul before a branch, used at its target (distance 3)
  mul $t3, $t1, $t2
  b 1f
  nop
1:addu $t4, $t3, $t3
  .elseif VARIANT == 5        # mul used in the delay slot (distance 2)
  mul $t3, $t1, $t2
  b 1f
  addu $t4, $t3, $t3
1:nop
  .elseif VARIANT == 6        # a mispredicted branch's penalty hides the mul's latency
  mul $t3, $t1, $t2
  bnez $t1, 1f
  nop
1:addu $t4, $t3, $t3
  .elseif VARIANT == 7        # a loop: taken 9 times, then not
  ten_passes
1:next_pass
  .elseif VARIANT == 8        # in the loop, a branch taken every other pass
  ten_passes
1:andi $t4, $t2, 1
  beqz $t4, 2f
  nop
  nop
2:next_pass
  .elseif VARIANT == 9        # in the loop, a branch never taken
  ten_passes
1:bltz $t1, 2f
  nop
  nop
2:next_pass
  .elseif VARIANT == 10       # in the loop, an always-taken branch and, SPAN bytes
  ten_passes                  # further on, a never-taken one
1:bnez $t1, 3f
  nop
  .space SPAN - 8
3:bltz $t1, 4f
  nop
  nop
4:next_pass
  .elseif VARIANT == 11       # a call and return, j, b, and an indirect jump
  jal 1f
  nop
  j 2f
  nop
1:jr $ra
  nop
2:la $t9, 3f
  jr $t9
  nop
3:b 4f
  nop
4:
  .elseif VARIANT == 12       # a routine run twice, its mul made a nop in between
  li $t5, 2
  la $t6, 3f
1:jal 3f
  nop
  sw $zero, 0($t6)
  cache 0x15, 0($t6)
  cache 0x10, 0($t6)
  sync
  addiu $t5, $t5, -1
  bnez $t5, 1b
  nop
  b 4f
  nop
  .balign 32
3:mul $t3, $t1, $t2
  addu $t4, $t3, $t3
  jr $ra
  nop
4:
  .endif
  halt
