// An in-memory serial line that stands in for the port where a real one cannot
// show a case quickly: time-outs, failed reads and writes, exact reply bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "frames.h"
#include "platform.h"

namespace kelvor::test {

// The default identification answers of a good device.
Bytes GoodIdData();
Bytes GoodDeviceInfoData();

struct Request {
  uint8_t group = 0;
  uint8_t command = 0;
  Bytes data;
};

class FakeLine {
 public:
  // Answers a decoded request with bytes to put on the line (or nothing).
  using Responder = std::function<Bytes(const Request&)>;

  FakeLine();

  // Installs this line as the library's port for every open; undone by the destructor.
  void Install();
  ~FakeLine();

  void SetResponder(Responder responder);
  void Feed(const Bytes& bytes);
  std::vector<Request> Requests();
  Bytes Written();
  void ClearWritten();

  // Fault switches.
  bool refuse_open_name_1 = false;   // "COM6" fails, "\\.\COM6" opens
  bool refuse_all_opens = false;
  bool fail_configure = false;
  std::function<bool()> fail_write = [] { return false; };
  // Runs after a write's answer is fed, on the writer's thread, before the
  // writer goes on to wait for it: a test can let the receiver read it all first.
  std::function<void()> after_write = [] {};
  std::atomic<bool> hung_up{false};   // reads fail at once, for ever; set while the receiver runs
  std::chrono::milliseconds read_timeout{600};

  std::vector<std::string> opened_names;
  int read_calls = 0;
  // Calls the port has made to the line (reads, waits, input counts): a
  // receiver that spins makes them by the hundred thousand a second.
  uint64_t PortCalls();
  // Whether every byte fed so far has been read.
  bool Drained();

 private:
  friend class FakePort;
  bool Write(const uint8_t* data, uint32_t length);
  platform::ReadStatus Read(uint8_t& byte);
  void WaitForInput(uint32_t max_ms);
  uint32_t Waiting();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<uint8_t> input_;
  uint64_t port_calls_ = 0;
  Bytes written_;
  std::vector<Request> requests_;
  FrameCollector collector_;
  Responder responder_;
};

}  // namespace kelvor::test
