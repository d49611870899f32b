#include "fake_line.h"

#include <cstring>

#include "protocol.h"

namespace kelvor::test {

Bytes GoodIdData() {
  Bytes id(16, 0);  // the probe keeps 32 raw bytes: header, text, CRC and end must fit
  std::memcpy(id.data(), "KV520-FAKE", 10);
  return id;
}

Bytes GoodDeviceInfoData() {
  Bytes info(80, 0);
  std::memcpy(info.data() + 16, "KVB-520", 7);
  return info;
}

class FakePort final : public platform::SerialPort {
 public:
  explicit FakePort(FakeLine& line) : line_(line) {}
  bool ConfigureLine() override { return !line_.fail_configure; }
  bool ConfigureTimeouts() override { return !line_.fail_configure; }
  void Purge() override {}
  bool WaitingInput(uint32_t& count) override {
    count = line_.Waiting();
    return true;
  }
  void WaitForInput(uint32_t max_ms) override { line_.WaitForInput(max_ms); }
  platform::ReadStatus ReadByte(uint8_t& byte) override { return line_.Read(byte); }
  bool Write(const uint8_t* data, uint32_t length) override { return line_.Write(data, length); }

 private:
  FakeLine& line_;
};

FakeLine::FakeLine() {
  responder_ = [](const Request& r) -> Bytes {
    if (r.group == GROUP_INFO && r.command == INFO_GET_ID) return CommandFrame(GROUP_INFO, INFO_GET_ID, GoodIdData());
    return {};
  };
}

void FakeLine::Install() {
  platform::SetPortOpener([this](const char* name) -> std::unique_ptr<platform::SerialPort> {
    if (refuse_all_opens) return nullptr;
    if (refuse_open_name_1 && std::strcmp(name, "COM6") == 0) return nullptr;
    opened_names.emplace_back(name);
    return std::make_unique<FakePort>(*this);
  });
}

FakeLine::~FakeLine() { platform::SetPortOpener(nullptr); }

void FakeLine::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void FakeLine::Feed(const Bytes& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.insert(input_.end(), bytes.begin(), bytes.end());
  }
  cv_.notify_all();
}

uint64_t FakeLine::PortCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_calls_;
}

bool FakeLine::Drained() {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_.empty();
}

std::vector<Request> FakeLine::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

Bytes FakeLine::Written() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

void FakeLine::ClearWritten() {
  std::lock_guard<std::mutex> lock(mutex_);
  written_.clear();
  requests_.clear();
}

bool FakeLine::Write(const uint8_t* data, uint32_t length) {
  if (fail_write()) return false;
  Bytes answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.insert(written_.end(), data, data + length);
    for (uint32_t i = 0; i < length; ++i) {
      if (collector_.Push(data[i]) != FrameCollector::Step::Complete) continue;
      uint8_t payload[FRAME_BODY_MAX];
      DecodedFrame frame;
      if (MCU_DecodeBody(collector_.body(), collector_.body_length(), payload, frame) != RX_FRAME) continue;
      Request request{frame.group, frame.command,
                      Bytes(frame.data, frame.data + frame.data_length)};
      requests_.push_back(request);
      if (responder_) {
        Bytes reply = responder_(request);
        answer.insert(answer.end(), reply.begin(), reply.end());
      }
    }
  }
  if (!answer.empty()) Feed(answer);
  after_write();
  return true;
}

platform::ReadStatus FakeLine::Read(uint8_t& byte) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++read_calls;
  ++port_calls_;
  if (hung_up) return platform::ReadStatus::Failed;
  if (!cv_.wait_for(lock, read_timeout, [this] { return !input_.empty(); })) {
    return platform::ReadStatus::Empty;
  }
  byte = input_.front();
  input_.pop_front();
  return platform::ReadStatus::Byte;
}

void FakeLine::WaitForInput(uint32_t max_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++port_calls_;
  cv_.wait_for(lock, std::chrono::milliseconds(max_ms), [this] { return !input_.empty(); });
}

uint32_t FakeLine::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++port_calls_;
  return hung_up ? 0 : static_cast<uint32_t>(input_.size());
}

}  // namespace kelvor::test
