// Windows: doctor's port checks, from what CreateFile answers. A COM port
// admits one program at a time, so "denied" there means "held".
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

#include "doctor_platform.h"
#include "win32_error.h"

namespace kelvor::cli::platform {
namespace {

// "COM12" opens only as "\\.\COM12"; a name with a directory or drive in it
// is opened as given.
std::string OpenableName(const std::string& path) {
  if (path.rfind("\\\\.\\", 0) == 0) return path;
  if (path.find_first_of("\\/:") != std::string::npos) return path;
  // A bare name such as "COM3" becomes "\\.\COM3", the only form in which ports above COM9 open.
  return "\\\\.\\" + path;
}

// ERROR_SUCCESS when the port opens (exclusively, as the library opens it).
DWORD OpenError(const std::string& path, HANDLE* kept = nullptr) {
  // Share mode 0 asks for exclusive access, so a port that another program has open fails with
  // access denied or a sharing violation, which Held reads as held.
  const HANDLE handle = ::CreateFileA(OpenableName(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  // With kept given, the open handle goes to the caller, who must close it, as ListenToLine does
  // on every path.
  if (kept) *kept = handle;
  else ::CloseHandle(handle);
  return ERROR_SUCCESS;
}

// Only these errors count as a missing port; any other failure, a held port included, makes
// CheckPortExists answer that the port exists.
bool Missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
         error == ERROR_BAD_PATHNAME;
}

bool Held(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

}  // namespace

std::string DoctorDevicePath(const std::string& port) { return port; }

CheckResult CheckPortExists(const std::string& path) {
  const DWORD error = OpenError(path);
  if (Missing(error)) {
    return {CheckStatus::Fail, path + " does not exist",
            "Plug the adapter in, or choose the port that does exist: `kelvor-mcu-update ports` lists them "
            "(then --port COMn or the KELVOR_MCU_PORT variable)."};
  }
  return {CheckStatus::Ok, path + " exists", {}};
}

CheckResult CheckPortAccess(const std::string& /*path*/) {
  return {CheckStatus::Skip, "Windows lets every user open a COM port; a refused open means another program holds it",
          {}};
}

CheckResult CheckPortHeld(const std::string& path, bool& locked) {
  const DWORD error = OpenError(path);
  // locked is written on every call, so the caller sees false whenever the open succeeds or fails
  // for another reason.
  locked = Held(error);
  if (locked) {
    return {CheckStatus::Fail, path + " is open in another program (" + ErrorText(error) + ")",
            "Close that program (a terminal program, another updater, the update window)."};
  }
  // A failure that is neither missing nor held, such as a device that stops answering, fails the
  // check without marking the port locked.
  if (error != ERROR_SUCCESS) {
    return {CheckStatus::Fail, "cannot open " + path + ": " + ErrorText(error),
            "Plug the adapter in again, or choose another port."};
  }
  return {CheckStatus::Ok, "no other program has " + path + " open", {}};
}

CheckResult CheckModemManager(const std::string& /*path*/) {
  return {CheckStatus::Skip, "no modem manager probes serial ports on Windows", {}};
}

LineSample ListenToLine(const std::string& path, uint32_t baud, uint32_t ms) {
  LineSample sample;
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (const DWORD error = OpenError(path, &handle); error != ERROR_SUCCESS) {
    sample.problem = ErrorText(error);
    return sample;
  }
  DCB settings{};
  settings.DCBlength = sizeof settings;
  COMMTIMEOUTS timeouts{};
  // ReadFile returns once 50 ms pass between bytes or ms pass in total, so the loop gets back to
  // its deadline check; with ms = 1000, one quiet read can run up to about 1000 ms past the loop's
  // start.
  timeouts.ReadIntervalTimeout = 50;
  timeouts.ReadTotalTimeoutConstant = ms;
  if (!::GetCommState(handle, &settings)) {
    sample.problem = ErrorText(::GetLastError());
    ::CloseHandle(handle);
    return sample;
  }
  settings.BaudRate = baud;
  settings.ByteSize = 8;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  settings.fBinary = TRUE;
  settings.fOutxCtsFlow = FALSE;
  settings.fOutX = FALSE;
  settings.fInX = FALSE;
  if (!::SetCommState(handle, &settings) || !::SetCommTimeouts(handle, &timeouts)) {
    sample.problem = ErrorText(::GetLastError());
    ::CloseHandle(handle);
    return sample;
  }
  sample.opened = true;
  const ULONGLONG end = ::GetTickCount64() + ms;
  // The size cap is checked before each read of up to 256 bytes, so a sample holding 511 bytes can
  // grow to 767.
  while (::GetTickCount64() < end && sample.bytes.size() < 512) {
    uint8_t buffer[256];
    DWORD got = 0;
    // A failed read ends sampling but keeps the bytes gathered so far, and problem stays empty
    // because the port did open.
    if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) break;
    sample.bytes.insert(sample.bytes.end(), buffer, buffer + got);
  }
  ::CloseHandle(handle);
  return sample;
}

bool BaudRateMatters(const std::string& /*path*/) { return true; }

std::string TcpConnectProblem(const ::kelvor::platform::HostAddress& address, uint32_t timeout_ms) {
  WSADATA data;
  // Every return path after a successful WSAStartup calls WSACleanup, so the calls stay paired.
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return "the network is not available";
  const SOCKET sock = ::socket(address.family, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) {
    const int error = ::WSAGetLastError();
    ::WSACleanup();
    return ErrorText(static_cast<DWORD>(error));
  }
  u_long nonblocking = 1;
  ::ioctlsocket(sock, FIONBIO, &nonblocking);
  int error = 0;
  if (::connect(sock, reinterpret_cast<const sockaddr*>(address.sockaddr.data()),
                static_cast<int>(address.sockaddr.size())) != 0) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(sock, &writable);
      FD_SET(sock, &failed);
      // The timeout is split into seconds and microseconds: 2500 ms becomes {2, 500000}.
      timeval wait{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
      // Zero means the wait ran out and a negative result is a select failure; both are reported
      // as a timeout.
      if (::select(0, nullptr, &writable, &failed, &wait) <= 0) {
        error = WSAETIMEDOUT;
      } else {
        int size = sizeof error;
        error = 0;
        ::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
      }
    }
  }
  ::closesocket(sock);
  ::WSACleanup();
  // An empty string means the connection succeeded.
  return error == 0 ? std::string() : ErrorText(static_cast<DWORD>(error));
}

}  // namespace kelvor::cli::platform
