// CRC-32 (ISO-HDLC, as in ZIP and gzip) via zlib.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes/sink.hpp"

namespace kestrane::base {

// Continues `crc` (0 for a new message) over `bytes`; any length.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);
inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }
inline std::uint32_t crc32(std::string_view bytes) { return crc32_update(0, as_byte_span(bytes)); }

// A sink that keeps the CRC-32 and size of everything written to it. Never fails.
class Crc32Sink final : public ByteSink {
 public:
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override {
    crc_ = crc32_update(crc_, bytes);
    size_ += bytes.size();
    return true;
  }
  std::uint32_t value() const { return crc_; }
  std::uint64_t size() const { return size_; }

 private:
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace kestrane::base
