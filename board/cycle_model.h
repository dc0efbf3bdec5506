// An estimate of the cycles that an in-order, single-issue MIPS32 pipeline
// spends on what the board runs, with no cache misses: each instruction
// issues one cycle after the one before it, or later when a register it reads
// is not ready yet, and a mispredicted branch costs a fixed penalty.
//
// The board feeds it the blocks Unicorn runs, in order. A block's
// instructions are decoded once per translated block (their source and
// destination registers and result latencies) and kept while the code there
// stays the same; each run of a block then schedules those instructions
// against the ready times of all registers, which carry over from block to
// block, so that a dependency across a block edge or through a delay slot
// stalls as it would in the pipeline. A block's ending branch is resolved
// when the next block starts: taken when that block begins at the branch's
// target.
//
// The numbers are the constants below; cycle_model_rules() states every rule
// with them, and kastrel-board --help prints it.
#pragma once

#include <stdint.h>

#include <array>
#include <vector>

namespace kastrel::board {

// The model's numbers, in one place.
inline constexpr unsigned kLoadLatency = 2;      // cycles from a load's issue to its result
inline constexpr unsigned kMultiplyLatency = 5;  // from mul/mult/madd... to its result
inline constexpr unsigned kDivideLatency = 35;   // from div/divu to HI and LO
inline constexpr unsigned kPredictorEntries = 512;
inline constexpr unsigned kPredictorInitial = 1;  // 2-bit counter: 0-1 not taken, 2-3 taken
inline constexpr unsigned kMispredictPenalty = 4;

// The rules as lines of text, from the numbers above.
const char* cycle_model_rules();

// What one run of a block cost.
struct BlockCycles {
  uint64_t cycles = 0;  // issue cycles and stalls
  uint64_t stalls = 0;  // of which waiting for a result
};

class CycleModel {
 public:
  CycleModel();

  // The cycles that the ending transfer of the block run before cost on
  // reaching `address` (0 or kMispredictPenalty). Call on every block before
  // run(), and once more where the run stops (the kernel's first
  // instruction), so that the last transfer is resolved.
  unsigned resolve(uint32_t address);

  // Runs the block at `address` whose `count` instructions are at `code`
  // (little-endian words).
  BlockCycles run(uint32_t address, const uint8_t* code, unsigned count);

  uint64_t conditional_branches() const { return conditional_branches_; }
  uint64_t mispredicted_branches() const { return mispredicted_; }
  uint64_t indirect_jumps() const { return indirect_jumps_; }

 private:
  // Register slots: 0 to 31 the general registers (slot 0 is never written,
  // so reading $0 or no register never waits), HI and LO, and a sink that
  // takes the writes to $0 and to no register.
  static constexpr unsigned kHi = 32, kLo = 33, kSink = 34, kSlots = 35;
  struct Step {
    uint8_t source[3];
    uint8_t dest[2];
    uint8_t latency;
  };
  enum class Transfer : uint8_t {
    kNone,         // the block ends without a branch or jump before its last instruction
    kConditional,  // predicted
    kKnown,        // j, jal, b, bal and jr $ra: the target is known in time
    kIndirect,     // jr and jalr through any other register: always the penalty
  };
  struct Block {
    uint32_t address = 1;  // odd: no block
    std::vector<uint32_t> words;
    std::vector<Step> steps;
    Transfer transfer = Transfer::kNone;
    uint32_t branch_pc = 0, target = 0;
  };
  static Step decode(uint32_t word);
  static void decode_transfer(Block& block);
  const Block& block_at(uint32_t address, const uint8_t* code, unsigned count);

  std::array<uint64_t, kSlots> ready_{};  // the cycle from which each register can be read
  uint64_t now_ = 0;                      // the cycle in which the next instruction may issue
  std::vector<Block> blocks_;             // decoded blocks, direct-mapped by address
  std::array<uint8_t, kPredictorEntries> counters_;
  // The ending transfer of the block run before, until resolve() sees where it went.
  Transfer pending_ = Transfer::kNone;
  uint32_t pending_pc_ = 0, pending_target_ = 0;
  uint64_t conditional_branches_ = 0, mispredicted_ = 0, indirect_jumps_ = 0;
};

}  // namespace kastrel::board
