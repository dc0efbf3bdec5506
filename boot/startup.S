# Entry routine: the boot ROM jumps here, to the boot image's first byte, at
# whatever address it placed the image (0x80001000 for the ELF wrapper). No
# stack exists yet. Only t0 to t9 are used besides ra and sp: a0 to a3 (the
# boot arguments), s0 to s7, fp, gp, k0 and k1 reach boot_main as the boot ROM
# left them.
#
# Until the jump to boot_main this code runs at the load address: it branches
# only relatively and forms link addresses only as constants.

#define CP0_COUNT    $9
#define CP0_COMPARE  $11
#define CP0_STATUS   $12
#define CP0_CAUSE    $13
#define CP0_WATCHLO  $18
#define CP0_WATCHHI  $19

#define STATUS_CU0          0x10000000
#define STATUS_KSU_ERL_EXL_IE 0x1f

#define CACHE_LINE             32
#define HIT_WB_INV_DCACHE      0x15
#define HIT_INV_ICACHE         0x10

        .section .text.entry, "ax", @progbits
        .set    noreorder
        .set    noat
        .globl  startup
        .ent    startup
startup:
        # Coprocessor 0: no watchpoints, no pending software interrupts;
        # kernel mode with interrupts off, CU0 on, BEV and the mask kept.
        mtc0    $zero, CP0_WATCHLO
        mtc0    $zero, CP0_WATCHHI
        mtc0    $zero, CP0_CAUSE
        mfc0    $t0, CP0_STATUS
        li      $t1, STATUS_CU0 | STATUS_KSU_ERL_EXL_IE
        or      $t0, $t0, $t1
        xori    $t0, $t0, STATUS_KSU_ERL_EXL_IE
        mtc0    $t0, CP0_STATUS
        ehb
        mtc0    $zero, CP0_COUNT
        mtc0    $zero, CP0_COMPARE
        ehb

        # Where do we run? ra gets the run address of 1:, t0 holds its link
        # address; the difference is the relocation offset.
        la      $t0, 1f
        bal     1f
        nop
1:      subu    $t1, $ra, $t0
        beqz    $t1, clear_bss           # already at the link address
        nop

        # Copy the relocated range (image, alignment gap, reserve) word by
        # word from where we run to the link address, up to the BSS start.
        # Both ends are multiples of 32 and the range is never empty, so the
        # destination meets the BSS start exactly; the store of each word sits
        # in the branch's delay slot, behind the step of the destination.
        la      $t2, startup             # the link address: the image begins with us
        addu    $t3, $t2, $t1
        la      $t4, kastrel_bss_start
copy_word:
        lw      $t5, 0($t3)
        addiu   $t3, $t3, 4
        addiu   $t2, $t2, 4
        bne     $t2, $t4, copy_word
        sw      $t5, -4($t2)
copied:

        # The copy went through the data cache: write it back and drop any
        # stale instruction lines, line by line, before running it.
        li      $t6, ~(CACHE_LINE - 1)
        la      $t2, startup
        and     $t2, $t2, $t6
        and     $t4, $t4, $t6
flush_line:
        sltu    $t6, $t2, $t4
        beqz    $t6, flushed
        nop
        cache   HIT_WB_INV_DCACHE, 0($t2)
        cache   HIT_INV_ICACHE, 0($t2)
        b       flush_line
        addiu   $t2, $t2, CACHE_LINE
flushed:
        sync

clear_bss:
        la      $t2, kastrel_bss_start
        sw      $zero, 0($t2)
        sw      $zero, 4($t2)
        sw      $zero, 8($t2)
        sw      $zero, 12($t2)
        sw      $zero, 16($t2)
        sw      $zero, 20($t2)
        sw      $zero, 24($t2)
        sw      $zero, 28($t2)

        la      $sp, kastrel_initial_sp
        la      $t9, boot_main
        jr      $t9                      # first transfer to a link address
        nop
        .end    startup
