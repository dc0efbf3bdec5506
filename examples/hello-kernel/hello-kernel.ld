/* hello-kernel: a flat image run at the kernel address, entered at its first byte. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)
SECTIONS
{
  . = 0x80001000;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  }
  hello_unpadded_size = . - 0x80001000;
  .no_data : { *(.data .data.* .sdata* .sbss* .bss .bss.* COMMON) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note.GNU-stack) *(.gnu.attributes) *(.mdebug.*) }
}
ASSERT(SIZEOF(.no_data) == 0, "hello-kernel.ld: hello-kernel keeps no variables")
ASSERT(_start == 0x80001000, "hello-kernel.ld: the image must begin with _start")
