// Field service: read a device's image into a file, compare a device with an
// image, erase its application. The work is common/device_service's; here
// the device is connected, switched into update mode when its application
// withholds its flash (and restarted afterwards), and the outcome shown.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "Kelvor_MCU_Update.h"
#include "Kelvor_MCU_Update_Ext.h"
#include "cli_platform.h"
#include "commands.h"
#include "device_identity.h"
#include "device_service.h"
#include "fleet.h"
#include "image_facts.h"
#include "image_formats.h"
#include "image_input.h"
#include "port_diagnosis.h"
#include "progress.h"
#include "protocol.h"
#include "session_settings.h"
#include "stages.h"
#include "text_format.h"

namespace kelvor::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A loop's progress: a bar redrawn in place on a terminal, a line every tenth
// in a log, nothing when quiet.
class LoopLine {
 public:
  // `verb` is kept as a pointer, so it must outlive the line; the callers pass string literals.
  // The clock for the figures starts at construction.
  LoopLine(OutputMode output, const char* verb) : output_(output), verb_(verb) {}

  void Update(uint32_t done, uint32_t total) {
    // A zero total would divide by zero below, so such an update shows nothing.
    if (output_ == OutputMode::Quiet || total == 0) return;
    // Done and total count blocks; they are widened to 64 bits before multiplying by 100, and the
    // division rounds down: 37 of 200 blocks gives 18 percent.
    const int percent = static_cast<int>(uint64_t{done} * 100 / total);
    const std::string figures = LoopFigures(percent, uint64_t{done} * BLOCK_SIZE, uint64_t{total} * BLOCK_SIZE,
                                            std::chrono::duration<double>(SteadyClock::now() - start_).count());
    if (output_ == OutputMode::Terminal) {
      const auto now = SteadyClock::now();
      // On a terminal, redraws are limited to one per 100 ms, but the final update (done equal to
      // total) is always drawn, so the bar ends at its last figures.
      if (done < total && now - last_draw_ < std::chrono::milliseconds(100)) return;
      last_draw_ = now;
      // The carriage return goes back to the start of the line, so the bar overwrites the previous
      // one; the trailing spaces cover leftovers of a longer earlier draw.
      std::cout << '\r' << Format("%-9s ", verb_) << figures << "   " << std::flush;
      open_ = true;
    } else if (percent / 10 != last_tenth_) {
      last_tenth_ = percent / 10;
      std::cout << Format("  %-9s ", verb_) << figures << std::endl;
    }
    // Each update writes to stdout, so a closed pipe is noticed here and stops the run.
    StopIfOutputLost();
  }

  // Ends the line a terminal bar left open, so later output starts on a fresh line; in other modes
  // each line already ends itself.
  void Close() {
    if (open_) std::cout << std::endl;
    open_ = false;
  }

  double Seconds() const { return std::chrono::duration<double>(SteadyClock::now() - start_).count(); }

 private:
  OutputMode output_;
  const char* verb_;
  SteadyClock::time_point start_ = SteadyClock::now();
  SteadyClock::time_point last_draw_{};
  // Starts at -1 so that the very first update, even at 0 percent, prints a line.
  int last_tenth_ = -1;
  // True while a terminal bar has been drawn without a newline after it.
  bool open_ = false;
};

// One device for a service command: connected, identified, and switched into
// update mode by this run only when its application withholds its flash.
class ServiceRun {
 public:
  // The session choices are read once here, with the trace file and whether keys are needed; the
  // device is not touched until Connect.
  ServiceRun(const std::string& port, const std::optional<std::string>& trace, OutputMode output, bool with_keys)
      : named_(port), choices_(ReadSessionChoices(trace, with_keys)), output_(output) {}

  // The result of disconnecting is discarded, since a destructor cannot return it.
  ~ServiceRun() { (void)session_.DisconnectAndTraceProblem(); }

