#include "tests/unpack/reference_lzma_decoder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace kastrel::test {

namespace {

using Prob = uint16_t;               // an 11-bit probability that the next bit is 0
constexpr Prob kProbStart = 1024;    // one half
constexpr uint32_t kTop = 1u << 24;  // below this the range takes another byte
constexpr uint32_t kEndMarker = 0xFFFFFFFFu;
constexpr uint32_t kLiteralModels = 0x300;  // per context: 256 plain, 512 matched
constexpr uint32_t kStates = 12;
constexpr uint32_t kFirstStateAfterMatch = 7;  // states below follow a literal
constexpr uint32_t kMaxPosStates = 16;         // pb up to 4
constexpr uint32_t kMinMatch = 2;

struct InputUsedUp {};

class RangeDecoder {
 public:
  RangeDecoder(const uint8_t* in, uint32_t len) : next_(in), end_(in + len) {}

  // Five bytes; the first one shifts out of the 32-bit code again.
  void start() {
    for (int i = 0; i < 5; ++i) code_ = (code_ << 8) | take();
  }

  uint32_t bit(Prob& prob) {
    normalise();
    ++bits_;
    const uint32_t bound = (range_ >> 11) * prob;
    if (code_ < bound) {
      range_ = bound;
      prob = static_cast<Prob>(prob + ((2048 - prob) >> 5));
      return 0;
    }
    range_ -= bound;
    code_ -= bound;
    prob = static_cast<Prob>(prob - (prob >> 5));
    return 1;
  }

  // Bits of even odds, most significant first.
  uint32_t direct_bits(uint32_t count) {
    uint32_t value = 0;
    while (count-- != 0) {
      normalise();
      ++bits_;
      range_ >>= 1;
      // Decided by the sign of code - range, as LZMA does it: a damaged
      // stream whose code lies far above the range then decodes the same.
      code_ -= range_;
      uint32_t b = 1;
      if (code_ >> 31) {
        code_ += range_;
        b = 0;
      }
      value = (value << 1) | b;
    }
    return value;
  }

  // A binary tree of models, probs[1] at the root, most significant bit first.
  uint32_t tree(Prob* probs, uint32_t count) {
    uint32_t node = 1;
    for (uint32_t i = 0; i < count; ++i) node = (node << 1) | bit(probs[node]);
    return node - (1u << count);
  }

  // The same tree walked from the least significant bit.
  uint32_t reverse_tree(Prob* probs, uint32_t count) {
    uint32_t node = 1, value = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t b = bit(probs[node]);
      node = (node << 1) | b;
      value |= b << i;
    }
    return value;
  }

  void normalise() {
    if (range_ < kTop) {
      range_ <<= 8;
      code_ = (code_ << 8) | take();
    }
  }

  uint64_t bits_decoded() const { return bits_; }

 private:
  uint8_t take() {
    if (next_ == end_) throw InputUsedUp{};
    return *next_++;
  }

  const uint8_t* next_;
  const uint8_t* end_;
  uint32_t range_ = 0xFFFFFFFFu;
  uint32_t code_ = 0;
  uint64_t bits_ = 0;
};

template <std::size_t N>
void set_up(std::array<Prob, N>& probs) {
  probs.fill(kProbStart);
}

template <std::size_t N, std::size_t M>
void set_up(std::array<std::array<Prob, M>, N>& rows) {
  for (auto& row : rows) row.fill(kProbStart);
}

class LengthDecoder {
 public:
  LengthDecoder() {
    set_up(low_);
    set_up(mid_);
    set_up(high_);
  }

  // 2..9 from `low`, 10..17 from `mid`, 18..273 from `high`.
  uint32_t decode(RangeDecoder& rc, uint32_t pos_state) {
    if (rc.bit(choice_) == 0) return kMinMatch + rc.tree(low_[pos_state].data(), 3);
    if (rc.bit(choice2_) == 0) return kMinMatch + 8 + rc.tree(mid_[pos_state].data(), 3);
    return kMinMatch + 16 + rc.tree(high_.data(), 8);
  }

 private:
  Prob choice_ = kProbStart;
  Prob choice2_ = kProbStart;
  std::array<std::array<Prob, 8>, kMaxPosStates> low_, mid_;
  std::array<Prob, 256> high_;
};

