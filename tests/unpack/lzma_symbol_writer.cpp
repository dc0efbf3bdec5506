/*
 * Turns a chosen sequence of LZMA items into range-coded bytes. Each item method codes its flags
 * and values bit by bit, which narrows the range, adapts the models and hands settled bytes to the
 * output through shift_low(). It then updates the state, the repeated distances and the produced
 * bytes. Those select the models of the next item, so an item must be coded in full before its own
 * bytes are appended. Flushing works on a copy, which lets more items follow.
 */
#include "tests/unpack/lzma_symbol_writer.h"

#include <stdexcept>

namespace kastrel::test {

namespace {

constexpr uint16_t kProbInit = 1024;  // 2048 / 2: no bit is more likely than the other
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kMinMatch = 2;
constexpr uint32_t kMaxMatch = 273;

template <typename Array>
void fill(Array& a) {
  for (auto& p : a) p = kProbInit;
}

template <typename Table>
void fill_rows(Table& t) {
  for (auto& row : t) fill(row);
}

// States below 7 mean that the last item was a literal. A literal steps the state back towards 0:
// 3 gives 0, 9 gives 6 and 11 gives 5.
uint32_t after_literal(uint32_t s) { return s < 4 ? 0 : (s < 10 ? s - 3 : s - 6); }
uint32_t after_match(uint32_t s) { return s < 7 ? 7 : 10; }
uint32_t after_rep(uint32_t s) { return s < 7 ? 8 : 11; }
uint32_t after_short_rep(uint32_t s) { return s < 7 ? 9 : 11; }

uint32_t slot_of(uint32_t d) {
  // Small values are their own slot. The test also keeps 0 away from the loop, which needs a set
  // bit to stop.
  if (d < 4) return d;
  uint32_t top = 31;
  while (!(d >> top)) --top;
  // The slot holds the position of the top bit and the bit below it. For 259 the top bit is 8 and
  // bit 7 is clear, so the slot is 16; 0xFFFFFFFF gives 63.
  return 2 * top + ((d >> (top - 1)) & 1);
}

}  // namespace

LzmaSymbolWriter::LengthModel::LengthModel() {
  fill_rows(low);
  fill_rows(mid);
  fill(high);
}

LzmaSymbolWriter::LzmaSymbolWriter(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_(lp), pb_(pb), literal_probs_(0x300u << (lc + lp), kProbInit) {
  fill_rows(is_match_);
  fill(is_rep_);
  fill(is_rep_g0_);
  fill(is_rep_g1_);
  fill(is_rep_g2_);
  fill_rows(is_rep0_long_);
  fill_rows(pos_slot_);
  fill(pos_special_);
  fill(align_);
}

void LzmaSymbolWriter::shift_low() {
  // A top byte of 0xFF with no carry cannot be written yet, because a later carry would turn it
  // into 0x00 and raise the byte before it. It is only counted in cache_size_. When the carry is
  // settled, a cache of 0x12 with two such bytes waiting becomes 0x13, 0x00, 0x00 with a carry, or
  // 0x12, 0xFF, 0xFF without.
  if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
    const auto carry = static_cast<uint8_t>(low_ >> 32);
    uint8_t pending = cache_;
    do {
      out_.push_back(static_cast<uint8_t>(pending + carry));
      pending = 0xFF;
    } while (--cache_size_ != 0);
    cache_ = static_cast<uint8_t>(low_ >> 24);
  }
  ++cache_size_;
  low_ = (low_ & 0x00FFFFFFu) << 8;
}

void LzmaSymbolWriter::bit(Prob& prob, uint32_t value) {
  // The model is the chance of a 0 in 2048ths. From 1024, a 0 moves it to 1056 and a 1 to 992. The
  // shift by 5 keeps it between 31 and 2017, so neither part of the range is ever empty.
  const uint32_t bound = (range_ >> 11) * prob;
  if (value == 0) {
    range_ = bound;
    prob = static_cast<Prob>(prob + ((2048 - prob) >> 5));
  } else {
    low_ += bound;
    range_ -= bound;
    prob = static_cast<Prob>(prob - (prob >> 5));
  }
  // One shift is enough: from a range of at least 2^24 the smaller part is at least 8192 * 31, and
  // 8 bits more bring that above 2^24 again. The flag is overwritten by each bit, so it describes
  // the last one coded.
  last_bit_normalised_ = range_ < kTop;
  if (last_bit_normalised_) {
    range_ <<= 8;
    shift_low();
    ++normalisations_;
  }
}

void LzmaSymbolWriter::direct_bits(uint32_t value, uint32_t count) {
  while (count-- != 0) {
    range_ >>= 1;
    if ((value >> count) & 1) low_ += range_;
    last_bit_normalised_ = range_ < kTop;
    if (last_bit_normalised_) {
      range_ <<= 8;
      shift_low();
      ++normalisations_;
    }
  }
}

void LzmaSymbolWriter::tree(Prob* probs, uint32_t value, uint32_t count) {
  // The leading 1 makes each prefix a different index. The value 5 in three bits uses models 1, 3
  // and 6.
  uint32_t m = 1;
  while (count-- != 0) {
    const uint32_t b = (value >> count) & 1;
    bit(probs[m], b);
    m = 2 * m + b;
  }
}

void LzmaSymbolWriter::reverse_tree(Prob* probs, uint32_t value, uint32_t count) {
  uint32_t m = 1;
  for (uint32_t i = 0; i < count; ++i) {
    // Lowest bit first: the value 3 in four bits codes 1, 1, 0, 0 with models 1, 3, 7 and 14.
    const uint32_t b = (value >> i) & 1;
    bit(probs[m], b);
    m = 2 * m + b;
  }
}

uint32_t LzmaSymbolWriter::pos_state() const {
  return static_cast<uint32_t>(produced_.size()) & ((1u << pb_) - 1);
}

uint8_t LzmaSymbolWriter::byte_back(uint32_t distance) const {
  // A source before the start reads as 0, so that invalid matches can still be written.
  return distance <= produced_.size() ? produced_[produced_.size() - distance] : 0;
}

void LzmaSymbolWriter::literal(uint8_t byte) {
  bit(is_match_[state_][pos_state()], 0);
  const uint32_t pos = static_cast<uint32_t>(produced_.size());
  const uint32_t previous = produced_.empty() ? 0 : produced_.back();
  // Each context has 0x300 models. With lc 1 and lp 2, position 5 after the byte 0x61 gives
  // context (1 << 1) + 0 = 2, which starts at model 1536.
  Prob* probs = literal_probs_.data() +
                0x300 * (((pos & ((1u << lp_) - 1)) << lc_) + (previous >> (8 - lc_)));
  if (state_ < 7) {
    tree(probs, byte, 8);
  } else {
    // Matched literal: the byte at the most recent distance steers the models
    // until the first bit that differs from it.
    uint32_t match_byte = byte_back(reps_[0]);
    uint32_t offs = 0x100;
    uint32_t symbol = 1;
    for (int i = 7; i >= 0; --i) {
      match_byte <<= 1;
      const uint32_t match_bit = match_byte & offs;
      const uint32_t b = (byte >> i) & 1;
      bit(probs[offs + match_bit + symbol], b);
      symbol = 2 * symbol + b;
      // `offs` stays 0x100 while the bits agree. The first difference makes it 0, and the
      // remaining bits use the plain models below 0x100.
      offs = b ? (offs & match_bit) : (offs & ~match_bit);
    }
  }
  state_ = after_literal(state_);
  produced_.push_back(byte);
}

void LzmaSymbolWriter::literals(std::string_view bytes) {
  for (char c : bytes) literal(static_cast<uint8_t>(c));
}

void LzmaSymbolWriter::literals_ending_low(std::string_view text) {
  // Writes at least one literal and at most 4096. `text` must not be empty, because the index is
  // taken modulo its size.
  for (size_t i = 0; i < 4096 && !(i > 0 && final_check_needs_byte()); ++i) {
    literal(static_cast<uint8_t>(text[i % text.size()]));
  }
}

void LzmaSymbolWriter::length(LengthModel& model, uint32_t len) {
  if (len < kMinMatch || len > kMaxMatch) throw std::invalid_argument("match length");
  const uint32_t l = len - kMinMatch;
  if (l < 8) {
    bit(model.choice, 0);
    tree(model.low[pos_state()].data(), l, 3);
  } else if (l < 16) {
    bit(model.choice, 1);
    bit(model.choice2, 0);
    tree(model.mid[pos_state()].data(), l - 8, 3);
  } else {
    bit(model.choice, 1);
    // The 8-bit tree takes lengths 18 to 273; length 273 is coded as 255.
    bit(model.choice2, 1);
    tree(model.high.data(), l - 16, 8);
  }
}

void LzmaSymbolWriter::distance(uint32_t value, uint32_t len) {
  const uint32_t slot = slot_of(value);
  tree(pos_slot_[len - kMinMatch < 4 ? len - kMinMatch : 3].data(), slot, 6);
  if (slot < 4) return;
  const uint32_t footer_bits = (slot >> 1) - 1;
  const uint32_t base = (2 | (slot & 1)) << footer_bits;
  const uint32_t reduced = value - base;
  if (slot < 14) {
    reverse_tree(pos_special_.data() + base - slot - 1, reduced, footer_bits);
  } else {
    // For value 259 the slot is 16, the base 256 and the rest 3: three direct bits of 0, then 3 in
    // the align tree.
    direct_bits(reduced >> 4, footer_bits - 4);
    reverse_tree(align_.data(), reduced & 15, 4);
  }
}

void LzmaSymbolWriter::copy(uint32_t distance, uint32_t len) {
  // Byte by byte, because a source shorter than the length must read bytes that this same copy has
  // just appended.
  for (uint32_t i = 0; i < len; ++i) produced_.push_back(byte_back(distance));
}

void LzmaSymbolWriter::match(uint32_t dist, uint32_t len) {
  const uint32_t ps = pos_state();
  bit(is_match_[state_][ps], 1);
  bit(is_rep_[state_], 0);
  length(match_length_, len);
  distance(dist - 1, len);
  reps_ = {dist, reps_[0], reps_[1], reps_[2]};
  state_ = after_match(state_);
  copy(dist, len);
}

void LzmaSymbolWriter::rep_match(uint32_t index, uint32_t len) {
  const uint32_t ps = pos_state();
  bit(is_match_[state_][ps], 1);
  bit(is_rep_[state_], 1);
  if (index == 0) {
    bit(is_rep_g0_[state_], 0);
    bit(is_rep0_long_[state_][ps], 1);
  } else {
    bit(is_rep_g0_[state_], 1);
    if (index == 1) {
      bit(is_rep_g1_[state_], 0);
    } else {
      bit(is_rep_g1_[state_], 1);
      bit(is_rep_g2_[state_], index == 2 ? 0 : 1);
    }
    const uint32_t chosen = reps_[index];
    // Moves the chosen distance to the front and keeps the others in order: index 3 turns 3, 12,
    // 5, 8 into 8, 3, 12, 5.
    for (uint32_t i = index; i > 0; --i) reps_[i] = reps_[i - 1];
    reps_[0] = chosen;
  }
  length(rep_length_, len);
  state_ = after_rep(state_);
  copy(reps_[0], len);
}

void LzmaSymbolWriter::short_rep() {
  const uint32_t ps = pos_state();
  bit(is_match_[state_][ps], 1);
  bit(is_rep_[state_], 1);
  bit(is_rep_g0_[state_], 0);
  bit(is_rep0_long_[state_][ps], 0);
  state_ = after_short_rep(state_);
  copy(reps_[0], 1);
}

void LzmaSymbolWriter::end_marker() {
  const uint32_t ps = pos_state();
  bit(is_match_[state_][ps], 1);
  bit(is_rep_[state_], 0);
  length(match_length_, kMinMatch);
  // Coded directly and not through match(), so that neither the distances nor the produced bytes
  // change.
  distance(0xFFFFFFFFu, kMinMatch);
  state_ = after_match(state_);
}

std::vector<uint8_t> LzmaSymbolWriter::finish() const {
  LzmaSymbolWriter flushed = *this;  // so that more items can follow
  // Five shifts push out the cached byte and the four bytes of low_, which makes the result
  // exactly bytes_needed() long.
  for (int i = 0; i < 5; ++i) flushed.shift_low();
  return flushed.out_;
}

}  // namespace kastrel::test
