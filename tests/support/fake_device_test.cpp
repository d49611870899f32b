#include "fake_device_test.h"

#include "Kelvor_MCU_Update.h"

namespace kelvor::test {

void FakeDeviceTest::SetUp() {
  line.read_timeout = std::chrono::milliseconds(50);
  line.Install();
  Answer([](const Request&) { return Bytes{}; });
  ASSERT_EQ(MCU_Update_Connect(), 1);
  line.ClearWritten();
}

void FakeDeviceTest::TearDown() { MCU_Update_Disconnect(); }

void FakeDeviceTest::Answer(FakeLine::Responder handler) {
  line.SetResponder([handler](const Request& r) -> Bytes {
    if (r.group == GROUP_INFO && r.command == INFO_GET_ID && r.data.empty()) {
      // Identification is answered unless the handler has its own answer.
      Bytes own = handler(r);
      return own.empty() ? CommandFrame(GROUP_INFO, INFO_GET_ID, GoodIdData()) : own;
    }
    return handler(r);
  });
}

}  // namespace kelvor::test