// Every model except the literals'.
struct Models {
  std::array<std::array<Prob, kMaxPosStates>, kStates> is_match, is_rep0_long;
  std::array<Prob, kStates> is_rep, is_rep_g0, is_rep_g1, is_rep_g2;
  std::array<std::array<Prob, 64>, 4> slot;        // by length 2, 3, 4, 5 and more
  std::array<std::array<Prob, 32>, 14> slot_tail;  // slots 4..13, a tree each
  std::array<Prob, 16> align;
  LengthDecoder match_length, rep_length;

  Models() {
    set_up(is_match);
    set_up(is_rep0_long);
    set_up(is_rep);
    set_up(is_rep_g0);
    set_up(is_rep_g1);
    set_up(is_rep_g2);
    set_up(slot);
    set_up(slot_tail);
    set_up(align);
  }
};

uint32_t after_literal(uint32_t s) { return s < 4 ? 0 : s < 10 ? s - 3 : s - 6; }
uint32_t after_match(uint32_t s) { return s < kFirstStateAfterMatch ? 7 : 10; }
uint32_t after_rep(uint32_t s) { return s < kFirstStateAfterMatch ? 8 : 11; }
uint32_t after_short_rep(uint32_t s) { return s < kFirstStateAfterMatch ? 9 : 11; }

// The distance value d of a new match: a 6-bit slot, then the low bits.
uint32_t decode_distance(RangeDecoder& rc, Models& m, uint32_t length) {
  const uint32_t by_length = length - kMinMatch < 3 ? length - kMinMatch : 3;
  const uint32_t slot = rc.tree(m.slot[by_length].data(), 6);
  if (slot < 4) return slot;
  const uint32_t low_bits = (slot >> 1) - 1;
  const uint32_t base = (2 | (slot & 1)) << low_bits;
  if (slot < 14) return base + rc.reverse_tree(m.slot_tail[slot].data(), low_bits);
  return base + (rc.direct_bits(low_bits - 4) << 4) + rc.reverse_tree(m.align.data(), 4);
}

// A plain literal takes 8 bits from its tree. After a match, the byte at the
// most recent distance steers the models until the first bit that differs
// from it.
uint8_t decode_literal(RangeDecoder& rc, Prob* probs, bool after_a_match, uint32_t match_byte) {
  uint32_t symbol = 1;
  if (after_a_match) {
    bool same_so_far = true;
    for (int i = 7; i >= 0 && same_so_far; --i) {
      const uint32_t match_bit = (match_byte >> i) & 1;
      const uint32_t b = rc.bit(probs[0x100 + (match_bit << 8) + symbol]);
      symbol = (symbol << 1) | b;
      same_so_far = b == match_bit;
    }
  }
  while (symbol < 0x100) symbol = (symbol << 1) | rc.bit(probs[symbol]);
  return static_cast<uint8_t>(symbol);
}

}  // namespace

