// kelvor-mcu-sim: serves a virtual device on a pseudo-terminal until SIGINT or
// SIGTERM, or writes a sample firmware image (--make-image).
//
// Standard output: the slave's path as the first line (unless it starts
// unplugged), one line per power cycle (SIGUSR1)
//   power-on mode <0|1>
// once the device is back; SIGUSR2 (or --unplug-after, --plug-after) pulls the
// adapter out or puts it back: "unplugged" when it went, the new slave's path
// when it is back; then at exit one line
//   sha256 <address> <length> <hex digest of that flash range>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "fault_spec.h"
#include "kelvor_version.h"
#include "pty_device.h"
#include "sample_image.h"

namespace {

using namespace kelvor;
using namespace kelvor::sim;

// Exit status for a bad command line or option value, kept apart from 1, which means a failure
// while serving or writing files.
constexpr int kUsageError = 2;

// The --id and --device-info checks limit their text to these keys, so the at() lookups in main
// always find them.
const std::map<std::string, Answer> kAnswers = {{"ok", Answer::Ok}, {"silent", Answer::Silent}, {"wrong", Answer::Wrong}};

// "ADDRESS:LENGTH", each decimal or 0x-hex.
bool ParseRange(const std::string& text, uint32_t& address, uint32_t& length) {
  // The text after the first colon is the length; text with no colon is not a range.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  try {
    size_t used = 0;
    // Base 0 lets stoull read a 0x prefix as hex (and a leading 0 as octal); used must equal the
    // part's length, so trailing text such as "16k" fails.
    const auto a = std::stoull(text.substr(0, colon), &used, 0);
    if (used != colon) return false;
    const auto l = std::stoull(text.substr(colon + 1), &used, 0);
    // Values above 32 bits are refused rather than truncated.
    if (used != text.size() - colon - 1 || a > UINT32_MAX || l > UINT32_MAX) return false;
    address = static_cast<uint32_t>(a);
    length = static_cast<uint32_t>(l);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check makes a failed final flush count as a write error.
  file.close();
  return static_cast<bool>(file);
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit, which is expected; only badbit marks a failed read.
  return !file.bad();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Virtual Kelvor MCU on a pseudo-terminal, for trying the update library without hardware."};
  app.set_version_flag("--version", "kelvor-mcu-sim " KELVOR_MCU_UPDATE_VERSION);
  app.footer("Exit status: 0; 1 when it cannot serve (the pty, --link) or write its files; 2 on a usage error.");

  uint32_t mode = MODE_APPLICATION;
  uint32_t enter_delay_ms = 200;
  uint32_t erase_time_ms = 0;
  uint32_t flash_size = 1024 * 1024;
  uint32_t baud = 0;
  uint32_t latency_ms = 0;
  uint32_t write_time_ms = 0;
  std::string id = "ok";
  std::string device_info = "ok";
  std::vector<std::string> faults;
  std::string link;
  std::string load;
  std::string dump;
  std::string digest;
  bool trace = false;
  // True by default; --not-readable-in-application sets it to false.
  bool readable_in_application = true;
  uint64_t die_at = 0;
  std::string make_image;
  uint32_t app_size = kSampleAppSize;
  std::string image_version = kSampleVersion;
  uint64_t seed = 1;
  std::string serial = "SN-SIM-00000001";
  // -1 means the option was not given; the options themselves accept only 0 and up.
  int64_t unplug_after_ms = -1;
  int64_t plug_after_ms = -1;

  app.add_option("--mode", mode, "Mode at start: 0 application, 1 update")->check(CLI::Range(0, 1));
  app.add_option("--enter-delay", enter_delay_ms, "ms from BOOT_ENTER to update mode (the library asks after 5000)")
      ->capture_default_str();
  app.add_option("--erase-time", erase_time_ms, "ms until the BOOT_ERASE reply (the library waits 20000)")
      ->capture_default_str();
  // The lower bound is the same minimum that FlashModel's constructor demands: the boot area plus
  // one block.
  app.add_option("--flash-size", flash_size, "Flash bytes from 0x08000000")
      ->check(CLI::Range(APP_IMAGE_OFFSET + BLOCK_SIZE, 0x10000000u))
      ->capture_default_str();
  app.add_option("--baud", baud, "Pace the line at this many baud, 10 bits a byte (default: unpaced)")
      ->check(CLI::Range(1u, 100000000u));
  app.add_option("--latency", latency_ms, "ms a USB-serial adapter's latency timer adds to every reply")
      ->capture_default_str();
  app.add_option("--write-time", write_time_ms, "ms of flash programming per BOOT_WRITE before its reply")
      ->capture_default_str();
  app.add_option("--id", id, "INFO_GET_ID answer")->check(CLI::IsMember({"ok", "silent", "wrong"}))
      ->capture_default_str();
  app.add_option("--device-info", device_info, "INFO_GET_DEVICE_INFO answer")
      ->check(CLI::IsMember({"ok", "silent", "wrong"}))
      ->capture_default_str();
  app.add_option("--fault", faults,
                 "Scripted fault, repeatable: GROUP:COMMAND:KIND[:ARG][xCOUNT][@AFTER]\n"
                 "  GROUP    info | boot | number\n"
                 "  COMMAND  info: mode, device-info, id, read-flash, status\n"
                 "           boot: enter, unlock, erase, write, finish, reboot\n"
                 "           or a number\n"
                 "  KIND     no-reply | delay | late | status | wrong-length | bad-crc |\n"
                 "           garbage | bad-escape | duplicate | endless | unplug | restart |\n"
                 "           previous | unstored | wrong-address\n"
                 "           delay (late is the same): the reply comes ARG ms late; the device\n"
                 "           answers other requests (a retry) meanwhile, and the late reply\n"
                 "           still leaves at its time\n"
                 "           duplicate: the reply twice, back to back; with ARG, the copy\n"
                 "           leaves ARG ms later as a send of its own\n"
                 "           previous: the reply to the command's previous request instead\n"
                 "           (its own for the first); the firmware acts on each as usual\n"
                 "           unstored (boot:write only): acknowledged, the bytes not stored\n"
                 "           wrong-address (info:read-flash only): the reply carries the next\n"
                 "           block, address + 512 and the flash bytes there\n"
                 "           wrong-length:4 on info:read-flash: a short read, the address alone\n"
                 "           unplug: instead of the reply the device leaves the line for good\n"
                 "           (the pty and --link go, the client's port hangs up; the program\n"
                 "           runs on until SIGTERM); restart: the reply goes out, then the\n"
                 "           device restarts as after a power cycle (locked, in update mode\n"
                 "           while its application is incomplete)\n"
                 "  ARG      decimal: delay ms (default 2500), status byte (default 0),\n"
                 "           reply data length (default one byte more),\n"
                 "           garbage bytes before the reply (default 8),\n"
                 "           ms from a reply to its duplicate (default: back to back)\n"
                 "  COUNT    replies it alters (default all)\n"
                 "  AFTER    replies of the command left untouched first (default 0)\n"
                 "  e.g. boot:write:status:0x1  info:id:no-reply  boot:erase:delay:25000\n"
                 "       boot:write:unplug@3 (gone at the fourth block)\n"
                 "       info:read-flash:duplicate:3000x1  boot:write:unstoredx1@3");
  app.add_option("--die-at", die_at,
                 "Power fails as the Nth request arrives (1: the first): that request and all after\n"
                 "it go unanswered until SIGUSR1 power-cycles the device. It comes back in update\n"
                 "mode, locked, if its application was erased and not yet finished, else in its\n"
                 "--mode, locked; the flash stays. Each power cycle prints \"power-on mode M\".")
      ->check(CLI::Range(uint64_t{1}, UINT64_MAX));
  app.add_option("--serial", serial, "Serial number in the device information (text_d), at most 16 bytes")
      ->check(CLI::Validator(
          [](const std::string& text) {
            // CLI11 reads an empty string from a validator as success and any other text as the
            // error message.
            return text.size() <= 16 ? std::string() : "at most 16 bytes, not " + std::to_string(text.size());
          },
          ""))
      ->capture_default_str();
  app.add_option("--unplug-after", unplug_after_ms,
                 "Pull the adapter out this many ms after it is plugged in (the link goes, the\n"
                 "client's port hangs up). SIGUSR2 pulls it out or puts it back at any time;\n"
                 "each plug prints the new pty's path, each unplug \"unplugged\".")
      ->check(CLI::Range(int64_t{0}, int64_t{INT32_MAX}));
  app.add_option("--plug-after", plug_after_ms,
                 "Start unplugged and plug in after this many ms (a fresh power-on)")
      ->check(CLI::Range(int64_t{0}, int64_t{INT32_MAX}));
  app.add_option("--link", link, "Also make this symbolic link to the slave (removed at exit)");
  app.add_option("--load", load, "Preload the flash from this image file (from 0x08000000)")
      ->check(CLI::ExistingFile);
  app.add_option("--dump", dump, "At exit, write the whole flash to this file");
  app.add_option("--digest", digest, "Flash range ADDRESS:LENGTH whose SHA-256 is printed at exit "
                                     "(default: the application area)");
  app.add_flag("--readable-in-application,!--not-readable-in-application", readable_in_application,
               "Give the flash to INFO_READ_FLASH in application mode too (=false: the address alone, "
               "as a device whose application withholds its flash)")
      ->capture_default_str();
  app.add_flag("--trace", trace, "Print every request and reply to stderr, in hex");
  auto* make = app.add_option("--make-image", make_image, "Write a sample .BIN image to this file and exit");
  // needs(make) refuses --app-size, --image-version and --seed unless --make-image is also given.
  app.add_option("--app-size", app_size, "Application bytes of the sample image")->needs(make)->capture_default_str();
  app.add_option("--image-version", image_version, "Version text of the sample image (8 characters)")
      ->needs(make)
      ->check(CLI::Validator(
          [](const std::string& text) {
            return text.size() == VERSION_TEXT_LENGTH
                       ? std::string()
                       : "must be exactly " + std::to_string(VERSION_TEXT_LENGTH) + " characters, not " +
                             std::to_string(text.size());
          },
          ""))
      ->capture_default_str();
  app.add_option("--seed", seed, "Seed of the sample image's content")->needs(make)->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 has its own exit numbers per parse error; a bad command line is 2 here.
    return app.exit(error) == 0 ? 0 : kUsageError;
  }

