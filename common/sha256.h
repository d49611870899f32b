// SHA-256, small and self-contained: the virtual device reports its flash
// content as a digest that scripts compare with a digest of the image, and the
// updater records the digest of the image it wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvor {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  void Update(const uint8_t* bytes, size_t count);
  Digest Final();  // the object must not be used afterwards

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t total_bytes_ = 0;
};

Sha256::Digest Sha256Of(const uint8_t* bytes, size_t count);
std::string ToHex(const uint8_t* bytes, size_t count);
std::string Sha256Hex(const uint8_t* bytes, size_t count);

}  // namespace kelvor
