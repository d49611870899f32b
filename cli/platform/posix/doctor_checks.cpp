// POSIX: doctor's port checks, by opening the device node the way the library
// does (O_NOCTTY, flock, TIOCEXCL) and by reading /proc where Linux has it.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli_platform.h"
#include "doctor_platform.h"
#include "port_name.h"

namespace kelvor::cli::platform {
namespace {

// Opened as the library opens it, without taking it.
int OpenPort(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

std::string UserName() {
  if (const passwd* user = ::getpwuid(::getuid())) return user->pw_name;
  return std::to_string(::getuid());
}

std::string GroupName(gid_t gid) {
  if (const group* entry = ::getgrgid(gid)) return entry->gr_name;
  return std::to_string(gid);
}

std::string OwnerName(uid_t uid) {
  if (const passwd* user = ::getpwuid(uid)) return user->pw_name;
  return std::to_string(uid);
}

// Keeps only the permission and special bits and prints them as four octal digits, so a character
// device with mode 020660 gives "0660"; the widest value, 07777, plus its terminator fits the
// eight-byte buffer.
std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Pseudo-terminal slaves (Unix98): majors 136 to 143.
bool IsPseudoTerminal(const struct stat& info) {
  return S_ISCHR(info.st_mode) && major(info.st_rdev) >= 136 && major(info.st_rdev) <= 143;
}

// Scans /proc for numeric entries and compares each process's comm file with the wanted name.
// Entries such as "self" are skipped by the digit test. Without /proc, the iterator ends at once
// and the result is false.
bool ProcessNamed(const char* wanted) {
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string name;
    std::getline(std::ifstream(process.path() / "comm"), name);
    if (name == wanted) return true;
  }
  return false;
}

// Maps the rates the sample listener knows to termios constants. Any other value, including 115200
// itself, falls back to B115200.
speed_t SpeedOf(uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B115200;
  }
}

}  // namespace

std::string DoctorDevicePath(const std::string& port) { return PosixDevicePath(port); }

// Missing path components (ENOENT, ENOTDIR) get the "plug it in or pick another port" advice.
// Other stat errors, such as EACCES on a parent directory, are reported with their errno text. A
// path that exists passes only if it is a character device.
CheckResult CheckPortExists(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return {CheckStatus::Fail, path + " does not exist",
              "Plug the adapter in, or choose the port that does exist: `kelvor-mcu-update ports` lists them "
              "(then --port PATH or the " + std::string(PORT_SETTING) + " variable)."};
    }
    return {CheckStatus::Fail, "cannot reach " + path + ": " + std::strerror(errno),
            "Check the path's directories and their permissions."};
  }
  if (!S_ISCHR(info.st_mode)) {
    return {CheckStatus::Fail, path + " exists but is not a serial device",
            "Choose a serial port: `kelvor-mcu-update ports` lists them."};
  }
  return {CheckStatus::Ok, path + " exists (a character device)", {}};
}

// O_NONBLOCK keeps the probe open from waiting on modem lines, and a successful open is closed at
// once. EBUSY is reported as Ok because the permission question is settled and CheckPortHeld
// reports the busy state.
CheckResult CheckPortAccess(const std::string& path) {
  const int fd = OpenPort(path);
  if (fd >= 0) {
    ::close(fd);
    return {CheckStatus::Ok, UserName() + " may open " + path + " for reading and writing", {}};
  }
  const int error = errno;
  if (error != EACCES && error != EPERM) {
    // Busy or gone: the next checks say which.
    if (error == EBUSY) return {CheckStatus::Ok, "permissions allow it; the port is busy (see the next check)", {}};
    return {CheckStatus::Fail, "cannot open " + path + ": " + std::strerror(error),
            error == ENXIO || error == ENODEV || error == EIO
                ? "Nothing is behind the port: plug the adapter in again, or choose another port."
                : "Choose another port: `kelvor-mcu-update ports` lists them."};
  }
  struct stat info{};
  ::stat(path.c_str(), &info);
  const std::string user = UserName();
  const std::string group = GroupName(info.st_gid);
  const std::string detail = "permission denied: " + user + " may not open " + path + " (owner " +
                             OwnerName(info.st_uid) + ", group " + group + ", mode " + Mode(info.st_mode) + ")";
  // Chooses the advice from the group bits. Mode 0600 lacks group read and write, so the user is
  // told to chmod g+rw first. Mode 0660 has both bits, so joining the group is enough.
  if ((info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
    // Joining the group would not help: the group may not read and write either.
    return {CheckStatus::Fail, detail,
            "Only its owner may open it. Give its group access (sudo chmod g+rw " + path +
                ", for good with a udev rule MODE=\"0660\"), then:\n"
                "  sudo usermod -aG " + group + " " + user + "\n"
                "and log out and in again."};
  }
  return {CheckStatus::Fail, detail,
          "Add " + user + " to the group " + group + ", which may open it:\n"
          "  sudo usermod -aG " + group + " " + user + "\n"
          "then log out and in again (a new group counts from the next login)."};
}

// Sets locked when the port is taken exclusively. EBUSY on open means TIOCEXCL. EWOULDBLOCK from a
// non-blocking flock means another process holds the lock. A lock that succeeds is released
// immediately, so the check never keeps the port.
CheckResult CheckPortHeld(const std::string& path, bool& locked) {
  locked = false;
  std::string lock;
  const int fd = OpenPort(path);
  if (fd < 0 && errno == EBUSY) {
    locked = true;
    lock = "another program opened it exclusively (TIOCEXCL)";
  } else if (fd >= 0) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        locked = true;
        lock = "another program holds its lock (flock)";
      }
    } else {
      ::flock(fd, LOCK_UN);
    }
    ::close(fd);
  }
  std::string holders;
  // Joins the holders, for example "pid 812 (minicom) `minicom -D /dev/ttyUSB0`". The command is
  // left out when it equals the process name.
  for (const PortHolder& holder : PortHolders(path)) {
    holders += (holders.empty() ? "" : ", ") + std::string("pid ") + holder.pid;
    if (!holder.name.empty()) holders += " (" + holder.name + ")";
    if (!holder.command.empty() && holder.command != holder.name) holders += " `" + holder.command + "`";
  }
  if (!locked && holders.empty()) return {CheckStatus::Ok, "no other program has " + path + " open", {}};
  // With holders, the detail names them and appends the lock reason if there is one. Without
  // holders, the result can only be Fail here because locked is set, and the process list could
  // not show who holds the port.
  std::string detail = holders.empty() ? lock : path + " is open in " + holders + (lock.empty() ? "" : "; " + lock);
  if (holders.empty()) detail += " (a program of another user, whose files this user cannot see)";
  return {CheckStatus::Fail, detail,
          "Close that program (a terminal program, another updater, the update window, `cat`), "
          "or stop it: it takes the device's replies or keeps the port from this tool."};
}