  // --make-image writes the sample and exits before faults are parsed or any pty is opened.
  if (!make_image.empty()) {
    if (!WriteFile(make_image, MakeSampleImage(app_size, image_version, seed))) {
      std::cerr << "cannot write " << make_image << "\n";
      return 1;
    }
    return 0;
  }

  PtyOptions options;
  options.link_path = link;
  // Any --plug-after, 0 included, starts the device unplugged.
  options.start_unplugged = plug_after_ms >= 0;
  options.device.mode = static_cast<uint8_t>(mode);
  options.device.enter_delay = std::chrono::milliseconds(enter_delay_ms);
  options.device.erase_time = std::chrono::milliseconds(erase_time_ms);
  options.device.flash_size = flash_size;
  options.device.baud = baud;
  options.device.latency = std::chrono::milliseconds(latency_ms);
  options.device.write_time = std::chrono::milliseconds(write_time_ms);
  options.device.readable_in_application = readable_in_application;
  options.device.id = kAnswers.at(id);
  options.device.device_info = kAnswers.at(device_info);
  options.device.serial = serial;
  // Trace lines go to stderr, so stdout carries only the path, power-on, unplug and digest lines.
  if (trace) options.device.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

  // Every --fault text is parsed before the device exists, so one bad text exits with 2 and
  // nothing is served.
  std::vector<FaultSpec> specs;
  for (const auto& text : faults) {
    const auto spec = ParseFaultSpec(text);
    if (!spec) {
      std::cerr << "--fault: cannot read \"" << text << "\" (see --help)\n";
      return kUsageError;
    }
    specs.push_back(*spec);
  }

