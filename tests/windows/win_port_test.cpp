// The Win32 serial port against a stand-in driver (run under Wine by
// scripts/test-windows.sh): the line settings it leaves whatever the port's
// previous user set, reads that go on after a line error, the time-outs that
// bound every read and write, a read that times out, and writes the driver
// cuts short.
// Prints one line per check and "N passed, N failed"; exits 1 on any failure.
#include <cstdio>
#include <deque>
#include <string>

#include "platform/win32/win32_serial_port.h"

namespace {

int g_passed = 0;
int g_failed = 0;

void Check(bool ok, const std::string& what) {
  (ok ? g_passed : g_failed)++;
  std::printf("%s - %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
}

// The stand-in driver: one port's settings, its received bytes, and a line
// error that, while the abort-on-error setting is on, fails every read until
// ClearCommError.
struct FakeDriver {
  DCB reported{};  // what GetCommState answers
  DCB applied{};   // what SetCommState received
  bool applied_any = false;
  std::deque<BYTE> input;
  bool error_pending = false;
  int clears = 0;
  COMMTIMEOUTS timeouts{};  // what SetCommTimeouts received
  bool timeouts_set = false;
  std::string written;
  DWORD write_limit = MAXDWORD;  // bytes a write takes before its time-out runs out
  bool write_fails = false;
};
FakeDriver g_driver;

BOOL WINAPI FakeGetCommState(HANDLE, LPDCB dcb) {
  *dcb = g_driver.reported;
  return TRUE;
}
BOOL WINAPI FakeSetCommState(HANDLE, LPDCB dcb) {
  g_driver.applied = *dcb;
  g_driver.applied_any = true;
  return TRUE;
}
BOOL WINAPI FakeClearCommError(HANDLE, LPDWORD errors, LPCOMSTAT status) {
  ++g_driver.clears;
  if (errors) *errors = g_driver.error_pending ? CE_FRAME : 0;
  g_driver.error_pending = false;
  if (status) {
    ZeroMemory(status, sizeof *status);
    status->cbInQue = static_cast<DWORD>(g_driver.input.size());
  }
  return TRUE;
}
BOOL WINAPI FakeReadFile(HANDLE, LPVOID buffer, DWORD, LPDWORD got, LPOVERLAPPED) {
  *got = 0;
  if (g_driver.error_pending) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
  }
  if (g_driver.input.empty()) return TRUE;
  *static_cast<BYTE*>(buffer) = g_driver.input.front();
  g_driver.input.pop_front();
  *got = 1;
  return TRUE;
}
BOOL WINAPI FakeWriteFile(HANDLE, LPCVOID data, DWORD length, LPDWORD put, LPOVERLAPPED) {
  *put = 0;
  if (g_driver.write_fails) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // A synchronous write whose time-out runs out succeeds with what went out.
  *put = length < g_driver.write_limit ? length : g_driver.write_limit;
  g_driver.written.append(static_cast<const char*>(data), *put);
  return TRUE;
}
BOOL WINAPI FakeGetCommTimeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
  // A previous user's: reads that wait for ever, writes without a limit.
  ZeroMemory(timeouts, sizeof *timeouts);
  return TRUE;
}
BOOL WINAPI FakeSetCommTimeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
  g_driver.timeouts = *timeouts;
  g_driver.timeouts_set = true;
  return TRUE;
}
BOOL WINAPI FakeCloseHandle(HANDLE) { return TRUE; }

const kelvor::platform::win32::CommCalls kFakeCalls{FakeGetCommState, FakeSetCommState,    FakeClearCommError,
                                                     FakeReadFile,     FakeWriteFile,       FakeGetCommTimeouts,
                                                     FakeSetCommTimeouts, FakeCloseHandle};
HANDLE const kFakeHandle = reinterpret_cast<HANDLE>(0x1234);

