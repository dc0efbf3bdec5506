# decoder-alone's entry routine: the board places the image at its link
# address and jumps here. A stack, the decoding, then a halt with the
# outcome in v0 and v1.
        .section .text.entry, "ax", @progbits
        .set    noreorder
        .globl  decoder_alone_start
        .ent    decoder_alone_start
decoder_alone_start:
        la      $sp, decoder_alone_initial_sp
        jal     decoder_alone_main
        nop
1:      b       1b
        nop
        .end    decoder_alone_start
