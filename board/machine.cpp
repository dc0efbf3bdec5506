// The board on Unicorn: RAM, the serial port, the caches' coherence, the
// memory-map guard, and the watch over the boot's phases.
//
// Unicorn hides three things that the board needs, so it works around them:
// `cache` and `sync` execute as no-ops (hooked at their addresses, found by
// scanning the image's code); the pc inside memory hooks is that of the
// block (the access is found again by decoding the block); and only Status
// of coprocessor 0 is reachable from outside (a short probe of mfc0/mtc0
// instructions, run from the untouched first 4 KiB of RAM, reads and sets
// the rest).
#include <lzma.h>
#include <stdio.h>
#include <string.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <memory>

#include "board/board.h"
#include "board/cache_model.h"
#include "board/cycle_model.h"
#include "board/elf_image.h"
#include "board/image_facts.h"
#include "board/mips_code.h"
#include "board/serial_port.h"
#include "boot/memory_map.h"

namespace kastrel::board {
namespace {

// KSEG0 and KSEG1 are two fixed windows onto the same low 512 MiB of physical memory, cached and
// uncached. Subtracting the window's base gives the physical address, which is also the index into
// ram_ for KSEG0.
constexpr uint32_t kKseg0 = 0x80000000u;
constexpr uint32_t kKseg1 = 0xA0000000u;
constexpr uint32_t kDevicePage = 0x1E000000u;  // physical page of the serial port
constexpr uint32_t kDevicePageSize = 0x1000u;
// Unicorn reports device accesses as offsets from the start of the mapped page, so the port's
// KSEG1 address is reduced to the same form.
constexpr uint32_t kSerialOffsetInPage = kSerialBase - kKseg1 - kDevicePage;
constexpr uint32_t kSerialSpan = 0x20;      // eight register slots
constexpr uint32_t kProbeAddress = kKseg0;  // below the load address: the loader's no-go zone
constexpr uint32_t kProbeSize = 0x100;
constexpr uint64_t kSpinPasses = 1'000'000;  // passes of a store-free loop that count as a halt
constexpr uint64_t kNeverReached = 1;        // an odd pc: "run until stopped"

// Instruction words for the probe. For example, mfc0(8, 13) is 0x40000000 | 0x00080000 |
// 0x00006800 = 0x40086800, which reads Cause into t0. The select field stays 0.
constexpr uint32_t mfc0(unsigned rt, unsigned rd) { return 0x40000000u | rt << 16 | rd << 11; }
constexpr uint32_t mtc0(unsigned rt, unsigned rd) { return 0x40800000u | rt << 16 | rd << 11; }
// An execution hazard barrier: instructions after it see the effect of the mtc0 writes before it.
constexpr uint32_t kEhb = 0x000000C0u;
// Coprocessor 0 register numbers, all at select 0.
enum Cp0 : unsigned {
  kCount = 9,
  kCompare = 11,
  kCause = 13,
  kWatchLo = 18,
  kWatchHi = 19,
};

// At least eight digits, more for a wider value. The longest text is 2 + 16 characters and the
// terminating zero, which fits the buffer.
std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
  return text;
}

// Relies on Unicorn numbering the general registers in sequence from UC_MIPS_REG_0.
int gpr_id(unsigned reg) { return UC_MIPS_REG_0 + static_cast<int>(reg); }

// Runs one boot and fills the BootResult it was given. Unicorn executes the code and calls the
// static hooks, which cast their last argument back to this object and pass the event on. block()
// does the phase tracking, counting and code checks before a block executes; the memory hooks
// check loads and stores inside it. Whatever ends the run goes through stop(), and run() copies
// the recorded end into the result. The hooks hold this object's address, so it must not move
// while the CPU exists.
class Machine {
 public:
  // The counters are sized to match counted_ranges, because block() and charge_cycles() index both
  // with the same i. Options and result are held by reference and must outlive the machine.
  Machine(const BootOptions& options, BootResult& result)
      : options_(options), result_(result), ram_(kRamSize), cache_(kKseg0, kRamSize) {
    serial_.on_byte = options.on_serial_byte;
    result_.figures.counted_instructions.assign(options.counted_ranges.size(), 0);
    result_.figures.counted_cycles.assign(options.counted_ranges.size(), 0);
  }
  // Runs before the members are destroyed, so the CPU is closed while the RAM it maps still
  // exists. The pointer is null if the CPU was never opened.
  ~Machine() {
    if (uc_) uc_close(uc_);
  }

  void run(const LoadableSegment& segment);

 private:
  // Set-up.
  void open_cpu();
  void place_image(const LoadableSegment& segment);
  void set_boot_rom_state();
  void install_hooks(const LoadableSegment& segment);
  void hook_code_sites(const std::vector<uint8_t>& image, uint32_t placed_at);

  // The probe: runs a few instructions at kProbeAddress with the board's own
  // checks off, and leaves memory, registers and pc as they were.
  void run_probe(const std::vector<uint32_t>& code, std::array<uint32_t, 32>& gpr);
  CpuState read_state();

