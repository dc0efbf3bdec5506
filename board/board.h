// The emulated board: an MT7621-like machine on Unicorn that boots a boot
// image file the way the board's boot ROM does, and judges what the loader
// does on it. It models 64 MiB of RAM, the serial port's two registers, and
// the data and instruction caches well enough to tell whether code written
// as data was made fit to execute.
//
//   BootResult r = kastrel::board::boot(read_file("kastrel.elf"), {});
//   if (r.outcome == Outcome::kHandOff) ... r.at_hand_off.gpr[kA0] ...
//
// The CPU is Unicorn's 24Kc: MIPS32 release 2 without DSP, as the loader is
// built. What Unicorn cannot show: it has no timer, so Compare reads 0 and
// Count does not run; it raises no interrupts; and it tells neither EPC nor
// the exact pc of an exception, so an exception is reported by its block.
//
// Phases: "load address" is everything run below the link address before the
// hand-off (the entry routine, when the boot ROM placed the image at the load
// address); "link address" is everything run from 0x82000000 up (with the
// link-address placement, the entry routine too); "kernel" is after the
// hand-off. Checks of the memory map, the caches and the serial protocol
// apply up to the hand-off; the kernel then owns the machine.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kastrel::board {

inline constexpr uint32_t kRamSize = 64u << 20;    // at physical 0
inline constexpr uint32_t kRamFill = 0xDEADBEEFu;  // RAM is not zeroed; as code it traps

// Register numbers of the MIPS general registers that the tests look at.
enum Gpr : unsigned {
  kAt = 1,
  kV0 = 2,
  kV1 = 3,
  kA0 = 4,
  kA1,
  kA2,
  kA3,
  kT0 = 8,
  kT9 = 25,
  kS0 = 16,
  kS7 = 23,
  kK0 = 26,
  kK1 = 27,
  kGp = 28,
  kSp = 29,
  kFp = 30,
  kRa = 31,
};

// What the boot ROM leaves in general register `reg` (1 to 31) unless an
// option says otherwise: a distinct value per register, none of them an
// address in RAM, so that a loader that relies on one shows.
inline constexpr uint32_t boot_rom_pattern(unsigned reg) { return 0xB0070000u | (reg << 8) | reg; }
inline constexpr std::array<uint32_t, 4> kDefaultArgs = {
    boot_rom_pattern(kA0), boot_rom_pattern(kA1), boot_rom_pattern(kA2), boot_rom_pattern(kA3)};
inline constexpr uint32_t kBootRomHi = 0x41414141u;
inline constexpr uint32_t kBootRomLo = 0x10101010u;

// CP0 Status at the entry: BEV (bit 22), the eight interrupt mask bits, user
// mode in KSU, ERL, EXL and IE; CU0 clear. The loader must clear bits 0 to 4,
// set CU0 and keep the rest.
inline constexpr uint32_t kDefaultStatus = 0x0040FF17u;
// Left by the boot ROM in the registers that the loader must zero, so that a
// loader that forgets one shows. The CPU keeps only its writable bits; the
// values really held are in BootResult::initial. Unicorn keeps no timer, so
// Compare reads 0 whatever was written.
inline constexpr uint32_t kBootRomCause = 0x00000300u;  // software interrupts pending
inline constexpr uint32_t kBootRomCompare = 0x00C0FFEEu;
inline constexpr uint32_t kBootRomWatchLo = 0x8000A5A0u;
inline constexpr uint32_t kBootRomWatchHi = 0x40000FF8u;

inline constexpr uint64_t kDefaultBudget = 4'000'000'000ull;

enum class Placement {
  kLoadAddress,  // the segment at its own address (0x80001000)
  kLinkAddress,  // the segment at 0x82000000, entry moved by the same offset
};

// Ranges of KSEG0 addresses, end exclusive.
struct AddressRange {
  uint32_t begin = 0, end = 0;
  bool contains(uint32_t a) const { return a >= begin && a < end; }
  uint32_t size() const { return end - begin; }
};

struct BootOptions {
  std::array<uint32_t, 4> args = kDefaultArgs;  // a0 to a3
  Placement placement = Placement::kLoadAddress;
  uint32_t status = kDefaultStatus;
  bool run_kernel = false;           // go on after the hand-off until the kernel halts
  uint64_t budget = kDefaultBudget;  // executed instructions, all phases together
  // Offset of the payload stream's header in the segment, when the caller
  // knows it; otherwise the board searches for it.
  std::optional<uint32_t> stream_offset;
  // Code ranges whose executed instructions are counted apart (for example
  // the decoder's functions, from the linked image's symbols); the counts
  // come back in Figures::counted_instructions, in the same order.
  std::vector<AddressRange> counted_ranges;
  // Called with every byte sent on the serial port, as it is sent.
  std::function<void(uint8_t)> on_serial_byte;
};

enum class Outcome {
  kHandOff,   // the kernel address reached from the loader's relocated code
  kHalt,      // the CPU spins in a loop that makes no progress
  kFault,     // the board saw something a real board would punish or hide
  kBudget,    // the instruction budget ran out
  kBadImage,  // the boot ROM refused the file; nothing ran
};

