// A recording stand-in for the UART, behind kastrel::hw::read32/write32/halt in
// host builds. It logs every access, answers line-status loads from a script
// or from a simple transmitter model, and notes any store made while the
// transmitter was not known to be empty.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "console/serial_registers.h"

namespace kastrel::test {

// Thrown by hw::halt(), so that a test can observe the endless loop.
struct HaltReached {};

enum class Direction { kLoad, kStore };

struct PortAccess {
  Direction direction;
  uint32_t address;
  uint32_t width;  // bytes
  uint32_t value;  // loaded or stored
};

class FakeSerialPort {
 public:
  // Back to an idle transmitter with an empty log, no script, no busy time.
  void reset();

  // After each store the transmitter stays busy for this many status loads.
  void set_busy_loads_after_store(int loads) { busy_loads_after_store_ = loads; }
  // Words returned by the next status loads, in order, before the model again.
  void script_line_status(std::vector<uint32_t> words);
  // What a status load shows for an empty and for a busy transmitter.
  void set_line_status_words(uint32_t empty, uint32_t busy) {
    empty_word_ = empty;
    busy_word_ = busy;
  }

  const std::vector<PortAccess>& log() const { return log_; }
  std::string sent() const;  // bits 0-7 of every store to the transmit register
  int stores_while_busy() const { return stores_while_busy_; }
  // True when the last status load since the last store showed an empty transmitter.
  bool left_idle() const { return empty_seen_; }
  int halts() const { return halts_; }

  uint32_t load(uint32_t address);
  void store(uint32_t address, uint32_t value);
  void halt() { ++halts_; }

 private:
  std::vector<PortAccess> log_;
  std::deque<uint32_t> script_;
  int busy_loads_after_store_ = 0;
  int busy_loads_left_ = 0;
  uint32_t empty_word_ = serial::kTransmitterEmpty | 0x20;
  uint32_t busy_word_ = 0;
  bool empty_seen_ = true;
  int stores_while_busy_ = 0;
  int halts_ = 0;
};

FakeSerialPort& fake_serial_port();

}  // namespace kastrel::test
