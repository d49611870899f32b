// kelvor-mcu-update: rewrites a KV520 device's microcontroller firmware from
// the command line through the update library.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Kelvor_MCU_Update.h"
#include "cli_platform.h"
#include "command_line.h"
#include "commands.h"
#include "program_version.h"
#include "stages.h"

namespace {

using namespace kelvor::cli;

constexpr char kTool[] = "kelvor-mcu-update";
constexpr char kImageFileHelp[] =
    "Image file: flat .BIN, Intel HEX, Motorola S-record or 32-bit ELF (recognised by content)";
// The unknown-command, missing-command and help messages use this text, so it must name every
// subcommand that Main adds.
constexpr char kCommandList[] = "flash, station, inspect, convert, ports, info, read, verify, erase, doctor and help";

// A whole number within bounds, said plainly ("--jobs must be at least 1"):
// CLI11's own ranges are of doubles and print their bounds in full.
CLI::Validator Within(int low, int high = std::numeric_limits<int>::max()) {
  // With the default upper bound the text reads "at least 1"; Within(0, 100) reads "from 0 to
  // 100".
  const std::string bounds = high == std::numeric_limits<int>::max()
                                 ? "at least " + std::to_string(low)
                                 : "from " + std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [low, high, bounds](std::string& value) -> std::string {
        // from_chars must consume the whole value. "5x" stops early, and " 5" or "+5" are
        // rejected; a number beyond int gives an error code, and all of these return the message.
        // An empty return means the value is accepted.
        int number = 0;
        const char* end = value.data() + value.size();
        const auto [stop, error] = std::from_chars(value.data(), end, number);
        if (error != std::errc() || stop != end || number < low || number > high) {
          return "must be " + bounds + ", not \"" + value + "\"";
        }
        return {};
      },
      "INT " + bounds);
}

// CLI11's message for a parse error, in this tool's words: extra words in the
// order they were given, a validator's sentence joined to its option's name.
std::string UsageText(const CLI::App& app, const CLI::ParseError& error) {
  // Extra words are taken from app.remaining(true) and joined by spaces: two of them give
  // "unexpected arguments: a b (see --help).".
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    const std::vector<std::string> extra = app.remaining(true);
    std::string words;
    for (const std::string& word : extra) words += (words.empty() ? "" : " ") + word;
    return std::string("unexpected ") + (extra.size() == 1 ? "argument: " : "arguments: ") + words +
           " (see --help).";
  }
  std::string text = error.what();
  // Joins the option name to the validator's sentence by deleting the colon: "X: must be at least
  // 1" becomes "X must be at least 1". Only the first occurrence is changed.
  if (const size_t colon = text.find(": must be "); colon != std::string::npos) text.replace(colon, 1, "");
  // Any message that mentions a subcommand is replaced whole by the list of commands.
  if (text.find("subcommand") != std::string::npos) text = std::string("a command is needed: ") + kCommandList;
  return text + " (see --help).";
}

// JSON wins over quiet. Otherwise TERM=dumb, or a stdout that is not a live terminal, gives plain
// output; an unset TERM does not count as dumb.
OutputMode ChooseOutput(bool json, bool quiet) {
  if (json) return OutputMode::Json;
  if (quiet) return OutputMode::Quiet;
  const char* term = std::getenv("TERM");
  const bool dumb = term && std::strcmp(term, "dumb") == 0;
  return !dumb && platform::StdoutIsLiveTerminal() ? OutputMode::Terminal : OutputMode::Plain;
}

// A usage error's output mode: JSON when the command line asked for it,
// whether or not the rest of it could be read.
OutputMode UsageOutput(int argc, char** argv) {
  // Scans the raw arguments because parsing may have failed; any word exactly "--json" counts,
  // wherever it stands.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return OutputMode::Json;
  }
  return OutputMode::Plain;
}

// The ports are this system's: COM6 on Windows, where --port takes no
// patterns; /dev/ttyUSB0 and patterns elsewhere. `several`: the option may
// name more than one.
std::string PortHelp(bool several) {
  std::string text = std::string("Serial port: a device (") + platform::ExamplePort() +
                     "), socket://HOST:PORT, rfc2217://HOST:PORT, auto or auto:GLOB";
  if (several) {
    // Where the example pattern is empty, the quoting hint is left out.
    text += *platform::ExamplePortPattern()
                ? std::string("; repeat it, or quote a pattern (\"") + platform::ExamplePortPattern() +
                      "\"), to update several devices at once"
                : std::string("; repeat it to update several devices at once");
  }
  return text + " (default: the KELVOR_MCU_PORT variable, else " + platform::DefaultPort() + ")";
}