CheckResult CheckModemManager(const std::string& path) {
  std::error_code error;
  // canonical resolves links such as /dev/serial/by-id names to the real node, for example
  // ttyACM0. On failure the path is empty, the prefix test fails, and the check is skipped.
  const std::string device = std::filesystem::canonical(path, error).filename().string();
  // rfind starting at position 0 is a prefix test: it returns 0 only when the name begins with
  // "ttyACM".
  if (device.rfind("ttyACM", 0) != 0) return {CheckStatus::Skip, "not a USB modem port (ttyACM)", {}};
  if (!ProcessNamed("ModemManager")) return {CheckStatus::Ok, "ModemManager is not running", {}};
  return {CheckStatus::Warn,
          "ModemManager runs, and it probes new ttyACM ports with modem commands, which the device "
          "does not expect",
          "Stop it (sudo systemctl stop ModemManager), or let it ignore the adapter with a line in "
          "/etc/udev/rules.d/99-kelvor-mm.rules:\n"
          "  ATTRS{idVendor}==\"VVVV\", ATTRS{idProduct}==\"PPPP\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
          "(the adapter's USB ids as `kelvor-mcu-update ports` shows them), then "
          "sudo udevadm control --reload and plug the adapter in again."};
}

// Opens and flock-locks the port, then configures it raw at the chosen rate. On any failure before
// that, opened stays false and problem holds the errno text. Closing the descriptor also drops the
// lock.
LineSample ListenToLine(const std::string& path, uint32_t baud, uint32_t ms) {
  LineSample sample;
  const int fd = OpenPort(path);
  if (fd < 0) {
    sample.problem = std::strerror(errno);
    return sample;
  }
  termios settings{};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::tcgetattr(fd, &settings) != 0) {
    sample.problem = std::strerror(errno);
    ::close(fd);
    return sample;
  }
  ::cfmakeraw(&settings);
  // cfmakeraw already sets 8 data bits. Clearing CSTOPB, PARENB and CRTSCTS gives one stop bit, no
  // parity and no hardware flow control. CLOCAL ignores modem control lines, and CREAD enables the
  // receiver.
  settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  settings.c_cflag |= CLOCAL | CREAD;
  ::cfsetispeed(&settings, SpeedOf(baud));
  ::cfsetospeed(&settings, SpeedOf(baud));
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
    sample.problem = std::string("cannot set ") + std::to_string(baud) + " 8N1: " + std::strerror(errno);
    ::close(fd);
    return sample;
  }
  sample.opened = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Stops at the deadline or once 512 bytes are collected. A read can add up to 256 bytes past
    // the cap, so the sample can reach 767 bytes.
    if (left.count() <= 0 || sample.bytes.size() >= 512) break;
    pollfd wait{fd, POLLIN, 0};
    // A poll timeout or error loops back, and the loop ends when the remaining time check reaches
    // zero.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // EAGAIN and EINTR retry. Other read errors and end of file stop listening and keep what was
    // collected.
    if (got > 0) sample.bytes.insert(sample.bytes.end(), buffer, buffer + got);
    else if (got < 0 && errno != EAGAIN && errno != EINTR) break;
    else if (got == 0) break;
  }
  ::close(fd);
  return sample;
}

// Pseudo-terminals ignore the baud setting, so the rate matters only for an existing device that
// is not one. A path that cannot be stat'ed gives false.
bool BaudRateMatters(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && !IsPseudoTerminal(info);
}

std::string TcpConnectProblem(const ::kelvor::platform::HostAddress& address, uint32_t timeout_ms) {
  // Uses a non-blocking connect and returns an empty string on success, or otherwise the error
  // text.
  const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(address.sockaddr.data()),
                static_cast<socklen_t>(address.sockaddr.size())) != 0) {
    error = errno;
    // Only EINPROGRESS waits for writability. A poll timeout or poll failure is reported as
    // ETIMEDOUT, and otherwise SO_ERROR supplies the connect result, 0 on success.
    if (error == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, static_cast<int>(timeout_ms)) <= 0) {
        error = ETIMEDOUT;
      } else {
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
  }
  ::close(fd);
  return error == 0 ? std::string() : std::strerror(error);
}

}  // namespace kelvor::cli::platform
