/*
 * Counts the serial traffic of a whole update offline, without I/O. Each request and its modelled
 * reply are built as payloads and measured by EncodedFrameLength. Per-block writes go into write,
 * per-block read-backs into check, and one-off exchanges into fixed. Replies carry assumed
 * contents: a status byte of 1, and zeros for identification data.
 */
#include "wire_estimate.h"

#include <algorithm>
#include <array>
#include <vector>

namespace kelvor::wire {
namespace {

constexpr uint32_t kIdTextSize = 16;

// Every payload leads with three header bytes (target, group, command), followed by any data.
std::vector<uint8_t> Payload(uint8_t group, uint8_t command, std::span<const uint8_t> data = {}) {
  std::vector<uint8_t> payload(3 + data.size());
  payload[0] = TARGET_MCU;
  payload[1] = group;
  payload[2] = command;
  std::copy(data.begin(), data.end(), payload.begin() + 3);
  return payload;
}

// Counts one exchange: one request frame and its one reply frame, each measured at its encoded
// length.
void Add(Traffic& traffic, std::span<const uint8_t> request, std::span<const uint8_t> reply) {
  ++traffic.frames;
  traffic.request_bytes += EncodedFrameLength(request);
  traffic.reply_bytes += EncodedFrameLength(reply);
}

// A boot reply is modelled as its header plus a single status byte of 1.
std::vector<uint8_t> BootReply(uint8_t command) {
  const uint8_t ok = 1;
  return Payload(GROUP_BOOT, command, {&ok, 1});
}

}  // namespace

WireEstimate EstimateWire(std::span<const uint8_t> image) {
  WireEstimate e;
  e.image_size = image.size();
  // An image no longer than APP_IMAGE_OFFSET has no application part, so blocks is 0 and the loop
  // does not run.
  e.application_length = image.size() > APP_IMAGE_OFFSET ? image.size() - APP_IMAGE_OFFSET : 0;
  // Rounds up, so that a partial last block counts. With 512-byte blocks, 1300 application bytes
  // give (1300 + 511) / 512 = 3 blocks.
  e.blocks = (e.application_length + BLOCK_SIZE - 1) / BLOCK_SIZE;

  const std::vector<uint8_t> write_reply = BootReply(BOOT_WRITE);
  std::vector<uint8_t> request;
  std::vector<uint8_t> answer;
  for (uint64_t block = 0; block < e.blocks; ++block) {
    const uint64_t offset = APP_IMAGE_OFFSET + block * BLOCK_SIZE;
    const uint32_t address = static_cast<uint32_t>(FLASH_BASE + offset);
    // Only the last block can be short. For 1300 application bytes, block 2 starts 1024 bytes in
    // and copies 276 bytes.
    const uint64_t n = std::min<uint64_t>(BLOCK_SIZE, image.size() - offset);
    // The library pads a short last block with zeros and always sends 512 bytes.
    std::array<uint8_t, BLOCK_SIZE> data{};
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), n, data.begin());

    request = Payload(GROUP_BOOT, BOOT_WRITE);
    AppendLe32(request, address);
    AppendLe32(request, BLOCK_SIZE);
    request.insert(request.end(), data.begin(), data.end());
    Add(e.write, request, write_reply);
    // Adds one byte per payload for the CRC that write_payload_bytes includes.
    e.write_payload_bytes += request.size() + 1;
    e.write_escaped_bytes += EscapedCount(request);

    // The read request carries only address and length. The block's data travels in the answer.
    request = Payload(GROUP_INFO, INFO_READ_FLASH);
    AppendLe32(request, address);
    AppendLe32(request, BLOCK_SIZE);
    // The answer leads with 4 bytes of the device's choosing; devices echo the address.
    answer = Payload(GROUP_INFO, INFO_READ_FLASH);
    AppendLe32(answer, address);
    answer.insert(answer.end(), data.begin(), data.end());
    Add(e.check, request, answer);
  }

  // Enter update mode and erase (device already in update mode).
  const uint8_t mode_update = MODE_UPDATE;
  // The fixed exchanges are counted once, whatever the image size.
  Add(e.fixed, Payload(GROUP_INFO, INFO_GET_MODE), Payload(GROUP_INFO, INFO_GET_MODE, {&mode_update, 1}));
  std::vector<uint8_t> zeros(DEVICE_INFO_LENGTH, 0);
  Add(e.fixed, Payload(GROUP_INFO, INFO_GET_DEVICE_INFO), Payload(GROUP_INFO, INFO_GET_DEVICE_INFO, zeros));
  zeros.assign(kIdTextSize, 0);
  Add(e.fixed, Payload(GROUP_INFO, INFO_GET_ID), Payload(GROUP_INFO, INFO_GET_ID, zeros));
  // The unlock word goes out as the payload data.
  Add(e.fixed, Payload(GROUP_BOOT, BOOT_UNLOCK, UNLOCK_WORD), BootReply(BOOT_UNLOCK));
  Add(e.fixed, Payload(GROUP_BOOT, BOOT_ERASE), BootReply(BOOT_ERASE));

  // Finish: the info block, the finish command, the status query; then reboot.
  request = Payload(GROUP_BOOT, BOOT_WRITE);
  AppendLe32(request, FLASH_BASE + INFO_BLOCK_OFFSET);
  AppendLe32(request, INFO_BLOCK_LENGTH);
  for (uint32_t i = 0; i < INFO_BLOCK_LENGTH; ++i) {
    const uint64_t at = INFO_BLOCK_OFFSET + i;
    // Info block bytes past the end of a short image are sent as zeros.
    request.push_back(at < image.size() ? image[at] : 0);
  }
  Add(e.fixed, request, write_reply);
  Add(e.fixed, Payload(GROUP_BOOT, BOOT_FINISH, FINISH_SEAL), BootReply(BOOT_FINISH));
  const uint8_t status = 1;
  Add(e.fixed, Payload(GROUP_INFO, INFO_GET_STATUS), Payload(GROUP_INFO, INFO_GET_STATUS, {&status, 1}));
  // The block that holds the info block, read back: the info block as
  // written, the device's own boot area around it taken as erased (0xFF).
  constexpr uint32_t kInfoBlockStart = INFO_BLOCK_OFFSET / BLOCK_SIZE * BLOCK_SIZE;
  request = Payload(GROUP_INFO, INFO_READ_FLASH);
  AppendLe32(request, FLASH_BASE + kInfoBlockStart);
  AppendLe32(request, BLOCK_SIZE);
  answer = Payload(GROUP_INFO, INFO_READ_FLASH);
  AppendLe32(answer, FLASH_BASE + kInfoBlockStart);
  // The answer covers the whole block. Bytes inside the info block come from the image. Boot-area
  // bytes, and info bytes past the image end, count as 0xFF.
  for (uint32_t at = kInfoBlockStart; at < kInfoBlockStart + BLOCK_SIZE; ++at) {
    const bool info = at >= INFO_BLOCK_OFFSET && at < INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH;
    answer.push_back(info && at < image.size() ? image[at] : 0xFF);
  }
  Add(e.fixed, request, answer);
  Add(e.fixed, Payload(GROUP_BOOT, BOOT_REBOOT), BootReply(BOOT_REBOOT));
  return e;
}

}  // namespace kelvor::wire