// Every command answers --version as the program does.
CLI::App* AddCommand(CLI::App& app, const char* name, const char* description) {
  CLI::App* command = app.add_subcommand(name, description);
  // The same version text as the program's own flag, so "flash --version" is not a parse error.
  command->set_version_flag("-V,--version", kelvor::ProgramVersionText(kTool));
  return command;
}

int Main(int argc, char** argv) {
  CLI::App app{"Rewrites the microcontroller firmware of a KV520 device over a serial line.", kTool};
  app.set_version_flag("-V,--version", kelvor::ProgramVersionText(kTool));
  // Exactly one command. Missing one gives a parse error about a subcommand, which UsageText turns
  // into the list of commands.
  app.require_subcommand(1);
  const std::string port_help = PortHelp(false);
  // --port may also stand before the command, for every command that takes one.
  std::vector<std::string> leading_ports;
  // Collects each -p given before the command. Each takes one value, TakeAll keeps repeats instead
  // of only the last, and use is checked after parsing against the command chosen.
  app.add_option("-p,--port", leading_ports, port_help + "; for flash, info, read, verify and erase")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  FlashOptions flash;
  bool json = false;
  // quiet is bound by flash and by the three service commands; only the parsed command can set it.
  bool quiet = false;
  CLI::App* flash_command = AddCommand(app,
      "flash", "Write an image to one device or several: enter update mode, erase, write, "
               "optionally verify, finish and restart it.");
  flash_command->add_option("FILE", flash.file, kImageFileHelp)->required();
  flash_command->add_flag("--verify", flash.verify, "Read every block back and compare it");
  flash_command
      ->add_option("-p,--port", flash.ports, PortHelp(true))
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  flash_command->add_option("--jobs", flash.jobs, "Devices updated at once (default: all)")
      ->check(Within(1));
  // capture_default_str shows FlashOptions' initial retries value in the help.
  flash_command
      ->add_option("--retries", flash.retries,
                   "Times a block write or read-back that failed is sent again before the run fails")
      ->check(Within(0, 100))
      ->capture_default_str();
  flash_command->add_flag("--all", flash.all,
                          "With --port auto: update every port where a KV520 device answers");
  flash_command->add_flag("--skip-silent", flash.skip_silent,
                          "Several ports: a port where no device answers is skipped, not failed");
  flash_command->add_option("--record", flash.record,
                            "Append one JSON line per device to this file (never truncated)");
  flash_command->add_option("--trace", flash.trace,
                            "Write a trace of every frame on the wire to FILE (- for standard error); "
                            "the keys never appear in it")
      ->type_name("FILE");
  flash_command->add_flag("--force", flash.force, "Flash an image of another device family");
  CLI::Option* json_flag =
      flash_command->add_flag("--json", json, "One JSON object per line per event on stdout");
  // --quiet together with --json is a parse error on flash.
  flash_command->add_flag("--quiet,-q", quiet, "Print nothing but errors")->excludes(json_flag);
  flash_command->add_flag("-v,--verbose", flash.verbose, "Log each stage's steps on stderr");
  flash_command->add_option("--backup", flash.backup,
                            "First read the device's image into FILE (as the read command); no update when "
                            "that fails. One port only")
      ->type_name("FILE");

  StationOptions station;
  bool station_json = false;
  CLI::App* station_command = AddCommand(app,
      "station", "Production station: update every board that appears on the --port patterns, one "
                 "after another, until stopped; a live screen per port.");
  station_command->add_option("FILE", station.flash.file, kImageFileHelp)->required();
  station_command
      ->add_option("-p,--port", station.flash.ports,
                   "Ports to watch: a glob (quoted: '/dev/serial/by-id/*'), auto:GLOB, a path or a network "
                   "port; repeatable")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->required();
  station_command->add_flag("--verify", station.flash.verify, "Read every block back and compare it");
  station_command
      ->add_option("--retries", station.flash.retries,
                   "Times a block write or read-back that failed is sent again before the unit fails")
      ->check(Within(0, 100))
      ->capture_default_str();
  station_command->add_option("--jobs", station.flash.jobs, "Boards updated at once (default: all)")
      ->check(Within(1));
  station_command->add_option("--record", station.flash.record,
                              "Append one JSON line per unit (passed, failed or refused) to this file");
  // Checked against --record's file or this run, as the help text says.
  station_command->add_flag("--once-per-serial", station.once_per_serial,
                            "Refuse a board whose serial number passed today already (in --record's file "
                            "or this run)");
  station_command->add_option("--trace", station.flash.trace,
                              "Trace each update's wire into FILE.<port> (- for standard error)")
      ->type_name("FILE");
  station_command->add_flag("--json", station_json, "One JSON object per line per event on stdout");

  InspectOptions inspect;
  CLI::App* inspect_command = AddCommand(app,
      "inspect", "Describe an image offline: size, blocks, version and family, escaping, "
                 "and the estimated time on the wire at 115200 baud.");
  inspect_command->add_option("FILE", inspect.file, kImageFileHelp)->required();
  inspect_command->add_flag("--json", inspect.json, "One JSON object on stdout");

  ConvertOptions convert;
  CLI::App* convert_command = AddCommand(app,
      "convert", "Write the flat .BIN image of an Intel HEX, S-record or ELF file, as the update "
                 "window loads it: flash from 0x08000000, gaps 0xFF.");
  convert_command->add_option("IN", convert.input, kImageFileHelp)->required();
  convert_command->add_option("OUT", convert.output, "The .BIN file to write")->required();

  PortsOptions ports;
  CLI::App* ports_command = AddCommand(app,
      "ports", "List the serial ports: path, stable name, driver, USB ids, maker, product, serial "
               "number, latency timer, and whether another program holds it.");
  ports_command->add_flag("--json", ports.json, "One JSON array on stdout");

  InfoOptions info;
  std::string info_port;
  CLI::App* info_command = AddCommand(app,
      "info", "Connect and print the device's identification text, mode and device-information record.");
  // count("--port") later tells whether it was given, since an empty value is also accepted here.
  info_command->add_option("-p,--port", info_port, port_help);
  info_command->add_option("--trace", info.trace,
                           "Write a trace of every frame on the wire to FILE (- for standard error)")
      ->type_name("FILE");
  info_command->add_flag("--json", info.json, "One JSON object on stdout");

  // Field service: one device each.
  ServiceOptions service;
  std::string service_port;
  // read, verify and erase bind the same service_port, trace and quiet; only one command is
  // parsed, so the bindings never meet.
  const auto service_options = [&](CLI::App* command) {
    command->add_option("-p,--port", service_port, port_help);
    command->add_option("--trace", service.trace,
                        "Write a trace of every frame on the wire to FILE (- for standard error)")
        ->type_name("FILE");
    command->add_flag("--quiet,-q", quiet, "Print nothing but errors");
  };
  CLI::App* read_command = AddCommand(app,
      "read", "Save the device's image as a .BIN file that flash takes back (a device that withholds its "
              "flash while its application runs is switched into update mode and restarted afterwards).");
  read_command->add_option("OUT", service.file, "The .BIN file to write (written whole or not at all)")->required();
  service_options(read_command);
  CLI::App* verify_command = AddCommand(app,
      "verify", "Compare the device with an image without writing: exit 0 when equal, 7 when not (with the "
                "first differing address and the number of differing blocks).");
  verify_command->add_option("IMAGE", service.file, kImageFileHelp)->required();
  service_options(verify_command);
  CLI::App* erase_command = AddCommand(app,
      "erase", "Enter update mode, unlock and erase the application; the device then stays in update mode "
               "and starts no application until an image is flashed.");
  erase_command->add_flag("--yes,-y", service.yes, "Erase without asking (needed when stdin is not a terminal)");
  service_options(erase_command);

  DoctorOptions doctor;
  std::string doctor_port;
  CLI::App* doctor_command = AddCommand(app,
      "doctor", "Find why a port does not answer: check in turn that it exists, may be opened, is held by "
                "no other program, the adapter's latency, the line, and that a device answers; each problem "
                "with its fix.");
  // Keeps the shared help up to " (default" and gives doctor its own default.
  doctor_command->add_option("-p,--port", doctor_port,
                             port_help.substr(0, port_help.find(" (default")) +
                                 " (default: the KELVOR_MCU_PORT variable, else every port `ports` lists, else " +
                                 platform::DefaultPort() + ")");
  doctor_command->add_flag("--json", doctor.json, "One JSON object per port on stdout");

  std::string help_topic;
  CLI::App* help_command = app.add_subcommand("help", "Print this help, or a command's.");
  help_command->add_option("COMMAND", help_topic, std::string("One of ") + kCommandList);

  // Set after the commands, which would otherwise each inherit the table.
  app.footer(ExitCodeHelp());

  // An empty filter returns every subcommand, help included, so "help help" finds a topic.
  const auto find_command = [&app](const std::string& word) -> CLI::App* {
    for (CLI::App* command : app.get_subcommands({})) {
      if (command->get_name() == word) return command;
    }
    return nullptr;
  };
  // A word where the command belongs that is none: say so, not that a
  // command is missing. The command follows any leading --port values.
  int first = 1;
  while (first < argc && (std::strcmp(argv[first], "--port") == 0 || std::strcmp(argv[first], "-p") == 0)) first += 2;
  while (first < argc && std::strncmp(argv[first], "--port=", 7) == 0) ++first;
  // `first` skips "--port X" and "-p X" pairs, then "--port=" words. A word that does not start
  // with '-' and names no command is reported as unknown before CLI11 parses: "-p COM3 flsh x.bin"
  // stops at "flsh".
  if (first < argc && argv[first][0] != '-' && !find_command(argv[first])) {
    return UsageError(UsageOutput(argc, argv), std::string("unknown command \"") + argv[first] +
                                                   "\"; the commands are " + kCommandList + " (see --help).");
  }

  try {
    // --help and --version are thrown as a ParseError with exit code 0 and handled below.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, successfully.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
    // CLI11 has its own exit numbers per parse error; a bad command line is 2 here.
    return UsageError(UsageOutput(argc, argv), UsageText(app, e));
  }

  // help is handled before any port check, so a leading --port with help is not refused.
  if (*help_command) {
    if (help_topic.empty()) {
      std::cout << app.help();
      return kExitSuccess;
    }
    const CLI::App* topic = find_command(help_topic);
    if (!topic) {
      return UsageError(OutputMode::Plain, "help: unknown command \"" + help_topic + "\"; the commands are " +
                                               kCommandList + ".");
    }
    std::cout << topic->help();
    return kExitSuccess;
  }
  const bool service_command = *read_command || *verify_command || *erase_command;
  // A leading --port with station, inspect, convert, ports or doctor is refused.
  if (!leading_ports.empty() && !*flash_command && !*info_command && !service_command) {
    return UsageError(UsageOutput(argc, argv), "--port goes with flash, info, read, verify and erase only (see --help).");
  }
  if (service_command) {
    const CLI::App* command = *read_command ? read_command : *verify_command ? verify_command : erase_command;
    if (!leading_ports.empty()) {
      // These commands work on one device, so two leading ports, or a leading one together with
      // the command's own --port, are refused.
      if (leading_ports.size() > 1 || command->count("--port")) {
        return UsageError(OutputMode::Plain, command->get_name() + " takes one --port (see --help).");
      }
      service_port = leading_ports.front();
    }
    // An empty value such as --port "" is refused; when no --port is given at all, service.port
    // stays unset.
    if (!leading_ports.empty() || command->count("--port")) {
      if (service_port.empty()) return UsageError(OutputMode::Plain, "--port needs a device path.");
      service.port = service_port;
    }
    // Service commands have no --json, so only quiet, TERM and the terminal choose their output.
    service.output = ChooseOutput(false, quiet);
    if (*read_command) return RunRead(service);
    if (*verify_command) return RunVerify(service);
    return RunErase(service);
  }

  if (*flash_command) {
    // Ports given before the command come first, followed by those given after it.
    flash.ports.insert(flash.ports.begin(), leading_ports.begin(), leading_ports.end());
    flash.output = ChooseOutput(json, quiet);
    return RunFlash(flash);
  }
  if (*station_command) {
    station.flash.output = ChooseOutput(station_json, false);
    // Only station sets finish_on_first_interrupt; flash keeps the options' initial value.
    station.flash.finish_on_first_interrupt = true;
    return RunStation(station);
  }
  if (*convert_command) return RunConvert(convert);
  if (*ports_command) return RunPorts(ports);
  if (*doctor_command) {
    // doctor.port is set only when --port was given.
    if (doctor_command->count("--port")) doctor.port = doctor_port;
    return RunDoctor(doctor);
  }
  if (*info_command) {
    if (!leading_ports.empty()) {
      if (leading_ports.size() > 1 || info_command->count("--port")) {
        // Unlike the service commands, info's usage errors follow UsageOutput, so with --json they
        // come as JSON.
        return UsageError(UsageOutput(argc, argv), "info takes one --port (see --help).");
      }
      info_port = leading_ports.front();
    }
    if (!leading_ports.empty() || info_command->count("--port")) {
      if (info_port.empty()) {
        return UsageError(UsageOutput(argc, argv), "--port needs a device path.");
      }
      info.port = info_port;
    }
    return RunInfo(info);
  }
  // Every other command has returned above and exactly one is required, so the one left is
  // inspect.
  return RunInspect(inspect);
}

}  // namespace

namespace kelvor::cli {

// Any std::exception that escapes Main prints an internal error on stderr and exits with
// kExitInternal; parse errors are already handled inside Main.
int RunCommandLine(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << kTool << ": internal error: " << e.what() << std::endl;
    return kExitInternal;
  }
}

}  // namespace kelvor::cli
