// The port listing on a small sysfs tree made here (sysfs_tree.h), and the
// adapter latency timer read from the same files.
#include "port_list.h"
#include "sysfs_tree.h"
#include "test_support.h"

namespace kelvor {
namespace {

// Each test gets a fresh tree, so a change made by one test, such as a rewritten timer file, never
// reaches another.
class PortListFixture : public ::testing::Test {
 protected:
  const std::filesystem::path& root() const { return tree_.root(); }

  test::SysfsTree tree_;
  // This is a reference into tree_, and it works only because tree_ is declared above it and so is
  // built first; if the two declarations swapped places, it would bind to an unbuilt object.
  const platform::PortListRoots& roots_ = tree_.roots();
};

TEST_F(PortListFixture, ListsRealPortsWithTheirFactsInNameOrder) {
  const auto ports = platform::ListPorts(roots_);
  const std::string dev = roots_.dev + "/";
  // Expects name order as PortNameLess gives it: ttyACM0, ttyS0, ttyUSB0, ttyUSB1.
  ASSERT_EQ(ports.size(), 4u);

  EXPECT_EQ(ports[0].path, dev + "ttyACM0");
  EXPECT_EQ(ports[0].driver, "cdc_acm");
  EXPECT_TRUE(ports[0].usb);
  EXPECT_EQ(ports[0].vendor_id, 0x2341);
  EXPECT_EQ(ports[0].product_id, 0x0043);
  EXPECT_EQ(ports[0].manufacturer, "Arduino (www.arduino.cc)");
  // -1 stands for no timer read, as for the cdc_acm port here; ttyUSB0's ftdi_sio port reads 16.
  EXPECT_EQ(ports[0].latency_timer_ms, -1);
  EXPECT_TRUE(ports[0].busy);

  EXPECT_EQ(ports[1].path, dev + "ttyS0");
  EXPECT_EQ(ports[1].driver, "serial8250");
  EXPECT_FALSE(ports[1].usb);
  EXPECT_FALSE(ports[1].busy);

  EXPECT_EQ(ports[2].path, dev + "ttyUSB0");
  EXPECT_EQ(ports[2].driver, "ftdi_sio");
  EXPECT_EQ(ports[2].vendor_id, 0x0403);
  EXPECT_EQ(ports[2].product_id, 0x6001);
  EXPECT_EQ(ports[2].product, "FT232R USB UART");
  EXPECT_EQ(ports[2].serial_number, "A50285BI");
  EXPECT_EQ(ports[2].latency_timer_ms, 16);
  EXPECT_EQ(ports[2].stable_name, dev + "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

  EXPECT_EQ(ports[3].path, dev + "ttyUSB1");
  EXPECT_EQ(ports[3].driver, "cp210x");
  EXPECT_EQ(ports[3].vendor_id, 0x10c4);
  EXPECT_EQ(ports[3].latency_timer_ms, -1);
  EXPECT_TRUE(ports[3].stable_name.empty());
}

TEST_F(PortListFixture, NoTreeNoPorts) {
  // Only the sysfs root points at a missing directory; dev and proc stay valid, so the empty list
  // comes from that alone.
  EXPECT_TRUE(platform::ListPorts({(root() / "none").string(), roots_.dev, roots_.proc}).empty());
}

// The timer is found from the port's own name or a link to it, and only
// where the driver has one: not for other adapters, on-board UARTs, nodes
// sysfs does not know, or names that are no file at all.
TEST_F(PortListFixture, AdapterLatencyTimerOfEachKindOfPort) {
  // Both the node name and its by-id link must lead to this one file.
  const std::string file = roots_.sysfs + "/class/tty/ttyUSB0/device/latency_timer";
  for (const std::string& port :
       {tree_.Dev("ttyUSB0"), roots_.dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"}) {
    const auto timer = platform::AdapterLatencyTimer(port, roots_);
    ASSERT_TRUE(timer) << port;
    EXPECT_EQ(timer->ms, 16);
    EXPECT_EQ(timer->setting, file);
    EXPECT_EQ(timer->driver, "ftdi_sio");
  }
  // Expects nothing for another driver, on-board UARTs, a node sysfs lacks, and a name that is no
  // file.
  for (const std::string& port : {tree_.Dev("ttyUSB1"), tree_.Dev("ttyACM0"), tree_.Dev("ttyS0"), tree_.Dev("tty0"),
                                  tree_.Dev("ttyUSB9"), std::string("socket://localhost:4000")}) {
    EXPECT_FALSE(platform::AdapterLatencyTimer(port, roots_)) << port;
  }
  // Each text is rewritten into the timer file, and none of them is a plain non-negative number,
  // so each read must fail.
  for (const char* text : {"", "fast", "-1", "16 ms"}) {
    tree_.SetLatencyTimer(text);
    EXPECT_FALSE(platform::AdapterLatencyTimer(tree_.Dev("ttyUSB0"), roots_)) << '"' << text << '"';
  }
}

TEST(PortNameOrder, NumbersCompareByValue) {
  // Digits compare as numbers, so ttyS2 comes before ttyS10 and COM2 before COM10.
  const std::vector<std::string> sorted = {"/dev/ttyACM0", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0",
                                           "/dev/ttyUSB1", "/dev/ttyUSB9", "/dev/ttyUSB10", "COM2", "COM10"};
  // Checks each neighbouring pair both ways, so the order is strict.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_TRUE(platform::PortNameLess(sorted[i], sorted[i + 1])) << sorted[i] << " < " << sorted[i + 1];
    EXPECT_FALSE(platform::PortNameLess(sorted[i + 1], sorted[i])) << sorted[i + 1] << " < " << sorted[i];
  }
  // Equal names must not compare less, as std::sort requires.
  EXPECT_FALSE(platform::PortNameLess("/dev/ttyUSB1", "/dev/ttyUSB1"));
}

}  // namespace
}  // namespace kelvor