  // Hooks.
  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* self);
  static void on_code_site(uc_engine* uc, uint64_t address, uint32_t size, void* self);
  static void on_tracked_store(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                               int64_t value, void* self);
  static void on_forbidden_access(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                                  int64_t value, void* self);
  static void on_load_tail_access(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                                  int64_t value, void* self);
  void memory_map_fault(uc_mem_type type, uint32_t address, int size, const std::string& why);
  static bool on_unmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                          int64_t value, void* self);
  static void on_exception(uc_engine* uc, uint32_t number, void* self);
  static uint64_t on_device_load(uc_engine* uc, uint64_t offset, unsigned size, void* self);
  static void on_device_store(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                              void* self);

  void block(uint32_t address, uint32_t size);
  void count_cycles(uint32_t address, uint32_t size);
  void charge_cycles(uint32_t block_address, bool kernel, uint64_t cycles);
  void hand_off(uint32_t block_address);
  void code_site(uint32_t pc);
  void device_access(uint32_t offset, unsigned size, bool store, uint32_t value, uint32_t& loaded);

  // Ending the run.
  void stop(Outcome outcome, const std::string& message, uint32_t pc);
  void fault(FaultKind kind, uint32_t address, uint32_t pc, const std::string& what);
  uint32_t pc_of_access(uint32_t address) const;
  uint32_t reg(unsigned r) const;
  uint32_t word_at(uint32_t kseg0_address) const;
  // True while the loader's rules apply. The probe's own instructions and a kernel that runs on
  // after the hand-off are exempt from them.
  bool checking() const { return !probing_ && !handed_off_; }
  uint64_t executed() const { return result_.figures.total_instructions(); }

  const BootOptions& options_;
  BootResult& result_;
  uc_engine* uc_ = nullptr;
  // The guest's physical memory itself, not a copy: Unicorn reads and writes this buffer directly,
  // so it must not be resized once it is mapped.
  std::vector<uint8_t> ram_;
  CacheModel cache_;
  CycleModel cycles_;
  SerialPort serial_;
  // Filled by install_hooks(); before the hand-off block() accepts a block only if it lies wholly
  // inside one of these.
  std::vector<AddressRange> code_ranges_;
  std::vector<uc_hook> hooks_;

  bool probing_ = false;
  // Set by run() when it starts the kernel, not by hand_off(): at the hand-off itself it is still
  // false.
  bool handed_off_ = false;
  bool link_phase_ = false;  // code at the link address has run
  // Hooks can still fire after a stop was requested, so they test this first and leave the
  // recorded end as it is.
  bool stopped_ = false;
  Outcome stop_outcome_ = Outcome::kFault;
  std::string stop_message_;
  uint32_t stop_pc_ = 0;

  uint32_t block_address_ = 0, block_size_ = 0;  // the block running now
  // The block last run through the cycle model, and whether in the kernel's
  // phase: where its branch's penalty counts.
  uint32_t cycle_block_ = 0;
  bool cycle_block_kernel_ = false;
  // Repeats of the current block since it was entered or last sampled, and the count of serial
  // accesses when it was entered.
  uint64_t spin_passes_ = 0, spin_serial_mark_ = 0;
  // The registers when a store-free loop last reached kSpinPasses: a loop
  // that leaves them unchanged over the next kSpinPasses makes no progress.
  std::optional<std::array<uint32_t, 32>> spin_registers_;
};

uint32_t Machine::reg(unsigned r) const {
  uint32_t v = 0;
  uc_reg_read(uc_, gpr_id(r), &v);
  return v;
}

// Reads through the KSEG0 window, rounding down to a word. An address outside RAM gives 0, which
// decodes as a nop.
uint32_t Machine::word_at(uint32_t address) const {
  const uint32_t physical = (address - kKseg0) & ~3u;
  if (physical >= kRamSize) return 0;
  uint32_t w;
  memcpy(&w, &ram_[physical], 4);
  return w;
}

void Machine::open_cpu() {
  if (uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc_) !=
      UC_ERR_OK)
    throw BadImage("cannot start the emulated CPU");
  // The 24Kc is MIPS32 release 2 without the DSP ASE, like the loader's
  // -march=mips32r2 code expects: a DSP instruction traps here as on a core
  // with Status.MX clear.
  uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS32_24KC);
  // The whole RAM gets the fill word here, before place_image(); filling later would overwrite the
  // image.
  const uint32_t fill = kRamFill;
  for (size_t i = 0; i < ram_.size(); i += 4) memcpy(&ram_[i], &fill, 4);
  // Mapped at physical address 0, so the KSEG0 address 0x80001000 is ram_[0x1000].
  uc_mem_map_ptr(uc_, 0, kRamSize, UC_PROT_ALL, ram_.data());
  uc_mmio_map(uc_, kDevicePage, kDevicePageSize, on_device_load, this, on_device_store, this);
}

// The segment's range must already be known to lie in RAM: read_boot_elf() sees to it for the
// address in the file, boot() for the link address.
void Machine::place_image(const LoadableSegment& segment) {
  memcpy(&ram_[segment.address - kKseg0], segment.bytes.data(), segment.bytes.size());
}