  // The default range starts at APP_FLASH_ADDRESS and is flash_size - APP_IMAGE_OFFSET bytes long;
  // the --flash-size lower bound keeps that length positive.
  uint32_t digest_address = APP_FLASH_ADDRESS;
  uint32_t digest_length = flash_size - APP_IMAGE_OFFSET;
  // The address is compared with FLASH_BASE before it is subtracted, and the end is summed in 64
  // bits, so a length that reaches even one byte past the flash's end fails.
  if (!digest.empty() &&
      (!ParseRange(digest, digest_address, digest_length) || digest_address < FLASH_BASE ||
       uint64_t{digest_address - FLASH_BASE} + digest_length > flash_size)) {
    std::cerr << "--digest: not a range inside the flash: " << digest << "\n";
    return kUsageError;
  }

  std::vector<uint8_t> preload;
  // A file larger than the flash is refused; a smaller one is loaded from FLASH_BASE once the
  // device exists.
  if (!load.empty() && (!ReadFile(load, preload) || preload.size() > flash_size)) {
    std::cerr << "--load: cannot read " << load << " or it is larger than the flash\n";
    return 1;
  }

  // Signals are taken by sigwait below; blocked before the serving thread starts
  // so that it inherits the mask and never runs a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);  // power cycle
  sigaddset(&signals, SIGUSR2);  // unplug or plug back
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Ignored so that writing to a closed pty or pipe returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  int status = 0;
  try {
    // Anything from here on that throws, the pty setup included, exits with 1 and prints no digest
    // line.
    PtyDevice host(std::move(options));
    for (const auto& spec : specs) host.SetFault(spec.group, spec.command, spec.fault);
    if (!preload.empty()) host.device().LoadFlash(FLASH_BASE, preload);
    if (die_at > 0) host.device().DieAtRequest(die_at);

    using Clock = std::chrono::steady_clock;
    // Only one of these is ever set: plug_at while waiting for the first plug, and unplug_at while
    // plugged with --unplug-after.
    std::optional<Clock::time_point> plug_at;
    std::optional<Clock::time_point> unplug_at;
    // Prints the new slave path and arms the unplug timer again from this moment, so
    // --unplug-after repeats after each plug.
    const auto plugged_in = [&] {
      std::printf("%s\n", host.slave_path().c_str());
      std::fflush(stdout);
      if (unplug_after_ms >= 0) unplug_at = Clock::now() + std::chrono::milliseconds(unplug_after_ms);
    };
    // Unplugging clears the unplug timer but arms no plug timer, so after that only SIGUSR2 plugs
    // back in; --plug-after acts on the first plug only.
    const auto toggle = [&] {
      if (host.plugged()) {
        host.Unplug();
        unplug_at.reset();
        std::printf("unplugged\n");
        std::fflush(stdout);
      } else {
        host.Plug();
        plug_at.reset();
        plugged_in();
      }
    };
    if (plug_after_ms >= 0) {
      plug_at = Clock::now() + std::chrono::milliseconds(plug_after_ms);
    } else {
      plugged_in();
    }

    for (;;) {
      int received = 0;
      const std::optional<Clock::time_point> due = plug_at ? plug_at : unplug_at;
      if (due) {
        // A moment already past clamps to zero, so sigtimedwait returns at once and the toggle
        // runs.
        const auto left = std::max<Clock::duration>(*due - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Splits nanoseconds into seconds and a remainder; 1.5 s left gives {1, 500000000}.
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        received = sigtimedwait(&signals, nullptr, &timeout);
        if (received < 0) {
          // EAGAIN means the wait timed out; any other error, such as EINTR, just waits again with
          // the time left recomputed.
          if (errno == EAGAIN) toggle();  // the timer's moment
          continue;
        }
      } else if (sigwait(&signals, &received) != 0) {
        // A failed sigwait ends serving, as a stop signal would.
        break;
      }
      if (received == SIGUSR1) {
        // PowerCycle returns the mode the device came back in.
        std::printf("power-on mode %u\n", static_cast<unsigned>(host.device().PowerCycle()));
        std::fflush(stdout);
      } else if (received == SIGUSR2) {
        toggle();
      } else {
        // SIGINT, SIGTERM and SIGHUP end the loop; the dump and digest below still run.
        break;
      }
    }

    // A failed dump sets the exit status to 1, but the digest line is still printed.
    if (!dump.empty() && !host.device().DumpFlash(dump)) {
      std::cerr << "cannot write " << dump << "\n";
      status = 1;
    }
    // Printed last, after serving stops, so the digest covers the flash as the client left it.
    std::printf("sha256 0x%08x %u %s\n", digest_address, digest_length,
                host.device().FlashSha256(digest_address, digest_length).c_str());
    std::fflush(stdout);
  } catch (const std::exception& error) {
    std::cerr << "kelvor-mcu-sim: " << error.what() << "\n";
    return 1;
  }
  return status;
}
