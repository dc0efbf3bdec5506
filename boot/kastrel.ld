/*
 * Link script of the boot image. kastrel-image links the loader objects with
 * the payload stream (a binary input named payload.lzma) through it, once per
 * payload: the image size fixes the BSS, the stack and the probability table.
 * The rules are those of boot/memory_map.h.
 */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(startup)

KASTREL_LINK_ADDRESS = 0x82000000;
KASTREL_RESERVE_SIZE = 0x80000;
KASTREL_STACK_SIZE = 0x2000;

SECTIONS
{
  . = KASTREL_LINK_ADDRESS;

  /* The whole boot image: code (entry routine first), strings, payload stream.
     Linked with --gc-sections: code that nothing calls is left out. */
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    kastrel_strings_start = .;
    *(.rodata .rodata.*)
    kastrel_stream_start = .;
    KEEP(*payload.lzma(.data))
    kastrel_stream_end = .;
  }
  kastrel_image_end = .;

  kastrel_reserve_start = ALIGN(32);
  .bss kastrel_reserve_start + KASTREL_RESERVE_SIZE (NOLOAD) : {
    kastrel_bss_start = .;
    KEEP(*(.bss .bss.*))
    kastrel_bss_end = .;
  }
  kastrel_stack_top = kastrel_bss_end + KASTREL_STACK_SIZE;
  kastrel_initial_sp = kastrel_stack_top - 16;

  /* The loader keeps no initialised or small data: all its state is the BSS.
     Kept here, and in .bss, even when nothing refers to it, so that
     --gc-sections cannot hide it from the checks below. */
  .kastrel_no_data : { KEEP(*(.data .data.* .sdata .sdata.* .sbss .sbss.* .scommon COMMON)) }

  /* Build notes that are no part of the image. */
  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note.GNU-stack)
    *(.gnu.attributes) *(.mdebug.*) *(.gnu.build.attributes*)
  }
}

ASSERT(startup == KASTREL_LINK_ADDRESS,
       "kastrel.ld: the image must begin with startup: put the entry routine in .text.entry")
ASSERT(kastrel_image_end == kastrel_stream_end,
       "kastrel.ld: the payload stream must be the last item of the image")
ASSERT(kastrel_stream_end >= kastrel_stream_start + 13,
       "kastrel.ld: no payload stream of at least its 13-byte header: link payload.lzma as a binary input")
ASSERT(SIZEOF(.kastrel_no_data) == 0,
       "kastrel.ld: loader objects carry initialised data; all run-time state belongs in the eight BSS words")
ASSERT(SIZEOF(.bss) == 32,
       "kastrel.ld: the BSS must hold exactly the eight words of boot_state.S and nothing else")
ASSERT(payload_left == kastrel_bss_start + 0 && payload_next == kastrel_bss_start + 4 &&
       lzma_lc == kastrel_bss_start + 8 && lzma_lp == kastrel_bss_start + 12 &&
       lzma_pb == kastrel_bss_start + 16 && lzma_probs == kastrel_bss_start + 20 &&
       kernel_size == kastrel_bss_start + 24 && kernel_load_addr == kastrel_bss_start + 28,
       "kastrel.ld: the BSS words are out of order: payload_left, payload_next, lzma_lc, lzma_lp, lzma_pb, lzma_probs, kernel_size, kernel_load_addr")
ASSERT(kastrel_bss_start == kastrel_reserve_start + KASTREL_RESERVE_SIZE,
       "kastrel.ld: the BSS must start 512 KiB above the 32-byte aligned image end")
ASSERT(kastrel_image_end - KASTREL_LINK_ADDRESS <= 0x1F7F000,
       "kastrel.ld: the boot image is over 33,026,048 bytes and would overlap its own copy")
