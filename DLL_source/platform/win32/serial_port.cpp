// Win32 serial port: a synchronous COM handle with the driver's own read and
// write time-outs.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>

#include <cstring>
#include <string>
#include <vector>

#include "port_name.h"
#include "win32_serial_port.h"

namespace kelvor::platform {
namespace win32 {

const CommCalls& SystemCommCalls() {
  static const CommCalls calls{::GetCommState,    ::SetCommState,    ::ClearCommError, ::ReadFile,
                               ::WriteFile,       ::GetCommTimeouts, ::SetCommTimeouts, ::CloseHandle};
  return calls;
}

void SetBinaryLine(DCB& dcb) {
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = 1;
  dcb.fParity = 0;
  // No flow control either way: XON/XOFF would swallow every 0x11 and 0x13 of
  // a reply, CTS/DSR would hold the requests back.
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDsrSensitivity = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fTXContinueOnXoff = 1;
  // Every byte as it came: no NUL stripping, no replacement of bad bytes.
  dcb.fNull = 0;
  dcb.fErrorChar = 0;
  // A line error must not stop every later read until someone clears it.
  dcb.fAbortOnError = 0;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
}

}  // namespace win32

namespace {

constexpr char kDeviceNamespace[] = "\\\\.\\";
constexpr size_t kDeviceNamespaceLength = sizeof kDeviceNamespace - 1;

bool HasDeviceNamespace(const char* name) {
  return std::strncmp(name, kDeviceNamespace, kDeviceNamespaceLength) == 0;
}

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(HANDLE handle, const win32::CommCalls& calls) : handle_(handle), calls_(calls) {
    // Sleep(1) lasts a whole timer period (about 15.6 ms by default); the
    // receiver's and the probes' 1 ms pauses need the 1 ms period while connected.
    timer_period_raised_ = timeBeginPeriod(1) == TIMERR_NOERROR;
  }
  ~Win32SerialPort() override {
    calls_.CloseHandle(handle_);
    if (timer_period_raised_) timeEndPeriod(1);
  }

  bool ConfigureLine() override {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!calls_.GetCommState(handle_, &dcb)) return false;
    win32::SetBinaryLine(dcb);
    return calls_.SetCommState(handle_, &dcb) != 0;
  }

  bool ConfigureTimeouts() override {
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    if (!calls_.GetCommTimeouts(handle_, &timeouts)) return false;
    timeouts.ReadIntervalTimeout = 500;
    timeouts.ReadTotalTimeoutMultiplier = 100;
    timeouts.ReadTotalTimeoutConstant = 500;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 1500;
    return calls_.SetCommTimeouts(handle_, &timeouts) != 0;
  }

  void Purge() override { ::PurgeComm(handle_, PURGE_TXCLEAR | PURGE_RXCLEAR); }

  bool WaitingInput(uint32_t& count) override {
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!calls_.ClearCommError(handle_, &errors, &status)) return false;
    count = status.cbInQue;
    return true;
  }

  // A synchronous handle offers no wait that another thread could cut short,
  // so poll the queue each millisecond: a stop is seen within one pass.
  void WaitForInput(uint32_t max_ms) override {
    const DWORD start = timeGetTime();
    for (;;) {
      ::Sleep(1);
      if (static_cast<DWORD>(timeGetTime() - start) >= max_ms) return;
      uint32_t waiting = 0;
      if (WaitingInput(waiting) && waiting > 0) return;
    }
  }

  ReadStatus ReadByte(uint8_t& byte) override {
    DWORD got = 0;
    if (!calls_.ReadFile(handle_, &byte, 1, &got, nullptr)) {
      // A driver that aborts reads on a line error fails every one of them
      // until the error is cleared; clear it, so the next read goes on.
      DWORD errors = 0;
      calls_.ClearCommError(handle_, &errors, nullptr);
      return ReadStatus::Failed;
    }
    return got == 1 ? ReadStatus::Byte : ReadStatus::Empty;
  }

  // A synchronous write returns short only when its time-out ran out: the
  // rest of the frame never left, so the write failed.
  bool Write(const uint8_t* data, uint32_t length) override {
    DWORD put = 0;
    return calls_.WriteFile(handle_, data, length, &put, nullptr) && put == length;
  }

 private:
  HANDLE handle_;
  const win32::CommCalls& calls_;
  bool timer_period_raised_ = false;
};

}  // namespace

std::unique_ptr<SerialPort> win32::MakeSerialPort(HANDLE handle, const CommCalls& calls) {
  return std::make_unique<Win32SerialPort>(handle, calls);
}

std::string ResolvePortName(const char* name) { return name; }

// A COM name is tried as "COM7", then "\\.\COM7": only the device-namespace
// form reaches ports past COM9 and ports without a DOS name. A remote name
// has one form: the second try would only connect a second time.
std::vector<std::string> PortNameForms(const std::string& name) {
  if (ParsePortName(name).kind != PortKind::Device) return {name};
  const std::string bare = HasDeviceNamespace(name.c_str()) ? name.substr(kDeviceNamespaceLength) : name;
  return {bare, std::string(kDeviceNamespace) + bare};
}

std::unique_ptr<SerialPort> OpenSystemSerialPort(const char* name) {
  return OpenDevicePath(ResolvePortName(name));
}

std::unique_ptr<SerialPort> OpenDevicePath(const std::string& path) {
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return win32::MakeSerialPort(handle, win32::SystemCommCalls());
}

}  // namespace kelvor::platform
