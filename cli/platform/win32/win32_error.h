// The system's text for a Win32 error code.
#pragma once

#include <windows.h>

#include <string>

#include "utf16.h"

namespace kelvor::cli::platform {

// Without the trailing period and line break FormatMessage adds; in UTF-8,
// as the program's every text (the system's language may be any).
inline std::string ErrorText(DWORD error) {
  wchar_t text[512];
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                                  sizeof text / sizeof text[0], nullptr);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                        text[length - 1] == L' ' || text[length - 1] == L'.')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string(error);
  return Narrow(std::wstring_view(text, length));
}

}  // namespace kelvor::cli::platform
