/*
 * The constructor builds the whole fake tree at once: USB devices with their identification files,
 * tty device directories below them linked to driver directories, class/tty entries linking each
 * name to its device, plain files as device nodes, a by-id name and /proc descriptor links. roots_
 * then points the port listing at the tree's sys, dev and proc.
 */
#include "sysfs_tree.h"

#include <fstream>

namespace kelvor::test {
namespace {

namespace fs = std::filesystem;

// Writes `text` and a newline, as sysfs files read, creating the parent directories and
// overwriting any existing file.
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

constexpr char kFtdiPort[] = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0";

}  // namespace

SysfsTree::SysfsTree() {
  const fs::path sys = root() / "sys";
  const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
  const fs::path drivers = sys / "bus/drivers";
  for (const char* driver : {"ftdi_sio", "cp210x", "cdc_acm", "serial8250"}) fs::create_directories(drivers / driver);
  // These USB directories are ancestors of the tty device directories built below, so a tty's
  // identification files sit above its device directory.
  for (const UsbDevice& d : {UsbDevice{"1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"},
                             UsbDevice{"1-2", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART", "0001"},
                             UsbDevice{"1-3", "2341", "0043", "Arduino (www.arduino.cc)", "Uno", "8573632"}}) {
    Put(usb / d.dir / "idVendor", d.vendor);
    Put(usb / d.dir / "idProduct", d.product_id);
    Put(usb / d.dir / "manufacturer", d.manufacturer);
    Put(usb / d.dir / "product", d.product);
    Put(usb / d.dir / "serial", d.serial);
  }
  const fs::path ftdi = root() / kFtdiPort;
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
  // ttyS1 shares ttyS0's platform device and differs only in its type file; tty0 gets a class
  // entry but no device link.
  Put(tty / "ttyS0/type", "4");
  Link(tty / "ttyS1/device", uart);
  Put(tty / "ttyS1/type", "0");
  fs::create_directories(tty / "tty0");

  for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS1", "tty0"}) Put(root() / "dev" / node, "");
  // The by-id target is relative and resolves to the tree's dev/ttyUSB0. The fd links of the
  // made-up process name system paths, /dev/ttyACM0 and /dev/null, not paths inside the tree.
  Link(root() / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
  Link(root() / "proc/4242/fd/3", "/dev/ttyACM0");
  Link(root() / "proc/4242/fd/4", "/dev/null");
  roots_ = {(root() / "sys").string(), (root() / "dev").string(), (root() / "proc").string()};
}

void SysfsTree::SetLatencyTimer(const std::string& text) const { Put(root() / kFtdiPort / "latency_timer", text); }

}  // namespace kelvor::test
