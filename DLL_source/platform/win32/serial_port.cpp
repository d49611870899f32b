// Win32 serial port: a synchronous COM handle with the driver's own read and
// write time-outs.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>

#include <cstring>

#include "../../platform.h"
#include "port_name.h"

namespace kelvor::platform {
namespace {

constexpr char kDeviceNamespace[] = "\\\\.\\";
constexpr size_t kDeviceNamespaceLength = sizeof kDeviceNamespace - 1;

bool HasDeviceNamespace(const char* name) {
  return std::strncmp(name, kDeviceNamespace, kDeviceNamespaceLength) == 0;
}

class Win32SerialPort final : public SerialPort {
 public:
  explicit Win32SerialPort(HANDLE handle) : handle_(handle) {
    // Sleep(1) lasts a whole timer period (about 15.6 ms by default); the
    // receiver's and the probes' 1 ms pauses need the 1 ms period while connected.
    timer_period_raised_ = timeBeginPeriod(1) == TIMERR_NOERROR;
  }
  ~Win32SerialPort() override {
    ::CloseHandle(handle_);
    if (timer_period_raised_) timeEndPeriod(1);
  }

  bool ConfigureLine() override {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle_, &dcb)) return false;
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fParity = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    return ::SetCommState(handle_, &dcb) != 0;
  }

  bool ConfigureTimeouts() override {
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    if (!::GetCommTimeouts(handle_, &timeouts)) return false;
    timeouts.ReadIntervalTimeout = 500;
    timeouts.ReadTotalTimeoutMultiplier = 100;
    timeouts.ReadTotalTimeoutConstant = 500;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 1500;
    return ::SetCommTimeouts(handle_, &timeouts) != 0;
  }

  void Purge() override { ::PurgeComm(handle_, PURGE_TXCLEAR | PURGE_RXCLEAR); }

  bool WaitingInput(uint32_t& count) override {
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!::ClearCommError(handle_, &errors, &status)) return false;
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
    if (!::ReadFile(handle_, &byte, 1, &got, nullptr)) return ReadStatus::Failed;
    return got == 1 ? ReadStatus::Byte : ReadStatus::Empty;
  }

  bool Write(const uint8_t* data, uint32_t length) override {
    DWORD put = 0;
    return ::WriteFile(handle_, data, length, &put, nullptr) && put == length;
  }

 private:
  HANDLE handle_;
  bool timer_period_raised_ = false;
};

}  // namespace

// KELVOR_MCU_PORT may name another port, as "COM7" or "\\.\COM7"; the
// library's two tries keep their form, since only the device-namespace form
// reaches ports past COM9 and ports without a DOS name.
std::string ResolvePortName(const char* name) {
  char configured[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableA(PORT_SETTING, configured, sizeof configured);
  if (length == 0 || length >= sizeof configured) return name;
  // A remote or automatic port name is not a COM name: it is taken as it is.
  if (ParsePortName(configured).kind != PortKind::Device) return configured;
  const char* bare = HasDeviceNamespace(configured) ? configured + kDeviceNamespaceLength : configured;
  return HasDeviceNamespace(name) ? std::string(kDeviceNamespace) + bare : std::string(bare);
}

std::unique_ptr<SerialPort> OpenSystemSerialPort(const char* name) {
  return OpenDevicePath(ResolvePortName(name));
}

std::unique_ptr<SerialPort> OpenDevicePath(const std::string& path) {
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32SerialPort>(handle);
}

}  // namespace kelvor::platform
