// The Win32 serial port's parts that tests reach: the system calls it makes,
// replaceable so that a test can stand in for a driver in states a real port
// is hard to put in (a line error that blocks every read, settings left by
// another program, a read that times out, a write the driver cut short).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>

#include "../../platform.h"

namespace kelvor::platform::win32 {

struct CommCalls {
  BOOL(WINAPI* GetCommState)(HANDLE, LPDCB);
  BOOL(WINAPI* SetCommState)(HANDLE, LPDCB);
  BOOL(WINAPI* ClearCommError)(HANDLE, LPDWORD, LPCOMSTAT);
  BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* GetCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
  BOOL(WINAPI* SetCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
  BOOL(WINAPI* CloseHandle)(HANDLE);
};

// The system's own calls.
const CommCalls& SystemCommCalls();

// A port over an open handle, making its calls through `calls`.
std::unique_ptr<SerialPort> MakeSerialPort(HANDLE handle, const CommCalls& calls);

// The line settings of a binary link at 115200 8N1 over `dcb` as the driver
// reported it: every field that could alter, drop or hold back a byte is set,
// not left as the port's previous user had it.
void SetBinaryLine(DCB& dcb);

}  // namespace kelvor::platform::win32
