// inspect: what flashing an image would do, without a device.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "image_facts.h"
#include "image_input.h"
#include "stages.h"
#include "wire_estimate.h"

namespace kelvor::cli {
namespace {

std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", share * 100.0);
  return text;
}

void PrintRow(const std::string& label, const std::string& value) {
  std::printf("%-14s %s\n", label.c_str(), value.c_str());
}

}  // namespace

int RunInspect(const InspectOptions& options) {
  // Intel HEX, S-record and ELF are described as the flat image they make.
  const FlatImageFile flat(options.file);
  if (!flat.ok()) {
    PrintError(flat.error());
    return kExitFile;
  }
  uint64_t size = 0;
  std::string problem = flat.Named(CheckImageFile(flat.path(), size));
  // A short image is still worth describing; only unreadable files stop here.
  if (!problem.empty() && size <= APP_IMAGE_OFFSET && size > 0) problem.clear();
  if (!problem.empty()) {
    PrintError(problem);
    return kExitFile;
  }
  std::ifstream in(flat.path(), std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    PrintError("cannot read " + options.file + ".");
    return kExitFile;
  }

  // The library hands out the version text only from images longer than 0xFFE8 bytes.
  std::string raw = VersionBytes(image);
  raw.resize(std::min(raw.size(), raw.find('\0')));
  const std::string version = Printable(raw);
  const bool family_ok = FamilyMatches(raw);
  const wire::WireEstimate e = wire::EstimateWire(image);

  if (options.json) {
    const nlohmann::ordered_json report = {
        {"file", options.file},
        {"format", formats::ImageFormatName(flat.format())},
        {"size", e.image_size},
        {"application_length", e.application_length},
        {"blocks", e.blocks},
        {"version", version},
        {"family", FAMILY_CODE},
        {"family_ok", family_ok},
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
    };
    std::cout << report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return kExitSuccess;
  }

  PrintRow("File", options.file + (flat.converted() ? std::string(" (") + formats::ImageFormatName(flat.format()) + ")" : ""));
  PrintRow("Size", Grouped(e.image_size) + " bytes");
  if (e.blocks == 0) {
    PrintRow("Application", "none: the image is no larger than the 64 KiB boot area (flash refuses it)");
  } else {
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
  // Line time only: the device's own work and the library's pauses come on top.
  PrintRow("Wire time", Clock(e.Seconds(false)) + " at " + Grouped(wire::kLineBaud) + " baud (" +
                            Grouped(e.WireBytes(false)) + " bytes, requests and replies)");
  PrintRow("  --verify", Clock(e.Seconds(true)) + " (" + Grouped(e.WireBytes(true)) +
                             " bytes, with the read-back)");
  return kExitSuccess;
}

}  // namespace kelvor::cli
