# The eight BSS words, in the order the memory map fixes. The entry routine
# zeroes them; kastrel.ld checks that nothing else lands in the BSS.
        .section .bss, "aw", @nobits
        .balign 4
        .globl  payload_left, payload_next, lzma_lc, lzma_lp
        .globl  lzma_pb, lzma_probs, kernel_size, kernel_load_addr
payload_left:     .space 4
payload_next:     .space 4
lzma_lc:          .space 4
lzma_lp:          .space 4
lzma_pb:          .space 4
lzma_probs:       .space 4
kernel_size:      .space 4
kernel_load_addr: .space 4
