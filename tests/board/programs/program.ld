/* Test programs for the board: one loadable segment at the load address. */
OUTPUT_FORMAT("elf32-tradlittlemips")
ENTRY(_start)
PHDRS { text PT_LOAD; }
SECTIONS
{
  . = 0x80001000;
  .text : { *(.text) } :text
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) *(.note*) *(.data) *(.bss) }
}
