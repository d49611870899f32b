// What a service engineer does with a device besides updating it: read its
// image (to keep what it holds before it is overwritten) and compare it with
// an image without writing. Over a connected session's exports; prints
// nothing. The caller decides about update mode: a device that withholds its
// flash in its application says so here (Withheld), before anything changes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Kelvor_MCU_Update_Ext.h"

namespace kelvor {

enum class ServiceStatus {
  Ok,
  Withheld,    // the device answered an application block with its address alone
  ReadFailed,  // a read got no valid answer within the retries (`result`, `address`)
  Stopped,     // the stop check said so between two blocks
};

// After each block: blocks done and the whole loop's count.
using BlockProgress = std::function<void(uint32_t done, uint32_t total)>;
// Asked before each block; true stops the loop.
using StopCheck = std::function<bool()>;

struct ServiceHooks {
  BlockProgress progress;
  StopCheck stop;
  int retries = 2;  // a read that failed is asked again this often
};

struct DeviceImage {
  ServiceStatus status = ServiceStatus::Ok;
  int32_t result = MCU_EXT_OK;  // the failed read's MCU_EXT_*
  uint32_t address = 0;         // the failed or withheld read's address
  bool boot_area_given = false; // false: the boot area is 0xFF but for its info block
  std::vector<uint8_t> bytes;   // from the flash's start, as a .BIN image
};

// Blocks ReadDeviceImage reads for a device of `flash_size` bytes.
[[nodiscard]] uint32_t DeviceImageBlocks(uint32_t flash_size);

// The device's image: the boot area where the device gives it (else 0xFF, the
// info block always read), the application area from its start up to
// `flash_size` (DeviceInfo.value_1) with trailing erased blocks left off, at
// least one kept.
[[nodiscard]] DeviceImage ReadDeviceImage(MCU_Session* session, uint32_t flash_size, const ServiceHooks& hooks);

struct Comparison {
  ServiceStatus status = ServiceStatus::Ok;
  int32_t result = MCU_EXT_OK;
  uint32_t address = 0;            // the failed or withheld read's address
  uint32_t blocks = 0;             // compared: the application's and the info block
  uint32_t differing_blocks = 0;
  uint32_t first_difference = 0;   // flash address of the first differing byte, when any differ
  [[nodiscard]] bool equal() const { return status == ServiceStatus::Ok && differing_blocks == 0; }
};

// Blocks CompareWithDevice reads for an image of `size` bytes.
[[nodiscard]] uint32_t ComparisonBlocks(uint64_t size);

// Compares the image's application blocks and its 16-byte info block with the
// device's flash, reading only.
[[nodiscard]] Comparison CompareWithDevice(MCU_Session* session, const std::vector<uint8_t>& image,
                                           const ServiceHooks& hooks);

}  // namespace kelvor
