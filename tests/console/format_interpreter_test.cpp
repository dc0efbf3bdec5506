// lp_Print through console_printf: the bytes on the fake port, the number of
// argument words each directive takes, the 256-byte limits and the fatal stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/console/console_write_recorder.h"
#include "tests/support/fake_serial_port.h"

namespace kastrel::test {
namespace {

// 24 characters with no line end; the fatal-stop test compares both this text and that length with
// the last recorded write.
const std::string kFatalMessage = "fatal error in lp_Print!";

// The port and the call list outlive a single test, so both are emptied before each one; otherwise
// counts and text from an earlier test would show up in the next.
class FormatInterpreter : public ::testing::Test {
 protected:
  // The table tests also call this by hand for each row, so that a row is judged only on its own
  // output and calls.
  void SetUp() override {
    fake_serial_port().reset();
    console_write_calls().clear();
  }
  static std::string sent() { return fake_serial_port().sent(); }
};

// Words that follow a case's own arguments; a trailing "|%x" prints the first
// word left over, which tells how many the directive took.
constexpr uint32_t kSentinels[] = {0x5e000001, 0x5e000002, 0x5e000003, 0x5e000004};
constexpr int kEndsInDirective = -1;  // nothing follows, so nothing more is read

// One row of the directive table. A string argument is passed through text and is not in words,
// yet it counts in taken, so a plain %s row has no words and a taken of 1.
struct DirectiveCase {
  std::string format;
  std::vector<uint32_t> words;
  std::string output;          // as the port sends it, a CR after each LF
  int taken;                   // argument words used, a string argument included
  const char* text = nullptr;  // passed first, for 's'
};

// Renders the expected left-over word with the host's snprintf, independently of the interpreter
// under test. Nine bytes hold the eight digits of a full 32-bit word and the terminator.
std::string hex(uint32_t word) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%x", word);
  return digits;
}

// The longest string that still goes out. It must be defined above the table, whose initializer
// takes its c_str(); within one source file these objects are constructed in order of definition.
const std::string kLong256(256, 's');

// Rows with a taken of 0 show that an unknown directive is echoed without its percent sign and
// uses no argument: "%i" with word 1 becomes "%i|%x" and must send "i|1". For "%d" with 42 the
// word is used up, so the result is "42|5e000001". A lone NUL field sends nothing, because a
// one-byte NUL write is the end marker, while "%2c" with 0 sends a space and a real NUL.
const DirectiveCase kDirectiveCases[] = {
    {"", {}, "", 0},
    {"plain a\nb", {}, "plain a\n\rb", 0},
    {"%%", {1}, "%", 0},
    {"%5%", {1}, "%", 0},
    {"%300%", {1}, "%", 0},
    {"%i", {1}, "i", 0},
    {"%p", {1}, "p", 0},
    {"%+d", {1}, "+d", 0},
    {"%hd", {1}, "hd", 0},
    {"%B", {1}, "B", 0},
    {"%C", {1}, "C", 0},
    {"%S", {1}, "S", 0},
    {"%0-5d", {1}, "-5d", 0},
    {"%--5d", {1}, "-5d", 0},
    {"%-5ld", {1}, "ld", 0},
    {"%lld", {1}, "ld", 0},
    {"%l-5d", {42}, "42   ", 1},
    {"%ld", {42}, "42", 1},
    {"%d", {42}, "42", 1},
    {"%.d", {42}, "42", 1},
    {"%.3d", {42}, "42", 1},
    {"%5.2d", {42}, "   42", 1},
    {"%005d", {42}, "00042", 1},
    {"%0d", {7}, "7", 1},
    {"%d", {0x80000000}, "-2147483648", 1},
    {"%u", {0x80000000}, "2147483648", 1},
    {"%U", {0x80000000}, "2147483648", 1},
    {"%d", {0xFFFFFFFF}, "-1", 1},
    {"%D", {0xFFFFFFD6}, "-42", 1},
    {"%06d", {0xFFFFFFD6}, "-00042", 1},
    {"%-06d", {0xFFFFFFD6}, "-42   ", 1},
    {"%6d", {0xFFFFFFD6}, "   -42", 1},
    {"%b", {5}, "101", 1},
    {"%o", {8}, "10", 1},
    {"%O", {0xFFFFFFFF}, "37777777777", 1},
    {"%x", {0xABC}, "abc", 1},
    {"%X", {0xABC}, "ABC", 1},
    {"%-08x", {0xAB}, "ab      ", 1},
    {"%08x", {0x80001000}, "80001000", 1},
    {"%x %d!", {1, 2}, "1 2!", 2},
    {"%c", {'A'}, "A", 1},
    {"%c", {0x1241}, "A", 1},
    {"%0c", {'A'}, "A", 1},
    {"%1c", {'A'}, "A", 1},
    {"%3c", {'A'}, "  A", 1},
    {"%-3c", {'A'}, "A  ", 1},
    {"%03c", {'A'}, "  A", 1},
    {"%c", {0x100}, "", 1},
    {"%1c", {0}, "", 1},
    {"%2c", {0}, std::string(" \0", 2), 1},
    {"%-2c", {0}, std::string("\0 ", 2), 1},
    {"%c", {'\n'}, "\n\r", 1},
    {"%256c", {'x'}, std::string(255, ' ') + "x", 1},
    {"%-256c", {'x'}, "x" + std::string(255, ' '), 1},
    {"%-2147483648c", {'x'}, "", 1},  // negative width, left-adjusted: nothing
    {"%2147483648c", {'x'}, "x", 1},  // negative width, right-adjusted: the character alone
    {"%s", {}, "", 1, ""},
    {"%s", {}, "ab", 1, "ab"},
    {"%5s", {}, "   ab", 1, "ab"},
    {"%-5s", {}, "ab   ", 1, "ab"},
    {"%05s", {}, "   ab", 1, "ab"},
    {"%1s", {}, "ab", 1, "ab"},
    {"%3.1s", {}, "abcdef", 1, "abcdef"},
    {"%s", {}, "a\n\rb", 1, "a\nb"},
    {"%s", {}, kLong256, 1, kLong256.c_str()},
    {"%256s", {}, std::string(254, ' ') + "ab", 1, "ab"},
    {"%256d", {42}, std::string(254, ' ') + "42", 1},
    {"%-0256d", {0xFFFFFFD6}, "-42" + std::string(253, ' '), 1},
    {"%2147483648d", {42}, "42", 1},
    {"%4294967295d", {42}, "42", 1},
    {"%4294967299d", {42}, " 42", 1},  // 2^32 + 3 wraps to a width of 3
    {"%2147483648s", {}, "ab", 1, "ab"},
    {"abc%", {}, "abc", kEndsInDirective},
    {"abc%-08", {}, "abc", kEndsInDirective},
    {"abc%5.", {}, "abc", kEndsInDirective},
    {"abc%l", {}, "abc", kEndsInDirective},
};

TEST_F(FormatInterpreter, DirectivesWriteTheirFieldAndTakeTheirWords) {
  for (const DirectiveCase& c : kDirectiveCases) {
    SCOPED_TRACE(c.format);
    SetUp();
    std::vector<uint32_t> words = c.words;
    // With the four sentinels appended, words[0] to words[3] exist even for a row without words of
    // its own.
    words.insert(words.end(), std::begin(kSentinels), std::end(kSentinels));
    std::string format = c.format;
    std::string expected = c.output;
    // An unfinished directive has to stay at the very end of the format: an appended "|%x" would
    // be read as its continuation.
    if (c.taken != kEndsInDirective) {
      // Turns the argument count into an index into words, leaving out the string. "%s" has a
      // taken of 1, so the index is 0 and the first sentinel is expected; "%x %d!" has 2, so
      // words[2] is, again the first sentinel.
      const int word_index = c.taken - (c.text ? 1 : 0);
      ASSERT_GE(word_index, 0);
      format += "|%x";
      expected += "|" + hex(words[word_index]);
    }

    if (c.text) {
      console_printf(format.c_str(), c.text, words[0], words[1], words[2]);
    } else {
      console_printf(format.c_str(), words[0], words[1], words[2], words[3]);
    }

    EXPECT_EQ(sent(), expected);
    ASSERT_FALSE(console_write_calls().empty());
    const WriteCall& last = console_write_calls().back();
    EXPECT_EQ(last.len, 1);
    EXPECT_EQ(last.buf[0], '\0') << "the output must end with the end marker";
  }
}

TEST_F(FormatInterpreter, StartMessageTakesFourWrites) {
  const char* format = "Starting kernel at %08x...\n\n";
  console_printf(format, 0x80001000u);

  EXPECT_EQ(sent(), "Starting kernel at 80001000...\n\r\n\r");
  const std::vector<WriteCall>& calls = console_write_calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const WriteCall& call : calls) EXPECT_EQ(call.context, 0u);
  // Literal runs go out straight from the format; the field from the buffer.
  EXPECT_EQ(calls[0].buf, format);
  EXPECT_EQ(calls[0].len, 19);
  EXPECT_EQ(calls[1].bytes, "80001000");
  // The format has 28 characters: 19 of text, 4 of directive and 5 of text. A pointer outside that
  // span shows that the field was rendered into other storage.
  EXPECT_TRUE(calls[1].buf < format || calls[1].buf > format + 28);
  EXPECT_EQ(calls[2].buf, format + 23);
  EXPECT_EQ(calls[2].len, 5);
  EXPECT_EQ(calls[3].len, 1);
  EXPECT_EQ(calls[3].buf[0], '\0');
}

