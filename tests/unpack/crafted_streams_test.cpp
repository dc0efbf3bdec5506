// One crafted stream per decoding rule: what is a data error, what is not,
// and which output bytes each stream leaves written.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/unpack/lzma_symbol_writer.h"
#include "tests/unpack/reference_lzma_decoder.h"
#include "tests/unpack/unpack_harness.h"

namespace kastrel::test {
namespace {

using Data = std::vector<uint8_t>;
using Stream = std::function<Data(LzmaSymbolWriter&)>;

// Callers ask for no more bytes than `d` holds, so this only shortens; a larger size would append
// zero bytes.
Data cut(Data d, uint32_t size) {
  d.resize(size);
  return d;
}

// Encodes `first`, then `rest`, and keeps only the bytes that a decoder needs
// for `first`.
template <typename First, typename Rest>
Data needed_for(LzmaSymbolWriter& w, First first, Rest rest) {
  first();
  // The count is taken between the two calls because `rest` adds normalisations of its own. The
  // kept bytes still come from the longer stream, so a decoder that goes on past `first` soon runs
  // out of input, which turns the expected success into a data error.
  const uint32_t needed = w.bytes_needed();
  rest();
  return cut(w.finish(), needed);
}

std::string long_text() {
  std::string s;
  // The remainder makes the numbers jump about: 0, 919, 838 and so on. The loop stops at 300
  // characters or a few more, which is enough for the match at distance 260 in the table below.
  for (int i = 0; s.size() < 300; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "; ";
  return s;
}

struct Crafted {
  const char* name;
  uint32_t kernel_size;  // 0: as many bytes as the items produce
  // Called on a new writer built with `props`. What it returns is what the decoders read, and a
  // case may cut, extend or alter it after the writer has finished.
  Stream stream;
  UnpackResult result;
  // The kernel range begins with these bytes and keeps its fill after them.
  // nullopt: on success the whole kernel range is what the items produce; on
  // a data error it is not checked.
  std::optional<std::string> written;
  Properties props = {};
};

const UnpackResult ok = UnpackResult::success;
const UnpackResult error = UnpackResult::data_error;

const Crafted kCrafted[] = {
    {"literals", 7,
     [](auto& w) {
       w.literals("Kastrel");
       return w.finish();
     },
     ok, "Kastrel"},
    {"non_zero_first_byte_has_no_effect", 7,
     [](auto& w) {
       w.literals("Kastrel");
       Data d = w.finish();
       // The first of the five starting bytes is shifted out of the 32-bit range code, so its
       // value cannot matter.
       d[0] = 0xC3;
       return d;
     },
     ok, "Kastrel"},
    {"input_left_over_is_ignored", 7,
     [](auto& w) {
       w.literals("Kastrel");
       Data d = w.finish();
       d.insert(d.end(), 32, 0x5C);
       return d;
     },
     ok, "Kastrel"},
    {"early_end_marker_leaves_the_rest_untouched", 10,
     [](auto& w) {
       w.literals("abc");
       w.end_marker();
       return w.finish();
     },
     ok, "abc"},
    {"end_marker_with_non_zero_range_code", 10,
     [](auto& w) {
       w.literals("abc");
       w.end_marker();
       Data d = w.finish();
       d.back() ^= 0x01;  // only the final range code changes
       return d;
     },
     ok, "abc"},
    {"end_marker_as_first_item", 4,
     [](auto& w) {
       w.end_marker();
       return w.finish();
     },
     ok, ""},
    {"end_marker_after_kernel_size_bytes_is_never_read", 4,
     [](auto& w) {
       return needed_for(
           w, [&] { w.literals("abcd"); }, [&] { w.end_marker(); });
     },
     ok, "abcd"},
    {"more_items_than_kernel_size", 5,
     [](auto& w) {
       return needed_for(
           w, [&] { w.literals("abcde"); }, [&] { w.literals("fgh"); });
     },
     ok, "abcde"},
    {"match_past_kernel_size_is_cut", 7,
     [](auto& w) {
       w.literals("ab");
       // Only 5 of the 10 bytes fit: "ab" fills two of the seven positions and the match source
       // repeats with period 2.
       w.match(2, 10);
       return w.finish();
     },
     ok, "abababa"},
    {"fewer_bytes_than_kernel_size_without_marker", 5,
     [](auto& w) {
       w.literals("abc");
       // The flushed data ends with the last byte needed for "abc", so the decoder runs out of
       // input while it looks for the bytes still owed.
       return w.finish();
     },
     error, "abc"},
    {"input_ends_inside_an_item", 10,
     [](auto& w) {
       w.literals("abc");
       const uint32_t needed = w.bytes_needed();
       w.end_marker();
       // The marker's 26 direct bits alone halve the range often enough for three normalisations,
       // so two extra bytes always end inside it.
       return cut(w.finish(), needed + 2);
     },
     error, "abc"},
    // Every item is decoded, but the final range check finds no byte. The
    // decoder may leave the last item unwritten on this error.
    {"final_check_byte_missing", 0,
     [](auto& w) {
       w.literals_ending_low("a literal run that ends with a normalisation ");
       // The last literal closes with a normalisation, so the last byte counted by bytes_needed()
       // is the one for the final check. Dropping it leaves every literal decodable.
       return cut(w.finish(), w.bytes_needed() - 1);
     },
     error, std::nullopt},
    {"final_check_byte_present", 0,
     [](auto& w) {
       w.literals_ending_low("a literal run that ends with a normalisation ");
       return cut(w.finish(), w.bytes_needed());
     },
     ok, std::nullopt},
    {"match_from_the_first_output_byte", 7,
     [](auto& w) {
       w.literals("xyz");
       // With three bytes written, distance 3 is the largest valid one. The source runs into the
       // match's own output, which gives "xyz" and then "x".
       w.match(3, 4);
       return w.finish();
     },
     ok, "xyzxyzx"},
    {"match_from_before_the_first_output_byte", 7,
     [](auto& w) {
       w.literals("xyz");
       // One byte further back than the case above. The size leaves room for the whole match, so
       // only the distance can cause the error.
       w.match(4, 4);
       return w.finish();
     },
     error, "xyz"},
    {"match_as_first_item", 4,
     [](auto& w) {
       w.match(1, 2);
       return w.finish();
     },
     error, ""},
    {"rep0_match_as_first_item", 4,
     [](auto& w) {
       // The repeated distances start as 1, but even distance 1 has no source before the first
       // byte is written.
       w.rep_match(0, 2);
       return w.finish();
     },
     error, ""},
    {"rep3_match_as_first_item", 4,
     [](auto& w) {
       w.rep_match(3, 2);
       return w.finish();
     },
     error, ""},
    {"short_rep_as_first_item", 4,
     [](auto& w) {
       w.short_rep();
       return w.finish();
     },
     error, ""},
    {"short_rep_after_a_literal", 3,
     [](auto& w) {
       w.literal('q');
       // No match has set a distance yet, so the initial distance of 1 applies and copies the 'q'.
       w.short_rep();
       w.literal('r');
       return w.finish();
     },
     ok, "qqr"},
    {"all_four_repeated_distances", 29,
     [](auto& w) {
       w.literals("abcdefgh");
       w.match(8, 3);
       w.match(5, 2);
       w.match(12, 2);
       w.match(3, 2);
       w.literal('Z');  // a matched literal
       // The four matches leave the distances 3, 12, 5, 8. Index 3 picks 8, copies "cg" and moves
       // it to the front: 8, 3, 12, 5. Index 2 then picks 12 for "abc", and index 1 picks 8 again
       // for "hb". A wrong reordering would copy other bytes.
       w.rep_match(3, 2);
       w.rep_match(2, 3);
       w.rep_match(1, 2);
       w.rep_match(0, 2);
       w.short_rep();
       w.literal('y');
       return w.finish();
     },
     ok, "abcdefghabcghbchbZcgabchbZcgy"},
    {"distance_with_direct_bits", 0,
     [](auto& w) {
       w.literals(long_text());
       // Distance value 259 falls in slot 16, and direct bits begin at slot 14.
       w.match(260, 5);
       // The longest match there is, with a source that overlaps its output at every byte.
       w.match(1, 273);
       return w.finish();
     },
     ok, std::nullopt},
    // The window that a dictionary size would allow plays no part.
    {"distance_of_5000_bytes", 0,
     [](auto& w) {
       // Without the `i / 256` term the bytes would repeat every 256 positions, and a distance
       // wrong by a multiple of 256 could pass.
       for (int i = 0; i < 5000; ++i) w.literal(static_cast<uint8_t>(i * 37 + i / 256));
       w.match(5000, 8);
       return w.finish();
     },
     ok, std::nullopt},
    {"kernel_size_1", 1,
     [](auto& w) {
       return needed_for(
           w, [&] { w.literal('K'); }, [&] { w.literals("astrel"); });
     },
     ok, "K"},
    {"lc8_lp4_pb4", 19,
     [](auto& w) {
       w.literals("lc8lp4pb4");
       w.match(9, 9);
       w.literal('Z');
       return w.finish();
     },
     ok, "lc8lp4pb4lc8lp4pb4Z", Properties{8, 4, 4}},
    {"lc0_lp0_pb0", 6,
     [](auto& w) {
       w.literals("zero");
       // A repeated match with no earlier match: the initial distance of 1 doubles the 'o' twice
       // over, giving "zerooo".
       w.rep_match(0, 2);
       return w.finish();
     },
     ok, "zerooo"},
};

// googletest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const Crafted& c, std::ostream* os) { *os << c.name; }

// Each case's stream, and the writer that knows what its items produce.
class CraftedStream : public testing::TestWithParam<Crafted> {
 protected:
  CraftedStream()
      : c(GetParam()),
        writer(c.props.lc, c.props.lp, c.props.pb),
        data(c.stream(writer)),
        kernel_size(c.kernel_size ? c.kernel_size
                                  : static_cast<uint32_t>(writer.produced().size())) {}

  // The declaration order matters, since members are initialised in it. `stream` needs a
  // constructed writer, and `kernel_size` reads what the writer produced, which is empty until
  // `stream` has run.
  const Crafted& c;
  LzmaSymbolWriter writer;
  const Data data;
  const uint32_t kernel_size;
};

TEST_P(CraftedStream, DecodesAsTheRuleSays) {
  const Unpacked u = unpack(data, c.props, kernel_size);

  EXPECT_EQ(u.result, c.result);
  EXPECT_TRUE(u.output_guard_intact()) << "wrote past kernel_size";
  EXPECT_TRUE(u.table_guard_intact()) << "wrote past the table";
  EXPECT_TRUE(u.table_set_up());
  if (c.written) {
    const std::string got(u.out.begin(), u.out.begin() + c.written->size());
    EXPECT_EQ(got, *c.written);
    // The fill after the expected bytes shows that the decoder stopped there, even where the
    // kernel range has room for more.
    for (uint32_t i = c.written->size(); i < kernel_size; ++i) {
      ASSERT_EQ(u.out[i], kOutputFill) << "output position " << i << " written";
    }
  } else if (c.result == UnpackResult::success) {
    // The cases that get here have a kernel_size of 0 in the table, so the range is exactly as
    // long as the produced bytes.
    EXPECT_EQ(u.kernel(), writer.produced());
  }
}

// The reference decoder follows the same rules, and lzma_unpack's output is
// what it wrote, up to the last item on a data error.
TEST_P(CraftedStream, ReferenceDecoderFollowsTheSameRules) {
  const ReferenceDecoded d =
      reference_decode(c.props.lc, c.props.lp, c.props.pb, data, kernel_size, kOutputFill);

  EXPECT_EQ(d.result.data_error, c.result == UnpackResult::data_error);
  if (c.written) {
    // On a data error the reference may vouch for fewer bytes than lzma_unpack wrote, so only the
    // settled prefix is compared. On success the count must match in full.
    EXPECT_LE(d.result.settled, c.written->size());
    EXPECT_EQ(std::string(d.out.begin(), d.out.begin() + d.result.settled),
              c.written->substr(0, d.result.settled));
    if (c.result == UnpackResult::success) EXPECT_EQ(d.result.produced, c.written->size());
  } else if (c.result == UnpackResult::success) {
    EXPECT_EQ(d.out, writer.produced());
  }
  const Unpacked u = unpack(data, c.props, kernel_size);
  EXPECT_EQ(
      first_unexplained_difference(d.result, d.out.data(), u.out.data(), kernel_size, kOutputFill),
      -1);
}

INSTANTIATE_TEST_SUITE_P(Rules, CraftedStream, testing::ValuesIn(kCrafted),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShortInput, IsADataErrorAfterTheTableIsSetUp) {
  LzmaSymbolWriter w(1, 2, 2);
  w.literals("Kastrel");
  const Data full = w.finish();
  // Starting the range decoder takes five bytes, so 0 to 4 bytes fail before the first item.
  for (uint32_t n = 0; n < 5; ++n) {
    const Unpacked u = unpack(cut(full, n), {1, 2, 2}, 7);
    EXPECT_EQ(u.result, UnpackResult::data_error) << n << " bytes";
    for (uint32_t i = 0; i < u.table_entries; ++i) {
      ASSERT_EQ(u.table[i], 1024u) << n << " bytes, entry " << i;
    }
    EXPECT_TRUE(u.table_guard_intact());
    // `out` includes the guard, so this covers the space after the kernel range too.
    for (uint8_t b : u.out) ASSERT_EQ(b, kOutputFill) << n << " bytes: output written";
  }
}

TEST(LargestTable, EveryEntryIsSetUp) {
  LzmaSymbolWriter w(8, 4, 0);
  w.literals("the largest table: lc 8, lp 4");
  const Unpacked u = unpack(w.finish(), {8, 4, 0}, 29);
  ASSERT_EQ(u.result, UnpackResult::success);
  // lc + lp = 12 gives 768 * 4096 = 3,145,728 literal entries. With 1,846 others that is 3,147,574
  // entries of four bytes. pb does not change the size.
  EXPECT_EQ(u.table_entries * 4u, 12'590'296u);
  EXPECT_TRUE(u.table_set_up());
  EXPECT_TRUE(u.table_guard_intact());
}

}  // namespace
}  // namespace kastrel::test