enum class FaultKind {
  kNone,
  kMemoryMap,         // a load or store outside the ranges the image may use
  kSerialBusy,        // a store to the transmit register while it is busy
  kSerialAccess,      // a serial register used other than as a 32-bit load/store
  kSerialRegister,    // another register of the serial port
  kStaleCode,         // executing a line written by stores and not made fit
  kIncoherentKernel,  // the kernel entered while a line of it is not fit
  kExecuteOutside,    // executing from memory that holds no code
  kUnmapped,          // an access to no memory and no device
  kException,         // a CPU exception (the loader installs no handler)
};

const char* outcome_name(Outcome outcome);
const char* fault_kind_name(FaultKind kind);

struct CpuState {
  std::array<uint32_t, 32> gpr{};
  uint32_t pc = 0, hi = 0, lo = 0;
  uint32_t status = 0, cause = 0, compare = 0, watch_lo = 0, watch_hi = 0;
  uint32_t count = 0;  // the CPU's Count, which runs on the host's clock: informative only
};

struct Fault {
  FaultKind kind = FaultKind::kNone;
  uint32_t address = 0;  // the access, the line or the instruction concerned
  uint32_t pc = 0;
};

// What the board learnt about the image before it ran.
struct ImageFacts {
  uint32_t image_size = 0;    // the segment's size S
  uint32_t entry = 0;         // where the boot ROM jumped
  bool stream_found = false;  // false: the largest table and kernel were allowed
  uint32_t stream_offset = 0;
  // Where the board's own search finds a stream, also when the caller named
  // one: a named offset that differs is taken as true all the same.
  std::optional<uint32_t> searched_stream_offset;
  uint32_t code_end = 0;  // segment offset where the search for `cache` and `sync` stopped
  uint32_t lc = 8, lp = 4, pb = 4;
  uint32_t kernel_size = 0;  // the header's, as the loader takes it; may be out of bounds
  AddressRange load_range, relocated_range, kernel_range, run_range;
};

enum class CodeRange { kRelocated, kKernel, kOther };

struct Figures {
  uint64_t load_phase_instructions = 0;  // below the link address before the hand-off
  uint64_t link_phase_instructions = 0;  // at the link address and above
  uint64_t kernel_instructions = 0;      // after the hand-off (run_kernel)
  uint64_t total_instructions() const {
    return load_phase_instructions + link_phase_instructions + kernel_instructions;
  }
  // Estimated cycles of an in-order single-issue pipeline (board/cycle_model.h),
  // by phase like the instructions. A mispredicted branch's penalty counts
  // where the branch ran.
  uint64_t load_phase_cycles = 0;
  uint64_t link_phase_cycles = 0;
  uint64_t kernel_cycles = 0;
  uint64_t total_cycles() const { return load_phase_cycles + link_phase_cycles + kernel_cycles; }
  uint64_t stall_cycles = 0;           // waiting for a load's, multiply's or divide's result
  uint64_t conditional_branches = 0;   // predicted
  uint64_t mispredicted_branches = 0;  // each costs the penalty
  uint64_t indirect_jumps = 0;         // jr and jalr other than jr $ra: each costs the penalty
  uint64_t serial_bytes = 0;
  uint64_t relocated_words_written = 0;  // 32-bit stores into the relocated range
  // cache_ops[range][op]: `cache` instructions by the line's range and by
  // their 5-bit operation field (0x15 data Hit Writeback Invalidate, 0x10
  // instruction Hit Invalidate).
  std::array<std::array<uint64_t, 32>, 3> cache_ops{};
  uint64_t cache_op_count(uint32_t op, CodeRange range) const {
    return cache_ops[static_cast<int>(range)][op & 31];
  }
  uint64_t cache_op_total() const;
  std::vector<uint32_t> sync_pcs;              // each executed `sync`, in order
  std::vector<uint64_t> counted_instructions;  // per BootOptions::counted_ranges
  std::vector<uint64_t> counted_cycles;        // the same ranges' estimated cycles
};

struct BootResult {
  Outcome outcome = Outcome::kBadImage;
  std::string message;  // one line: why the boot ended as it did
  uint32_t pc = 0;      // where it ended: kernel address, halt loop or faulting pc
  Fault fault;
  ImageFacts image;
  CpuState initial;             // as the boot ROM left the CPU, read back from it
  CpuState at_hand_off;         // at the kernel's first instruction (kHandOff)
  CpuState final_state;         // when the run ended
  std::vector<uint8_t> serial;  // every byte sent, in order
  // Whether the last byte had left the port when the kernel was entered: a
  // loader that does not wait after its last store leaves it busy.
  bool serial_idle_at_hand_off = false;
  std::vector<uint8_t> kernel;  // the kernel range at the hand-off
  uint32_t kernel_crc32 = 0;
  // With run_kernel: how the kernel's own run ended (kHalt, kFault or
  // kBudget) and where.
  std::optional<Outcome> kernel_outcome;
  std::string kernel_message;
  Figures figures;
};

BootResult boot(const std::vector<uint8_t>& elf_file, const BootOptions& options = {});

}  // namespace kastrel::board