// An empty literal run is still passed on as a write of length 0. Neither that nor the one-byte
// end marker reaches a register, hence the empty port log.
TEST_F(FormatInterpreter, EmptyFormatWritesAnEmptyRunThenTheEndMarker) {
  console_printf("");
  const std::vector<WriteCall>& calls = console_write_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].len, 0);
  EXPECT_EQ(calls[1].len, 1);
  EXPECT_EQ(calls[1].buf[0], '\0');
  EXPECT_TRUE(fake_serial_port().log().empty());
}

// Exactly at the limit; the first row of kOverlongCases has a run one byte longer and must stop.
TEST_F(FormatInterpreter, LiteralRunOf256BytesIsWritten) {
  const std::string run(256, 'r');
  console_printf(run.c_str());
  EXPECT_EQ(sent(), run);
}

struct OverlongCase {
  std::string format;
  uint32_t word;
  const char* text;  // when set, passed in place of the word
  std::string before;
};

// One byte over the limit, and defined before the table that stores its pointer.
const std::string kLong257(257, 's');

// The limit applies to the padded field, so "%-300s" fails even with a one-character string. Width
// 2147483647 is still positive and too long, whereas 2147483648 in the first table turns negative
// and is accepted.
const OverlongCase kOverlongCases[] = {
    {"ab%c" + std::string(257, 'r'), 'Z', nullptr, "abZ"},
    {"ab%257c", 'x', nullptr, "ab"},
    {"ab%-257c", 'x', nullptr, "ab"},
    {"ab%257d", 42, nullptr, "ab"},
    {"ab%-0257x", 42, nullptr, "ab"},
    {"ab%2147483647b", 1, nullptr, "ab"},  // the largest positive width
    {"ab%257s", 0, "x", "ab"},
    {"ab%-300s", 0, "x", "ab"},
    {"ab%s", 0, kLong257.c_str(), "ab"},
    {"ab%1s", 0, kLong257.c_str(), "ab"},
};

TEST_F(FormatInterpreter, OverlongPieceEndsInTheFatalStop) {
  for (const OverlongCase& c : kOverlongCases) {
    SCOPED_TRACE(c.format);
    SetUp();
    if (c.text) {
      // The fatal stop must leave console_printf through this exception; a normal return fails the
      // row.
      EXPECT_THROW(console_printf(c.format.c_str(), c.text), HaltReached);
    } else {
      EXPECT_THROW(console_printf(c.format.c_str(), c.word), HaltReached);
    }

    // What came before stays, the message follows directly, nothing of the
    // over-long piece goes out.
    EXPECT_EQ(sent(), c.before + kFatalMessage);
    EXPECT_EQ(fake_serial_port().halts(), 1);
    ASSERT_FALSE(console_write_calls().empty());
    EXPECT_EQ(console_write_calls().back().bytes, kFatalMessage);
    // The message itself is the last write: unlike a normal return, the fatal stop sends no end
    // marker after it.
    EXPECT_EQ(console_write_calls().back().len, 24);
  }
}

}  // namespace
}  // namespace kastrel::test