// `gpr` goes in as the register values the code starts with and comes back as those it leaves;
// entry 0 is not used. The code must fit in kProbeSize, 64 words, as no more than that is saved
// and restored. HI, LO and Status are not saved, so probe code must not change them.
void Machine::run_probe(const std::vector<uint32_t>& code, std::array<uint32_t, 32>& gpr) {
  std::array<uint32_t, 32> saved{};
  for (unsigned r = 1; r < 32; ++r) saved[r] = reg(r);
  uint32_t saved_pc = 0;
  uc_reg_read(uc_, UC_MIPS_REG_PC, &saved_pc);
  const uint32_t physical = kProbeAddress - kKseg0;
  std::vector<uint8_t> kept(ram_.begin() + physical, ram_.begin() + physical + kProbeSize);

  for (unsigned r = 1; r < 32; ++r) uc_reg_write(uc_, gpr_id(r), &gpr[r]);
  memcpy(&ram_[physical], code.data(), code.size() * 4);
  // Unicorn keeps translated code by address. Without this, a second probe could run the
  // translation of the first one, whose words were different.
  uc_ctl_remove_cache(uc_, kProbeAddress, kProbeAddress + kProbeSize);
  // Keeps the hooks from counting the probe's block or faulting it for running below the load
  // address.
  probing_ = true;
  uc_emu_start(uc_, kProbeAddress, kProbeAddress + code.size() * 4, 0, 0);
  probing_ = false;
  for (unsigned r = 1; r < 32; ++r) gpr[r] = reg(r);

  memcpy(&ram_[physical], kept.data(), kept.size());
  // The original bytes are back, so the probe's translation is dropped as well.
  uc_ctl_remove_cache(uc_, kProbeAddress, kProbeAddress + kProbeSize);
  for (unsigned r = 1; r < 32; ++r) uc_reg_write(uc_, gpr_id(r), &saved[r]);
  uc_reg_write(uc_, UC_MIPS_REG_PC, &saved_pc);
}

// Reads what Unicorn exposes directly, then fetches the other coprocessor 0 registers into t0 to
// t4 with a probe. It starts a CPU run of its own, so it is called between runs and not from a
// hook.
CpuState Machine::read_state() {
  CpuState s;
  for (unsigned r = 1; r < 32; ++r) s.gpr[r] = reg(r);
  uc_reg_read(uc_, UC_MIPS_REG_PC, &s.pc);
  uc_reg_read(uc_, UC_MIPS_REG_HI, &s.hi);
  uc_reg_read(uc_, UC_MIPS_REG_LO, &s.lo);
  uc_reg_read(uc_, UC_MIPS_REG_CP0_STATUS, &s.status);
  const unsigned kOut = 8;  // t0 upwards
  // The order fixes which register lands where: entry i is read into register 8 + i, and the
  // assignments below must follow the same order.
  const Cp0 read[] = {kCause, kCompare, kWatchLo, kWatchHi, kCount};
  std::vector<uint32_t> code;
  for (unsigned i = 0; i < std::size(read); ++i) code.push_back(mfc0(kOut + i, read[i]));
  // The probe works on a copy, so the values it loads into t0 to t4 do not replace the real
  // registers in `s`.
  std::array<uint32_t, 32> gpr = s.gpr;
  run_probe(code, gpr);
  s.cause = gpr[kOut + 0];
  s.compare = gpr[kOut + 1];
  s.watch_lo = gpr[kOut + 2];
  s.watch_hi = gpr[kOut + 3];
  s.count = gpr[kOut + 4];
  return s;
}

// Sets up the CPU as the loader finds it at its entry: coprocessor 0 first through a probe, then
// the general registers, HI, LO, Status and pc. The state is then read back as the result's
// initial state.
void Machine::set_boot_rom_state() {
  // What a boot ROM may leave behind in the registers the loader must zero.
  std::array<uint32_t, 32> gpr{};
  gpr[kT0] = kBootRomWatchLo;
  gpr[kT0 + 1] = kBootRomWatchHi;
  gpr[kT0 + 2] = kBootRomCompare;
  gpr[kT0 + 3] = kBootRomCause;
  // Cause comes after Compare because on MIPS a write to Compare clears the pending timer
  // interrupt, which is visible in Cause.
  run_probe({mtc0(kT0, kWatchLo), mtc0(kT0 + 1, kWatchHi), mtc0(kT0 + 2, kCompare),
             mtc0(kT0 + 3, kCause), kEhb},
            gpr);

  for (unsigned r = 1; r < 32; ++r) {
    uint32_t v = boot_rom_pattern(r);
    // The boot arguments replace the pattern in a0 to a3; a0 takes args[0].
    if (r >= kA0 && r <= kA3) v = options_.args[r - kA0];
    uc_reg_write(uc_, gpr_id(r), &v);
  }
  uc_reg_write(uc_, UC_MIPS_REG_HI, &kBootRomHi);
  uc_reg_write(uc_, UC_MIPS_REG_LO, &kBootRomLo);
  uc_reg_write(uc_, UC_MIPS_REG_CP0_STATUS, &options_.status);
  uc_reg_write(uc_, UC_MIPS_REG_PC, &result_.image.entry);
  result_.initial = read_state();
}

