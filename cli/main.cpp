// kelvor-mcu-update: rewrites a KV520 device's microcontroller firmware from
// the command line through the update library.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "Kelvor_MCU_Update.h"
#include "cli_platform.h"
#include "command_line.h"
#include "commands.h"
#include "program_version.h"
#include "stages.h"

namespace {

using namespace kelvor::cli;

constexpr char kImageFileHelp[] =
    "Image file: flat .BIN, Intel HEX, Motorola S-record or ELF32 (recognised by content)";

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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return OutputMode::Json;
  }
  return OutputMode::Plain;
}

// The ports are this system's: COM6 on Windows, where a run over several
// ports is not available yet; /dev/ttyUSB0 and patterns elsewhere.
std::string PortHelp() {
  std::string text = std::string("Serial port: a device (") + platform::ExamplePort() +
                     "), socket://HOST:PORT, rfc2217://HOST:PORT, auto or auto:GLOB";
  if (*platform::ExamplePortPattern()) {
    text += std::string("; repeat it, or quote a pattern (\"") + platform::ExamplePortPattern() +
            "\"), to update several devices at once";
  }
  return text + " (default: the KELVOR_MCU_PORT variable, else " + platform::DefaultPort() + ")";
}

int Main(int argc, char** argv) {
  CLI::App app{"Rewrites the microcontroller firmware of a KV520 device over a serial line.",
               "kelvor-mcu-update"};
  app.set_version_flag("-V,--version", kelvor::ProgramVersionText("kelvor-mcu-update"));
  app.require_subcommand(1);
  app.footer(ExitCodeHelp());

  FlashOptions flash;
  bool json = false;
  bool quiet = false;
  CLI::App* flash_command = app.add_subcommand(
      "flash", "Write an image to one device or several: enter update mode, erase, write, "
               "optionally verify, finish and restart it.");
  flash_command->add_option("FILE", flash.file, kImageFileHelp)->required();
  flash_command->add_flag("--verify", flash.verify, "Read every block back and compare it");
  flash_command
      ->add_option("-p,--port", flash.ports, PortHelp())
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  flash_command->add_option("--jobs", flash.jobs, "Devices updated at once (default: all)")
      ->check(CLI::PositiveNumber);
  flash_command
      ->add_option("--retries", flash.retries,
                   "Times a block write or read-back that failed is sent again before the run fails")
      ->check(CLI::Range(0, 100))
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
  flash_command->add_flag("--quiet,-q", quiet, "Print nothing but errors")->excludes(json_flag);
  flash_command->add_flag("-v,--verbose", flash.verbose, "Log each stage's steps on stderr");
  // How a run over several ports starts its workers; not for people.
  flash_command->add_flag("--worker", flash.worker)->group("");
  flash_command->footer(ExitCodeHelp());

  InspectOptions inspect;
  CLI::App* inspect_command = app.add_subcommand(
      "inspect", "Describe an image offline: size, blocks, version and family, escaping, "
                 "and the estimated time on the wire at 115200 baud.");
  inspect_command->add_option("FILE", inspect.file, kImageFileHelp)->required();
  inspect_command->add_flag("--json", inspect.json, "One JSON object on stdout");

  ConvertOptions convert;
  CLI::App* convert_command = app.add_subcommand(
      "convert", "Write the flat .BIN image of an Intel HEX, S-record or ELF file, as the update "
                 "window loads it: flash from 0x08000000, gaps 0xFF.");
  convert_command->add_option("IN", convert.input, kImageFileHelp)->required();
  convert_command->add_option("OUT", convert.output, "The .BIN file to write")->required();

  PortsOptions ports;
  CLI::App* ports_command = app.add_subcommand(
      "ports", "List the serial ports: path, stable name, driver, USB ids, maker, product, serial "
               "number, latency timer, and whether another program holds it.");
  ports_command->add_flag("--json", ports.json, "One JSON array on stdout");

  InfoOptions info;
  std::string info_port;
  CLI::App* info_command = app.add_subcommand(
      "info", "Connect and print the device's identification text, mode and device-information record.");
  info_command->add_option("--port", info_port,
                           std::string("Serial port for this run (") + platform::ExamplePort() +
                               "), or auto, or auto:GLOB");
  info_command->add_flag("--json", info.json, "One JSON object on stdout");

  // A word where the command belongs that is none: say so, not that a
  // command is missing.
  const auto is_command = [&app](const char* word) {
    for (const CLI::App* command : app.get_subcommands({})) {
      if (command->get_name() == word) return true;
    }
    return false;
  };
  if (argc > 1 && argv[1][0] != '-' && !is_command(argv[1])) {
    return UsageError(UsageOutput(argc, argv),
                      std::string("unknown command \"") + argv[1] + "\"; the commands are flash, inspect, convert, ports and info "
                      "(see --help).");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 has its own exit numbers per parse error; a bad command line is 2 here.
    if (UsageOutput(argc, argv) == OutputMode::Json && e.get_exit_code() != 0) {
      return UsageError(OutputMode::Json, e.what());
    }
    const int code = app.exit(e);
    return code == 0 ? kExitSuccess : kExitUsage;
  }

  if (*flash_command) {
    flash.output = flash.worker ? OutputMode::Json : ChooseOutput(json, quiet);
    return RunFlash(flash);
  }
  if (*convert_command) return RunConvert(convert);
  if (*ports_command) return RunPorts(ports);
  if (*info_command) {
    if (info_command->count("--port")) {
      if (info_port.empty()) {
        PrintError("--port needs a device path.");
        return kExitUsage;
      }
      info.port = info_port;
    }
    return RunInfo(info);
  }
  return RunInspect(inspect);
}

}  // namespace

namespace kelvor::cli {

int RunCommandLine(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kelvor-mcu-update: internal error: " << e.what() << std::endl;
    return kExitInternal;
  }
}

}  // namespace kelvor::cli
