#include "sample_image.h"

#include "protocol.h"

namespace kelvor::sim {
namespace {

// splitmix64: tiny, and stable across platforms and standard libraries.
uint64_t NextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::vector<uint8_t> MakeSampleImage(uint32_t app_size, std::string_view version, uint64_t seed) {
  std::vector<uint8_t> image(APP_IMAGE_OFFSET + static_cast<size_t>(app_size), 0xFF);

  uint8_t* info = image.data() + INFO_BLOCK_OFFSET;
  for (uint32_t i = 0; i < VERSION_TEXT_LENGTH; ++i) {
    info[i] = i < version.size() ? static_cast<uint8_t>(version[i]) : ' ';
  }
  // Rest of the info block: the application length, then the seed's low bytes.
  for (uint32_t i = 0; i < 4; ++i) info[8 + i] = static_cast<uint8_t>(app_size >> (8 * i));
  for (uint32_t i = 0; i < 4; ++i) info[12 + i] = static_cast<uint8_t>(seed >> (8 * i));

  uint64_t state = seed;
  for (size_t i = APP_IMAGE_OFFSET; i < image.size(); ++i) {
    const uint64_t r = NextRandom(state);
    // About one byte in four is reserved on the wire.
    image[i] = (r & 0x3) == 0 ? static_cast<uint8_t>(FRAME_ESCAPE + ((r >> 2) & 0x3))
                              : static_cast<uint8_t>(r >> 8);
  }
  return image;
}

}  // namespace kelvor::sim