// Scans the image word by word and hooks the address of each `cache` or `sync`, so code_site()
// gets called where Unicorn itself would do nothing.
void Machine::hook_code_sites(const std::vector<uint8_t>& image, uint32_t placed_at) {
  // Only the code can hold `cache` and `sync`: stop before the payload
  // stream, whose bytes would match by chance.
  for (uint32_t x = 0; x + 4 <= result_.image.code_end; x += 4) {
    uint32_t w;
    memcpy(&w, &image[x], 4);
    if (!mips::decode_cache(w) && !mips::is_sync(w)) continue;
    // The copy at the link address runs the same instruction there.
    for (uint32_t at : {placed_at + x, kLinkAddress + x}) {
      uc_hook h;
      uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_code_site), this, at, at);
      hooks_.push_back(h);
      // Both addresses are the same in this placement, and a second hook would count each
      // operation twice.
      if (placed_at == kLinkAddress) break;
    }
  }
}

// Called after set_boot_rom_state(), with the image's ranges already planned. The hooks divide the
// address space so that ordinary loads and stores in the allowed ranges cost no callback unless a
// range is tracked.
void Machine::install_hooks(const LoadableSegment& segment) {
  const ImageFacts& f = result_.image;
  const Placement placement = options_.placement;
  uc_hook h;
  // A begin above the end, here 1 and 0, tells Unicorn to call the hook for every address.
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_exception), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), this, 1, 0);

  // Stores are tracked only where code can be: the load range, the kernel
  // range and the relocated range; the stack and the probability table, which
  // see most of the stores, stay fast.
  code_ranges_ = {f.kernel_range, f.relocated_range};
  if (placement == Placement::kLoadAddress) code_ranges_.push_back(f.load_range);
  uint32_t tracked_end = 0;
  for (const AddressRange& r : code_ranges_) tracked_end = std::max(tracked_end, r.end);
  // One hook spans from the kernel address to the highest end of the code ranges. Hook ends are
  // inclusive, hence the - 1.
  uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_tracked_store), this,
              kKernelAddress, tracked_end - 1);

  // Everything that is neither an allowed range nor the serial port.
  std::vector<AddressRange> open = allowed_ranges(f, placement);
  open.push_back({kSerialBase, kSerialBase + kSerialSpan});
  std::sort(open.begin(), open.end(),
            [](const AddressRange& a, const AddressRange& b) { return a.begin < b.begin; });
  // Walks the sorted ranges and hooks each gap between them. With `from` at 0 and a first range
  // that begins at 0x80002000, the hook covers 0 to 0x80001fff, and `from` moves to that range's
  // end. The maximum keeps it from moving back when ranges overlap.
  uint64_t from = 0;
  for (const AddressRange& r : open) {
    if (r.begin > from)
      uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                  reinterpret_cast<void*>(on_forbidden_access), this, from, r.begin - 1);
    from = std::max<uint64_t>(from, r.end);
  }
  if (from <= 0xFFFFFFFFu)
    uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void*>(on_forbidden_access), this, from, 0xFFFFFFFFu);

  // The part of the load range that the kernel does not overwrite is an allowed range, so the
  // hooks above miss it; it needs its own rule, which changes with the phase.
  if (placement == Placement::kLoadAddress && f.kernel_range.end < f.load_range.end)
    uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void*>(on_load_tail_access), this, f.kernel_range.end,
                f.load_range.end - 1);

  hook_code_sites(segment.bytes, segment.address);
}

void Machine::on_block(uc_engine*, uint64_t address, uint32_t size, void* self) {
  static_cast<Machine*>(self)->block(static_cast<uint32_t>(address), size);
}

