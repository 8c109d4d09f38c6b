// Capture identifiers: "cap_" followed by a ULID in canonical upper-case Crockford base-32.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/result.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model {

// A 128-bit ULID: 48-bit millisecond timestamp then 80 random bits, big-endian.
struct Ulid {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh ULID for the instant `now`, its random part from the system's secure generator.
  static Ulid generate(std::chrono::system_clock::time_point now);
  // The 26-character canonical text.
  std::string to_string() const;
  // Decodes 26 Crockford base-32 characters of either case. Failure texts: "invalid length",
  // "invalid character", and "ULID value exceeds 128 bits" (a first character above "7").
  static base::Result<Ulid, std::string> parse(std::string_view text);

  friend auto operator<=>(const Ulid&, const Ulid&) = default;
};

class CaptureId {
 public:
  static constexpr std::string_view kPrefix = "cap_";

  explicit CaptureId(const Ulid& ulid);
  // A fresh identifier for the instant `now`.
  static CaptureId generate(std::chrono::system_clock::time_point now);
  // Parses the text; the ULID part may be in either case and comes back upper case.
  static base::Result<CaptureId, std::string> from_str(std::string_view text);

  const std::string& str() const noexcept { return text_; }

  friend bool operator==(const CaptureId&, const CaptureId&) = default;
  friend auto operator<=>(const CaptureId&, const CaptureId&) = default;

 private:
  CaptureId() = default;
  std::string text_;
};

std::ostream& operator<<(std::ostream& out, const CaptureId& id);

// JSON: a string; a text that does not parse fails the read with the parse message.
void write_json(base::json::Writer& writer, const CaptureId& id);
base::json::Read<CaptureId> read_capture_id(base::json::Source& in);

}  // namespace kestrane::model

template <>
struct std::hash<kestrane::model::CaptureId> {
  std::size_t operator()(const kestrane::model::CaptureId& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};
