// Test-only LZMA encoder that emits exactly the items it is told to: literals,
// matches, repeated matches, short repeated matches and end markers. It keeps
// LZMA's bit models and state machine, so the streams it writes decode like an
// encoder's, including streams that a real encoder would never produce (a
// match reaching before the first byte, a repeated match as the first item).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kastrel::test {

class LzmaSymbolWriter {
 public:
  LzmaSymbolWriter(uint32_t lc, uint32_t lp, uint32_t pb);

  void literal(uint8_t byte);
  void literals(std::string_view bytes);
  // Literals from `text`, repeated, until the last one leaves the range low,
  // so that the final range check needs one more byte.
  void literals_ending_low(std::string_view text);
  // Copies `length` (2 to 273) bytes from `distance` bytes behind the next
  // position (1 = the byte written last).
  void match(uint32_t distance, uint32_t length);
  // Repeats the match distance `index` (0 = the most recent, up to 3).
  void rep_match(uint32_t index, uint32_t length);
  // One byte from the most recent distance.
  void short_rep();
  // A match with distance value 0xFFFFFFFF.
  void end_marker();

  // The range-coded data of the items so far, flushed. The writer itself is
  // left as it was, so more items can follow.
  std::vector<uint8_t> finish() const;

  // Bytes a decoder reads for the items so far: five to start, then one per
  // normalisation, counting the final range check's.
  uint32_t bytes_needed() const { return 5 + normalisations_; }
  // Whether the final range check after the items so far needs a byte.
  bool final_check_needs_byte() const { return last_bit_normalised_; }
  // What the items produce, with zeros where a source lies before the start.
  const std::vector<uint8_t>& produced() const { return produced_; }

 private:
  using Prob = uint16_t;
  struct LengthModel {
    Prob choice = 1024;
    Prob choice2 = 1024;
    std::array<std::array<Prob, 8>, 16> low;
    std::array<std::array<Prob, 8>, 16> mid;
    std::array<Prob, 256> high;
    LengthModel();
  };

  void bit(Prob& prob, uint32_t value);
  void direct_bits(uint32_t value, uint32_t count);
  void tree(Prob* probs, uint32_t value, uint32_t count);
  void reverse_tree(Prob* probs, uint32_t value, uint32_t count);
  void shift_low();
  void length(LengthModel& model, uint32_t length);
  void distance(uint32_t value, uint32_t length);
  void copy(uint32_t distance, uint32_t length);
  uint32_t pos_state() const;
  uint8_t byte_back(uint32_t distance) const;

  uint32_t lc_, lp_, pb_;
  uint32_t state_ = 0;
  std::array<uint32_t, 4> reps_{1, 1, 1, 1};  // distances, 1 = the byte written last

  std::array<std::array<Prob, 16>, 12> is_match_;
  std::array<Prob, 12> is_rep_, is_rep_g0_, is_rep_g1_, is_rep_g2_;
  std::array<std::array<Prob, 16>, 12> is_rep0_long_;
  std::array<std::array<Prob, 64>, 4> pos_slot_;
  std::array<Prob, 114> pos_special_;
  std::array<Prob, 16> align_;
  LengthModel match_length_, rep_length_;
  std::vector<Prob> literal_probs_;

  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  std::vector<uint8_t> out_;
  uint32_t normalisations_ = 0;
  bool last_bit_normalised_ = false;

  std::vector<uint8_t> produced_;
};

}  // namespace kastrel::test
