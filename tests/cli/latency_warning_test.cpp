// flash's warning about a slow adapter, on a fixture sysfs tree (sysfs_tree.h):
// its whole text, and the ports and timer values that give none.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "latency_warning.h"
#include "sysfs_tree.h"

namespace kelvor::test {
namespace {

TEST(LatencyWarning, NamesThePortAndTheValueAndGivesBothFixes) {
  const SysfsTree tree;
  const std::string port = tree.Dev("ttyUSB0");
  const auto warning = cli::SlowAdapterWarning(port, tree.roots());
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->ms, 16);
  EXPECT_EQ(warning->message,
            "the adapter on " + port +
                " has a latency timer of 16 ms, which slows the update (at 2 ms or less it keeps pace with the "
                "line).\n"
                "  Set it to 1 ms now:\n"
                "    echo 1 | sudo tee " + tree.roots().sysfs + "/class/tty/ttyUSB0/device/latency_timer\n"
                "  and for good, with this line in /etc/udev/rules.d/99-serial-latency.rules:\n"
                "    ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"");

  // The by-id name is the same adapter; the warning names the port as given.
  const std::string by_id = tree.roots().dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  const auto through_link = cli::SlowAdapterWarning(by_id, tree.roots());
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(through_link->message.starts_with("the adapter on " + by_id + " has a latency timer of 16 ms"));
}

TEST(LatencyWarning, OnlyAboveTwoMilliseconds) {
  const SysfsTree tree;
  for (const auto& [text, warned] : std::vector<std::pair<std::string, bool>>{
           {"1", false}, {"2", false}, {"3", true}, {"255", true}, {"0", false}}) {
    tree.SetLatencyTimer(text);
    const auto warning = cli::SlowAdapterWarning(tree.Dev("ttyUSB0"), tree.roots());
    EXPECT_EQ(bool(warning), warned) << text << " ms";
    if (warning) {
      EXPECT_EQ(std::to_string(warning->ms), text);
    }
  }
}

// No timer, no warning: other adapters, on-board UARTs, network ports, and a
// real pty against this machine's sysfs.
TEST(LatencyWarning, NoneWhereThereIsNoTimer) {
  const SysfsTree tree;
  for (const std::string& port : {tree.Dev("ttyUSB1"), tree.Dev("ttyACM0"), tree.Dev("ttyS0"),
                                  std::string("socket://localhost:4000"), std::string("rfc2217://[::1]:4001")}) {
    EXPECT_FALSE(cli::SlowAdapterWarning(port, tree.roots())) << port;
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  char name[256];
  ASSERT_EQ(::unlockpt(master), 0);
  ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
  EXPECT_FALSE(cli::SlowAdapterWarning(name)) << name;
  ::close(master);
}

}  // namespace
}  // namespace kelvor::test
