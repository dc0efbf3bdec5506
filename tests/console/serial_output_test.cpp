// uart_putc and console_write at register level, against the fake port's log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/memory_map.h"
#include "console/console.h"
#include "console/serial_registers.h"
#include "tests/console/console_write_recorder.h"
#include "tests/support/fake_serial_port.h"

namespace kastrel::test {
namespace {

// Two headers state the port's address; this stops the build if they ever differ.
static_assert(serial::kPortBase == kSerialBase, "the console and the memory map disagree");

class SerialOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_serial_port().reset();
    console_write_calls().clear();
  }
  // A reference to the shared fake, not a copy: the console code under test writes to that same
  // object.
  FakeSerialPort& port = fake_serial_port();
};

struct WriteCase {
  std::string bytes;
  std::string sent;
};

TEST_F(SerialOutput, SendsEveryByteAndACrAfterEachLf) {
  // The CR follows the LF and is added without regard to what came before, so "\r\n" becomes
  // "\r\n\r". The two NULs need an explicit length, since a string built from a plain literal
  // would end at the first one.
  const WriteCase cases[] = {
      {"A", "A"},
      {"\n", "\n\r"},
      {std::string("\0\0", 2), std::string("\0\0", 2)},
      {"\r\n", "\r\n\r"},
      {"a\nb", "a\n\rb"},
      {"\n\n", "\n\r\n\r"},
      {"\x7f\x80\xff", "\x7f\x80\xff"},
      {"fatal error in lp_Print!", "fatal error in lp_Print!"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    port.reset();
    console_write(0, c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(port.sent(), c.sent);
  }
}

TEST_F(SerialOutput, LengthBelowOneTouchesNeitherPortNorBuffer) {
  // A null buffer: reading it would crash the test.
  for (int32_t len : {0, -1, INT32_MIN, static_cast<int32_t>(0x80000001u)}) {
    SCOPED_TRACE(len);
    // The length is signed. Taken as unsigned, -1 would be a run of 4294967295 bytes read from the
    // null buffer.
    console_write(0, nullptr, len);
    EXPECT_TRUE(port.log().empty());
  }
}

TEST_F(SerialOutput, OneByteNulIsTheEndMarkerAndTouchesNoRegister) {
  const char end_marker[] = "";
  const char nul_in_a_buffer[] = {'\0', 'x'};
  console_write(0, end_marker, 1);
  // The marker is recognized by its length of 1 and its NUL byte, not by a particular address; the
  // 'x' behind it is outside the length and plays no part.
  console_write(0, nul_in_a_buffer, 1);
  EXPECT_TRUE(port.log().empty());
}

TEST_F(SerialOutput, ContextWordIsIgnored) {
  for (uint32_t context : {0u, 1u, 0xFFFFFFFFu}) {
    port.reset();
    console_write(context, "x\n", 2);
    EXPECT_EQ(port.sent(), "x\n\r");
  }
}

TEST_F(SerialOutput, WaitsForAnEmptyTransmitterBeforeAndAfterEveryByte) {
  // Busy shows every bit but 0x40, among them 0x20 (holding register empty),
  // which must not count as empty.
  port.set_line_status_words(serial::kTransmitterEmpty, ~serial::kTransmitterEmpty);
  port.set_busy_loads_after_store(3);
  port.script_line_status({~serial::kTransmitterEmpty, ~serial::kTransmitterEmpty});  // boot ROM
  console_write(0, "a\n", 2);

  const uint32_t empty = serial::kTransmitterEmpty;
  const uint32_t busy = ~serial::kTransmitterEmpty;
  struct Expected {
    Direction direction;
    uint32_t address;
    uint32_t value;
  };
  // The two scripted busy loads come first, before anything may be stored.
  std::vector<Expected> expected = {
      {Direction::kLoad, serial::kLineStatus, busy},
      {Direction::kLoad, serial::kLineStatus, busy},
  };
  // Each byte costs six accesses: a load that finds the transmitter empty, the store, three busy
  // loads and another empty load. The CR added after the LF gets the full sequence of its own, so
  // the log holds 2 + 3 * 6 = 20 entries.
  for (char byte : {'a', '\n', '\r'}) {
    expected.push_back({Direction::kLoad, serial::kLineStatus, empty});
    expected.push_back({Direction::kStore, serial::kTransmit, static_cast<uint32_t>(byte)});
    for (int i = 0; i < 3; ++i) expected.push_back({Direction::kLoad, serial::kLineStatus, busy});
    expected.push_back({Direction::kLoad, serial::kLineStatus, empty});
  }

  // A different count ends the test here, because the loop below indexes the log by the expected
  // size.
  ASSERT_EQ(port.log().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(port.log()[i].direction, expected[i].direction);
    EXPECT_EQ(port.log()[i].address, expected[i].address);
    EXPECT_EQ(port.log()[i].value, expected[i].value);
  }
  EXPECT_EQ(port.stores_while_busy(), 0);
  EXPECT_TRUE(port.left_idle());
}

TEST_F(SerialOutput, UsesOnlyWholeWordsOnItsTwoRegisters) {
  port.set_busy_loads_after_store(1);
  console_write(0, "ok\n", 3);
  // Calling uart_putc directly puts its own accesses under the same checks as those made through
  // console_write.
  uart_putc(0x41);
  ASSERT_FALSE(port.log().empty());
  for (const PortAccess& a : port.log()) {
    EXPECT_EQ(a.width, 4u);
    if (a.direction == Direction::kLoad) {
      EXPECT_EQ(a.address, serial::kLineStatus);
    } else {
      EXPECT_EQ(a.address, serial::kTransmit);
      // The byte travels in a 32-bit store, so the upper 24 bits have to be zero.
      EXPECT_LE(a.value, 0xFFu);
    }
  }
  EXPECT_EQ(port.sent(), "ok\n\rA");
}

}  // namespace
}  // namespace kastrel::test
