/*
 * Reads a device's flash into an image and compares an image with the device, one block at a time
 * over an MCU_Session. ServiceHooks supplies the retry count, an optional stop check and an
 * optional progress callback. ReadDeviceImage reads the application blocks, then the boot blocks,
 * then the info block on its own if its block was withheld. CompareWithDevice checks the info
 * block first and then each application block. Both return early on stop, read failure or a
 * withheld block, reporting the status, the result code and the block's address.
 */
#include "device_service.h"

#include <algorithm>
#include <cstring>

#include "protocol.h"

namespace kelvor {
namespace {

// The boot area is every whole block below APP_IMAGE_OFFSET.
constexpr uint32_t kBootBlocks = APP_IMAGE_OFFSET / BLOCK_SIZE;
// Rounds the info block's offset down to the start of the block that holds it.
constexpr uint32_t kInfoBlockStart = INFO_BLOCK_OFFSET / BLOCK_SIZE * BLOCK_SIZE;

// result is the last call's code; count is how many bytes the device returned, where 0 means
// withheld.
struct Read {
  int32_t result = MCU_EXT_OK;
  uint32_t count = 0;
};

// One block, asked again after a failed answer; a withheld block (count 0) is
// an answer, not a failure.
Read ReadOne(MCU_Session* session, uint32_t address, uint8_t* block, const ServiceHooks& hooks) {
  Read read;
  // Makes up to retries + 1 reads, so retries 2 allows three. NOT_CONNECTED is not retried.
  for (int attempt = 0; attempt <= hooks.retries; ++attempt) {
    read.result = MCU_Session_ReadFlash(session, address, block, &read.count);
    if (read.result == MCU_EXT_OK || read.result == MCU_EXT_NOT_CONNECTED) break;
  }
  return read;
}

// Without a stop hook the work is never stopped.
bool Stopped(const ServiceHooks& hooks) { return hooks.stop && hooks.stop(); }

void Progress(const ServiceHooks& hooks, uint32_t done, uint32_t total) {
  if (hooks.progress) hooks.progress(done, total);
}

// Counts whole blocks only: flash reaching 1300 bytes past APP_IMAGE_OFFSET gives 2 blocks.
uint32_t ApplicationBlocks(uint32_t flash_size) {
  return flash_size > APP_IMAGE_OFFSET ? (flash_size - APP_IMAGE_OFFSET) / BLOCK_SIZE : 0;
}

// The info block's 16 bytes into `to`: from its block, or, where the device
// withholds that block, from a read that starts at the info block itself.
Read ReadInfoBlock(MCU_Session* session, uint8_t* to, const ServiceHooks& hooks, uint32_t& address) {
  // address always holds the last address read, so the caller's failure report names it.
  uint8_t block[BLOCK_SIZE];
  address = FLASH_BASE + kInfoBlockStart;
  Read read = ReadOne(session, address, block, hooks);
  if (read.result == MCU_EXT_OK && read.count == BLOCK_SIZE) {
    std::memcpy(to, block + (INFO_BLOCK_OFFSET - kInfoBlockStart), INFO_BLOCK_LENGTH);
    return read;
  }
  // Only an OK answer without a full block leads to the second read. Failures return as they are.
  if (read.result != MCU_EXT_OK) return read;
  address = FLASH_BASE + INFO_BLOCK_OFFSET;
  read = ReadOne(session, address, block, hooks);
  if (read.result == MCU_EXT_OK && read.count == BLOCK_SIZE) std::memcpy(to, block, INFO_BLOCK_LENGTH);
  return read;
}

}  // namespace

uint32_t DeviceImageBlocks(uint32_t flash_size) { return kBootBlocks + ApplicationBlocks(flash_size); }

DeviceImage ReadDeviceImage(MCU_Session* session, uint32_t flash_size, const ServiceHooks& hooks) {
  DeviceImage out;
  const uint32_t application_blocks = ApplicationBlocks(flash_size);
  const uint32_t total = kBootBlocks + application_blocks;
  // The buffer starts as 0xFF, so withheld boot blocks stay erased.
  out.bytes.assign(size_t{APP_IMAGE_OFFSET} + size_t{application_blocks} * BLOCK_SIZE, 0xFF);
  // A failed read clears the bytes, so callers never get a partial image.
  const auto fail = [&out](ServiceStatus status, int32_t result, uint32_t address) {
    out.status = status;
    out.result = result;
    out.address = address;
    out.bytes.clear();
    return out;
  };
  uint32_t done = 0;
  // The application first: its first block tells whether the device gives
  // its flash at all, before the long loop.
  for (uint32_t i = 0; i < application_blocks; ++i, ++done) {
    if (Stopped(hooks)) return fail(ServiceStatus::Stopped, MCU_EXT_OK, APP_FLASH_ADDRESS + i * BLOCK_SIZE);
    const uint32_t address = APP_FLASH_ADDRESS + i * BLOCK_SIZE;
    uint8_t* to = out.bytes.data() + APP_IMAGE_OFFSET + size_t{i} * BLOCK_SIZE;
    const Read read = ReadOne(session, address, to, hooks);
    if (read.result != MCU_EXT_OK) return fail(ServiceStatus::ReadFailed, read.result, address);
    // A withheld application block fails the whole read, unlike the boot area.
    if (read.count == 0) return fail(ServiceStatus::Withheld, MCU_EXT_OK, address);
    Progress(hooks, done + 1, total);
  }
  bool info_given = false;
  out.boot_area_given = true;
  for (uint32_t i = 0; i < kBootBlocks; ++i, ++done) {
    if (Stopped(hooks)) return fail(ServiceStatus::Stopped, MCU_EXT_OK, FLASH_BASE + i * BLOCK_SIZE);
    const uint32_t address = FLASH_BASE + i * BLOCK_SIZE;
    const Read read = ReadOne(session, address, out.bytes.data() + size_t{i} * BLOCK_SIZE, hooks);
    if (read.result != MCU_EXT_OK) return fail(ServiceStatus::ReadFailed, read.result, address);
    // A protected boot area may be withheld; it stays erased in the image.
    if (read.count == 0) out.boot_area_given = false;
    // Only the block that holds the info block decides whether it still has to be read separately.
    if (read.count != 0 && i * BLOCK_SIZE == kInfoBlockStart) info_given = true;
    Progress(hooks, done + 1, total);
  }
  if (!info_given) {
    uint32_t address = 0;
    // Writes straight into the image at INFO_BLOCK_OFFSET.
    const Read read = ReadInfoBlock(session, out.bytes.data() + INFO_BLOCK_OFFSET, hooks, address);
    if (read.result != MCU_EXT_OK) return fail(ServiceStatus::ReadFailed, read.result, address);
    if (read.count == 0) return fail(ServiceStatus::Withheld, MCU_EXT_OK, address);
  }
  // Trailing erased blocks hold nothing of the application; one stays, so
  // that the image has an application part.
  size_t end = out.bytes.size();
  // Stops with one application block left. With three application blocks and the last two all
  // 0xFF, end keeps only the first.
  while (end > size_t{APP_IMAGE_OFFSET} + BLOCK_SIZE &&
         std::all_of(out.bytes.begin() + static_cast<std::ptrdiff_t>(end - BLOCK_SIZE),
                     out.bytes.begin() + static_cast<std::ptrdiff_t>(end), [](uint8_t b) { return b == 0xFF; })) {
    end -= BLOCK_SIZE;
  }
  out.bytes.resize(end);
  return out;
}

// The application blocks, rounded up, plus one step for the info block. An image 1300 bytes past
// the offset gives 3 + 1 = 4. An image that ends at or before the offset gives 1.
uint32_t ComparisonBlocks(uint64_t size) {
  return size > APP_IMAGE_OFFSET ? static_cast<uint32_t>((size - APP_IMAGE_OFFSET + BLOCK_SIZE - 1) / BLOCK_SIZE) + 1
                                 : 1;
}

Comparison CompareWithDevice(MCU_Session* session, const std::vector<uint8_t>& image, const ServiceHooks& hooks) {
  Comparison out;
  const uint32_t total = ComparisonBlocks(image.size());
  const auto fail = [&out](ServiceStatus status, int32_t result, uint32_t address) {
    out.status = status;
    out.result = result;
    out.address = address;
    return out;
  };
  const auto differ = [&out](const uint8_t* device, const uint8_t* expected, size_t n, uint32_t address) {
    const auto [at, unused] = std::mismatch(expected, expected + n, device);
    if (at == expected + n) return;
    // Counts blocks that differ. Only the first one sets first_difference, and since blocks are
    // checked in address order, that is the lowest differing address.
    if (out.differing_blocks++ == 0) out.first_difference = address + static_cast<uint32_t>(at - expected);
  };
  const size_t application = image.size() > APP_IMAGE_OFFSET ? image.size() - APP_IMAGE_OFFSET : 0;
  uint32_t done = 0;
  // The info block's address comes first in the flash, so it is compared
  // first: the first difference is the lowest address.
  if (image.size() >= INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH) {
    if (Stopped(hooks)) return fail(ServiceStatus::Stopped, MCU_EXT_OK, FLASH_BASE + INFO_BLOCK_OFFSET);
    uint8_t info[INFO_BLOCK_LENGTH];
    uint32_t address = 0;
    const Read read = ReadInfoBlock(session, info, hooks, address);
    if (read.result != MCU_EXT_OK) return fail(ServiceStatus::ReadFailed, read.result, address);
    if (read.count == 0) return fail(ServiceStatus::Withheld, MCU_EXT_OK, address);
    differ(info, image.data() + INFO_BLOCK_OFFSET, INFO_BLOCK_LENGTH, FLASH_BASE + INFO_BLOCK_OFFSET);
    ++out.blocks;
  }
  Progress(hooks, ++done, total);
  for (size_t offset = 0; offset < application; offset += BLOCK_SIZE) {
    const uint32_t address = APP_FLASH_ADDRESS + static_cast<uint32_t>(offset);
    if (Stopped(hooks)) return fail(ServiceStatus::Stopped, MCU_EXT_OK, address);
    uint8_t block[BLOCK_SIZE];
    const Read read = ReadOne(session, address, block, hooks);
    if (read.result != MCU_EXT_OK) return fail(ServiceStatus::ReadFailed, read.result, address);
    if (read.count == 0) return fail(ServiceStatus::Withheld, MCU_EXT_OK, address);
    // The last block is compared only over the image's own bytes, so device bytes past the image
    // end are ignored.
    differ(block, image.data() + APP_IMAGE_OFFSET + offset, std::min<size_t>(BLOCK_SIZE, application - offset),
           address);
    ++out.blocks;
    Progress(hooks, ++done, total);
  }
  return out;
}

}  // namespace kelvor
