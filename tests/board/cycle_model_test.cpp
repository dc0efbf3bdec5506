// The board's cycle estimate on short assembled sequences (programs/cycles.S):
// the stalls it counts for a result used too early, within a block, across a
// block edge and in a delay slot, and the branches its predictor learns and
// misses.
#include "board/cycle_model.h"

#include <gtest/gtest.h>

#include "board_test_support.h"

namespace kastrel::board {
namespace {

struct CycleCase {
  const char* program;
  uint64_t stalls;
  uint64_t conditional_branches;
  uint64_t mispredicted_branches;
  uint64_t indirect_jumps = 0;
};

std::ostream& operator<<(std::ostream& out, const CycleCase& c) { return out << c.program; }

class CycleEstimate : public ::testing::TestWithParam<CycleCase> {};

TEST_P(CycleEstimate, CountsStallsAndMispredictions) {
  const CycleCase& c = GetParam();
  const BootResult r = testing::boot_program(c.program);
  ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
  const Figures& f = r.figures;
  EXPECT_EQ(f.stall_cycles, c.stalls);
  EXPECT_EQ(f.conditional_branches, c.conditional_branches);
  EXPECT_EQ(f.mispredicted_branches, c.mispredicted_branches);
  EXPECT_EQ(f.indirect_jumps, c.indirect_jumps);
  // One issue cycle per instruction; nothing else but stalls and penalties.
  EXPECT_EQ(f.total_cycles(),
            f.total_instructions() + c.stalls +
                kMispredictPenalty * (c.mispredicted_branches + c.indirect_jumps));
  EXPECT_EQ(f.load_phase_cycles, f.total_cycles());  // all of it ran at the load address
}

INSTANTIATE_TEST_SUITE_P(
    ResultLatencies, CycleEstimate,
    ::testing::Values(CycleCase{"cycles_load_use_1", kLoadLatency - 1, 0, 0},
                      CycleCase{"cycles_load_use_2", 0, 0, 0},
                      CycleCase{"cycles_mul_use_1", 4, 0, 0},
                      CycleCase{"cycles_mul_use_2", 3, 0, 0},
                      CycleCase{"cycles_mul_use_3", 2, 0, 0},
                      CycleCase{"cycles_mul_use_4", 1, 0, 0},
                      CycleCase{"cycles_mul_use_5", 0, 0, 0}, CycleCase{"cycles_mflo_1", 4, 0, 0},
                      CycleCase{"cycles_mflo_3", 2, 0, 0}, CycleCase{"cycles_mflo_5", 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.program).substr(7); });

INSTANTIATE_TEST_SUITE_P(
    AcrossBlocks, CycleEstimate,
    ::testing::Values(CycleCase{"cycles_load_in_delay_slot", 1, 0, 0},
                      CycleCase{"cycles_mul_across_branch", 2, 0, 0},
                      CycleCase{"cycles_mul_use_in_delay_slot", 3, 0, 0},
                      // The penalty's cycles pass while the multiply completes.
                      CycleCase{"cycles_mispredict_hides_mul", 0, 1, 1},
                      // Once the mul is overwritten, the block holds no stall.
                      CycleCase{"cycles_rewritten_code", 4, 2, 2}),
    [](const auto& info) { return std::string(info.param.program).substr(7); });

// Every loop runs ten passes: its closing branch is mispredicted on the
// first pass (counters start at "weakly not taken") and on the last.
INSTANTIATE_TEST_SUITE_P(
    Branches, CycleEstimate,
    ::testing::Values(CycleCase{"cycles_loop", 0, 10, 2},
                      CycleCase{"cycles_alternating_branch", 0, 20, 2 + 10},
                      CycleCase{"cycles_never_taken_branch", 0, 20, 2},
                      // 2048 bytes apart, two branches share a counter and
                      // undo each other's learning on every pass; 1024 bytes
                      // apart they do not.
                      CycleCase{"cycles_branches_sharing_a_counter", 0, 30, 2 + 20},
                      CycleCase{"cycles_branches_apart", 0, 30, 2 + 1},
                      // jal, jr $ra, j and b are free; jr $t9 costs the penalty.
                      CycleCase{"cycles_jumps", 0, 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.program).substr(7); });

// A counted range gets the cycles of the blocks that begin in it, penalties
// of their branches included.
TEST(CycleEstimate, CountsTheCyclesOfACountedRange) {
  BootOptions options;
  options.counted_ranges = {{0x80001000, 0x80002000}, {0x80002000, 0x80003000}};
  const BootResult r = testing::boot_program("cycles_alternating_branch", options);
  ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
  ASSERT_EQ(r.figures.counted_cycles.size(), 2u);
  EXPECT_EQ(r.figures.counted_cycles[0], r.figures.total_cycles());
  EXPECT_EQ(r.figures.counted_cycles[1], 0u);
}

}  // namespace
}  // namespace kastrel::board
