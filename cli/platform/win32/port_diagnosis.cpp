// Windows: why a COM port cannot be used.
#include <windows.h>

#include <string>

#include "cli_platform.h"
#include "win32_error.h"

namespace kelvor::cli::platform {
namespace {

constexpr char kDeviceNamespace[] = "\\\\.\\";

// "COM12" opens only as "\\.\COM12"; a name with a directory or drive in it
// is opened as given.
std::string OpenableName(const std::string& path) {
  if (path.rfind(kDeviceNamespace, 0) == 0) return path;
  if (path.find_first_of("\\/:") != std::string::npos) return path;
  return kDeviceNamespace + path;
}

// COM ports with a DOS name, for the "does not exist" case.
std::string PortsPresent() {
  std::string found;
  char target[1024];
  for (int number = 1; number <= 256; ++number) {
    const std::string name = "COM" + std::to_string(number);
    if (::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) found += " " + name;
  }
  return found.empty() ? "No COM port is present." : "COM ports present:" + found + ".";
}

}  // namespace

PortDiagnosis DiagnosePort(const std::string& path) {
  // Open it the way the library does (exclusively) to find the reason.
  const HANDLE handle = ::CreateFileA(OpenableName(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME:
        return {"serial port " + path + " does not exist. " + PortsPresent(), true};
      // A COM port admits one program at a time; the next is refused access.
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        return {path + " is busy: another program has it open (another updater, the update "
                       "window, a terminal program). Close it and try again.",
                false};
      case ERROR_GEN_FAILURE:
      case ERROR_DEVICE_NOT_CONNECTED:
      case ERROR_NOT_READY:
      case ERROR_DEV_NOT_EXIST:
        return {path + " has no device behind it (adapter unplugged?).", true};
    }
    return {"cannot open " + path + ": " + ErrorText(error) + ".", true};
  }

  PortDiagnosis diagnosis;
  DCB settings{};
  settings.DCBlength = sizeof settings;
  if (::GetFileType(handle) != FILE_TYPE_CHAR) {
    diagnosis = {path + " is not a serial device.", true};
  } else if (!::GetCommState(handle, &settings)) {
    diagnosis = {path + " is not a serial port (it has no serial settings).", true};
  } else {
    diagnosis = {path + " opened but could not be set to 115200 baud 8N1; is it a serial port?", true};
  }
  ::CloseHandle(handle);
  return diagnosis;
}

// A pulled-out adapter's device is gone: opening it finds nothing. A port
// still there is busy (this run may hold it) or opens; either way present.
// Its DOS name is no sign: ports reached only as "\\.\NAME" never had one.
bool PortVanished(const std::string& path) {
  const HANDLE handle = ::CreateFileA(OpenableName(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
    return false;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A COM port admits one program at a time: another reader shows as a busy
// port when it is opened, never beside this one.
std::vector<std::string> PortReaders(const std::string&) { return {}; }
std::vector<PortHolder> PortHolders(const std::string&) { return {}; }

}  // namespace kelvor::cli::platform
