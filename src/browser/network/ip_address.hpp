// IP addresses and networks in their usual text forms: dotted-quad IPv4, RFC 4291 IPv6 (no zone ids),
// written back in RFC 5952 form. Written here rather than taken from the C library, whose formatter
// prints "::7f00:1" as "::127.0.0.1" and whose parser accepts scope ids.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::browser {

class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v4(std::uint32_t address);  // host order, 0x7f000001 = 127.0.0.1
  static IpAddress v6(std::array<std::uint8_t, 16> bytes);
  static IpAddress v6(const std::array<std::uint16_t, 8>& groups);

  // A dotted quad (four decimal parts 0-255, no leading zeros) or an RFC 4291 IPv6 text.
  static std::optional<IpAddress> parse(std::string_view text);
  static std::optional<IpAddress> parse_v4(std::string_view text);
  static std::optional<IpAddress> parse_v6(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // 4 meaningful bytes for IPv4, 16 for IPv6.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::size_t size() const { return v6_ ? 16 : 4; }
  std::uint32_t v4_value() const;  // host order; IPv4 only
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;

  // Dotted quad; RFC 5952 for IPv6, except IPv4-mapped addresses as "::ffff:a.b.c.d".
  std::string to_string() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

std::ostream& operator<<(std::ostream& out, const IpAddress& address);

class IpNetwork {
 public:
  // "address/prefix": an IPv4 network is tried first, then IPv6; the whole text must be consumed,
  // the prefix is decimal (no leading zeros) and at most 32 or 128. Host bits may be set.
  static std::optional<IpNetwork> parse(std::string_view text);

  const IpAddress& address() const { return address_; }
  unsigned prefix() const { return prefix_; }
  // Same family and equal in the first `prefix` bits; host bits of the network play no part.
  bool contains(const IpAddress& address) const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;

 private:
  IpAddress address_;
  unsigned prefix_ = 0;
};

}  // namespace kestrane::browser
