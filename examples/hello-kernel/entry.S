# hello-kernel's entry, its first byte at 0x80001000. The loader jumps here
# with the boot arguments in a0 to a3; they pass straight to hello_main.
        .section .text.entry, "ax", @progbits
        .set    noreorder
        .globl  _start
_start:
        b       1f
        nop
        # Header read by hello-kernel-pad: a magic word, then the size of the
        # whole image including any padding, which the checksum covers.
        .globl  hello_image_size
        .word   0x4b4c4548                # "HELK"
hello_image_size:
        .word   hello_unpadded_size
1:      la      $t9, hello_main
        jalr    $t9
        nop
2:      b       2b                        # hello_main does not return
        nop
