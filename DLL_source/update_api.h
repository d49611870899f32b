// Update procedure: the write loop and read-back check cursors behind the
// MCU_Update_* exports of the update steps.
#pragma once

#include <cstdint>

namespace kelvor {

struct WriteCursor {
  uint32_t flash_address;
  uint32_t image_offset;
  uint32_t total;
  uint32_t done;
  uint32_t remaining;
};

struct CheckCursor {
  uint32_t image_offset;
  uint32_t total;
  uint32_t done;
  uint32_t remaining;
};

const WriteCursor& CurrentWriteCursor();
const CheckCursor& CurrentCheckCursor();

// The application part's length for an image of `size` bytes.
uint32_t ApplicationLength(uint32_t size);
// Truncated percentage of done/total, as the progress exports report it.
int32_t ProgressPercent(uint32_t done, uint32_t total);

}  // namespace kelvor