// Called before the block executes. The order matters: close the account of the previous block,
// test for the hand-off, check that the code may run, test for a halt or the budget, and only then
// count the block. A block refused on the way is therefore not in the instruction figures.
void Machine::block(uint32_t address, uint32_t size) {
  if (probing_ || stopped_) return;
  const uint32_t previous = block_address_;
  const uint32_t instructions = size / 4;
  // The same address with another size is a different block and starts the count again.
  if (previous == address && block_size_ == size) {
    ++spin_passes_;
  } else {
    spin_passes_ = 0;
    spin_serial_mark_ = serial_.accesses();
    spin_registers_.reset();
  }
  // Recorded before any check, because pc_of_access() and on_exception() locate a fault through
  // these two.
  block_address_ = address;
  block_size_ = size;
  Figures& fig = result_.figures;
  // The block before branched here.
  charge_cycles(cycle_block_, cycle_block_kernel_, cycles_.resolve(address));

  if (!handed_off_) {
    // The kernel's address counts as the hand-off only when the block before it ran at or above
    // the link address within KSEG0. Reached from the load range, it is checked like any other
    // code.
    if (address == kKernelAddress && previous >= kLinkAddress && previous < kKseg1) {
      hand_off(address);
      return;
    }
    bool in_code = false;
    // The block must fit in a single range; one that begins inside and runs past the end is
    // refused.
    for (const AddressRange& r : code_ranges_)
      in_code = in_code || (r.contains(address) && address + size <= r.end);
    if (!in_code) {
      fault(FaultKind::kExecuteOutside, address, address,
            "executing outside the loaded image, the kernel range and the relocated range");
      return;
    }
    // Visits each cache line the block touches. With 32-byte lines, 8 bytes at 0x8200001c touch
    // the lines at 0x82000000 and 0x82000020.
    for (uint32_t line = address & ~(kCacheLine - 1); line < address + size; line += kCacheLine)
      if (!cache_.fit(line)) {
        fault(FaultKind::kStaleCode, line, address,
              "executing a line written by stores that the caches were not made coherent over");
        return;
      }
  }

  // Neither the halt loop nor a block beyond the budget runs: the figures
  // count what was executed.
  if (size == 8 && mips::branches_to_itself(word_at(address), address) &&
      word_at(address + 4) == 0) {
    stop(Outcome::kHalt, "halted at " + hex(address) + ": a branch to itself", address);
    return;
  }
  // With a budget of 100 and 96 executed, a block of 4 still runs and a block of 5 ends the boot.
  if (executed() + instructions > options_.budget) {
    stop(Outcome::kBudget,
         "the budget of " + std::to_string(options_.budget) + " instructions ran out at " +
             hex(address),
         address);
    return;
  }
  // A block belongs to a range by its first address, and counts in full even if it runs past the
  // range's end.
  for (size_t i = 0; i < options_.counted_ranges.size(); ++i)
    if (options_.counted_ranges[i].contains(address)) fig.counted_instructions[i] += instructions;
  if (handed_off_) {
    fig.kernel_instructions += instructions;
  } else {
    // Once set, it stays set: the stricter memory rules hold even if the loader jumps back below
    // the link address. It is set before the block runs, so the block's own stores already fall
    // under them.
    link_phase_ = link_phase_ || address >= kLinkAddress;
    (address >= kLinkAddress ? fig.link_phase_instructions : fig.load_phase_instructions) +=
        instructions;
  }
  count_cycles(address, size);
  // A loop that touches the serial port moves the access count away from the mark and is never
  // taken for a halt here, so waiting for the transmitter is allowed.
  if (spin_passes_ >= kSpinPasses && serial_.accesses() == spin_serial_mark_) {
    bool stores = false;
    for (uint32_t a = address; a < address + size; a += 4) {
      auto access = mips::decode_access(word_at(a));
      stores = stores || (access && access->store);
    }
    std::array<uint32_t, 32> registers{};
    for (unsigned r = 1; r < 32; ++r) registers[r] = reg(r);
    // The first time the saved registers are empty and cannot match, so they are stored and the
    // count restarts. A loop that is stuck is thus stopped after about two million passes, while
    // one that counts a register down differs at the second sample and goes on.
    if (!stores && spin_registers_ == registers) {
      stop(Outcome::kHalt,
           "halted at " + hex(address) + ": a loop without stores made no progress for " +
               std::to_string(kSpinPasses) + " passes",
           address);
      return;
    }
    spin_registers_ = registers;
    spin_passes_ = 0;
  }
}

// Remembers the block for the branch penalty that the next call of block() may charge to it.
void Machine::count_cycles(uint32_t address, uint32_t size) {
  const uint32_t physical = address - kKseg0;
  BlockCycles c{size / 4, 0};
  // The model reads the instruction words straight from ram_, so a block outside KSEG0 RAM is not
  // given to it and keeps the starting value made from its instruction count.
  if (address >= kKseg0 && uint64_t{physical} + size <= kRamSize)
    c = cycles_.run(address, &ram_[physical], size / 4);
  result_.figures.stall_cycles += c.stalls;
  charge_cycles(address, handed_off_, c.cycles);
  cycle_block_ = address;
  cycle_block_kernel_ = handed_off_;
}

// Adds to the totals of one phase and to each counted range that holds the block's first address.
// Ranges may overlap; the cycles then count in each.
void Machine::charge_cycles(uint32_t block_address, bool kernel, uint64_t cycles) {
  if (cycles == 0) return;
  Figures& f = result_.figures;
  if (kernel)
    f.kernel_cycles += cycles;
  else
    (block_address >= kLinkAddress ? f.link_phase_cycles : f.load_phase_cycles) += cycles;
  for (size_t i = 0; i < options_.counted_ranges.size(); ++i)
    if (options_.counted_ranges[i].contains(block_address)) f.counted_cycles[i] += cycles;
}

// Runs inside the block hook, before the kernel's first instruction, so registers and memory are
// as the loader left them. Cause, Compare, the watch registers and Count need a probe and are
// added by run() once the CPU has stopped.
void Machine::hand_off(uint32_t address) {
  const AddressRange& kernel = result_.image.kernel_range;
  // Every line of the kernel is checked, not just the one being entered, so a missed cache
  // operation shows even in code that would run much later.
  if (auto line = cache_.first_unfit(kernel.begin, kernel.end)) {
    fault(FaultKind::kIncoherentKernel, *line, address,
          "the kernel was entered while its line at " + hex(*line) + " is not fit to execute");
    return;
  }
  CpuState& s = result_.at_hand_off;
  for (unsigned r = 1; r < 32; ++r) s.gpr[r] = reg(r);
  s.pc = address;
  uc_reg_read(uc_, UC_MIPS_REG_HI, &s.hi);
  uc_reg_read(uc_, UC_MIPS_REG_LO, &s.lo);
  uc_reg_read(uc_, UC_MIPS_REG_CP0_STATUS, &s.status);
  const uint32_t physical = kernel.begin - kKseg0;
  // Copied now, because a kernel that runs on may change its own memory.
  result_.kernel.assign(ram_.begin() + physical, ram_.begin() + physical + kernel.size());
  result_.kernel_crc32 = lzma_crc32(result_.kernel.data(), result_.kernel.size(), 0);
  result_.serial_idle_at_hand_off = serial_.transmitter_empty();
  stop(Outcome::kHandOff,
       "handed off to the kernel at " + hex(address) + " after " + std::to_string(executed()) +
           " instructions",
       address);
}

