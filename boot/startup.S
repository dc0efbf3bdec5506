        .section .text.entry, "ax", @progbits
        .globl startup
        .set noreorder
startup:
        b startup
        nop
