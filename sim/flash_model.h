// The device's flash: bytes addressed from FLASH_BASE, erased to 0xFF, with a
// protected boot area of which only the info block may be written.
//
// Not locked: its owner (VirtualDevice) serialises every call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvor::sim {

class FlashModel {
 public:
  // Throws std::invalid_argument for a size that cannot hold the boot area and
  // one block, or that reaches beyond the 32-bit address space.
  explicit FlashModel(uint32_t size);

  [[nodiscard]] uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Whether `length` bytes from `address` lie inside the flash.
  [[nodiscard]] bool Contains(uint32_t address, uint64_t length) const;

  // Ranges outside the flash throw std::out_of_range.
  [[nodiscard]] std::vector<uint8_t> Read(uint32_t address, uint32_t length) const;
  void Load(uint32_t address, const std::vector<uint8_t>& bytes);
  // Lower-case hex SHA-256 of a range.
  [[nodiscard]] std::string Sha256(uint32_t address, uint32_t length) const;

  // What the boot commands do to it.
  void EraseApplication();
  // Whether `count` bytes at `address` lie wholly in the application area or
  // in the info block, the parts that may be programmed.
  [[nodiscard]] bool Writable(uint32_t address, uint64_t count) const;
  // Programs `count` bytes at `address` when they are Writable; false, and
  // nothing written, otherwise.
  [[nodiscard]] bool Program(uint32_t address, const uint8_t* bytes, uint32_t count);

 private:
  void CheckRange(uint32_t address, uint64_t length) const;

  std::vector<uint8_t> bytes_;
};

}  // namespace kelvor::sim