  // kExitSuccess, or the exit code after the error was printed.
  int Connect() {
    // A problem with the keys is a usage error and is reported before any port is opened.
    if (const std::string problem = KeysProblem(choices_); !problem.empty()) {
      return UsageError(OutputMode::Plain, problem);
    }
    // `port_` starts as the given name and is replaced by the found port when the name asks for
    // automatic search.
    port_ = named_;
    std::string error;
    if (IsAutoPort(named_) && !FindTheDevice(named_, port_, error)) return Fail(kExitConnect, error);
    Say("Connecting to " + port_ + " ... ");
    // A bad port name gets the port diagnosis; any other creation failure is reported with the
    // library's text for its code.
    if (const int32_t made = session_.Create(port_, choices_); made != MCU_SESSION_OK) {
      return Fail(kExitConnect, made == MCU_SESSION_BAD_PORT_NAME
                                    ? ExplainOpenFailure(port_)
                                    : "the library could not make a session for " + port_ + ": " +
                                          MCU_Session_ResultText(MCU_OP_SESSION, made) + ".");
    }
    // Any unknown connect result is reported with its bare number, still as a connection failure.
    switch (const int32_t result = MCU_Session_Connect(session_.get())) {
      case MCU_CONNECT_OK: break;
      case MCU_CONNECT_PORT_FAILED: return Fail(kExitConnect, ExplainOpenFailure(port_));
      case MCU_CONNECT_NO_DEVICE: return Fail(kExitConnect, ExplainNoDevice(session_.get(), port_));
      default: return Fail(kExitConnect, "connecting failed (code " + std::to_string(result) + ").");
    }
    // A device that connects but fails the identification that follows still fails with
    // kExitConnect.
    const std::optional<DeviceIdentity> identity = ReadIdentity(session_.get(), port_, error);
    if (!identity) return Fail(kExitConnect, "the device answered the identification but not what followed: " + error);
    identity_ = *identity;
    SayLine("connected: " + IdentitySummary(identity_));
    return kExitSuccess;
  }

  MCU_Session* session() const { return session_.get(); }
  const DeviceIdentity& identity() const { return identity_; }
  const std::string& port() const { return port_; }
  OutputMode output() const { return output_; }

  // Runs `loop` (a read of the device returning a ServiceStatus); when the
  // device withholds its flash in its application, says so, switches it into
  // update mode and runs the loop again. A device this run switched is
  // restarted into its application afterwards, however the loop ended.
  // Returns kExitSuccess with `status` the loop's last, or an exit code after
  // the error was printed.
  template <typename Loop>
  int WithFlash(Loop loop, ServiceStatus& status) {
    // The loop first runs in the current mode. Only Withheld from a device in its application
    // leads to a switch, so a device already in update mode that withholds returns Withheld, which
    // the callers report as a failure.
    status = loop();
    if (status != ServiceStatus::Withheld || identity_.mode != MODE_APPLICATION) return kExitSuccess;
    SayLine("The device does not give its flash while its application runs; reading needs update mode: the "
            "device will switch (5 s) and be restarted into its application afterwards.");
    Say("Entering update mode (5 s) ... ");
    // The note is set only around the switch and cleared with nullptr right after it returns.
    platform::NoticeOnFirstInterrupt("kelvor-mcu-update: interrupted: stopping after the mode switch\n");
    const int32_t entered = MCU_Session_EnterUpdateMode(session_.get());
    platform::NoticeOnFirstInterrupt(nullptr);
    // Marked before the result is checked, so Restart also runs after a stop or a failed switch.
    switched_ = true;
    if (entered == MCU_ENTER_STOPPED) {
      SayLine("stopped");
      status = ServiceStatus::Stopped;
      // A stop during the switch is not an error here: the status becomes Stopped, and the caller
      // reports the interruption after the restart.
      return Restart(kExitSuccess);
    }
    if (entered != MCU_ENTER_OK) {
      SayLine("failed");
      // A failed switch exits with kExitErase; Restart keeps that code even if the restart also
      // fails.
      return Restart(Fail(kExitErase, std::string("could not enter update mode: ") +
                                          MCU_Session_ResultText(MCU_OP_ENTER, entered) + "."));
    }
    SayLine("done");
    // The status of this second run is the one the caller sees; it may still be Withheld.
    status = loop();
    return Restart(kExitSuccess);
  }

  // An error: the open line ended, the message on stderr.
  int Fail(int code, const std::string& message) {
    // A line that Say left open, such as "Connecting to ... ", is finished with "failed", so
    // stdout and stderr do not run together on one line.
    if (line_open_) std::cout << "failed" << std::endl;
    line_open_ = false;
    PrintError(message);
    return code;
  }

  int Interrupted() {
    if (line_open_) std::cout << std::endl;
    line_open_ = false;
    PrintError(std::string("interrupted by ") + platform::InterruptName() + "; nothing was written or changed.");
    return kExitInterrupted;
  }

