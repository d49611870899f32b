// Update procedure: entering update mode and erasing, the write loop, the
// read-back check, finishing and the reboot, over the command exchange and the
// held image. Each operation answers the public header's results of the
// export that calls it (exports.cpp).
#pragma once

#include <cstdint>

#include "Kelvor_MCU_Update.h"  // the MCU_ENTER_*, MCU_START_*, ... results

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

[[nodiscard]] int32_t MCU_EnterUpdateModeAndErase();  // MCU_ENTER_*
// From now on MCU_EnterUpdateModeAndErase stops before it unlocks and erases
// (MCU_ENTER_STOPPED). Safe in a signal handler.
void RequestStop();
[[nodiscard]] int32_t MCU_StartWrite();                // MCU_START_*
[[nodiscard]] int32_t MCU_WriteNextBlock();            // MCU_WRITE_*
int32_t MCU_WriteProgress(int32_t* percent);           // MCU_PROGRESS_*
[[nodiscard]] int32_t MCU_StartCheck();                // MCU_START_*
[[nodiscard]] int32_t MCU_CheckNextBlock();            // MCU_CHECK_*
int32_t MCU_CheckProgress(int32_t* percent);           // MCU_PROGRESS_*
// Writes again the block the check cursor stands on (MCU_WRITE_*), leaving
// both cursors where they are: for a block that a read-back found different
// after the line had been out of step during the writes.
[[nodiscard]] int32_t MCU_RewriteCheckedBlock();
// Reads back the block that holds the info block and compares the info block's
// bytes with the image's (MCU_CHECK_*; MCU_CHECK_NO_IMAGE for an image too
// short to hold it).
[[nodiscard]] int32_t MCU_CheckInfoBlock();
[[nodiscard]] int32_t MCU_FinishUpdate();              // MCU_FINISH_*
[[nodiscard]] int32_t MCU_RebootDevice();              // MCU_REBOOT_*

const WriteCursor& CurrentWriteCursor();
const CheckCursor& CurrentCheckCursor();

// The application part's length for an image of `size` bytes.
uint32_t ApplicationLength(uint32_t size);
// Truncated percentage of done/total, as the progress exports report it.
int32_t ProgressPercent(uint32_t done, uint32_t total);

}  // namespace kelvor
