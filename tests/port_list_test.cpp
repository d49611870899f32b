// The port listing on a small sysfs tree made here: an FTDI adapter with its
// latency timer and a by-id name, a CP210x, an ACM modem held open by another
// process, an on-board UART, and an 8250 node without a UART (port type 0,
// left out), beside a virtual console that is no port at all.
#include <filesystem>
#include <fstream>

#include "port_list.h"
#include "test_support.h"

namespace kelvor {
namespace {

namespace fs = std::filesystem;

void Put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

void Link(const fs::path& link, const fs::path& target) {
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(target, link);
}

struct UsbDevice {
  const char* dir;
  const char* vendor;
  const char* product_id;
  const char* manufacturer;
  const char* product;
  const char* serial;
};

class PortListFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sys = root() / "sys";
    const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
    const fs::path drivers = sys / "bus/drivers";
    for (const char* driver : {"ftdi_sio", "cp210x", "cdc_acm", "serial8250"}) fs::create_directories(drivers / driver);
    for (const UsbDevice& d : {UsbDevice{"1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"},
                               UsbDevice{"1-2", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART", "0001"},
                               UsbDevice{"1-3", "2341", "0043", "Arduino (www.arduino.cc)", "Uno", "8573632"}}) {
      Put(usb / d.dir / "idVendor", d.vendor);
      Put(usb / d.dir / "idProduct", d.product_id);
      Put(usb / d.dir / "manufacturer", d.manufacturer);
      Put(usb / d.dir / "product", d.product);
      Put(usb / d.dir / "serial", d.serial);
    }
    const fs::path ftdi = usb / "1-1/1-1:1.0/ttyUSB0";
    Put(ftdi / "latency_timer", "16");
    Link(ftdi / "driver", drivers / "ftdi_sio");
    const fs::path cp210x = usb / "1-2/1-2:1.0/ttyUSB1";
    fs::create_directories(cp210x);
    Link(cp210x / "driver", drivers / "cp210x");
    const fs::path acm = usb / "1-3/1-3:1.0";  // an ACM tty hangs off the interface itself
    fs::create_directories(acm);
    Link(acm / "driver", drivers / "cdc_acm");
    const fs::path uart = sys / "devices/platform/serial8250";
    fs::create_directories(uart);
    Link(uart / "driver", drivers / "serial8250");

    const fs::path tty = sys / "class/tty";
    Link(tty / "ttyUSB0/device", ftdi);
    Link(tty / "ttyUSB1/device", cp210x);
    Link(tty / "ttyACM0/device", acm);
    Link(tty / "ttyS0/device", uart);
    Put(tty / "ttyS0/type", "4");
    Link(tty / "ttyS1/device", uart);
    Put(tty / "ttyS1/type", "0");
    fs::create_directories(tty / "tty0");

    Link(root() / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
    Link(root() / "proc/4242/fd/3", "/dev/ttyACM0");
    Link(root() / "proc/4242/fd/4", "/dev/null");
    roots_ = {(root() / "sys").string(), (root() / "dev").string(), (root() / "proc").string()};
  }

  const fs::path& root() const { return dir_.path(); }

  test::TempDir dir_;
  platform::PortListRoots roots_;
};

TEST_F(PortListFixture, ListsRealPortsWithTheirFactsInNameOrder) {
  const auto ports = platform::ListPorts(roots_);
  const std::string dev = roots_.dev + "/";
  ASSERT_EQ(ports.size(), 4u);

  EXPECT_EQ(ports[0].path, dev + "ttyACM0");
  EXPECT_EQ(ports[0].driver, "cdc_acm");
  EXPECT_TRUE(ports[0].usb);
  EXPECT_EQ(ports[0].vendor_id, 0x2341);
  EXPECT_EQ(ports[0].product_id, 0x0043);
  EXPECT_EQ(ports[0].manufacturer, "Arduino (www.arduino.cc)");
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
  EXPECT_TRUE(platform::ListPorts({(root() / "none").string(), roots_.dev, roots_.proc}).empty());
}

TEST(PortNameOrder, NumbersCompareByValue) {
  const std::vector<std::string> sorted = {"/dev/ttyACM0", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0",
                                           "/dev/ttyUSB1", "/dev/ttyUSB9", "/dev/ttyUSB10", "COM2", "COM10"};
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_TRUE(platform::PortNameLess(sorted[i], sorted[i + 1])) << sorted[i] << " < " << sorted[i + 1];
    EXPECT_FALSE(platform::PortNameLess(sorted[i + 1], sorted[i])) << sorted[i + 1] << " < " << sorted[i];
  }
  EXPECT_FALSE(platform::PortNameLess("/dev/ttyUSB1", "/dev/ttyUSB1"));
}

}  // namespace
}  // namespace kelvor
