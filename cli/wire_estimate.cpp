#include "wire_estimate.h"

#include <algorithm>
#include <array>
#include <vector>

namespace kelvor::wire {
namespace {

constexpr uint8_t kTarget = 0x03;
constexpr uint8_t kGroupInfo = 0x02;
constexpr uint8_t kGroupBoot = 0x03;
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kInfoBlockOffset = 0xFFE0;
constexpr uint32_t kInfoBlockSize = 16;
constexpr uint32_t kDeviceInfoSize = 80;
constexpr uint32_t kIdTextSize = 16;

// The library's defaults for its two settings.
constexpr std::array<uint8_t, 6> kUnlockWord = {'K', 'V', 'U', 'N', 'L', 'K'};
constexpr std::array<uint8_t, 16> kFinishSeal = {0x4B, 0x56, 0xF1, 0x53, 0x45, 0x41, 0x4C, 0xF3,
                                                 0x00, 0x01, 0x02, 0x03, 0xA5, 0x5A, 0xF0, 0xF2};

// CRC-8, generator 0x5A, MSB first, worked a nibble at a time. Needed here
// because a CRC that lands on a reserved value costs an escape byte too.
constexpr std::array<uint8_t, 16> kCrcTable = {0x00, 0x5A, 0xB4, 0xEE, 0x32, 0x68, 0x86, 0xDC,
                                               0x64, 0x3E, 0xD0, 0x8A, 0x56, 0x0C, 0xE2, 0xB8};

uint8_t Crc8(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) {
    crc = static_cast<uint8_t>((crc << 4) ^ kCrcTable[(crc >> 4) ^ (b >> 4)]);
    crc = static_cast<uint8_t>((crc << 4) ^ kCrcTable[(crc >> 4) ^ (b & 0x0F)]);
  }
  return crc;
}

bool Reserved(uint8_t b) { return b >= 0xF0 && b <= 0xF3; }

void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> Payload(uint8_t group, uint8_t command, std::span<const uint8_t> data = {}) {
  std::vector<uint8_t> payload(3 + data.size());
  payload[0] = kTarget;
  payload[1] = group;
  payload[2] = command;
  std::copy(data.begin(), data.end(), payload.begin() + 3);
  return payload;
}

void Add(Traffic& traffic, std::span<const uint8_t> request, std::span<const uint8_t> reply) {
  ++traffic.frames;
  traffic.request_bytes += FrameLength(request);
  traffic.reply_bytes += FrameLength(reply);
}

std::vector<uint8_t> BootReply(uint8_t command) {
  const uint8_t ok = 1;
  return Payload(kGroupBoot, command, {&ok, 1});
}

}  // namespace

uint32_t EscapedCount(std::span<const uint8_t> payload) {
  const uint8_t crc = Crc8(payload);
  const auto in_payload = std::count_if(payload.begin(), payload.end(), Reserved);
  return static_cast<uint32_t>(in_payload) + (Reserved(crc) ? 1u : 0u);
}

uint32_t FrameLength(std::span<const uint8_t> payload) {
  return static_cast<uint32_t>(payload.size()) + 1 + EscapedCount(payload) + 2;
}

WireEstimate EstimateWire(std::span<const uint8_t> image) {
  WireEstimate e;
  e.image_size = image.size();
  e.application_length = image.size() > kBootAreaSize ? image.size() - kBootAreaSize : 0;
  e.blocks = (e.application_length + kBlockSize - 1) / kBlockSize;

  const std::vector<uint8_t> write_reply = BootReply(0x04);
  std::vector<uint8_t> request;
  std::vector<uint8_t> answer;
  for (uint64_t block = 0; block < e.blocks; ++block) {
    const uint64_t offset = kBootAreaSize + block * kBlockSize;
    const uint32_t address = static_cast<uint32_t>(kFlashBase + offset);
    const uint64_t n = std::min<uint64_t>(kBlockSize, image.size() - offset);
    // The library pads a short last block with zeros and always sends 512 bytes.
    std::array<uint8_t, kBlockSize> data{};
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), n, data.begin());

    request = Payload(kGroupBoot, 0x04);
    PutLe32(request, address);
    PutLe32(request, kBlockSize);
    request.insert(request.end(), data.begin(), data.end());
    Add(e.write, request, write_reply);
    e.write_payload_bytes += request.size() + 1;
    e.write_escaped_bytes += EscapedCount(request);

    request = Payload(kGroupInfo, 0x04);
    PutLe32(request, address);
    PutLe32(request, kBlockSize);
    // The answer leads with 4 bytes of the device's choosing; devices echo the address.
    answer = Payload(kGroupInfo, 0x04);
    PutLe32(answer, address);
    answer.insert(answer.end(), data.begin(), data.end());
    Add(e.check, request, answer);
  }

  // Enter update mode and erase (device already in update mode).
  const uint8_t mode_update = 1;
  Add(e.fixed, Payload(kGroupInfo, 0x01), Payload(kGroupInfo, 0x01, {&mode_update, 1}));
  std::vector<uint8_t> zeros(kDeviceInfoSize, 0);
  Add(e.fixed, Payload(kGroupInfo, 0x02), Payload(kGroupInfo, 0x02, zeros));
  zeros.assign(kIdTextSize, 0);
  Add(e.fixed, Payload(kGroupInfo, 0x03), Payload(kGroupInfo, 0x03, zeros));
  Add(e.fixed, Payload(kGroupBoot, 0x02, kUnlockWord), BootReply(0x02));
  Add(e.fixed, Payload(kGroupBoot, 0x03), BootReply(0x03));

  // Finish: the info block, the finish command, the status query; then reboot.
  request = Payload(kGroupBoot, 0x04);
  PutLe32(request, kFlashBase + kInfoBlockOffset);
  PutLe32(request, kInfoBlockSize);
  for (uint32_t i = 0; i < kInfoBlockSize; ++i) {
    const uint64_t at = kInfoBlockOffset + i;
    request.push_back(at < image.size() ? image[at] : 0);
  }
  Add(e.fixed, request, write_reply);
  Add(e.fixed, Payload(kGroupBoot, 0x05, kFinishSeal), BootReply(0x05));
  const uint8_t status = 1;
  Add(e.fixed, Payload(kGroupInfo, 0x05), Payload(kGroupInfo, 0x05, {&status, 1}));
  Add(e.fixed, Payload(kGroupBoot, 0x06), BootReply(0x06));
  return e;
}

}  // namespace kelvor::wire
