// POSIX: why a serial device path cannot be used.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli_platform.h"
#include "port_list.h"

namespace kelvor::cli::platform {
namespace {

// The serial ports that exist, as `kelvor-mcu-update ports` lists them, for
// the "does not exist" case.
std::string PortsPresent() {
  std::string found;
  // Lists each port on its own line and adds stable_name when present, or else the driver, for
  // example "/dev/ttyUSB0 (usb-serial)".
  for (const ::kelvor::platform::PortInfo& port : ::kelvor::platform::ListPorts()) {
    found += "\n  " + port.path;
    if (!port.stable_name.empty()) found += " (" + port.stable_name + ")";
    else if (!port.driver.empty()) found += " (" + port.driver + ")";
  }
  return found.empty() ? "No serial port is present." : "Serial ports present (kelvor-mcu-update ports lists more):" + found;
}

}  // namespace

// The second field is true for missing, unreachable, wrong-type and deviceless ports, and false
// for permission denials, exclusive opens and held locks.
PortDiagnosis DiagnosePort(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return {"serial port " + path + " does not exist. " + PortsPresent(), true};
    }
    return {"cannot reach serial port " + path + ": " + std::strerror(errno) + ".", true};
  }
  if (!S_ISCHR(info.st_mode)) return {path + " is not a serial device.", true};

  // Open it the way the library does, without taking it, to find the reason.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      return {"permission denied on " + path +
                  ". Add your user to the group that owns it (usually dialout):\n"
                  "  sudo usermod -aG dialout $USER\n"
                  "then log out and in again.",
              false};
    }
    // EBUSY here comes from another program's exclusive open (TIOCEXCL), as CheckPortHeld also
    // reads it.
    if (error == EBUSY) {
      return {path + " is busy: another program has it open exclusively (another updater, the "
                     "update window, a terminal program). Close it and try again.",
              false};
    }
    if (error == ENXIO || error == ENODEV || error == EIO) {
      return {path + " has no device behind it (adapter unplugged or the other end closed).", true};
    }
    return {"cannot open " + path + ": " + std::strerror(error) + ".", true};
  }

  PortDiagnosis diagnosis;
  // A character device that opens but is not a terminal fails isatty, which rules it out before
  // any lock probe.
  if (!::isatty(fd)) {
    diagnosis = {path + " is not a serial port (not a terminal device).", true};
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    diagnosis = {(errno == EWOULDBLOCK)
                     ? path + " is busy: another program holds its lock (another updater, the "
                              "update window). Close it and try again."
                     : "cannot lock " + path + ": " + std::strerror(errno) + ".",
                 false};
  } else {
    ::flock(fd, LOCK_UN);
    // Reached when open, the terminal test and the lock all succeed. The probe lock was released
    // above, and the only step left to blame is setting the line parameters.
    diagnosis = {path + " opened but could not be set to 115200 baud 8N1; is it a serial port?", true};
  }
  ::close(fd);
  return diagnosis;
}

// Only a missing path counts as vanished. Other stat errors, such as EACCES, give false.
bool PortVanished(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::vector<PortHolder> PortHolders(const std::string& path) {
  // Where /proc shows them (Linux): a process whose descriptors link to the
  // port's device. Elsewhere the list stays empty. What this user may not
  // read (another user's descriptors) is left out.
  std::error_code error;
  // Compared against each descriptor's link target in /proc, which names the device's real path. A
  // path that cannot be resolved yields no holders.
  const std::filesystem::path device = std::filesystem::canonical(path, error);
  if (error) return {};
  const std::string own = std::to_string(::getpid());
  std::vector<PortHolder> holders;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    // Skips non-process entries and this process, so the tool's own open descriptor on the port is
    // not listed.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == own) continue;
    std::error_code ignored;
    bool holds_port = false;
    bool hosts_terminals = false;  // a pseudo-terminal's master: the device's side, not a reader
    // Unreadable fd directories, such as another user's, produce no entries through the ignored
    // error code, so that process is not counted.
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
      const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ignored);
      holds_port = holds_port || target == device;
      hosts_terminals = hosts_terminals || target == "/dev/ptmx" || target == "/dev/pts/ptmx";
    }
    // A process holding /dev/ptmx is skipped even if it also has the port open.
    if (!holds_port || hosts_terminals) continue;
    PortHolder holder{pid, {}, {}};
    std::getline(std::ifstream(process.path() / "comm"), holder.name);
    std::ifstream cmdline(process.path() / "cmdline", std::ios::binary);
    // cmdline separates arguments with NUL bytes, and they are joined with single spaces.
    for (std::string arg; std::getline(cmdline, arg, '\0');) holder.command += (holder.command.empty() ? "" : " ") + arg;
    holders.push_back(std::move(holder));
  }
  return holders;
}

std::vector<std::string> PortReaders(const std::string& path) {
  std::vector<std::string> readers;
  for (const PortHolder& holder : PortHolders(path)) {
    // Formats each holder as "pid (name)", for example "812 (minicom)", or just the pid when comm
    // was unreadable.
    readers.push_back(holder.pid + (holder.name.empty() ? "" : " (" + holder.name + ")"));
  }
  return readers;
}

}  // namespace kelvor::cli::platform