void Machine::on_code_site(uc_engine*, uint64_t address, uint32_t, void* self) {
  static_cast<Machine*>(self)->code_site(static_cast<uint32_t>(address));
}

// Records the operation and applies it to the cache model, which decides later in block() and
// hand_off() whether a line is fit to execute.
void Machine::code_site(uint32_t pc) {
  if (!checking() || stopped_) return;
  const uint32_t w = word_at(pc);
  if (mips::is_sync(w)) {
    result_.figures.sync_pcs.push_back(pc);
    return;
  }
  auto op = mips::decode_cache(w);
  if (!op) return;
  // The offset is signed and the sum wraps at 32 bits: a base of 0x82000020 with offset -32 gives
  // 0x82000000.
  const uint32_t address = reg(op->base) + static_cast<uint32_t>(op->offset);
  const ImageFacts& f = result_.image;
  CodeRange range = CodeRange::kOther;
  if (f.relocated_range.contains(address))
    range = CodeRange::kRelocated;
  else if (f.kernel_range.contains(address))
    range = CodeRange::kKernel;
  // The range is that of the address operated on, not of the instruction; the 5-bit operation is
  // the second index.
  ++result_.figures.cache_ops[static_cast<int>(range)][op->op];
  cache_.cache_op(op->op, address);
}

void Machine::on_tracked_store(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                               void* self) {
  auto* m = static_cast<Machine*>(self);
  if (!m->checking() || m->stopped_) return;
  const uint32_t a = static_cast<uint32_t>(address);
  // Comes before the phase test, so that stores to each tracked address reach the cache model,
  // whether or not they are allowed.
  m->cache_.store(a, static_cast<unsigned>(size));
  if (!m->result_.image.relocated_range.contains(a)) return;
  // Before the link phase a store here is the loader copying and relocating itself, and whole
  // words are counted. Afterwards the code is running from this range and a store to it is a
  // fault.
  if (m->link_phase_)
    m->memory_map_fault(type, a, size,
                        "into the relocated range once the loader runs at the link address");
  else if (size == 4)
    ++m->result_.figures.relocated_words_written;
}

void Machine::on_forbidden_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                                  void* self) {
  auto* m = static_cast<Machine*>(self);
  if (!m->checking() || m->stopped_) return;
  m->memory_map_fault(type, static_cast<uint32_t>(address), size,
                      "outside the memory the image may use");
}

// The load range past the kernel range: read by the copy only, never written.
void Machine::on_load_tail_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                                  void* self) {
  auto* m = static_cast<Machine*>(self);
  if (!m->checking() || m->stopped_) return;
  // A store here is refused in either phase, a load only once the code runs at the link address.
  if (type == UC_MEM_WRITE)
    m->memory_map_fault(type, static_cast<uint32_t>(address), size,
                        "into the loaded image past the kernel range");
  else if (m->link_phase_)
    m->memory_map_fault(type, static_cast<uint32_t>(address), size,
                        "from the loaded image once the loader runs at the link address");
}

void Machine::memory_map_fault(uc_mem_type type, uint32_t address, int size,
                               const std::string& why) {
  const bool store = type == UC_MEM_WRITE;
  fault(FaultKind::kMemoryMap, address, pc_of_access(address),
        "a " + std::to_string(size) + "-byte " + (store ? "store to " : "load from ") +
            hex(address) + ", " + why);
}

// Returning false tells Unicorn that the access was not repaired, so it ends the run; the fault
// recorded here takes precedence over its error code in run().
bool Machine::on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t,
                          void* self) {
  auto* m = static_cast<Machine*>(self);
  if (m->probing_ || m->stopped_) return false;
  const uint32_t a = static_cast<uint32_t>(address);
  // For a fetch the address itself is the pc; for a load or store the pc has to be searched for in
  // the current block.
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED;
  m->fault(FaultKind::kUnmapped, a, fetch ? a : m->pc_of_access(a),
           std::string(fetch ? "fetching from " : "an access to ") + hex(a) +
               ", where there is neither RAM nor a device");
  return false;
}

void Machine::on_exception(uc_engine* uc, uint32_t number, void* self) {
  auto* m = static_cast<Machine*>(self);
  // An exception in a probe or after the end was recorded still has to stop the CPU, but must not
  // be reported as the boot's fault.
  if (m->probing_ || m->stopped_) {
    uc_emu_stop(uc);
    return;
  }
  // Unicorn reports neither the pc nor EPC of the exception: the block that
  // raised it is what is known.
  const uint32_t pc = m->block_address_;
  m->fault(FaultKind::kException, pc, pc,
           "cpu exception " + std::to_string(number) + " in the block at " + hex(pc));
}