// A port left by a program that used it as a text terminal with every
// option that alters bytes or holds them back.
DCB TerminalSettings() {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fBinary = 0;
  dcb.fParity = 1;
  dcb.fOutxCtsFlow = 1;
  dcb.fOutxDsrFlow = 1;
  dcb.fDsrSensitivity = 1;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fOutX = 1;
  dcb.fInX = 1;
  dcb.fTXContinueOnXoff = 0;
  dcb.fNull = 1;
  dcb.fErrorChar = 1;
  dcb.ErrorChar = '?';
  dcb.fAbortOnError = 1;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

void LineSettingsOverAnotherProgramsSettings() {
  g_driver = FakeDriver{};
  g_driver.reported = TerminalSettings();
  auto port = kelvor::platform::win32::MakeSerialPort(kFakeHandle, kFakeCalls);
  Check(port->ConfigureLine(), "ConfigureLine succeeds");
  Check(g_driver.applied_any, "the settings are written");
  const DCB& d = g_driver.applied;
  Check(d.BaudRate == CBR_115200 && d.ByteSize == 8 && d.Parity == NOPARITY && d.StopBits == ONESTOPBIT,
        "115200 8N1");
  Check(d.fBinary == 1, "binary mode");
  Check(d.fParity == 0, "no parity check");
  Check(d.fOutX == 0 && d.fInX == 0, "no XON/XOFF either way");
  Check(d.fOutxCtsFlow == 0 && d.fOutxDsrFlow == 0, "no CTS/DSR flow control");
  Check(d.fDsrSensitivity == 0, "no DSR sensitivity");
  Check(d.fNull == 0, "no NUL stripping");
  Check(d.fErrorChar == 0, "no error character");
  Check(d.fAbortOnError == 0, "a line error does not abort reads");
  Check(d.fDtrControl == DTR_CONTROL_DISABLE && d.fRtsControl == RTS_CONTROL_DISABLE, "DTR and RTS off");
}

void ReadsGoOnAfterALineError() {
  g_driver = FakeDriver{};
  g_driver.reported = TerminalSettings();
  auto port = kelvor::platform::win32::MakeSerialPort(kFakeHandle, kFakeCalls);
  g_driver.input = {0xF1, 0x03, 0xF2};
  g_driver.error_pending = true;  // a framing error before the first byte
  uint8_t byte = 0;
  Check(port->ReadByte(byte) == kelvor::platform::ReadStatus::Failed, "the read during the error fails");
  Check(!g_driver.error_pending, "the failed read cleared the error");
  std::string got;
  for (int i = 0; i < 10 && got.size() < 3; ++i) {
    if (port->ReadByte(byte) == kelvor::platform::ReadStatus::Byte) got += static_cast<char>(byte);
  }
  Check(got == "\xF1\x03\xF2", "the bytes after the error are read");
}

// The driver's time-out of a one-byte read, in ms, by its documented rule:
// MAXDWORD as the interval with zero totals returns at once; otherwise the
// total (multiplier × bytes + constant) bounds it, and zero totals mean none.
DWORD OneByteReadLimitMs(const COMMTIMEOUTS& t) {
  if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) return 0;
  const DWORD total = t.ReadTotalTimeoutMultiplier + t.ReadTotalTimeoutConstant;
  return total == 0 ? INFINITE : total;
}

void TimeoutsBoundEveryReadAndWrite() {
  g_driver = FakeDriver{};
  auto port = kelvor::platform::win32::MakeSerialPort(kFakeHandle, kFakeCalls);
  Check(port->ConfigureTimeouts(), "ConfigureTimeouts succeeds");
  Check(g_driver.timeouts_set, "the time-outs are written");
  Check(OneByteReadLimitMs(g_driver.timeouts) == 600,
        "a one-byte read gives up after 600 ms (got " + std::to_string(OneByteReadLimitMs(g_driver.timeouts)) + ")");
  const COMMTIMEOUTS& t = g_driver.timeouts;
  Check(t.WriteTotalTimeoutMultiplier == 0 && t.WriteTotalTimeoutConstant == 1500,
        "a write must finish within 1500 ms, whatever its length");
}

void AReadThatTimesOutIsNothingNotAFailure() {
  g_driver = FakeDriver{};
  auto port = kelvor::platform::win32::MakeSerialPort(kFakeHandle, kFakeCalls);
  uint8_t byte = 0x5A;
  Check(port->ReadByte(byte) == kelvor::platform::ReadStatus::Empty, "a read that times out gives nothing");
  Check(g_driver.clears == 0, "and clears no error");
  g_driver.input = {0xF2};
  Check(port->ReadByte(byte) == kelvor::platform::ReadStatus::Byte && byte == 0xF2, "the next byte is read");
}

void AWriteCutShortFails() {
  const std::string frame = "\xF1\x03\x01\x04\x05\x01\x02\x03\xF2";
  const auto write = [&] {
    auto port = kelvor::platform::win32::MakeSerialPort(kFakeHandle, kFakeCalls);
    return port->Write(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()));
  };
  g_driver = FakeDriver{};
  Check(write() && g_driver.written == frame, "a whole write succeeds");
  g_driver = FakeDriver{};
  g_driver.write_limit = 4;
  Check(!write(), "a write whose time-out ran out after 4 of 9 bytes fails");
  g_driver = FakeDriver{};
  g_driver.write_limit = 0;
  Check(!write(), "a write that sent nothing fails");
  g_driver = FakeDriver{};
  g_driver.write_fails = true;
  Check(!write(), "a write the driver refuses fails");
}

}  // namespace

int main() {
  LineSettingsOverAnotherProgramsSettings();
  ReadsGoOnAfterALineError();
  TimeoutsBoundEveryReadAndWrite();
  AReadThatTimesOutIsNothingNotAFailure();
  AWriteCutShortFails();
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