ReferenceResult ReferenceLzmaDecoder::decode(uint32_t lc, uint32_t lp, uint32_t pb,
                                             const uint8_t* in, uint32_t in_len, uint8_t* out,
                                             uint32_t out_size) {
  const uint32_t contexts = 1u << (lc + lp);
  if (literal_probs_.size() < contexts * kLiteralModels) {
    literal_probs_.resize(contexts * kLiteralModels);
  }
  literal_context_ready_.assign(contexts, false);
  Models m;
  RangeDecoder rc(in, in_len);

  ReferenceResult r;
  uint32_t& produced = r.produced;
  // Where the current item and the one before it began, and the bit count
  // when the current one began: input that runs out before the item's first
  // bit is the byte that closes the item before it.
  uint32_t item_start = 0, previous_item_start = 0;
  uint64_t bits_at_item_start = 0;
  const auto begin_item = [&] {
    previous_item_start = item_start;
    item_start = produced;
    bits_at_item_start = rc.bits_decoded();
  };
  const auto data_error = [&](uint32_t settled) {
    r.data_error = true;
    r.settled = settled;
    return r;
  };

  try {
    rc.start();
    uint32_t state = 0;
    std::array<uint32_t, 4> reps{};  // distance values, 0 = the byte written last
    while (produced < out_size) {
      begin_item();
      const uint32_t pos_state = produced & ((1u << pb) - 1);

      if (rc.bit(m.is_match[state][pos_state]) == 0) {
        const uint32_t previous = produced ? out[produced - 1] : 0;
        const uint32_t context = ((produced & ((1u << lp) - 1)) << lc) + (previous >> (8 - lc));
        Prob* probs = literal_probs_.data() + context * kLiteralModels;
        if (!literal_context_ready_[context]) {
          for (uint32_t i = 0; i < kLiteralModels; ++i) probs[i] = kProbStart;
          literal_context_ready_[context] = true;
        }
        // After a match reps[0] < produced: the match passed the check below.
        const bool after_a_match = state >= kFirstStateAfterMatch;
        const uint32_t match_byte = after_a_match ? out[produced - reps[0] - 1] : 0;
        out[produced++] = decode_literal(rc, probs, after_a_match, match_byte);
        state = after_literal(state);
        continue;
      }

      uint32_t length = 1;  // a short repeated match
      if (rc.bit(m.is_rep[state]) == 0) {
        length = m.match_length.decode(rc, pos_state);
        state = after_match(state);
        const uint32_t d = decode_distance(rc, m, length);
        if (d == kEndMarker) break;
        reps = {d, reps[0], reps[1], reps[2]};
      } else if (rc.bit(m.is_rep_g0[state]) == 0) {
        if (rc.bit(m.is_rep0_long[state][pos_state]) == 0) {
          state = after_short_rep(state);
        } else {
          length = m.rep_length.decode(rc, pos_state);
          state = after_rep(state);
        }
      } else {
        uint32_t chosen;
        if (rc.bit(m.is_rep_g1[state]) == 0) {
          chosen = reps[1];
        } else if (rc.bit(m.is_rep_g2[state]) == 0) {
          chosen = reps[2];
          reps[2] = reps[1];
        } else {
          chosen = reps[3];
          reps[3] = reps[2];
          reps[2] = reps[1];
        }
        reps[1] = reps[0];
        reps[0] = chosen;
        length = m.rep_length.decode(rc, pos_state);
        state = after_rep(state);
      }

      // The source lies reps[0] + 1 bytes back; it may start at out[0].
      if (reps[0] >= produced) return data_error(produced);
      // In pieces no longer than the distance, so that a piece reads only
      // bytes written before it: a source that overlaps repeats itself.
      const uint32_t back = reps[0] + 1;
      uint32_t left = length < out_size - produced ? length : out_size - produced;
      while (left != 0) {
        const uint32_t piece = left < back ? left : back;
        std::memcpy(out + produced, out + produced - back, piece);
        produced += piece;
        left -= piece;
      }
    }
    begin_item();  // the final check closes the last item
    rc.normalise();
  } catch (const InputUsedUp&) {
    const bool between_items = rc.bits_decoded() == bits_at_item_start;
    return data_error(between_items ? previous_item_start : produced);
  }
  r.settled = produced;
  return r;
}

ReferenceDecoded reference_decode(uint32_t lc, uint32_t lp, uint32_t pb,
                                  const std::vector<uint8_t>& in, uint32_t out_size, uint8_t fill) {
  ReferenceDecoded d;
  d.out.assign(out_size, fill);
  d.result = ReferenceLzmaDecoder().decode(lc, lp, pb, in.data(), static_cast<uint32_t>(in.size()),
                                           d.out.data(), out_size);
  return d;
}

int64_t first_unexplained_difference(const ReferenceResult& r, const uint8_t* reference,
                                     const uint8_t* other, uint32_t compared, uint8_t fill) {
  const uint32_t settled = r.settled < compared ? r.settled : compared;
  const uint32_t item_end = r.produced < compared ? r.produced : compared;
  if (std::memcmp(other, reference, settled) != 0) {
    return std::mismatch(other, other + settled, reference).first - other;
  }
  bool as_reference = true, left_out = true;
  for (uint32_t i = settled; i < item_end; ++i) {
    as_reference = as_reference && other[i] == reference[i];
    left_out = left_out && other[i] == fill;
    if (!as_reference && !left_out) return i;
  }
  for (uint32_t i = item_end; i < compared; ++i) {
    if (other[i] != fill) return i;
  }
  return -1;
}

}  // namespace kastrel::test
