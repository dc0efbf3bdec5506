/*
 * Link script of decoder-alone, linked with a payload stream (payload.lzma)
 * as the boot image is: code and strings at the link address, the stream
 * last, and the stack and the probability table where the loader has them.
 */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(decoder_alone_start)

SECTIONS
{
  . = 0x82000000;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    kastrel_stream_start = .;
    KEEP(*payload.lzma(.data))
    kastrel_stream_end = .;
  }
  kastrel_image_end = .;

  /* Reserve, eight BSS words and the stack, as boot/memory_map.h has them. */
  decoder_alone_table = ALIGN(kastrel_image_end, 32) + 0x80000 + 32 + 0x2000;
  decoder_alone_initial_sp = decoder_alone_table - 16;

  .decoder_alone_no_data : { *(.data .data.* .sdata .sdata.* .sbss .sbss.* .bss .bss.* .scommon COMMON) }

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note.GNU-stack)
    *(.gnu.attributes) *(.mdebug.*) *(.gnu.build.attributes*)
  }
}

ASSERT(SIZEOF(.decoder_alone_no_data) == 0, "decoder_alone.ld: no data or BSS: the image is .text alone")