  // Writes no newline: a later SayLine or Fail appends the outcome to the same line.
  void Say(const std::string& text) {
    if (output_ == OutputMode::Quiet) return;
    std::cout << text << std::flush;
    line_open_ = true;
  }
  void SayLine(const std::string& text) {
    if (output_ == OutputMode::Quiet) return;
    std::cout << text << std::endl;
    line_open_ = false;
  }

 private:
  // Back into the application, if this run switched the device. A failed
  // restart fails a run that had not failed already.
  int Restart(int code) {
    // `switched_` is cleared first, so a device is restarted at most once per switch.
    if (!switched_) return code;
    switched_ = false;
    // -1 stays if GetMode fails; it is not MODE_APPLICATION, so an unknown mode leads to a reboot.
    int32_t mode = -1;
    // A stop during the switch may have left it in its application.
    if (MCU_Session_GetMode(session_.get(), &mode) == MCU_EXT_OK && mode == MODE_APPLICATION) return code;
    Say("Restarting the device into its application ... ");
    if (MCU_Session_Reboot(session_.get()) == MCU_REBOOT_OK) {
      SayLine("done");
      return code;
    }
    const int failed = Fail(kExitReboot, "the device did not acknowledge the restart; it stays in update mode "
                                         "with its application intact: power-cycle it to start the application.");
    // An earlier failure's code wins; a reboot failure only turns success into kExitReboot, and
    // its message is printed either way.
    return code == kExitSuccess ? failed : code;
  }

  std::string named_;
  SessionChoices choices_;
  OutputMode output_;
  Session session_;
  std::string port_;
  DeviceIdentity identity_;
  bool switched_ = false;
  bool line_open_ = false;
};

// Without a port option, the default port name is used.
std::string PortOf(const ServiceOptions& options) { return options.port ? *options.port : DefaultPortName(); }

// The progress callback captures `line` by reference, so `line` must outlive the hooks. Stopping
// follows the interrupt flag, and the hooks allow 2 retries.
ServiceHooks Hooks(LoopLine& line) {
  return {.progress = [&line](uint32_t done, uint32_t total) { line.Update(done, total); },
          .stop = [] { return platform::Interrupted(); },
          .retries = 2};
}

// Why a read failed, with where.
std::string ReadFailure(int32_t result, uint32_t address) {
  return "reading the flash at " + formats::Hex32(address) + " failed: " +
         MCU_Session_ResultText(MCU_OP_SESSION, result) + ". Check the cable and run it again.";
}

// Used when the device withholds even after WithFlash's switch, or when it was already in update
// mode, so the message holds in both cases.
std::string WithheldFailure(uint32_t address) {
  return "the device does not give its flash (it answered the read at " + formats::Hex32(address) +
         " with the address alone), even in update mode.";
}

// Writes `bytes` as `file`: into a temporary file beside it first, renamed
// over it only when whole, so that a failure never leaves a partial file.
std::string WriteWhole(const std::string& file, const std::vector<uint8_t>& bytes) {
  // A name no other run uses: WritePrivateFile refuses one that exists.
  const std::string temporary =
      file + ".partial-" + std::to_string(SteadyClock::now().time_since_epoch().count());
  std::string error;
  // Any partial temporary file is removed; errors from that removal are ignored, since the write
  // error is the one reported.
  if (!platform::WritePrivateFile(temporary, bytes, error)) {
    std::error_code ignored;
    std::filesystem::remove(platform::FilePath(temporary), ignored);
    return "cannot write " + file + ": " + error + ".";
  }
  std::error_code renamed;
  // rename replaces an existing `file` in one step; until it succeeds, the old file, if there is
  // one, is untouched.
  std::filesystem::rename(platform::FilePath(temporary), platform::FilePath(file), renamed);
  if (renamed) {
    std::error_code ignored;
    std::filesystem::remove(platform::FilePath(temporary), ignored);
    return "cannot write " + file + ": " + renamed.message() + ".";
  }
  return {};
}

