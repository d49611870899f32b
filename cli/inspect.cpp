// inspect: what flashing an image would do, without a device.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_platform.h"
#include "commands.h"
#include "image_facts.h"
#include "image_input.h"
#include "stages.h"
#include "text_format.h"
#include "wire_estimate.h"

namespace kelvor::cli {
namespace {

// A share is printed with two decimals: 0.0375 becomes "3.75 %".
std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", share * 100.0);
  return text;
}

// Pads the label to 14 characters and adds one space so the values line up; a longer label gets
// only the single space.
void PrintRow(const std::string& label, const std::string& value) {
  // Through std::cout, which shows UTF-8 names on a Windows console.
  std::cout << label << std::string(label.size() < 14 ? 14 - label.size() : 0, ' ') << ' ' << value << '\n';
}

}  // namespace

// A file that cannot be described: an error, and under --json an object too.
int FileError(const InspectOptions& options, const std::string& message) {
  // The error message is printed in both modes; under --json the report follows on stdout, and
  // invalid UTF-8 in the file name is replaced so dump does not throw.
  PrintError(message);
  if (options.json) {
    const nlohmann::ordered_json report = {{"schema", kJsonSchema}, {"event", "inspect"}, {"file", options.file},
                                           {"ok", false}, {"exit_code", kExitFile}, {"message", message}};
    std::cout << report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }
  return kExitFile;
}

int RunInspect(const InspectOptions& options) {
  // Intel HEX, S-record and ELF are described as the flat image they make.
  const FlatImageFile flat(options.file);
  // Only a conversion that failed stops here. Flat images and unreadable files go on to
  // CheckImageFile under their own path.
  if (!flat.ok()) return FileError(options, flat.error());
  uint64_t size = 0;
  // CheckImageFile sets size and writes its message about the temporary copy; Named puts the
  // user's file name back in.
  std::string problem = flat.Named(CheckImageFile(flat.path(), size));
  // A short image is still worth describing (and then refused like flash
  // refuses it); only unreadable files stop here.
  const bool describable = size <= APP_IMAGE_OFFSET && size > 0;
  if (!problem.empty() && !describable) return FileError(options, problem);
  std::ifstream in(platform::FilePath(flat.path()), std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eof together with fail, so only a failure without eof counts as a read
  // error.
  if (!in.good() && !in.eof()) return FileError(options, "cannot read " + options.file + ".");

  // The library hands out the version text only from images longer than 0xFFE8 bytes.
  const std::string raw = VersionText(image);
  const std::string version = Printable(raw);
  // The family is checked on the raw text; the printable form is only for display.
  const bool family_ok = FamilyMatches(raw);
  const wire::WireEstimate e = wire::EstimateWire(image);
  // What flash would say: the same exit code for the same image.
  const bool flash_refuses = !problem.empty() || !family_ok;
  const int code = flash_refuses ? kExitFile : kExitSuccess;
  // MODE_SWITCH_PAUSE_MS is converted to seconds for both the JSON and the text report.
  const double mode_switch = MODE_SWITCH_PAUSE_MS / 1000.0;

  if (options.json) {
    // image_family is JSON null when there is no version text; otherwise it is the first
    // FAMILY_CODE_LENGTH characters, made printable.
    const nlohmann::ordered_json report = {
        {"schema", kJsonSchema},
        {"event", "inspect"},
        {"file", options.file},
        {"ok", !flash_refuses},
        {"format", formats::ImageFormatName(flat.format())},
        {"size", e.image_size},
        {"application_length", e.application_length},
        {"blocks", e.blocks},
        {"version", version},
        {"image_family", raw.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Printable(raw.substr(0, FAMILY_CODE_LENGTH)))},
        {"expected_family", FAMILY_CODE},
        {"family_ok", family_ok},
        {"flash_refuses", flash_refuses},
        {"exit_code", code},
        {"write_payload_bytes", e.write_payload_bytes},
        {"escaped_bytes", e.write_escaped_bytes},
        {"escaped_share", e.EscapedShare()},
        {"baud", wire::kLineBaud},
        {"write_wire_bytes", e.write.bytes()},
        {"check_wire_bytes", e.check.bytes()},
        {"fixed_wire_bytes", e.fixed.bytes()},
        {"wire_bytes", e.WireBytes(false)},
        {"wire_seconds", e.Seconds(false)},
        {"wire_bytes_verify", e.WireBytes(true)},
        {"wire_seconds_verify", e.Seconds(true)},
        {"mode_switch_seconds", mode_switch},
    };
    // The same dump settings as FileError. The JSON path returns the same exit code as the text
    // report.
    std::cout << report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return code;
  }

  PrintRow("File", options.file + (flat.converted() ? std::string(" (") + formats::ImageFormatName(flat.format()) + ")" : ""));
  PrintRow("Size", Grouped(e.image_size) + " bytes");
  // blocks is 0 when the image has no application past the boot area.
  if (e.blocks == 0) {
    PrintRow("Application", "none: the image is no larger than the 64 KiB boot area (flash refuses it)");
  } else {
    // The zero fill up to whole blocks: an application of 1000 bytes takes 2 blocks of BLOCK_SIZE
    // 512, so the padding is 1024 - 1000 = 24.
    const uint64_t padding = e.blocks * BLOCK_SIZE - e.application_length;
    PrintRow("Application", Grouped(e.application_length) + " bytes in " + Grouped(e.blocks) +
                                " blocks of 512" +
                                (padding ? " (last block padded with " + Grouped(padding) + " zeros)" : ""));
  }
  if (raw.empty()) {
    PrintRow("Version", "none (flash refuses it without --force)");
  } else {
    PrintRow("Version", version + (family_ok ? std::string(" (family ") + FAMILY_CODE + ")"
                                             : std::string(" (not family ") + FAMILY_CODE +
                                                   ": flash refuses it without --force)"));
  }
  PrintRow("Escaping", Percent(e.EscapedShare()) + " of the write frames' bytes are 0xF0..0xF3 (" +
                           Grouped(e.write_escaped_bytes) + " of " + Grouped(e.write_payload_bytes) +
                           ") and travel as two bytes");
  // Line time only: the device's own work comes on top.
  PrintRow("Wire time", Clock(e.Seconds(false)) + " at " + Grouped(wire::kLineBaud) + " baud (" +
                            Grouped(e.WireBytes(false)) + " bytes, requests and replies)");
  // The same write traffic plus the read-back that --verify adds.
  PrintRow("  --verify", Clock(e.Seconds(true)) + " (" + Grouped(e.WireBytes(true)) +
                             " bytes, with the read-back)");
  // The label is "  +" followed by the pause formatted by Clock, so the row reads as an addition
  // to the times above.
  PrintRow("  +" + Clock(mode_switch), "when the device starts in its application: the fixed wait after "
                                       "switching it into update mode");
  return code;
}

}  // namespace kelvor::cli
