#include "port_diagnosis.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvor::cli {
namespace {

const std::string kChoosePort =
    std::string("Choose the port with --port PATH or the ") + kPortVariable + " variable.";

// Serial devices a user most likely meant, for the "does not exist" case.
std::string PortsPresent() {
  std::string found;
  for (const char* pattern : {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/serial/by-id/*"}) {
    glob_t matches{};
    if (::glob(pattern, 0, nullptr, &matches) == 0) {
      for (size_t i = 0; i < matches.gl_pathc; ++i) found += std::string(" ") + matches.gl_pathv[i];
    }
    ::globfree(&matches);
  }
  return found.empty() ? "No USB serial adapter is present." : "Serial ports present:" + found + ".";
}

}  // namespace

std::string ActivePortPath() {
  const char* configured = std::getenv(kPortVariable);
  return configured && *configured ? configured : kDefaultPort;
}

std::string ExplainOpenFailure(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return "serial port " + path + " does not exist. " + PortsPresent() + "\n" + kChoosePort;
    }
    return "cannot reach serial port " + path + ": " + std::strerror(errno) + ".\n" + kChoosePort;
  }
  if (!S_ISCHR(info.st_mode)) {
    return path + " is not a serial device.\n" + kChoosePort;
  }

  // Open it the way the library does, without taking it, to find the reason.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      return "permission denied on " + path +
             ". Add your user to the group that owns it (usually dialout):\n"
             "  sudo usermod -aG dialout $USER\n"
             "then log out and in again.";
    }
    if (error == EBUSY) {
      return path + " is busy: another program has it open exclusively (another updater, the "
                    "update window, a terminal program). Close it and try again.";
    }
    if (error == ENXIO || error == ENODEV || error == EIO) {
      return path + " has no device behind it (adapter unplugged or the other end closed).\n" +
             kChoosePort;
    }
    return "cannot open " + path + ": " + std::strerror(error) + ".\n" + kChoosePort;
  }

  std::string reason;
  if (!::isatty(fd)) {
    reason = path + " is not a serial port (not a terminal device).\n" + kChoosePort;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    reason = (errno == EWOULDBLOCK)
                 ? path + " is busy: another program holds its lock (another updater, the update "
                          "window). Close it and try again."
                 : "cannot lock " + path + ": " + std::strerror(errno) + ".";
  } else {
    ::flock(fd, LOCK_UN);
    reason = path + " opened but could not be set to 115200 baud 8N1; is it a serial port?\n" +
             kChoosePort;
  }
  ::close(fd);
  return reason;
}

std::string ExplainSilentDevice(const std::string& path, const std::string& family) {
  return "no " + family + " device answered on " + path +
         ". Check that:\n"
         "  - the device is powered on;\n"
         "  - the serial cable is connected at both ends;\n"
         "  - " + path + " is the device's port (choose another with --port PATH or " +
         kPortVariable +
         ");\n"
         "  - it is a " + family + " device;\n"
         "  - the device runs firmware that supports updates (it must answer identification).";
}

}  // namespace kelvor::cli
