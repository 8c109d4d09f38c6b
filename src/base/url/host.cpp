// Host parsing: domains (through UTS #46), IPv4 in its number forms, IPv6 and opaque hosts.
#include <unicode/uidna.h>

#include <cstdio>
#include <memory>

#include "base/ascii.hpp"
#include "base/bytes/hex.hpp"
#include "base/url/percent_encoding.hpp"
#include "base/url/url.hpp"
#include "base/utf8.hpp"

namespace kestrane::base {

namespace {

// These bytes may not appear in any host; opaque hosts are checked against this set only.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // Domains additionally forbid all C0 controls, '%' and DEL.
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// The IPv4 number parser. Values that cannot fit are saturated just above 2^32: every such value
// fails the range checks that follow, exactly as the unbounded number would.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // A "0x" prefix selects hex, and a leading '0' on input of two or more characters selects octal;
  // "0x" alone leaves empty input and parses as 0.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kSaturated = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_digit_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Saturation also keeps value * radix + digit far below 2^64 on the next step.
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// Splits on dots and ignores one trailing empty label. The host counts as an IPv4 candidate when
// the last label is all decimal digits or is accepted by the number parser: "a.0x" counts and
// "a.0xg" does not.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    // Empty input has only one empty label, so it is not a number.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so "1.2.3.4." parses as four parts.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err(UrlError::Ipv4TooManyParts);
  std::vector<std::uint64_t> numbers;
  numbers.reserve(parts.size());
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return err(UrlError::Ipv4NonNumericPart);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err(UrlError::Ipv4OutOfRangePart);
  }
  // The last number fills every remaining byte: with one part the limit is 2^32, with two parts
  // 2^24, and with four parts 2^8. So "1.65536" is accepted.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err(UrlError::Ipv4OutOfRangePart);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Earlier parts fill bytes from the top: "1.2.3" gives (1<<24) + (2<<16) + 3.
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

Result<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading ':' must begin "::", which is consumed as one empty piece and recorded as the
  // compression point.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return err(UrlError::Ipv6InvalidCompression);
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return err(UrlError::Ipv6TooManyPieces);
    // A ':' here is the second of a "::", because the previous piece already consumed its own ':'.
    if (at(pointer) == ':') {
      if (compress != -1) return err(UrlError::Ipv6MultipleCompression);
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read per piece; a fifth digit then fails the code-point check
    // below.
    while (length < 4 && pointer < n && is_ascii_hex_digit(input[pointer])) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(input[pointer]));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return err(UrlError::Ipv4InIpv6InvalidCodePoint);
      // A '.' means the digits just read start an embedded IPv4 address, so the pointer rewinds to
      // read them again as decimal.
      pointer -= length;
      // The IPv4 part fills two pieces, so it cannot start after piece 6.
      if (piece_index > 6) return err(UrlError::Ipv4InIpv6TooManyPieces);
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return err(UrlError::Ipv4InIpv6InvalidCodePoint);
          }
        }
        if (pointer >= n || !is_ascii_digit(input[pointer])) return err(UrlError::Ipv4InIpv6InvalidCodePoint);
        while (pointer < n && is_ascii_digit(input[pointer])) {
          const int number = input[pointer] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return err(UrlError::Ipv4InIpv6InvalidCodePoint);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return err(UrlError::Ipv4InIpv6OutOfRangePart);
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return err(UrlError::Ipv4InIpv6TooFewParts);
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A ':' at the end of the input leaves a piece missing.
      if (at(pointer) == -1) return err(UrlError::Ipv6InvalidCodePoint);
    } else if (at(pointer) != -1) {
      return err(UrlError::Ipv6InvalidCodePoint);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Pieces after the compression point move to the end of the array, last first. For "1::2",
    // compress is 2 and the 2 lands in piece 2, so swaps is 1 and piece 2 trades places with piece
    // 7, giving 1:0:0:0:0:0:0:2.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::", all eight pieces must be given.
    return err(UrlError::Ipv6TooFewPieces);
  }
  return address;
}

