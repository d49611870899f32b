#include "update_api.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Kelvor_MCU_Update.h"
#include "Kelvor_MCU_Update_Ext.h"
#include "command_exchange.h"
#include "firmware_image.h"
#include "platform.h"
#include "protocol.h"
#include "settings.h"

namespace kelvor {
namespace {

// Copies up to `count` image bytes from `offset` into `to`, never past the held image.
uint32_t CopyFromImage(const FirmwareImage& image, uint8_t* to, uint32_t offset, uint32_t count) {
  if (offset >= image.size) return 0;
  const uint32_t available = std::min(image.size - offset, count);
  std::memcpy(to, image.bytes + offset, available);
  return available;
}

// One whole block to `flash_address`: the n image bytes from `image_offset`,
// the rest of the block zero.
int32_t WriteBlock(CommandExchange& exchange, const FirmwareImage& image, uint32_t flash_address,
                   uint32_t image_offset, uint32_t n) {
  uint8_t block[BLOCK_SIZE] = {};
  CopyFromImage(image, block, image_offset, n);
  return exchange.BootWrite(flash_address, block, BLOCK_SIZE) == CMD_OK ? MCU_WRITE_OK : MCU_WRITE_FAILED;
}

// A read-back counts only when its reply names the address asked for and
// carries exactly the block: a reply that went astray (an earlier request's,
// or cut short) is a failed read, to be asked again, never data to compare.
bool ReadBlock(CommandExchange& exchange, uint32_t flash_address, uint8_t (&received)[FLASH_DATA_MAX]) {
  FlashReadReply reply;
  return exchange.ReadFlash(flash_address, received, reply) == CMD_OK && reply.address == flash_address &&
         reply.count == READ_FLASH_LENGTH;
}

// What a step of a block loop answers: the two loops share the numbers but
// name them apart.
struct LoopResults {
  int32_t ok;
  int32_t no_image;
  int32_t nothing_left;
};

// One step of the write or the check loop. `block(n)` handles the cursor's
// next block, of which n bytes belong to the image, and returns results.ok or
// its failure. The cursor moves on only after results.ok, so that the next
// call takes a failed block again.
template <typename Cursor, typename Block>
int32_t NextBlock(const FirmwareImage& image, Cursor& cursor, const LoopResults& results, Block block) {
  if (!image.bytes) return results.no_image;
  if (cursor.remaining == 0) return results.nothing_left;
  const uint32_t n = std::min(cursor.remaining, BLOCK_SIZE);
  if (const int32_t result = block(n); result != results.ok) return result;
  cursor.image_offset += BLOCK_SIZE;
  cursor.remaining -= n;
  cursor.done += n;
  return results.ok;
}

// Both loops cover the application part; there is none in an image of 64 KiB or less.
int32_t StartResult(uint32_t application_length) {
  return application_length == 0 ? MCU_START_NO_APPLICATION : MCU_START_OK;
}

template <typename Cursor>
int32_t ReportProgress(const Cursor& cursor, int32_t* percent) {
  const bool finished = cursor.remaining == 0;
  if (percent) *percent = finished ? 100 : ProgressPercent(cursor.done, cursor.total);
  return finished ? MCU_PROGRESS_FINISHED : MCU_PROGRESS_RUNNING;
}

static_assert(std::atomic<bool>::is_always_lock_free, "a stop is asked for from signal handlers");

}  // namespace

uint32_t ApplicationLength(uint32_t size) { return size > APP_IMAGE_OFFSET ? size - APP_IMAGE_OFFSET : 0; }

int32_t ProgressPercent(uint32_t done, uint32_t total) {
  return static_cast<int32_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

Updater::Updater(CommandExchange& exchange, FirmwareImage& image, KeySource& keys)
    : exchange_(exchange), image_(image), keys_(keys) {}

int32_t Updater::EnterUpdateMode() {
  if (stop_requested_.load()) return MCU_ENTER_STOPPED;
  int32_t mode = 0;
  if (exchange_.GetMode(&mode) != CMD_OK) return MCU_ENTER_MODE_QUERY_FAILED;
  if (mode == MODE_APPLICATION) {
    if (exchange_.BootEnter() != CMD_OK) return MCU_ENTER_SWITCH_FAILED;
    platform::ActiveClock().SleepMs(MODE_SWITCH_PAUSE_MS);
    if (exchange_.GetMode(&mode) != CMD_OK) return MCU_ENTER_SWITCH_FAILED;
  }
  if (mode != MODE_UPDATE) return MCU_ENTER_NOT_UPDATE_MODE;
  // A stop asked for during the switch's pause: the caller goes no further.
  if (stop_requested_.load()) return MCU_ENTER_STOPPED;
  return MCU_ENTER_OK;
}

int32_t Updater::ReadFlash(uint32_t address, uint8_t (&data)[READ_FLASH_LENGTH], uint32_t& count) {
  uint8_t received[FLASH_DATA_MAX] = {};
  FlashReadReply reply;
  const int32_t result = exchange_.ReadFlash(address, received, reply);
  if (result != CMD_OK) return result;
  // The exchange takes only a reply naming `address`; kept here as the rule
  // this call promises. A device that withholds its flash answers with the
  // address alone; anything between that and a whole block is a short read.
  if (reply.address != address || (reply.count != 0 && reply.count != READ_FLASH_LENGTH)) return CMD_NOT_ACCEPTED;
  std::memcpy(data, received, reply.count);
  count = reply.count;
  return CMD_OK;
}

int32_t Updater::EnterUpdateModeAndErase() {
  // Refuse a malformed unlock word before the device is touched.
  UnlockWord word;
  if (!keys_.Unlock(word)) return MCU_ENTER_UNLOCK_FAILED;

  if (const int32_t entered = EnterUpdateMode(); entered != MCU_ENTER_OK) return entered;

  // Asked for the device's sake; their answers do not change the procedure.
  char text_a[16] = {}, text_b[16] = {}, text_c[32] = {}, text_d[32] = {}, text_e[32] = {};
  uint8_t byte_e = 0;
  uint32_t value_1 = 0, value_2 = 0, value_3 = 0, value_4 = 0;
  (void)exchange_.GetDeviceInfo(text_a, text_b, text_c, text_d, text_e, &byte_e, &value_1, &value_2, &value_3,
                                &value_4);
  char id_text[32] = {};
  (void)exchange_.GetId(id_text);

  if (exchange_.BootUnlock(keys_) != CMD_OK) return MCU_ENTER_UNLOCK_FAILED;
  if (exchange_.BootErase() != CMD_OK) return MCU_ENTER_ERASE_FAILED;
  platform::ActiveClock().SleepMs(AFTER_ERASE_PAUSE_MS);
  return MCU_ENTER_OK;
}

int32_t Updater::StartWrite() {
  const uint32_t length = ApplicationLength(image_.size);
  write_ = {APP_FLASH_ADDRESS, APP_IMAGE_OFFSET, length, 0, length};
  return StartResult(length);
}

int32_t Updater::WriteNextBlock() {
  const LoopResults results{
      .ok = MCU_WRITE_OK, .no_image = MCU_WRITE_NO_IMAGE, .nothing_left = MCU_WRITE_NOTHING_LEFT};
  return NextBlock(image_, write_, results, [this](uint32_t n) -> int32_t {
    const int32_t result = WriteBlock(exchange_, image_, write_.flash_address, write_.image_offset, n);
    if (result == MCU_WRITE_OK) write_.flash_address += BLOCK_SIZE;
    return result;
  });
}

int32_t Updater::WriteProgress(int32_t* percent) const { return ReportProgress(write_, percent); }

int32_t Updater::StartCheck() {
  const uint32_t length = ApplicationLength(image_.size);
  check_ = {APP_IMAGE_OFFSET, length, 0, length};
  return StartResult(length);
}

int32_t Updater::CheckNextBlock() {
  const LoopResults results{
      .ok = MCU_CHECK_OK, .no_image = MCU_CHECK_NO_IMAGE, .nothing_left = MCU_CHECK_NOTHING_LEFT};
  return NextBlock(image_, check_, results, [this](uint32_t n) -> int32_t {
    uint8_t received[FLASH_DATA_MAX] = {};
    if (!ReadBlock(exchange_, FLASH_BASE + check_.image_offset, received)) return MCU_CHECK_READ_FAILED;
    if (!image_.bytes) return MCU_CHECK_IMAGE_RELEASED;
    uint8_t expected[BLOCK_SIZE] = {};
    const uint32_t comparable = CopyFromImage(image_, expected, check_.image_offset, n);
    return std::memcmp(expected, received, comparable) == 0 ? MCU_CHECK_OK : MCU_CHECK_MISMATCH;
  });
}

int32_t Updater::RewriteCheckedBlock() {
  if (!image_.bytes) return MCU_WRITE_NO_IMAGE;
  if (check_.remaining == 0) return MCU_WRITE_NOTHING_LEFT;
  return WriteBlock(exchange_, image_, FLASH_BASE + check_.image_offset, check_.image_offset,
                    std::min(check_.remaining, BLOCK_SIZE));
}

int32_t Updater::CheckInfoBlock() {
  if (!image_.bytes || image_.size < INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH) return MCU_CHECK_NO_IMAGE;
  constexpr uint32_t kBlockOffset = INFO_BLOCK_OFFSET / BLOCK_SIZE * BLOCK_SIZE;
  uint8_t received[FLASH_DATA_MAX] = {};
  if (!ReadBlock(exchange_, FLASH_BASE + kBlockOffset, received)) return MCU_CHECK_READ_FAILED;
  if (!image_.bytes) return MCU_CHECK_IMAGE_RELEASED;
  return std::memcmp(received + (INFO_BLOCK_OFFSET - kBlockOffset), image_.bytes + INFO_BLOCK_OFFSET,
                     INFO_BLOCK_LENGTH) == 0
             ? MCU_CHECK_OK
             : MCU_CHECK_MISMATCH;
}

int32_t Updater::CheckProgress(int32_t* percent) const { return ReportProgress(check_, percent); }

int32_t Updater::FinishUpdate() {
  // An image too short for the whole info block is refused before anything is sent.
  if (!image_.bytes || image_.size < INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH) return MCU_FINISH_INFO_BLOCK_FAILED;
  FinishSeal seal;
  if (!keys_.Seal(seal)) return MCU_FINISH_COMMAND_FAILED;
  if (exchange_.BootWrite(FLASH_BASE + INFO_BLOCK_OFFSET, image_.bytes + INFO_BLOCK_OFFSET, INFO_BLOCK_LENGTH) !=
      CMD_OK) {
    return MCU_FINISH_INFO_BLOCK_FAILED;
  }
  if (exchange_.BootFinish(keys_) != CMD_OK) return MCU_FINISH_COMMAND_FAILED;
  uint8_t status_byte = 0;
  return exchange_.GetStatus(&status_byte) == CMD_OK ? MCU_FINISH_OK : MCU_FINISH_STATUS_FAILED;
}

int32_t Updater::RebootDevice() { return exchange_.BootReboot() == CMD_OK ? MCU_REBOOT_OK : MCU_REBOOT_FAILED; }

Updater& DefaultUpdater() {
  static Updater* const updater = new Updater(DefaultExchange(), HeldImage(), EnvironmentKeys());
  return *updater;
}

}  // namespace kelvor
