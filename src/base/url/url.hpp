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
  std::string text;                    // serialised: domain, dotted IPv4, "[...]" IPv6, opaque or ""
  std::uint32_t ipv4 = 0;              // when kind is Ipv4
  std::array<std::uint16_t, 8> ipv6{}; // when kind is Ipv6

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

class Url {
 public:
  // Parses `input` against an optional base URL.
  static Result<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);
  // Parses `base` first; fails when either does not parse.
  static Result<Url, UrlError> parse(std::string_view input, std::string_view base);

  // The serialisation, as the browser's `href`.
  const std::string& href() const { return href_; }
  std::string href_without_fragment() const;

  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  const std::optional<Host>& host_record() const { return host_; }
  bool has_host() const { return host_.has_value(); }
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
  const std::vector<std::string>& path_segments() const { return path_; }
  std::string pathname() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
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
  void reserialize();
  void append_pathname(std::string& out) const;
  bool cannot_have_credentials_or_port() const;
  void strip_trailing_spaces_from_opaque_path();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::string opaque_path_text_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool special_ = false;
  bool opaque_path_ = false;
  std::string href_;
};

}  // namespace kestrane::base
