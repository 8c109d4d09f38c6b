#include "base/bytes/crc32.hpp"

#include <zlib.h>

namespace kestrane::base {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return crc;
  // crc32_z takes a size_t length, so inputs above 4 GiB need no splitting.
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

}  // namespace kestrane::base
