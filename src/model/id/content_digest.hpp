// A SHA-256 value: 32 bytes, ordered bytewise, shown as 64 lower-case hexadecimal characters.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/result.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model {

class ContentDigest {
 public:
  ContentDigest() = default;  // all zero
  explicit ContentDigest(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

  static ContentDigest sha256(std::string_view text);
  static ContentDigest sha256(std::span<const std::uint8_t> bytes);

  // Exactly 64 hexadecimal characters of either case. The failure is a message text.
  static base::Result<ContentDigest, std::string> from_str(std::string_view text);

  const std::array<std::uint8_t, 32>& bytes() const noexcept { return bytes_; }
  std::string to_hex() const;

  friend auto operator<=>(const ContentDigest&, const ContentDigest&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

std::ostream& operator<<(std::ostream& out, const ContentDigest& digest);

// JSON: a string of 64 lower-case hexadecimal characters; a bad text fails the read with the parse message.
void write_json(base::json::Writer& writer, const ContentDigest& digest);
base::json::Read<ContentDigest> read_content_digest(base::json::Source& in);

}  // namespace kestrane::model

template <>
struct std::hash<kestrane::model::ContentDigest> {
  std::size_t operator()(const kestrane::model::ContentDigest& d) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | d.bytes()[i];
    return h;
  }
};
