// Platform seam: the few operating-system services the link needs, with the
// behaviour it relies on. One backend per platform lives under platform/<name>/;
// tests swap the serial port and the clock through the setters at the end.
#pragma once

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kelvor_MCU_Update.h"

namespace kelvor::platform {

enum class ReadStatus { Byte, Empty, Failed };

// An open serial port. Destroying it closes it.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // 115200 baud, 8 data bits, no parity, one stop bit, DTR and RTS off; every
  // other setting stays as the driver reports it. False if reading or writing
  // the settings failed.
  virtual bool ConfigureLine() = 0;
  // A one-byte read gives up after 600 ms; a write must finish within 1500 ms.
  virtual bool ConfigureTimeouts() = 0;
  // Discards what the driver holds for input and output.
  virtual void Purge() = 0;
  // Number of received bytes waiting in the driver; false if the query failed.
  virtual bool WaitingInput(uint32_t& count) = 0;
  // Waits until received bytes may be waiting, at most `max_ms`. Returns at
  // once when input arrives. On a hung-up line it waits the whole span.
  virtual void WaitForInput(uint32_t max_ms) = 0;
  // One synchronous one-byte read: a byte, nothing within the read time-out, or a failure.
  virtual ReadStatus ReadByte(uint8_t& byte) = 0;
  // Writes the whole buffer within the write time-out; false otherwise.
  virtual bool Write(const uint8_t* data, uint32_t length) = 0;
};

// Opens `name` ("COM6" or "\\.\COM6") for exclusive reading and writing; null on failure.
using PortOpener = std::function<std::unique_ptr<SerialPort>(const char* name)>;

class Clock {
 public:
  virtual ~Clock() = default;
  // 32-bit milliseconds; take differences in unsigned arithmetic.
  virtual uint32_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  // The real span that `ms` of this clock's time lasts (a scaled clock shortens it).
  virtual std::chrono::microseconds RealSpan(uint32_t ms) { return std::chrono::milliseconds(ms); }
};

// A manual-reset event: stays signalled until Reset.
class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool signalled) : signalled_(signalled) {}
  void Set() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      signalled_ = true;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = false;
  }
  // True when signalled within `span`.
  bool WaitFor(std::chrono::microseconds span) {
    std::unique_lock<std::mutex> guard(mutex_);
    // A wait of nothing is a look: no futex call that would still put the
    // thread to sleep until the deadline's timer fires.
    if (span <= std::chrono::microseconds::zero()) return signalled_;
    return cv_.wait_for(guard, span, [this] { return signalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
};

// The backend's own services. OpenSystemSerialPort opens what a COM6 name
// stands for here (ResolvePortName); OpenDevicePath opens a device by its
// path (POSIX) or COM name (Windows), exclusively.
std::unique_ptr<SerialPort> OpenSystemSerialPort(const char* name);
std::unique_ptr<SerialPort> OpenDevicePath(const std::string& path);
Clock& SystemClock();
// Best effort, called by the receiver thread on itself: raise it above normal
// priority, never into a real-time class. Failure is ignored.
void RaiseCurrentThreadPriority();
// The device path that a port name stands for here: on POSIX, "COM6" and
// "\\.\COM6" stand for COM6's conventional path; any other name is itself.
std::string ResolvePortName(const char* name);
// The forms in which a named port is tried, in order: on Windows a COM name
// without, then with the device namespace; elsewhere the name alone.
std::vector<std::string> PortNameForms(const std::string& name);

// Opens an image file for binary reading ("rb"). While it is open others may
// read it but not write it. Null when it cannot be opened: missing, denied, a
// directory, or held by a writer. The wide form takes a UTF-16 path.
std::FILE* OpenImageFile(const char* path);
std::FILE* OpenImageFileWide(const MCU_Update_WideChar* path);
// The size of an open regular file, or 0 when the file has no known size.
uint64_t RegularFileSize(std::FILE* file);

// An environment variable's value in UTF-8, empty when unset (read in UTF-16
// on Windows, so that a file name in any language arrives whole). Only the
// default session's settings are read from the environment.
std::string EnvironmentSetting(const char* name);
// Opens a file to write ("wb"): created if missing, truncated if a regular
// file, never through a symbolic link (or other reparse point), and never
// waiting for a FIFO's reader. Null when it cannot be opened, with errno
// saying why (ELOOP for a link).
std::FILE* CreateOutputFile(const char* path);  // `path` in UTF-8
// Cuts a regular file opened by CreateOutputFile to `size` bytes and writes on
// from there; false for any other file or on failure.
bool TruncateOutputFile(std::FILE* file, uint64_t size);

// What the library uses; tests replace them. Passing null/empty restores the backend's.
void SetPortOpener(PortOpener opener);
void SetClock(Clock* clock);
std::unique_ptr<SerialPort> OpenSerialPort(const char* name);
// Opens one port by its full name: a device path or COM name, or a
// socket:// or rfc2217:// name. Null for anything else or on failure.
std::unique_ptr<SerialPort> OpenNamedPort(const std::string& name);
Clock& ActiveClock();

}  // namespace kelvor::platform
