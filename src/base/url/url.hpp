// WHATWG URL parsing and serialisation. Every subsystem resolves URLs through this parser, and the
// network guard relies on it agreeing with the browser's own, so it follows the URL Standard exactly
// (setters only where a caller needs them).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrane::base {

// Why a text is not a URL. Names follow the URL Standard's validation errors that end parsing.
enum class UrlError : unsigned char {
  MissingSchemeNonRelativeUrl,
  HostMissing,
  PortOutOfRange,
  PortInvalid,
  DomainToAscii,
  DomainInvalidCodePoint,
  HostInvalidCodePoint,
  Ipv4TooManyParts,
  Ipv4NonNumericPart,
  Ipv4OutOfRangePart,
  Ipv6Unclosed,
  Ipv6InvalidCompression,
  Ipv6TooManyPieces,
  Ipv6MultipleCompression,
  Ipv6InvalidCodePoint,
  Ipv6TooFewPieces,
  Ipv4InIpv6TooManyPieces,
  Ipv4InIpv6InvalidCodePoint,
  Ipv4InIpv6OutOfRangePart,
  Ipv4InIpv6TooFewParts,
};

// The standard's name, such as "host-missing".
std::string_view url_error_name(UrlError error);
// A sentence for messages, such as "invalid URL: the host is missing". Never contains the input.
std::string url_error_message(UrlError error);

enum class HostKind : unsigned char { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
  HostKind kind = HostKind::Empty;
  std::string text;                     // serialised: domain, dotted IPv4, "[...]" IPv6, opaque or ""
  std::uint32_t ipv4 = 0;               // when kind is Ipv4
  std::array<std::uint16_t, 8> ipv6{};  // when kind is Ipv6

  friend bool operator==(const Host&, const Host&) = default;
};

// The host parser; `opaque` is true for URLs of non-special schemes.
Result<Host, UrlError> parse_host(std::string_view input, bool opaque);

// UTS #46 ToASCII with the URL Standard's options (non-transitional, CheckBidi, CheckJoiners, no
// STD3 rules, no DNS length check, no hyphen check). Fails on an empty result. Does not check the
// forbidden domain code points (parse_host does).
Result<std::string, UrlError> domain_to_ascii(std::string_view domain);

std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);  // without brackets

// "ftp", "file", "http", "https", "ws", "wss".
bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

namespace detail {
struct UrlParts;
}

// A parsed URL is its serialisation plus the offsets of its components, so parsing allocates once for the
// whole URL and the getters are views into it.
//
// Thread safety: a Url is a value; const members may be called from any thread at once, setters need the
// caller's exclusive access. Url::parse may be called from any thread.
class Url {
 public:
  // Parses `input` against an optional base URL.
  static Result<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);
  // Parses `base` first; fails when either does not parse.
  static Result<Url, UrlError> parse(std::string_view input, std::string_view base);

  // The serialisation, as the browser's `href`.
  const std::string& href() const { return href_; }
  std::string href_without_fragment() const;

  // Lower case, without ":".
  std::string_view scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
  std::string protocol() const { return href_.substr(0, scheme_end_ + 1); }
  std::string_view username() const;
  std::string_view password() const;
  bool has_credentials() const { return has_host_ && host_begin_ != scheme_end_ + 3; }

  // The host as parsed (built on demand).
  std::optional<Host> host_record() const;
  bool has_host() const { return has_host_; }
  // Serialised host with ":port" when the port is not the scheme's default; "" without a host.
  std::string host() const;
  // Serialised host alone; "" without a host. An IPv6 address keeps its brackets.
  std::string hostname() const;
  // The explicit port; absent when none was given or it equals the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const;

  bool is_special() const { return special_; }
  bool has_opaque_path() const { return opaque_path_; }
  // The path segments; empty for an opaque path.
  std::vector<std::string> path_segments() const;
  std::string pathname() const { return std::string(pathname_view()); }
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // "?query" / "#fragment", or "" when absent or empty, as the browser's `search` and `hash`.
  std::string search() const;
  std::string hash() const;

  // "scheme://host[:port]" for http(s), ws(s) and ftp (and for blob: URLs wrapping http(s)); "null"
  // for every other URL, whose origin is opaque.
  std::string origin() const;

  // Setters for callers that rewrite parts of a parsed URL. Username and password are ignored when
  // the URL cannot carry them (no host, empty host, or a file URL); the text is escaped with the
  // userinfo set. Query and fragment are escaped with the query (or special-query) and fragment sets
  // after tabs and newlines are removed; std::nullopt removes them (and, once neither is left, the
  // trailing spaces of an opaque path, which would not survive a new parse).
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  void set_query(std::optional<std::string_view> value);
  void set_fragment(std::optional<std::string_view> value);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  // Serialises `parts` into this URL.
  void assign(const detail::UrlParts& parts);
  // The components again, for a relative parse against this URL and for the setters.
  void decompose(detail::UrlParts& parts) const;
  std::string_view pathname_view() const;
  std::size_t path_end() const;
  bool cannot_have_credentials_or_port() const;

  std::string href_;
  std::size_t scheme_end_ = 0;            // the ":" after the scheme
  std::size_t username_end_ = 0;          // username is [scheme_end_ + 3, username_end_) when there is a host
  std::size_t host_begin_ = 0;            // after "//" and any "userinfo@"
  std::size_t host_end_ = 0;              // ":port" follows when there is a port
  std::size_t path_begin_ = 0;            // the pathname (after a "/." that keeps "//" from reading as a host)
  std::size_t query_begin_ = kAbsent;     // the "?"
  std::size_t fragment_begin_ = kAbsent;  // the "#"
  std::optional<std::uint16_t> port_;
  std::array<std::uint16_t, 8> ipv6_{};
  std::uint32_t ipv4_ = 0;
  HostKind host_kind_ = HostKind::Empty;
  bool has_host_ = false;
  bool special_ = false;
  bool opaque_path_ = false;
};

}  // namespace kestrane::base