int ReadInto(const std::string& port, const std::optional<std::string>& trace, const std::string& file,
             OutputMode output) {
  // Interrupt handling is set up before any check or connection.
  platform::CatchInterrupts(StopEverySession);
  // Checked before connecting, so an unwritable destination fails as a usage error without
  // touching the device.
  if (const std::string why = platform::WriteDenied(file); !why.empty()) {
    return UsageError(OutputMode::Plain, "cannot write " + file + ": " + why + ".");
  }
  // False: reading needs no keys.
  ServiceRun run(port, trace, output, false);
  if (const int code = run.Connect(); code != kExitSuccess) return code;
  // An interrupt during connecting is honoured before any read, with the message that nothing was
  // changed.
  if (platform::Interrupted()) return run.Interrupted();
  // The info block's value_1 serves as the flash size; it must exceed APP_IMAGE_OFFSET, or there
  // is no room for an application after the offset.
  const uint32_t flash_size = run.identity().info.value_1;
  if (flash_size <= APP_IMAGE_OFFSET) {
    return run.Fail(kExitConnect, "the device reports a flash size of " + Grouped(flash_size) +
                                      " bytes, too small to hold an application.");
  }
  // Declared outside the lambda so that Seconds can be read after WithFlash returns; the lambda
  // rebuilds it for each run of the loop.
  LoopLine line(output, "Reading");
  DeviceImage image;
  ServiceStatus status = ServiceStatus::Ok;
  const int code = run.WithFlash(
      [&] {
        line = LoopLine(output, "Reading");  // timed from the loop's start, after any switch
        image = ReadDeviceImage(run.session(), flash_size, Hooks(line));
        line.Close();
        return image.status;
      },
      status);
  if (code != kExitSuccess) return code;
  // With a successful code, the status decides the outcome: Stopped becomes an interrupt, and
  // Withheld and ReadFailed exit with kExitVerify, naming the address where the loop ended.
  switch (status) {
    case ServiceStatus::Ok: break;
    case ServiceStatus::Stopped: return run.Interrupted();
    case ServiceStatus::Withheld: return run.Fail(kExitVerify, WithheldFailure(image.address));
    case ServiceStatus::ReadFailed: return run.Fail(kExitVerify, ReadFailure(image.result, image.address));
  }
  // Failing to save the image exits with kExitUsage; WriteWhole leaves no partial file behind.
  if (const std::string error = WriteWhole(file, image.bytes); !error.empty()) return run.Fail(kExitUsage, error);
  // The version found in the image bytes is made printable; an empty result is shown as "none".
  const std::string version = Printable(VersionText(image.bytes));
  // The application byte count is the image size minus APP_IMAGE_OFFSET. When the device withheld
  // its boot area, the message says the saved bytes there are 0xFF, except for the info block.
  run.SayLine("Read " + HumanBytes(double(image.bytes.size())) + " in " + Format("%.1f s", line.Seconds()) +
              " into " + file + ": version " + (version.empty() ? "none" : version) + ", " +
              Grouped(image.bytes.size() - APP_IMAGE_OFFSET) + " application bytes" +
              (image.boot_area_given ? "" : "; the device withholds its boot area, kept as 0xFF but for the info block") +
              ".");
  return kExitSuccess;
}

}  // namespace

int RunRead(const ServiceOptions& options) { return ReadInto(PortOf(options), options.trace, options.file, options.output); }

int ReadBackup(const std::string& port, const std::optional<std::string>& trace, const std::string& file,
               OutputMode output) {
  // In JSON mode a backup read runs quiet, so its bar and lines do not mix with the JSON events on
  // stdout; errors still go to stderr.
  return ReadInto(port, trace, file, output == OutputMode::Json ? OutputMode::Quiet : output);
}

