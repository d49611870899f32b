// Sample firmware images for trials: a 64 KiB boot area holding the info block,
// followed by pseudo-random application bytes rich in the four reserved frame
// values, so that every block exercises escaping.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvor::sim {

inline constexpr uint32_t kSampleAppSize = 200 * 1024;
inline constexpr char kSampleVersion[] = "KV520V01";

// The version text is cut or padded with spaces to its 8 bytes. The same
// arguments always give the same image.
std::vector<uint8_t> MakeSampleImage(uint32_t app_size = kSampleAppSize,
                                     std::string_view version = kSampleVersion, uint64_t seed = 1);

}  // namespace kelvor::sim
