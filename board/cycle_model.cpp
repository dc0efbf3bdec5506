/*
 * Estimates pipeline cycles block by block. For each block the caller first calls resolve(), which
 * settles the branch that ended the block before, and then run(), which fetches the decoded block
 * and issues its instructions against the registers' ready times. run() leaves its own ending
 * transfer pending for the next resolve(). The clock, the ready times and the branch counters live
 * on from block to block, so blocks must come in the order they ran.
 */
#include "board/cycle_model.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "board/mips_code.h"

namespace kastrel::board {
namespace {

constexpr unsigned kBlockSlots = 1u << 14;  // decoded blocks kept, direct-mapped by address
constexpr uint8_t kRa = 31;

using mips::funct;
using mips::opcode;
using mips::rd;
using mips::rs;
using mips::rt;

// Several entries serve as ends of ranges in the decoders: kBeql + 1 and + 2 are bnel and blezl,
// and kLb to kLwr takes in lh, lwl, lw, lbu and lhu.
enum Opcode : uint32_t {
  kSpecial = 0x00,
  kRegimm = 0x01,
  kJ = 0x02,
  kJal = 0x03,
  kBeq = 0x04,
  kBne = 0x05,
  kBlez = 0x06,
  kBgtz = 0x07,
  kAddi = 0x08,
  kLui = 0x0F,
  kCop0 = 0x10,
  kBeql = 0x14,
  kBgtzl = 0x17,
  kSpecial2 = 0x1C,
  kSpecial3 = 0x1F,
  kLb = 0x20,
  kLwr = 0x26,
  kSb = 0x28,
  kSw = 0x2B,
  kSwr = 0x2E,
  kCache = 0x2F,
  kLl = 0x30,
  kPref = 0x33,
  kSc = 0x38,
};

// Numbers come from the constants, so changing a latency or the penalty changes the text too; the
// wording itself must be kept in step with decode() and decode_transfer() by hand.
std::string rules_text() {
  const std::string load = std::to_string(kLoadLatency);
  const std::string multiply = std::to_string(kMultiplyLatency);
  const std::string divide = std::to_string(kDivideLatency);
  const std::string penalty = std::to_string(kMispredictPenalty);
  const std::string entries = std::to_string(kPredictorEntries);
  const std::string initial = std::to_string(kPredictorInitial);
  return "Estimated cycles: an in-order, single-issue MIPS32 pipeline without cache misses.\n"
         "  Each instruction issues 1 cycle after the one before, or once the registers it\n"
         "  reads (a branch's too) are ready. Results are ready 1 cycle after issue, except:\n"
         "    loads (lb ... lwr, ll, sc)                    " +
         load +
         " cycles\n"
         "    mul, and HI/LO from mult, multu, madd, msub   " +
         multiply +
         " cycles (mfhi/mflo wait for them)\n"
         "    HI/LO from div, divu                          " +
         divide +
         " cycles\n"
         "  Conditional branches (branch-likely ones too, and bltzal/bgezal) are predicted\n"
         "  by " +
         entries +
         " 2-bit counters indexed by bits 2-10 of the branch's address, all starting at\n"
         "  " +
         initial +
         " (0-1 predict not taken, 2-3 taken; +1 when taken, -1 when not). A\n"
         "  mispredicted branch costs " +
         penalty +
         " cycles. b, bal, j, jal and jr $ra (a return stack)\n"
         "  are always right; jr and jalr through other registers always cost " +
         penalty +
         ".\n"
         "  Delay slots issue in order like any instruction, an annulled one (branch-likely\n"
         "  not taken) too; a branch is taken when the next block starts at its target.\n"
         "  Register ready times carry across blocks.\n"
         "  A branch whose delay slot the emulator puts in the next block is not predicted.\n";
}

}  // namespace

const char* cycle_model_rules() {
  // Static, so that the pointer handed out stays valid after the return; the text is built once,
  // on the first call.
  static const std::string text = rules_text();
  return text.c_str();
}

CycleModel::CycleModel() : blocks_(kBlockSlots) { counters_.fill(kPredictorInitial); }

// Reduces an instruction word to the register slots it waits for, the slots it makes ready and its
// result latency. Unused sources stay at slot 0, which never waits.
CycleModel::Step CycleModel::decode(uint32_t w) {
  // The starting value is also the result for a word that no case below matches: it waits for
  // nothing, delays nothing and takes one issue cycle.
  Step s{{0, 0, 0}, {0, 0}, 1};
  auto reads = [&](uint8_t a, uint8_t b = 0, uint8_t c = 0) {
    s.source[0] = a;
    s.source[1] = b;
    s.source[2] = c;
  };
  auto writes = [&](uint8_t a, uint8_t b = 0) {
    s.dest[0] = a;
    s.dest[1] = b;
  };
  const uint32_t op = opcode(w);
  if (op == kSpecial) {
    const uint32_t f = funct(w);
    if (f <= 0x03) {  // sll, srl, sra
      reads(rt(w));
      writes(rd(w));
    } else if (f <= 0x07) {  // sllv, srlv, srav
      reads(rt(w), rs(w));
      writes(rd(w));
    } else if (f == 0x08) {  // jr
      reads(rs(w));
    } else if (f == 0x09) {  // jalr
      reads(rs(w));
      writes(rd(w));
    } else if (f == 0x0A || f == 0x0B) {  // movz, movn keep rd when the condition fails
      reads(rs(w), rt(w), rd(w));
      writes(rd(w));
    } else if (f == 0x10) {  // mfhi
      reads(kHi);
      writes(rd(w));
    } else if (f == 0x11) {  // mthi
      reads(rs(w));
      writes(kHi);
    } else if (f == 0x12) {  // mflo
      reads(kLo);
      writes(rd(w));
    } else if (f == 0x13) {  // mtlo
      reads(rs(w));
      writes(kLo);
    } else if (f >= 0x18 && f <= 0x1B) {  // mult, multu, div, divu
      reads(rs(w), rt(w));
      writes(kHi, kLo);
      // Multiplies are 0x18 and 0x19, divides 0x1A and 0x1B.
      s.latency = f <= 0x19 ? kMultiplyLatency : kDivideLatency;
    } else if ((f >= 0x20 && f <= 0x27) || f == 0x2A || f == 0x2B) {  // add ... nor, slt, sltu
      reads(rs(w), rt(w));
      writes(rd(w));
    } else if (f >= 0x30 && f <= 0x36) {  // traps
      reads(rs(w), rt(w));
    }
  } else if (op == kRegimm) {
    reads(rs(w));
    // The link register is written whether or not the branch is taken, so the condition plays no
    // part here.
    if (rt(w) >= 0x10 && rt(w) <= 0x13) writes(kRa);  // bltzal, bgezal and their likely forms
  } else if (op == kJal) {
    writes(kRa);
  } else if (op == kBeq || op == kBne || op == kBeql || op == kBeql + 1) {
    reads(rs(w), rt(w));
  } else if (op == kBlez || op == kBgtz || op == kBeql + 2 || op == kBgtzl) {
    reads(rs(w));
  } else if (op >= kAddi && op < kLui) {  // addi ... xori
    reads(rs(w));
    writes(rt(w));
  } else if (op == kLui) {
    writes(rt(w));
  } else if (op == kCop0) {
    if (rs(w) == 0x00 || rs(w) == 0x0B) writes(rt(w));  // mfc0, di/ei
    if (rs(w) == 0x04) reads(rt(w));                    // mtc0
  } else if (op == kSpecial2) {
    const uint32_t f = funct(w);
    if (f == 0x00 || f == 0x01 || f == 0x04 || f == 0x05) {  // madd, maddu, msub, msubu
      reads(rs(w), rt(w));
      // One slot is enough for both: a multiply or divide gives HI and LO the same ready time, and
      // mthi or mtlo delays the next instruction by nothing.
      s.source[2] = kHi;  // and LO, written together with HI
      writes(kHi, kLo);
      s.latency = kMultiplyLatency;
    } else if (f == 0x02) {  // mul
      reads(rs(w), rt(w));
      writes(rd(w));
      s.latency = kMultiplyLatency;
    } else if (f == 0x20 || f == 0x21) {  // clz, clo
      reads(rs(w));
      writes(rd(w));
    }
  } else if (op == kSpecial3) {
    const uint32_t f = funct(w);
    if (f == 0x00) {  // ext
      reads(rs(w));
      writes(rt(w));
    } else if (f == 0x04) {  // ins
      reads(rs(w), rt(w));
      writes(rt(w));
    } else if (f == 0x20) {  // seb, seh, wsbh
      reads(rt(w));
      writes(rd(w));
    } else if (f == 0x3B) {  // rdhwr
      writes(rt(w));
    }
  } else if (op >= kLb && op <= kLwr) {
    // Because the old rt is an input, the second of an lwl/lwr pair waits for the first one's
    // result.
    const bool merges = op == kLb + 2 || op == kLwr;  // lwl, lwr keep part of rt
    reads(rs(w), merges ? rt(w) : 0);
    writes(rt(w));
    s.latency = kLoadLatency;
  } else if (op == kLl) {
    reads(rs(w));
    writes(rt(w));
    s.latency = kLoadLatency;
  } else if ((op >= kSb && op <= kSw) || op == kSwr) {
    reads(rs(w), rt(w));
  } else if (op == kSc) {
    reads(rs(w), rt(w));
    writes(rt(w));
    // The success flag that sc leaves in rt is timed like a loaded value.
    s.latency = kLoadLatency;
  } else if (op == kCache || op == kPref) {
    reads(rs(w));
  }
  // Without this a write to $0, or an unused destination, would raise the ready time of slot 0 and
  // stall every instruction that names $0 or leaves a source unused.
  for (uint8_t& d : s.dest)
    if (d == 0) d = kSink;
  return s;
}

// The transfer that ends a block sits just before its delay slot, the
// block's last instruction.
void CycleModel::decode_transfer(Block& b) {
  b.transfer = Transfer::kNone;
  // A single instruction cannot be both a transfer and its delay slot.
  if (b.words.size() < 2) return;
  const uint32_t pc = b.address + 4 * static_cast<uint32_t>(b.words.size() - 2);
  const uint32_t w = b.words[b.words.size() - 2];
  const uint32_t op = opcode(w);
  // The 16-bit offset is signed and counts words from the delay slot: 0xFFFF at pc 0x82000010
  // gives 0x82000014 - 4, the branch itself. For jumps the value means nothing, but resolve()
  // reads the target of conditional branches only.
  const uint32_t relative_target = pc + 4 + static_cast<uint32_t>(static_cast<int16_t>(w) * 4);
  b.branch_pc = pc;
  b.target = relative_target;
  if (op == kJ || op == kJal) {
    b.transfer = Transfer::kKnown;
  } else if (op == kSpecial && (funct(w) == 0x08 || funct(w) == 0x09)) {
    b.transfer = funct(w) == 0x08 && rs(w) == kRa ? Transfer::kKnown : Transfer::kIndirect;
  } else if (op == kBeq || op == kBeql) {
    // A register compared with itself is always equal, so this branch needs no prediction and
    // leaves the counters alone.
    b.transfer = rs(w) == rt(w) ? Transfer::kKnown : Transfer::kConditional;  // b
  } else if (op == kRegimm && rt(w) <= 0x13 && (rt(w) <= 0x03 || rt(w) >= 0x10)) {
    const bool always = rs(w) == 0 && (rt(w) == 0x01 || rt(w) == 0x11);  // bgez/bgezal $0: b, bal
    b.transfer = always ? Transfer::kKnown : Transfer::kConditional;
  } else if (op == kBne || op == kBlez || op == kBgtz || (op > kBeql && op <= kBgtzl)) {
    b.transfer = Transfer::kConditional;
  }
}

const CycleModel::Block& CycleModel::block_at(uint32_t address, const uint8_t* code,
                                              unsigned count) {
  // Blocks whose addresses differ by a multiple of 64 KiB share a slot and replace each other:
  // 0x82000000 and 0x82010000 both map to slot 0. The returned reference therefore holds only
  // until the next call.
  Block& b = blocks_[(address >> 2) & (kBlockSlots - 1)];
  // Code written over since the block was decoded is decoded again.
  if (b.address == address && b.words.size() == count &&
      memcmp(b.words.data(), code, count * 4) == 0)
    return b;
  b.address = address;
  b.words.resize(count);
  memcpy(b.words.data(), code, count * 4);
  b.steps.clear();
  for (uint32_t w : b.words) b.steps.push_back(decode(w));
  decode_transfer(b);
  return b;
}

// Clears the pending transfer first, so a second call before the next run() costs and counts
// nothing.
unsigned CycleModel::resolve(uint32_t address) {
  const Transfer transfer = pending_;
  pending_ = Transfer::kNone;
  unsigned penalty = 0;
  if (transfer == Transfer::kIndirect) {
    ++indirect_jumps_;
    penalty = kMispredictPenalty;
  } else if (transfer == Transfer::kConditional) {
    ++conditional_branches_;
    // Branches 2 KiB apart share a counter: 0x82000010 and 0x82000810 both use entry 4.
    uint8_t& counter = counters_[(pending_pc_ >> 2) % kPredictorEntries];
    const bool taken = address == pending_target_;
    // For a loop branch taken three times and then not, the counter goes 1, 2, 3, 3, 2: the first
    // and the last run are mispredicted, 8 cycles in all.
    if (taken != (counter >= 2)) {
      ++mispredicted_;
      penalty = kMispredictPenalty;
    }
    // Held within 0 to 3; raising 0 to 1 before the subtraction keeps it from wrapping below zero.
    counter = taken ? std::min<uint8_t>(counter + 1, 3) : std::max<uint8_t>(counter, 1) - 1;
  }
  // Advances the clock before the next run() reads it, so that run's cycles leave the penalty out
  // and the caller must add the returned value. Results still under way ripen meanwhile, which can
  // shorten a later stall.
  now_ += penalty;
  return penalty;
}

BlockCycles CycleModel::run(uint32_t address, const uint8_t* code, unsigned count) {
  const Block& b = block_at(address, code, count);
  const uint64_t start = now_;
  uint64_t t = now_, stalls = 0;
  for (const Step& s : b.steps) {
    // With a load issued at cycle 10, its result is ready at 12; an add that reads it could issue
    // at 11 but waits until 12, one stall, and the clock moves on to 13.
    const uint64_t issue =
        std::max({t, ready_[s.source[0]], ready_[s.source[1]], ready_[s.source[2]]});
    stalls += issue - t;
    // The latest writer sets the ready time, even when an earlier write to the same register would
    // have finished later.
    ready_[s.dest[0]] = issue + s.latency;
    ready_[s.dest[1]] = issue + s.latency;
    t = issue + 1;
  }
  now_ = t;
  // Copied out of the block, since the next block may take over its slot. This overwrites any
  // transfer still pending, hence resolve() before run().
  pending_ = b.transfer;
  pending_pc_ = b.branch_pc;
  pending_target_ = b.target;
  return {t - start, stalls};
}

}  // namespace kastrel::board