Result<Host, UrlError> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return err(UrlError::HostInvalidCodePoint);
  }
  Host host;
  host.kind = HostKind::Opaque;
  // Opaque hosts keep their case and are only escaped with the C0-control set.
  host.text = percent_encode(input, PercentEncodeSet::C0Control);
  return host;
}

struct UidnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

const UIDNA* uts46() {
  // The UTS #46 object is opened on the first call and then shared; if opening failed, every call
  // gets null.
  static const std::unique_ptr<UIDNA, UidnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return std::unique_ptr<UIDNA, UidnaCloser>(U_SUCCESS(status) ? p : nullptr);
  }();
  return instance.get();
}

// Errors that the URL Standard's options switch off: VerifyDnsLength and CheckHyphens are false.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The full mapping is needed only for a non-ASCII byte or for a label beginning with "xn--" in any
// case.
bool needs_uts46(std::string_view domain) {
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) return true;
    if (label_start && domain.size() - i >= 4 && (c == 'x' || c == 'X') &&
        (domain[i + 1] == 'n' || domain[i + 1] == 'N') && domain[i + 2] == '-' && domain[i + 3] == '-') {
      return true;
    }
    label_start = c == '.';
  }
  return false;
}

bool all_ascii(std::string_view text) {
  // ORing all the bytes leaves the high bit set exactly when some byte is non-ASCII.
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (!needs_uts46(domain)) {
    // ToASCII only lower-cases an ASCII domain without punycode labels.
    result.assign(domain);
    for (char& c : result) {
      c = ascii_lower(c);
    }
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return err(UrlError::DomainToAscii);
    // The first guess is four output bytes per input byte plus slack. On overflow, the second
    // attempt resizes to the length reported and tries once more.
    result.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                    result.data(), static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length) + 1);
        continue;
      }
      // Hyphen and length errors are masked off and any other IDNA error fails; an overflow on the
      // second attempt also fails here.
      if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return err(UrlError::DomainToAscii);
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  // An empty result, for example from an empty domain, fails.
  if (result.empty()) return err(UrlError::DomainToAscii);
  return result;
}

std::string serialize_ipv4(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                address & 0xff);
  return text;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1;
  // best starts at 1, so only runs of two or more zero pieces qualify, and the strict > keeps the
  // first of two equal runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  char piece[8];
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // A run at index 0 needs "::" because no earlier piece wrote a ':'. Later runs add one ':'
      // after the previous piece's ':', so 1:0:0:0:0:0:0:2 becomes "1::2".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    // Pieces are written in lower-case hex without leading zeros.
    std::snprintf(piece, sizeof piece, "%x", address[i]);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  return out;
}

Result<Host, UrlError> parse_host(std::string_view input, bool opaque) {
  // A bracketed host is parsed as IPv6 even when opaque is true.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return err(UrlError::Ipv6Unclosed);
    KESTRANE_TRY_ASSIGN(auto address, parse_ipv6(input.substr(1, input.size() - 2)));
    Host host;
    host.kind = HostKind::Ipv6;
    host.ipv6 = address;
    host.text = "[" + serialize_ipv6(address) + "]";
    return host;
  }
  if (opaque) return parse_opaque_host(input);
  // Decoding changes nothing in a host without "%" or non-ASCII bytes, as nearly all are.
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos || !all_ascii(input)) {
    decoded = utf8_decode_lossy(percent_decode(input));
    domain = decoded;
  }
  KESTRANE_TRY_ASSIGN(std::string ascii, domain_to_ascii(domain));
  // The check runs on the ASCII result, after percent-decoding and mapping, so a forbidden byte
  // that was escaped is also caught.
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return err(UrlError::DomainInvalidCodePoint);
  }
  Host host;
  // A host whose last label looks numeric must parse as IPv4 or fail, so "example.123" is an
  // error, not a domain.
  if (ends_in_a_number(ascii)) {
    KESTRANE_TRY_ASSIGN(std::uint32_t address, parse_ipv4(ascii));
    host.kind = HostKind::Ipv4;
    host.ipv4 = address;
    host.text = serialize_ipv4(address);
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(ascii);
  return host;
}

}  // namespace kestrane::base