int RunVerify(const ServiceOptions& options) {
  platform::CatchInterrupts(StopEverySession);
  // A file that cannot be taken as a flat image ends the run with kExitFile before any device is
  // touched.
  const FlatImageFile flat(options.file);
  if (!flat.ok()) {
    PrintError(flat.error());
    return kExitFile;
  }
  uint64_t size = 0;
  // The problem text is printed with the file named through Named.
  if (const std::string problem = CheckImageFile(flat.path(), size); !problem.empty()) {
    PrintError(flat.Named(problem));
    return kExitFile;
  }
  std::ifstream in(platform::FilePath(flat.path()), std::ios::binary);
  // The whole file is read into memory; a stream error, or a file no longer than APP_IMAGE_OFFSET,
  // leaves no application to compare.
  const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || image.size() <= APP_IMAGE_OFFSET) {
    PrintError(options.file + " cannot be read or has no application part.");
    return kExitFile;
  }
  ServiceRun run(PortOf(options), options.trace, options.output, false);
  if (const int code = run.Connect(); code != kExitSuccess) return code;
  if (platform::Interrupted()) return run.Interrupted();
  LoopLine line(options.output, "Comparing");
  Comparison comparison;
  ServiceStatus status = ServiceStatus::Ok;
  const int code = run.WithFlash(
      [&] {
        line = LoopLine(options.output, "Comparing");
        comparison = CompareWithDevice(run.session(), image, Hooks(line));
        line.Close();
        return comparison.status;
      },
      status);
  if (code != kExitSuccess) return code;
  switch (status) {
    case ServiceStatus::Ok: break;
    case ServiceStatus::Stopped: return run.Interrupted();
    case ServiceStatus::Withheld: return run.Fail(kExitVerify, WithheldFailure(comparison.address));
    case ServiceStatus::ReadFailed: return run.Fail(kExitVerify, ReadFailure(comparison.result, comparison.address));
  }
  // A difference reports the first differing address and how many of the compared blocks differ,
  // for example 3 of 120.
  if (!comparison.equal()) {
    return run.Fail(kExitVerify, "the device differs from " + options.file + ": first at " +
                                     formats::Hex32(comparison.first_difference) + ", " +
                                     Grouped(comparison.differing_blocks) + " of " + Grouped(comparison.blocks) +
                                     " blocks differ.");
  }
  run.SayLine("The device equals " + options.file + ": " + Grouped(comparison.blocks) +
              " blocks (the application and the info block) read back in " + Format("%.1f s", line.Seconds()) +
              ".");
  return kExitSuccess;
}

int RunErase(const ServiceOptions& options) {
  platform::CatchInterrupts(StopEverySession);
  const std::string port = PortOf(options);
  // Without --yes, the answer must be typed, which needs a terminal on stdin; otherwise the run
  // stops with a usage error before connecting.
  if (!options.yes && !platform::StdinIsTerminal()) {
    return UsageError(OutputMode::Plain,
                      "erase needs --yes when no one can be asked (standard input is not a terminal).");
  }
  // True here only: erasing unlocks the device, so Connect first checks the keys.
  ServiceRun run(port, options.trace, options.output, true);
  if (const int code = run.Connect(); code != kExitSuccess) return code;
  if (!options.yes) {
    std::cout << "Erasing removes the application of " << IdentitySummary(run.identity())
              << "; it will not start again until an image is flashed.\nType erase to go on: " << std::flush;
    std::string answer;
    // Only the exact word "erase" goes on; end of input or any other answer exits with kExitUsage
    // before the flash is touched.
    if (!std::getline(std::cin, answer) || answer != "erase") {
      PrintError("not erased (the answer was not \"erase\").");
      return kExitUsage;
    }
  }
  if (platform::Interrupted()) return run.Interrupted();
  // The 5 s wait is mentioned only when the device runs its application.
  run.Say(std::string("Entering update mode") + (run.identity().mode == MODE_APPLICATION ? " (5 s)" : "") +
          ", unlocking and erasing ... ");
  // The note is set only around the erase call and cleared right after it returns.
  platform::NoticeOnFirstInterrupt("kelvor-mcu-update: interrupted: stopping before the erase\n");
  const int32_t result = MCU_Session_EnterAndErase(run.session());
  platform::NoticeOnFirstInterrupt(nullptr);
  // A stop exits with kExitInterrupted. Unlike WithFlash, no restart follows, so the device may
  // stay in update mode, as the message says.
  if (result == MCU_ENTER_STOPPED) {
    const int code = run.Fail(kExitInterrupted, std::string("interrupted by ") + platform::InterruptName() +
                                                    " before the erase; nothing was erased. The device may be "
                                                    "left in update mode: power-cycle it to start its application.");
    return code;
  }
  // Every other failure exits with kExitErase and advises a power cycle.
  if (result != MCU_ENTER_OK) {
    return run.Fail(kExitErase, std::string("erasing failed: ") + MCU_Session_ResultText(MCU_OP_ENTER, result) +
                                    ". Power-cycle the device and try again.");
  }
  run.SayLine("done");
  // No restart follows a successful erase: the device stays in update mode until an image is
  // flashed.
  run.SayLine("Erased. The device stays in update mode with no application: it will not start an application "
              "until a new image is flashed (kelvor-mcu-update flash IMAGE --port " + run.port() + ").");
  return kExitSuccess;
}

}  // namespace kelvor::cli
