/*
 * Parses and formats IPv4 and IPv6 addresses and CIDR networks by hand. parse_quad and
 * parse_groups split text into octets or 16-bit groups. The v4 and v6 factories pack these into
 * one 16-byte array with a family flag, and IPv4 uses only the first four bytes. to_string
 * reverses this, and IpNetwork::contains compares that byte array bit by bit up to the prefix.
 */
#include "browser/network/ip_address.hpp"

#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/bytes/hex.hpp"

namespace kestrane::browser {

namespace {

// A decimal number without sign or leading zeros, at most `max`.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  // Allowing at most three digits keeps v from overflowing before the max check. "0" alone passes
  // but "01" does not, and a sign or a space fails the digit test.
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (!base::is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Each of the first three parts ends at the next dot, and the last one at the end of the text.
// "1.2.3" fails when the third find returns npos. "1.2.3.4.5" leaves "4.5" as the last part, which
// fails the digit test.
std::optional<std::array<std::uint8_t, 4>> parse_quad(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto part = parse_decimal(text.substr(0, dot), 255);
    if (!part) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*part);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

// Groups of one to four hex digits separated by ":"; the last may be a dotted quad when `allow_quad`.
// Appends 16-bit groups; false on a syntax fault.
bool parse_groups(std::string_view text, bool allow_quad, std::vector<std::uint16_t>& groups) {
  // An empty side of "::" adds no groups. A wholly empty text is still refused, by parse_v6's
  // count of eight.
  if (text.empty()) return true;
  while (true) {
    std::size_t colon = text.find(':');
    std::string_view part = text.substr(0, colon);
    if (colon == std::string_view::npos && allow_quad && part.find('.') != std::string_view::npos) {
      auto quad = parse_quad(part);
      if (!quad) return false;
      groups.push_back(static_cast<std::uint16_t>(((*quad)[0] << 8) | (*quad)[1]));
      groups.push_back(static_cast<std::uint16_t>(((*quad)[2] << 8) | (*quad)[3]));
      return true;
    }
    // A stray single colon yields an empty part and is refused; ":::" fails this way on its after
    // side ":".
    if (part.empty() || part.size() > 4) return false;
    unsigned v = 0;
    for (char c : part) {
      int h = base::hex_digit_value(c);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(v));
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  for (std::size_t i = 0; i < 4; ++i) a.bytes_[i] = octets[i];
  return a;
}

IpAddress IpAddress::v4(std::uint32_t address) {
  return v4(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(address >> 24),
                                        static_cast<std::uint8_t>(address >> 16),
                                        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
  IpAddress a;
  a.v6_ = true;
  a.bytes_ = bytes;
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint16_t, 8>& groups) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return v6(bytes);
}

std::optional<IpAddress> IpAddress::parse_v4(std::string_view text) {
  auto quad = parse_quad(text);
  if (!quad) return std::nullopt;
  return v4(*quad);
}

// Without "::" exactly eight groups are needed. With it, head fills from the front and tail from
// the back, and the gap stays zero. For example, "fe80::1" gives fe80,0,0,0,0,0,0,1.
std::optional<IpAddress> IpAddress::parse_v6(std::string_view text) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    std::string_view before = text.substr(0, gap);
    std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!parse_groups(before, false, head) || !parse_groups(after, true, tail)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
  for (std::size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
  return v6(groups);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // A dotted quad has no colon, so trying IPv4 first can never hide an IPv6 text.
  if (auto a = parse_v4(text)) return a;
  return parse_v6(text);
}

std::uint32_t IpAddress::v4_value() const {
  return (static_cast<std::uint32_t>(bytes_[0]) << 24) | (static_cast<std::uint32_t>(bytes_[1]) << 16) |
         (static_cast<std::uint32_t>(bytes_[2]) << 8) | bytes_[3];
}

// The test is ten zero bytes followed by 0xff 0xff. It is always false for an IPv4 address.
bool IpAddress::is_v4_mapped() const {
  if (!v6_) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

std::string IpAddress::to_string() const {
  if (!v6_) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (is_v4_mapped()) return fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(bytes_[2 * i]) << 8) | bytes_[2 * i + 1];
  // The first longest run of two or more zero groups becomes "::".
  int best_start = -1, best_len = 0;
  // For 1:0:0:2:0:0:0:3, this finds runs of two at index 1 and three at index 4. The strict >
  // keeps the first of equal-length runs.
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run, and the loop's ++i then lands on the group after it.
      i += best_len - 1;
      continue;
    }
    // No colon is added at the start or right after "::", so 1:0:0:0:0:0:0:0 prints as "1::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const IpAddress& address) { return out << address.to_string(); }

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, slash);
  std::string_view prefix = text.substr(slash + 1);
  IpNetwork n;
  if (auto v4 = IpAddress::parse_v4(address)) {
    auto p = parse_decimal(prefix, 32);
    if (!p) return std::nullopt;
    n.address_ = *v4;
    n.prefix_ = *p;
    return n;
  }
  auto v6 = IpAddress::parse_v6(address);
  auto p = parse_decimal(prefix, 128);
  if (!v6 || !p) return std::nullopt;
  n.address_ = *v6;
  n.prefix_ = *p;
  return n;
}

// Compares whole bytes while eight or more prefix bits remain, then masks the last partial byte.
// Prefix 33 checks bytes 0-3 fully, then byte 4 with 0xFF00 >> 1 cast to 0x80. Prefix 0 matches
// any address of the same family.
bool IpNetwork::contains(const IpAddress& address) const {
  if (address.is_v6() != address_.is_v6()) return false;
  const auto& a = address.bytes();
  const auto& b = address_.bytes();
  unsigned bits = prefix_;
  for (std::size_t i = 0; bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace kestrane::browser
