/* The board's own MIPS programs (its test programs and the benchmark
   workload): one loadable segment at the load address, as a boot image has. */
OUTPUT_FORMAT("elf32-tradlittlemips")
ENTRY(_start)
PHDRS { text PT_LOAD; }
SECTIONS
{
  . = 0x80001000;
  .text : { *(.text) } :text
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) *(.note*) *(.data) *(.bss) }
}
