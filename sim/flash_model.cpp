/*
 * Models the device's flash as a byte vector indexed from FLASH_BASE, with every byte 0xFF at
 * construction. Read, Load and Sha256 throw std::out_of_range for a range outside the flash.
 * Program, Writable and EraseApplication carry out the boot commands; they refuse or leave alone
 * the area below the application, apart from the info block.
 */
#include "flash_model.h"

#include <algorithm>
#include <stdexcept>

#include "protocol.h"
#include "sha256.h"

namespace kelvor::sim {
namespace {

constexpr uint8_t kErased = 0xFF;

// Runs in the member initializer, so a bad size throws before the vector is allocated.
uint32_t CheckedSize(uint32_t size) {
  if (size < APP_IMAGE_OFFSET + BLOCK_SIZE) {
    throw std::invalid_argument("flash size must hold the boot area and one block");
  }
  // FLASH_BASE plus size may reach exactly 2^32 but not beyond, so every address - FLASH_BASE
  // offset fits in uint32_t.
  if (uint64_t{FLASH_BASE} + size > 0x1'0000'0000ull) {
    throw std::invalid_argument("flash size reaches beyond the 32-bit address space");
  }
  return size;
}

}  // namespace

FlashModel::FlashModel(uint32_t size) : bytes_(CheckedSize(size), kErased) {}

bool FlashModel::Contains(uint32_t address, uint64_t length) const {
  // The address is checked first, so the unsigned subtraction cannot wrap; the sum is 64-bit, so a
  // huge length cannot wrap either.
  return address >= FLASH_BASE && uint64_t{address - FLASH_BASE} + length <= bytes_.size();
}

void FlashModel::CheckRange(uint32_t address, uint64_t length) const {
  if (!Contains(address, length)) throw std::out_of_range("flash range outside the flash");
}

std::vector<uint8_t> FlashModel::Read(uint32_t address, uint32_t length) const {
  CheckRange(address, length);
  const auto first = bytes_.begin() + (address - FLASH_BASE);
  return std::vector<uint8_t>(first, first + length);
}

void FlashModel::Load(uint32_t address, const std::vector<uint8_t>& bytes) {
  CheckRange(address, bytes.size());
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + (address - FLASH_BASE));
}

std::string FlashModel::Sha256(uint32_t address, uint32_t length) const {
  CheckRange(address, length);
  return Sha256Hex(bytes_.data() + (address - FLASH_BASE), length);
}

// Bytes below APP_IMAGE_OFFSET keep their content.
void FlashModel::EraseApplication() { std::fill(bytes_.begin() + APP_IMAGE_OFFSET, bytes_.end(), kErased); }

bool FlashModel::Writable(uint32_t address, uint64_t count) const {
  if (address < FLASH_BASE) return false;
  const uint64_t offset = address - FLASH_BASE;
  const uint64_t end = offset + count;
  // The offset and end are 64-bit, so address + count cannot wrap; a range that lies partly in
  // each area is refused.
  const bool in_app = offset >= APP_IMAGE_OFFSET && end <= bytes_.size();
  const bool in_info = offset >= INFO_BLOCK_OFFSET && end <= INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH;
  return in_app || in_info;
}

bool FlashModel::Program(uint32_t address, const uint8_t* bytes, uint32_t count) {
  if (!Writable(address, count)) return false;
  std::copy(bytes, bytes + count, bytes_.begin() + static_cast<ptrdiff_t>(address - FLASH_BASE));
  return true;
}

}  // namespace kelvor::sim
