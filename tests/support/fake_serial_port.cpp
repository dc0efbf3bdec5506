/*
 * Routes the hw register calls to one shared port object, whose log and counters the tests read. A
 * status load takes its word from the script first, then from the busy count, then shows empty; a
 * transmit store starts the busy count again. The object outlives each test, so reset() must clear
 * it between them.
 */
#include "tests/support/fake_serial_port.h"

#include "console/hw.h"

namespace kastrel::test {

void FakeSerialPort::reset() { *this = FakeSerialPort{}; }

void FakeSerialPort::script_line_status(std::vector<uint32_t> words) {
  script_.assign(words.begin(), words.end());
}

std::string FakeSerialPort::sent() const {
  std::string bytes;
  for (const PortAccess& a : log_) {
    if (a.direction == Direction::kStore && a.address == serial::kTransmit) {
      bytes += static_cast<char>(a.value & 0xFF);
    }
  }
  return bytes;
}

uint32_t FakeSerialPort::load(uint32_t address) {
  uint32_t value = 0;
  if (address == serial::kLineStatus) {
    if (!script_.empty()) {
      value = script_.front();
      script_.pop_front();
    } else if (busy_loads_left_ > 0) {
      --busy_loads_left_;
      value = busy_word_;
    } else {
      value = empty_word_;
    }
    empty_seen_ = (value & serial::kTransmitterEmpty) != 0;
  }
  log_.push_back({Direction::kLoad, address, 4, value});
  return value;
}

void FakeSerialPort::store(uint32_t address, uint32_t value) {
  log_.push_back({Direction::kStore, address, 4, value});
  if (address == serial::kTransmit) {
    // Each store uses up the last empty status, so a second store with no status load between
    // counts as busy even when busy_loads_after_store_ is 0.
    if (!empty_seen_) ++stores_while_busy_;
    empty_seen_ = false;
    busy_loads_left_ = busy_loads_after_store_;
  }
}

FakeSerialPort& fake_serial_port() {
  static FakeSerialPort port;
  return port;
}

}  // namespace kastrel::test

namespace kastrel::hw {

uint32_t read32(uint32_t address) { return test::fake_serial_port().load(address); }

void write32(uint32_t address, uint32_t value) { test::fake_serial_port().store(address, value); }

void halt() {
  test::fake_serial_port().halt();
  throw test::HaltReached{};
}

}  // namespace kastrel::hw
