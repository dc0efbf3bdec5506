// The main routine: entered once from startup with the stack set up, the BSS
// zeroed and the boot arguments in a0 to a3. It prints the banner, reads the
// payload stream header, unpacks the kernel to the kernel address, makes the
// caches coherent over it and jumps to it; on a bad stream it halts.
#include <stdint.h>

#include "boot/boot_state.h"
#include "boot/cache.h"
#include "boot/kernel_unpack.h"
#include "boot/link_symbols.h"
#include "boot/memory_map.h"
#include "boot/payload_stream.h"
#include "console/console.h"
#include "console/hw.h"

// boot_main's frame and hand-off need exact control of registers, so its
// outer part is assembly: it saves the boot arguments, ra, s0 to s7 and fp
// before any call, runs the boot steps, and for the hand-off loads all of them
// back and jumps through t9 to the kernel, sp back at its value on arrival.
//
// Frame (72 bytes): 0..15 argument area of the callee, 16..28 a0..a3, 32 ra,
// 36..64 s0..s7, 68 fp.
asm(R"(
        .text
        .globl  boot_main
        .ent    boot_main
        .set    push
        .set    noreorder
        .set    noat
boot_main:
        addiu   $sp, $sp, -72
        sw      $a0, 16($sp)
        sw      $a1, 20($sp)
        sw      $a2, 24($sp)
        sw      $a3, 28($sp)
        sw      $ra, 32($sp)
        sw      $s0, 36($sp)
        sw      $s1, 40($sp)
        sw      $s2, 44($sp)
        sw      $s3, 48($sp)
        sw      $s4, 52($sp)
        sw      $s5, 56($sp)
        sw      $s6, 60($sp)
        sw      $s7, 64($sp)
        sw      $fp, 68($sp)
        la      $t9, boot_steps
        jalr    $t9
        nop
        move    $t9, $v0                # the kernel address, read back
        lw      $a0, 16($sp)
        lw      $a1, 20($sp)
        lw      $a2, 24($sp)
        lw      $a3, 28($sp)
        lw      $ra, 32($sp)
        lw      $s0, 36($sp)
        lw      $s1, 40($sp)
        lw      $s2, 44($sp)
        lw      $s3, 48($sp)
        lw      $s4, 52($sp)
        lw      $s5, 56($sp)
        lw      $s6, 60($sp)
        lw      $s7, 64($sp)
        lw      $fp, 68($sp)
        jr      $t9                     # the loader keeps nothing to come back to
        addiu   $sp, $sp, 72
        .set    pop
        .end    boot_main
)");

namespace {

[[noreturn]] void halt_system() {
  console_printf("\nSystem halted!\n");
  kastrel::hw::halt();
}

// Every line from the one holding the first kernel byte to the one holding
// the last, both included; the first line is handled before any comparison.
void make_kernel_executable(uint32_t first, uint32_t size) {
  const uint32_t mask = ~(kastrel::kCacheLine - 1);
  const uint32_t last_line = (first + size - 1) & mask;
  uint32_t line = first & mask;
  do {
    kastrel::make_line_executable(line);
    line += kastrel::kCacheLine;
  } while (line <= last_line);
}

}  // namespace

// Steps of the boot between the frame set-up and the hand-off. Returns the
// address to jump to; never returns on a bad stream.
extern "C" uint32_t boot_steps() {
  console_printf("\n\nKastrel kernel loader for MIPS based SoC\n");
  console_printf("Copyright (C) 2026 The Kastrel developers\n");

  kernel_load_addr = kastrel::kKernelAddress;
  set_payload_cursor(kastrel_stream_start, kastrel_stream_end);

  uint8_t header[5];
  const uint32_t size = read_payload_header(header);
  if (!properties_acceptable(header[0])) {
    console_printf("Incorrect LZMA stream properties!\n");
    halt_system();
  }
  split_properties(header[0]);

  console_printf("Decompressing kernel... ");
  if (!kernel_unpack(size)) {
    console_printf("failed, ");
    console_printf("data error!\n");
    halt_system();
  }
  console_printf("done!\n");

  const uint32_t kernel = kernel_load_addr;
  make_kernel_executable(kernel, kernel_size);
  console_printf("Starting kernel at %08x...\n\n", kernel_load_addr);
  return kernel_load_addr;
}
