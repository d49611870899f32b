// The updater's exit codes: one per stage, so scripts can tell where a run stopped.
#pragma once

namespace kelvor::cli {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitInternal = 1,   // unexpected failure inside the tool
  kExitUsage = 2,      // bad command line
  kExitFile = 3,       // image missing, unreadable, empty, without application, wrong family
  kExitConnect = 4,    // port missing, denied, busy, or no device answered
  kExitErase = 5,      // entering update mode, unlocking or erasing failed
  kExitWrite = 6,      // a block write failed
  kExitVerify = 7,     // read-back differs or could not be read
  kExitFinish = 8,     // info block, finish command or status query failed
  kExitReboot = 9,     // the restart was not acknowledged (the update itself is complete)
  kExitInterrupted = 130,
};

inline constexpr char kExitCodeHelp[] =
    "Exit codes:\n"
    "  0    success\n"
    "  1    internal error\n"
    "  2    usage error (bad command line)\n"
    "  3    image file: missing, unreadable, empty, no application part, wrong family,\n"
    "       or an Intel HEX, S-record or ELF file refused (the message says where)\n"
    "  4    connect: port missing, permission denied, busy, or no device answered\n"
    "  5    entering update mode, unlocking or erasing failed\n"
    "  6    writing a block failed\n"
    "  7    verify: the read-back differs from the image or could not be read\n"
    "  8    finish: info block, finish command or status query failed\n"
    "  9    reboot: the device did not acknowledge the restart (update complete)\n"
    "  130  interrupted (Ctrl-C); the device's application may be incomplete";

}  // namespace kelvor::cli
