// kelvor-mcu-update: rewrites a KV520 device's microcontroller firmware from
// the command line through the update library.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "Kelvor_MCU_Update.h"
#include "cli_platform.h"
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

int Main(int argc, char** argv) {
  CLI::App app{"Rewrites the microcontroller firmware of a KV520 device over a serial line.",
               "kelvor-mcu-update"};
  app.set_version_flag("--version", kelvor::ProgramVersionText("kelvor-mcu-update"));
  app.require_subcommand(1);
  app.footer(ExitCodeHelp());

  FlashOptions flash;
  bool json = false;
  bool quiet = false;
  std::string port;
  CLI::App* flash_command = app.add_subcommand(
      "flash", "Write an image to the device: enter update mode, erase, write, "
               "optionally verify, finish and restart it.");
  flash_command->add_option("FILE", flash.file, kImageFileHelp)->required();
  flash_command->add_flag("--verify", flash.verify, "Read every block back and compare it");
  flash_command->add_option("--port", port,
                            std::string("Serial port for this run: a device, socket://HOST:PORT, "
                                        "rfc2217://HOST:PORT, auto or auto:GLOB (default: the "
                                        "KELVOR_MCU_PORT variable, else ") +
                                platform::DefaultPort() + ")");
  flash_command->add_option("--trace", flash.trace,
                            "Write a trace of every frame on the wire to FILE (- for standard error); "
                            "the keys never appear in it")
      ->type_name("FILE");
  flash_command->add_flag("--force", flash.force, "Flash an image of another device family");
  CLI::Option* json_flag =
      flash_command->add_flag("--json", json, "One JSON object per line per event on stdout");
  flash_command->add_flag("--quiet,-q", quiet, "Print nothing but errors")->excludes(json_flag);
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
  info_command->add_option("--port", info_port, "Serial port for this run, or auto, or auto:GLOB");
  info_command->add_flag("--json", info.json, "One JSON object on stdout");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 has its own exit numbers per parse error; a bad command line is 2 here.
    const int code = app.exit(e);
    return code == 0 ? kExitSuccess : kExitUsage;
  }

  if (*flash_command) {
    if (flash_command->count("--port")) {
      if (port.empty()) {
        PrintError("--port needs a device path.");
        return kExitUsage;
      }
      flash.port = port;
    }
    flash.output = ChooseOutput(json, quiet);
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

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kelvor-mcu-update: internal error: " << e.what() << std::endl;
    return kExitInternal;
  }
}