// A refused load gives 0; the guest does not get to use it, as the run is being stopped.
uint64_t Machine::on_device_load(uc_engine*, uint64_t offset, unsigned size, void* self) {
  uint32_t loaded = 0;
  static_cast<Machine*>(self)->device_access(static_cast<uint32_t>(offset), size, false, 0, loaded);
  return loaded;
}

void Machine::on_device_store(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                              void* self) {
  uint32_t unused = 0;
  static_cast<Machine*>(self)->device_access(static_cast<uint32_t>(offset), size, true,
                                             static_cast<uint32_t>(value), unused);
}

void Machine::device_access(uint32_t offset, unsigned size, bool store, uint32_t value,
                            uint32_t& loaded) {
  if (probing_ || stopped_) return;
  // Rebuilt as the KSEG1 address that the guest used, because pc_of_access() compares it with
  // addresses formed from the guest's registers.
  const uint32_t address = kKseg1 + kDevicePage + offset;
  // An offset outside the port's slots keeps this value. Inside them the port has to set kNone for
  // the access to pass.
  FaultKind kind = FaultKind::kUnmapped;
  if (offset >= kSerialOffsetInPage && offset < kSerialOffsetInPage + kSerialSpan) {
    const uint32_t port_offset = offset - kSerialOffsetInPage;
    if (store)
      serial_.store(port_offset, size, value, kind);
    else
      loaded = serial_.load(port_offset, size, kind);
  }
  if (kind == FaultKind::kNone) {
    result_.figures.serial_bytes = serial_.sent().size();
    return;
  }
  const std::string access = std::to_string(size) + "-byte " + (store ? "store to " : "load from ");
  // This text stands for an unmapped offset; the other kinds replace it with one that names the
  // rule.
  std::string what = access + hex(address);
  if (kind == FaultKind::kSerialBusy)
    what = "a store to the transmit register while the transmitter is busy";
  else if (kind == FaultKind::kSerialAccess)
    what = access + hex(address) + ": the port takes 32-bit stores to " + hex(kSerialBase) +
           " and 32-bit loads from " + hex(kSerialBase + kSerialLineStatus) + " only";
  else if (kind == FaultKind::kSerialRegister)
    what = access + hex(address) + ", a serial port register the loader must not use";
  fault(kind, address, pc_of_access(address), what);
}

// Finds the load or store by computing each candidate's address from the current registers and
// comparing whole words, so a byte access at 0x80001002 matches 0x80001000. If nothing matches,
// the block's start is the best answer.
uint32_t Machine::pc_of_access(uint32_t address) const {
  // The registers are those of the moment of the access; the first load or
  // store of the block whose address matches is the one.
  for (uint32_t pc = block_address_; pc < block_address_ + block_size_; pc += 4) {
    auto access = mips::decode_access(word_at(pc));
    if (access &&
        ((reg(access->base) + static_cast<uint32_t>(access->offset)) & ~3u) == (address & ~3u))
      return pc;
  }
  return block_address_;
}

// The first end wins; later calls change nothing. uc_emu_stop() only asks the CPU to stop, so
// callers in block() also return at once.
void Machine::stop(Outcome outcome, const std::string& message, uint32_t pc) {
  if (stopped_) return;
  stopped_ = true;
  stop_outcome_ = outcome;
  stop_message_ = message;
  stop_pc_ = pc;
  uc_emu_stop(uc_);
}

void Machine::fault(FaultKind kind, uint32_t address, uint32_t pc, const std::string& what) {
  if (stopped_) return;
  // The structured fault describes the loader. A fault of the kernel after the hand-off appears in
  // the kernel's outcome and message alone.
  if (!handed_off_) result_.fault = {kind, address, pc};
  stop(Outcome::kFault, std::string(fault_kind_name(kind)) + ": " + what + " (pc " + hex(pc) + ")",
       pc);
}

// The steps depend on each other: the CPU and filled RAM, then the image, then the registers, then
// the hooks that need the planned ranges. It is meant for one call per machine.
void Machine::run(const LoadableSegment& segment) {
  open_cpu();
  place_image(segment);
  set_boot_rom_state();
  install_hooks(segment);

  uc_err err = uc_emu_start(uc_, result_.image.entry, kNeverReached, 0, 0);
  // Reached without a recorded end when the CPU gave up by itself; Unicorn's error text is then
  // all there is to report.
  if (!stopped_)
    stop(Outcome::kFault, std::string("the CPU stopped: ") + uc_strerror(err), block_address_);
  result_.outcome = stop_outcome_;
  result_.message = stop_message_;
  result_.pc = stop_pc_;
  if (result_.outcome == Outcome::kHandOff) {
    // Only the coprocessor 0 values are taken from this reading; the rest was captured in
    // hand_off() at the exact moment.
    CpuState probed = read_state();
    CpuState& s = result_.at_hand_off;
    s.cause = probed.cause;
    s.compare = probed.compare;
    s.watch_lo = probed.watch_lo;
    s.watch_hi = probed.watch_hi;
    s.count = probed.count;
  }

  if (result_.outcome == Outcome::kHandOff && options_.run_kernel) {
    // Switches off the loader's rules and moves all further counting to the kernel. The stop flag
    // must be cleared too, or block() would return at once and neither count nor end the run.
    handed_off_ = true;
    serial_.hand_to_kernel();
    stopped_ = false;
    err = uc_emu_start(uc_, kKernelAddress, kNeverReached, 0, 0);
    if (!stopped_)
      stop(Outcome::kFault, std::string("the CPU stopped: ") + uc_strerror(err), block_address_);
    result_.kernel_outcome = stop_outcome_;
    result_.kernel_message = stop_message_;
  }
  // The state after whichever run came last, the kernel's if it ran on.
  result_.final_state = read_state();
  Figures& f = result_.figures;
  f.conditional_branches = cycles_.conditional_branches();
  f.mispredicted_branches = cycles_.mispredicted_branches();
  f.indirect_jumps = cycles_.indirect_jumps();
  result_.serial = serial_.sent();
  result_.figures.serial_bytes = result_.serial.size();
}

}  // namespace

