// Tiny MIPS programs booted on the board: each does one thing right or one
// thing wrong, and the board must say which.
#include <gtest/gtest.h>
#include <string.h>

#include "board_test_support.h"
#include "boot/memory_map.h"

namespace kastrel::board {
namespace {

namespace testing = kastrel::board::testing;
using testing::boot_program;
using testing::text;

// Boots small programs and hand-built images through boot() and checks the BootResult: how the
// boot ended, the fault with its address and instruction, the serial bytes, the counters and the
// CPU state. boot_program runs assembled programs by name, while code_and_stream and
// boot_storing_image build segments from raw instruction words where a test must control the
// payload stream. Tests share no state, since each boot gets its own BootOptions. The load address
// and the kernel address are both 0x80001000, so many expected addresses are offsets from it;
// Placement::kLinkAddress starts the segment at the link address instead.
constexpr uint32_t kAccessPc = 0x8000100C;  // the one load or store of memory.S

TEST(BoardSerial, SendsTheByteOfAProgramThatWaitsForTheTransmitter) {
  const BootResult r = boot_program("serial_waits");
  ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
  EXPECT_EQ(text(r.serial), "K");
  EXPECT_EQ(r.figures.serial_bytes, 1u);
}

TEST(BoardSerial, PassesEachByteToTheLiveOutputAsItIsSent) {
  std::string live;
  BootOptions options;
  // The callback holds a reference to `live`, so `live` must outlive the boot. The result of
  // boot_program is dropped on purpose of the check: the byte has to arrive through the callback.
  options.on_serial_byte = [&](uint8_t b) { live.push_back(static_cast<char>(b)); };
  boot_program("serial_waits", options);
  EXPECT_EQ(live, "K");
}

struct FaultCase {
  const char* program;
  FaultKind kind;
  // For a refused load or store this is the data address; for the cache cases it is the address of
  // the code that is not coherent.
  uint32_t address;
  Placement placement = Placement::kLoadAddress;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// shown as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.program; }

class BoardFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BoardFaults, StopTheBootWithKindAndAddress) {
  const FaultCase& c = GetParam();
  BootOptions options;
  options.placement = c.placement;
  const BootResult r = boot_program(c.program, options);
  ASSERT_EQ(r.outcome, Outcome::kFault) << r.message;
  EXPECT_EQ(r.fault.kind, c.kind) << r.message;
  EXPECT_EQ(r.fault.address, c.address) << r.message;
  // A refused serial access must not also deliver its byte, so the serial output stays empty even
  // for the faulting stores.
  EXPECT_TRUE(r.serial.empty());
}

// Not waiting and polling the wrong bit end in the same kSerialBusy at the transmit address. The
// other cases separate a wrong kind of access to a known register (kSerialAccess) from an access
// to a register the board does not offer (kSerialRegister).
INSTANTIATE_TEST_SUITE_P(
    SerialPort, BoardFaults,
    ::testing::Values(FaultCase{"serial_no_wait", FaultKind::kSerialBusy, 0xBE000C00},
                      FaultCase{"serial_wrong_bit", FaultKind::kSerialBusy, 0xBE000C00},
                      FaultCase{"serial_byte_store", FaultKind::kSerialAccess, 0xBE000C00},
                      FaultCase{"serial_other_register", FaultKind::kSerialRegister, 0xBE000C0C},
                      FaultCase{"serial_load_transmit", FaultKind::kSerialAccess, 0xBE000C00},
                      FaultCase{"serial_byte_load", FaultKind::kSerialAccess, 0xBE000C14}));

// The addresses sit just outside what is allowed or name allowed memory through another segment:
// 0x80000FFC is one word below the load address, 0xA0001000 is the kseg1 view of the load address,
// and 0x9E000C14 is the kseg0 view of the serial register at 0xBE000C14. The check therefore has
// to compare virtual addresses, not physical ones.
INSTANTIATE_TEST_SUITE_P(
    MemoryMap, BoardFaults,
    ::testing::Values(FaultCase{"load_below_load_address", FaultKind::kMemoryMap, 0x80000FFC},
                      FaultCase{"store_below_load_address", FaultKind::kMemoryMap, 0x80000000},
                      FaultCase{"load_kseg1_ram", FaultKind::kMemoryMap, 0xA0001000},
                      FaultCase{"load_kseg0_serial_alias", FaultKind::kMemoryMap, 0x9E000C14},
                      FaultCase{"load_kuseg", FaultKind::kMemoryMap, 0x00001000},
                      FaultCase{"store_beyond_table", FaultKind::kMemoryMap, 0x83800000},
                      // Only the copy writes the relocated range.
                      FaultCase{"store_relocated_range", FaultKind::kMemoryMap, 0x82000100,
                                Placement::kLinkAddress}));

// The first two cases fault when the program runs the code it wrote at 0x80100000. The third
// faults at the hand-off, so it needs the link address, and it names the kernel address.
INSTANTIATE_TEST_SUITE_P(
    Caches, BoardFaults,
    ::testing::Values(FaultCase{"self_modify_unflushed", FaultKind::kStaleCode, 0x80100000},
                      FaultCase{"self_modify_wrong_order", FaultKind::kStaleCode, 0x80100000},
                      FaultCase{"handoff_unflushed", FaultKind::kIncoherentKernel, kKernelAddress,
                                Placement::kLinkAddress}));

TEST(BoardMemoryMap, NamesTheInstructionOfAForbiddenAccess) {
  const BootResult r = boot_program("load_below_load_address");
  // 0x8000100C is the fourth instruction from the load address. Both the fault and the final pc
  // must name the access itself, not the instruction after it.
  EXPECT_EQ(r.fault.pc, kAccessPc);
  EXPECT_EQ(r.pc, kAccessPc);
  EXPECT_NE(r.message.find("0x80000ffc"), std::string::npos) << r.message;
}

TEST(BoardMemoryMap, LetsTheLoadedImageBeRead) {
  const BootResult r = boot_program("load_load_address");
  EXPECT_EQ(r.outcome, Outcome::kHalt) << r.message;
}

// A segment of `code` followed by the payload stream of a kernel of
// `kernel_size` bytes, with `size_field` in its header's size field.
std::vector<uint8_t> code_and_stream(const std::vector<uint32_t>& code, size_t kernel_size,
                                     uint64_t size_field) {
  // The arguments 0, 2, 2 are lc, lp and pb; the test that reads back image.lp expects this 2.
  auto stream = testing::lzma_alone_stream(std::vector<uint8_t>(kernel_size, 0x5A), 0, 2, 2);
  // In an LZMA-alone header the size field is the 8 bytes after the properties byte and the 4-byte
  // dictionary size, so it starts at byte 5. Overwriting it changes what the header claims, while
  // the compressed data still decodes to `kernel_size` bytes.
  memcpy(&stream[5], &size_field, 8);
  std::vector<uint8_t> segment(code.size() * 4);
  memcpy(segment.data(), code.data(), segment.size());
  // No padding is added: the stream starts at code.size() * 4, which is the offset the callers
  // expect or pass as a hint.
  segment.insert(segment.end(), stream.begin(), stream.end());
  return segment;
}

// An image with a payload stream of a 100-byte kernel (unless told
// otherwise): its code stores one word to `address` and halts. The board
// finds the stream, or is told where it is, and allows the kernel range, but
// not the rest of the loaded image.
BootResult boot_storing_image(uint32_t address, size_t kernel_size = 100, uint64_t size_field = 100,
                              bool hinted = false) {
  // The two halves are ORed into lui and ori. For 0x80001060 they give 0x3C088000 and 0x35081060;
  // ori does not sign-extend, so the upper half needs no correction when bit 15 of the address is
  // set.
  const std::vector<uint32_t> code = {
      0x3C080000u | (address >> 16),     // lui t0, address >> 16
      0x35080000u | (address & 0xFFFF),  // ori t0, t0, address & 0xffff
      0xAD000000u,                       // sw zero, 0(t0)
      0x1000FFFFu,
      0,  // b . ; nop
  };
  BootOptions options;
  // Five instruction words put the stream at offset 20. Without the hint stream_offset stays unset
  // and the board has to search.
  if (hinted) options.stream_offset = static_cast<uint32_t>(code.size() * 4);
  return boot(testing::elf_file(code_and_stream(code, kernel_size, size_field)), options);
}

TEST(BoardMemoryMap, AllowsTheKernelRangeOfTheImagesStream) {
  // The kernel range is 0x80001000 plus 100 bytes, so it ends before 0x80001064 and this is its
  // last word.
  const BootResult r = boot_storing_image(0x80001060);
  EXPECT_EQ(r.outcome, Outcome::kHalt) << r.message;
  EXPECT_TRUE(r.image.stream_found);
  EXPECT_EQ(r.image.stream_offset, 20u);
  EXPECT_EQ(r.image.kernel_size, 100u);
  EXPECT_EQ(r.image.lp, 2u);
}

// A named offset is taken as true; the search still reports where it finds
// the stream, so that the tool can say the two differ.
TEST(BoardMemoryMap, KeepsWhereItFindsTheStreamBesideTheOffsetGiven) {
  const std::vector<uint32_t> halt = {0x1000FFFFu, 0};  // b . ; nop
  // The three rounds give no offset, a wrong one (0) and the right one (8, after two instruction
  // words). The offset in use follows the given value, while the searched offset stays 8
  // throughout.
  for (const std::optional<uint32_t>& given :
       {std::optional<uint32_t>(), std::optional(0u), std::optional(8u)}) {
    BootOptions options;
    options.stream_offset = given;
    const BootResult r = boot(testing::elf_file(code_and_stream(halt, 100, 100)), options);
    ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
    EXPECT_EQ(r.image.stream_offset, given.value_or(8u));
    EXPECT_EQ(r.image.searched_stream_offset, std::optional(8u));
  }
}

TEST(BoardMemoryMap, RefusesStoresIntoTheLoadedImagePastTheKernel) {
  // The first word past the 100-byte kernel, four bytes after the store that the test above
  // allows.
  const BootResult r = boot_storing_image(0x80001064);
  ASSERT_EQ(r.outcome, Outcome::kFault) << r.message;
  EXPECT_EQ(r.fault.kind, FaultKind::kMemoryMap);
  EXPECT_EQ(r.fault.address, 0x80001064u);
  // The store is the third instruction of the image, 8 bytes after the load address.
  EXPECT_EQ(r.fault.pc, 0x80001008u);
}

struct SizeFieldCase {
  const char* name;
  uint64_t size_field;
  bool hinted;
  uint32_t address;  // of the one store
  bool allowed;
};

void PrintTo(const SizeFieldCase& c, std::ostream* os) { *os << c.name; }

class BoardSizeFields : public ::testing::TestWithParam<SizeFieldCase> {};

// The kernel range is the size field's low word, as the loader takes it; a
// size the loader refuses leaves it empty. The kernel is 70,000 bytes, more
// than the board decodes to tell a stream from chance bytes.
TEST_P(BoardSizeFields, SetTheKernelRangeAsTheLoaderReadsThem) {
  const SizeFieldCase& c = GetParam();
  const BootResult r = boot_storing_image(c.address, 70000, c.size_field, c.hinted);
  ASSERT_TRUE(r.image.stream_found);
  // The reported size is the low word even when the range is left empty: ~0 is reported as
  // 0xFFFFFFFF, yet a store to the very first kernel address must still fault.
  EXPECT_EQ(r.image.kernel_size, static_cast<uint32_t>(c.size_field));
  if (c.allowed) {
    EXPECT_EQ(r.outcome, Outcome::kHalt) << r.message;
  } else {
    ASSERT_EQ(r.outcome, Outcome::kFault) << r.message;
    EXPECT_EQ(r.fault.kind, FaultKind::kMemoryMap);
    EXPECT_EQ(r.fault.address, c.address);
  }
}

// A bit above the low word: kHighHalf | 70000 is 0x100011170, whose low word 0x11170 is 70000
// again.
constexpr uint64_t kHighHalf = 1ull << 32;
// 70000 is 0x11170, so the last word is at 0x8001216C and the first refused one at 0x80012170.
// Both are word-aligned, as sw requires.
constexpr uint32_t kLastKernelWord = kKernelAddress + 70000 - 4;
constexpr uint32_t kPastTheKernel = kKernelAddress + 70000;

// The sizes with the high half set are tried on both sides of the range's end, which shows that
// the range is neither empty nor too long. The refused sizes are tried at the kernel address, the
// first word a non-empty range would allow. The hinted cases must give the same range without
// relying on the search.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BoardSizeFields,
    ::testing::Values(
        SizeFieldCase{"HighHalfSet", kHighHalf | 70000, false, kLastKernelWord, true},
        SizeFieldCase{"HighHalfSetPastTheKernel", kHighHalf | 70000, false, kPastTheKernel, false},
        SizeFieldCase{"HighHalfSetHinted", kHighHalf | 70000, true, kLastKernelWord, true},
        SizeFieldCase{"HighHalfSetHintedPastTheKernel", kHighHalf | 70000, true, kPastTheKernel,
                      false},
        SizeFieldCase{"SizeZero", 0, false, kKernelAddress, false},
        SizeFieldCase{"SizeZeroHinted", 0, true, kKernelAddress, false},
        SizeFieldCase{"SizeUnknown", ~0ull, false, kKernelAddress, false},
        SizeFieldCase{"SizePastTheLinkAddressHinted", kMaxKernelSize + 1, true, kKernelAddress,
                      false}),
    [](const auto& info) { return info.param.name; });

// Plays a loader at the link address: writes a halt loop to the kernel
// address, makes the caches coherent over it and jumps there.
const std::vector<uint32_t> kHandOffCode = {
    0x3C088000u, 0x35081000u,  // li t0, 0x80001000
    0x3C091000u, 0x3529FFFFu,  // li t1, 0x1000ffff (b .)
    0xAD090000u,               // sw t1, 0(t0)
    0xAD000004u,               // sw zero, 4(t0)
    0xBD150000u,               // cache 0x15, 0(t0)
    0xBD100000u,               // cache 0x10, 0(t0)
    0x01000008u, 0,            // jr t0 ; nop
};

TEST(BoardHandOff, TakesTheKernelRangeFromTheSizeFieldsLowWord) {
  BootOptions options;
  // The jump to the kernel address counts as a hand-off here; the same code booted at the load
  // address ends as a plain halt in the BoardCaches test below.
  options.placement = Placement::kLinkAddress;
  const BootResult r =
      boot(testing::elf_file(code_and_stream(kHandOffCode, 100, kHighHalf | 100)), options);
  ASSERT_EQ(r.outcome, Outcome::kHandOff) << r.message;
  // The code writes 8 bytes, but the kernel is the whole range that the size field gives.
  EXPECT_EQ(r.kernel.size(), 100u) << "what --dump-kernel writes";
  // The lowest byte of 0x1000FFFF comes first in little-endian memory.
  EXPECT_EQ(r.kernel[0], 0xFF);
}

// The payload stream ahead of the code, with the entry behind it: the code
// is still watched for `cache`, whether the board finds the stream at offset
// 0 or is told it lies there.
TEST(BoardCaches, WatchesTheCodeBehindAStreamAtOffsetZero) {
  auto segment = testing::lzma_alone_stream(std::vector<uint8_t>(100, 0x5A), 0, 2, 2);
  // The code must start on a word boundary, so the stream is padded with zeros: a stream of 33
  // bytes would be extended to 36.
  segment.resize((segment.size() + 3) & ~size_t{3}, 0);
  const auto entry = static_cast<uint32_t>(segment.size());
  segment.resize(entry + kHandOffCode.size() * 4);
  memcpy(&segment[entry], kHandOffCode.data(), kHandOffCode.size() * 4);
  for (const std::optional<uint32_t>& given : {std::optional<uint32_t>(), std::optional(0u)}) {
    SCOPED_TRACE(given ? "told the stream's offset" : "searching for the stream");
    BootOptions options;
    options.stream_offset = given;
    const BootResult r = boot(testing::elf_file(segment, entry), options);
    ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
    // The program replaces the first two words of the stream with the halt loop and ends in it,
    // which proves that the code behind the stream ran.
    EXPECT_EQ(r.pc, kKernelAddress);
    EXPECT_EQ(r.image.stream_offset, 0u);
    EXPECT_EQ(r.figures.cache_op_count(0x15, CodeRange::kKernel), 1u);
    EXPECT_EQ(r.figures.cache_op_count(0x10, CodeRange::kKernel), 1u);
  }
}

TEST(BoardCaches, RunsCodeWrittenAsDataOnceBothCachesAreMaintained) {
  const BootResult r = boot_program("self_modify_coherent");
  ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
  EXPECT_EQ(r.pc, 0x80100000u);
  EXPECT_EQ(r.figures.cache_op_count(0x15, CodeRange::kKernel), 1u);
  EXPECT_EQ(r.figures.cache_op_count(0x10, CodeRange::kKernel), 1u);
  // Together with the two counts above, this rules out cache operations in other ranges or of
  // other kinds.
  EXPECT_EQ(r.figures.cache_op_total(), 2u);
  EXPECT_EQ(r.figures.sync_pcs.size(), 1u);
}

TEST(BoardBootRom, HandsTheProgramTheRegistersItPromises) {
  BootOptions options;
  options.args = {0x00000000, 0xFFFFFFFF, 0x12345678, 0x80001000};
  const BootResult r = boot_program("registers", options);
  ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
  const CpuState& s = r.final_state;
  // Register 0 is left out because it reads as zero on MIPS whatever the boot ROM does.
  for (unsigned reg = 1; reg < 32; ++reg) {
    if (reg == kK0) continue;  // holds Status as read by the program
    const uint32_t expected =
        reg >= kA0 && reg <= kA3 ? options.args[reg - kA0] : boot_rom_pattern(reg);
    EXPECT_EQ(s.gpr[reg], expected) << "register " << reg;
    // Checking the recorded start as well as the end shows that the record matches what the
    // program really received.
    EXPECT_EQ(r.initial.gpr[reg], expected) << "register " << reg;
  }
  EXPECT_EQ(s.hi, kBootRomHi);
  EXPECT_EQ(s.lo, kBootRomLo);
  EXPECT_EQ(r.initial.pc, kLoadAddress);
}

TEST(BoardBootRom, StartsTheCpuWithTheStatusItRecords) {
  for (uint32_t status : {kDefaultStatus, 0x00400004u, 0x1000FF01u}) {
    BootOptions options;
    options.status = status;
    const BootResult r = boot_program("registers", options);
    ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
    EXPECT_EQ(r.initial.status, status);
    // The recorded value alone could be a copy of the option; the program's own read shows that
    // the CPU started with it.
    EXPECT_EQ(r.final_state.gpr[kK0], status) << "Status as the program's mfc0 saw it";
  }
}

TEST(BoardBootRom, LeavesValuesInTheRegistersTheLoaderMustClear) {
  const BootResult r = boot_program("registers");
  EXPECT_EQ(r.initial.watch_lo, kBootRomWatchLo);
  EXPECT_EQ(r.initial.watch_hi, kBootRomWatchHi);
  // Masked, because other Cause bits may be set as well; just the bits of kBootRomCause are
  // required.
  EXPECT_EQ(r.initial.cause & kBootRomCause, kBootRomCause);
}

TEST(BoardBootRom, PlacesTheSegmentAtTheLinkAddressOnRequest) {
  BootOptions options;
  options.placement = Placement::kLinkAddress;
  const BootResult r = boot_program("registers", options);
  ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
  EXPECT_EQ(r.initial.pc, kLinkAddress);
  // The program reads Status in its first instruction and halts in its second.
  EXPECT_EQ(r.pc, kLinkAddress + 4);
  EXPECT_EQ(r.figures.load_phase_instructions, 0u);
  EXPECT_GT(r.figures.link_phase_instructions, 0u);
}

TEST(BoardEndings, CallsALoopWithoutStoresAHalt) {
  const BootResult r = boot_program("spin_without_stores");
  ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
  EXPECT_EQ(r.pc, 0x80001004u);
  // The message separates this ending from a branch to itself, which is reported as the same kHalt
  // outcome.
  EXPECT_NE(r.message.find("no progress"), std::string::npos) << r.message;
}

TEST(BoardEndings, LetsALongLoopWithoutStoresThatMakesProgressRunOn) {
  const BootResult r = boot_program("count_down_without_stores");
  ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
  // Reaching the closing branch to itself shows that the countdown finished and was not cut off as
  // a loop without progress.
  EXPECT_NE(r.message.find("branch to itself"), std::string::npos) << r.message;
  EXPECT_GT(r.figures.total_instructions(), 3u * 3'000'000u);
}

TEST(BoardEndings, EndsALoopThatStoresWithTheBudget) {
  BootOptions options;
  options.budget = 100'000;
  const BootResult r = boot_program("store_for_ever", options);
  ASSERT_EQ(r.outcome, Outcome::kBudget) << r.message;
  EXPECT_LE(r.figures.total_instructions(), options.budget);
  // The run may stop up to 15 instructions short of the budget but not past it: from 99,985 to
  // 100,000 here.
  EXPECT_GT(r.figures.total_instructions(), options.budget - 16);
}

TEST(BoardEndings, ReportsTheExceptionOfRunningIntoUnwrittenRam) {
  const BootResult r = boot_program("run_into_fill");
  ASSERT_EQ(r.outcome, Outcome::kFault) << r.message;
  EXPECT_EQ(r.fault.kind, FaultKind::kException);
  // The pc must be the address at which the exception was taken, not a later one.
  EXPECT_EQ(r.fault.pc, 0x80100000u) << r.message;
}

TEST(BoardHandOff, StopsAtTheKernelsFirstInstructionWithTheState) {
  BootOptions options;
  options.placement = Placement::kLinkAddress;
  options.args = {1, 2, 3, 4};
  const BootResult r = boot_program("handoff_coherent", options);
  ASSERT_EQ(r.outcome, Outcome::kHandOff) << r.message;
  EXPECT_EQ(r.pc, kKernelAddress);
  EXPECT_EQ(r.at_hand_off.pc, kKernelAddress);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(r.at_hand_off.gpr[kA0 + i], i + 1);
  EXPECT_EQ(r.at_hand_off.gpr[kS0], boot_rom_pattern(kS0));
  EXPECT_EQ(r.at_hand_off.watch_lo, kBootRomWatchLo) << "nothing cleared it";
  // Guards the byte reads below; the halt loop and its delay slot take 8 bytes.
  ASSERT_GE(r.kernel.size(), 8u);
  EXPECT_EQ(r.kernel[0], 0xFF);
  EXPECT_EQ(r.kernel[3], 0x10);
  // The stop comes before the kernel's first instruction runs, so at_hand_off holds what the
  // loader left behind.
  EXPECT_EQ(r.figures.kernel_instructions, 0u);
  EXPECT_FALSE(r.kernel_outcome.has_value());
}

TEST(BoardHandOff, LetsTheKernelRunOnRequest) {
  BootOptions options;
  options.placement = Placement::kLinkAddress;
  options.run_kernel = true;
  const BootResult r = boot_program("handoff_coherent", options);
  // The outcome stays kHandOff although the kernel ran afterwards; how the kernel ended is
  // reported separately in kernel_outcome.
  ASSERT_EQ(r.outcome, Outcome::kHandOff) << r.message;
  ASSERT_TRUE(r.kernel_outcome.has_value());
  EXPECT_EQ(*r.kernel_outcome, Outcome::kHalt) << r.kernel_message;
  EXPECT_EQ(r.final_state.pc, kKernelAddress);
}

}  // namespace
}  // namespace kastrel::board
