// The fixture for tests of the library against a FakeLine.
#pragma once

#include <gtest/gtest.h>

#include "fake_line.h"
#include "test_support.h"

namespace kelvor::test {

// The library connected to a FakeLine whose device answers the identification
// and then whatever `Answer` installs. Reads give up after 50 ms here.
class FakeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Handles every request after the connection; the probe is answered by the fixture.
  void Answer(FakeLine::Responder handler);

  FakeLine line;
  Watchdog watchdog{std::chrono::seconds(120), "fake device test"};
};

}  // namespace kelvor::test