// These words are printed by kastrel-board as the start of its result line. The final return
// covers a value that is none of the enumerators.
const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kHandOff:
      return "hand-off";
    case Outcome::kHalt:
      return "halt";
    case Outcome::kFault:
      return "fault";
    case Outcome::kBudget:
      return "budget";
    case Outcome::kBadImage:
      return "bad image";
  }
  return "?";
}

// The name opens the message that fault() builds, before the details and the pc.
const char* fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNone:
      return "none";
    case FaultKind::kMemoryMap:
      return "memory map";
    case FaultKind::kSerialBusy:
      return "serial overrun";
    case FaultKind::kSerialAccess:
      return "serial access";
    case FaultKind::kSerialRegister:
      return "serial register";
    case FaultKind::kStaleCode:
      return "stale code";
    case FaultKind::kIncoherentKernel:
      return "incoherent kernel";
    case FaultKind::kExecuteOutside:
      return "execute outside";
    case FaultKind::kUnmapped:
      return "unmapped";
    case FaultKind::kException:
      return "exception";
  }
  return "?";
}

// Sums over the three address ranges and all operation codes.
uint64_t Figures::cache_op_total() const {
  uint64_t total = 0;
  for (const auto& by_op : cache_ops)
    for (uint64_t n : by_op) total += n;
  return total;
}

// Checks and plans everything that can be known from the file, then runs the machine. Failures
// come back as kBadImage with a message instead of an exception, so callers look at the outcome.
BootResult boot(const std::vector<uint8_t>& elf_file, const BootOptions& options) {
  BootResult result;
  LoadableSegment segment;
  try {
    segment = read_boot_elf(elf_file, kRamSize);
    if (options.placement == Placement::kLinkAddress) {
      // Address and entry move by the same amount, so the entry keeps its offset in the segment.
      // Unsigned wrap-around makes this right for a shift down as well.
      const uint32_t shift = kLinkAddress - segment.address;
      segment.address += shift;
      segment.entry += shift;
      // Calculated in 64 bits so that a large segment cannot wrap past the check. read_boot_elf()
      // tested the address in the file, not this one.
      if (uint64_t{segment.address} - kKseg0 + segment.bytes.size() > kRamSize)
        throw BadImage("the segment of " + std::to_string(segment.bytes.size()) +
                       " bytes does not fit in RAM at the link address " + hex(kLinkAddress));
    }
    // The search also bounds the code when the caller names the stream.
    const auto found = find_stream_header(segment.bytes, std::nullopt);
    const auto stream =
        options.stream_offset ? find_stream_header(segment.bytes, options.stream_offset) : found;
    // With a given offset the header is read as it stands, so an empty result means that its 13
    // bytes do not fit before the segment's end.
    if (options.stream_offset && !stream)
      throw BadImage("the payload stream offset " + hex(*options.stream_offset) +
                     " leaves no room for its 13-byte header in the " +
                     std::to_string(segment.bytes.size()) + "-byte segment");
    result.image = plan_image(static_cast<uint32_t>(segment.bytes.size()), segment.entry,
                              options.placement, stream);
    if (found) result.image.searched_stream_offset = found->offset;
    // For an entry at offset 0, a stream found at 0x3000 and one given at 0x5000, the code is
    // scanned up to 0x5000.
    result.image.code_end = code_end(result.image.image_size, segment.entry - segment.address,
                                     result.image.searched_stream_offset, options.stream_offset);
    // The run range reaches to the end of the probability table, whose size depends on lc and lp,
    // so an image that fits can still need too much memory.
    if (uint64_t{result.image.run_range.end} - kKseg0 > kRamSize)
      throw BadImage("the loader's memory ends at " + hex(result.image.run_range.end) +
                     ", beyond the 64 MiB of RAM");
  } catch (const BadImage& e) {
    result.outcome = Outcome::kBadImage;
    result.message = e.what();
    return result;
  }
  auto machine = std::make_unique<Machine>(options, result);
  try {
    machine->run(segment);
  } catch (const BadImage& e) {
    result.outcome = Outcome::kBadImage;
    result.message = e.what();
  }
  return result;
}

}  // namespace kastrel::board
