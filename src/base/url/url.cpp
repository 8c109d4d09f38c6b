// The URL serialiser, the getters and the setters of a parsed URL (the parser is in url_parser.cpp).
#include "base/url/url.hpp"

#include <algorithm>
#include <charconv>

#include "base/url/percent_encoding.hpp"
#include "base/url/url_parts.hpp"
#include "base/utf8.hpp"

namespace kestrane::base {

namespace {

struct ErrorText {
  std::string_view name;
  std::string_view message;
};

// Indexed by the numeric value of UrlError, so the twenty entries must stay in the enum's
// declaration order. url_error_name and url_error_message do no bounds check.
constexpr ErrorText kErrorTexts[] = {
    {"missing-scheme-non-relative-URL", "the text has no scheme and no base URL it could be relative to"},
    {"host-missing", "the host is missing"},
    {"port-out-of-range", "the port is greater than 65535"},
    {"port-invalid", "the port is not a number"},
    {"domain-to-ASCII", "the domain name is not valid"},
    {"domain-invalid-code-point", "the domain name contains a forbidden character"},
    {"host-invalid-code-point", "the host contains a forbidden character"},
    {"IPv4-too-many-parts", "the IPv4 address has more than four parts"},
    {"IPv4-non-numeric-part", "the IPv4 address has a part that is not a number"},
    {"IPv4-out-of-range-part", "the IPv4 address is out of range"},
    {"IPv6-unclosed", "the IPv6 address is missing its closing bracket"},
    {"IPv6-invalid-compression", "the IPv6 address begins with a single colon"},
    {"IPv6-too-many-pieces", "the IPv6 address has more than eight pieces"},
    {"IPv6-multiple-compression", "the IPv6 address has more than one \"::\""},
    {"IPv6-invalid-code-point", "the IPv6 address contains an invalid character"},
    {"IPv6-too-few-pieces", "the IPv6 address has fewer than eight pieces"},
    {"IPv4-in-IPv6-too-many-pieces", "the IPv6 address has too many pieces before its IPv4 part"},
    {"IPv4-in-IPv6-invalid-code-point", "the IPv4 part of the IPv6 address is not valid"},
    {"IPv4-in-IPv6-out-of-range-part", "the IPv4 part of the IPv6 address is out of range"},
    {"IPv4-in-IPv6-too-few-parts", "the IPv4 part of the IPv6 address has fewer than four parts"},
};

// Drops every ASCII tab, LF and CR wherever it occurs, not only at the ends. The query and
// fragment setters apply it before escaping.
std::string remove_tabs_and_newlines(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string_view url_error_name(UrlError error) { return kErrorTexts[static_cast<std::size_t>(error)].name; }

std::string url_error_message(UrlError error) {
  return "invalid URL: " + std::string(kErrorTexts[static_cast<std::size_t>(error)].message);
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

using detail::UrlParts;

// Serialises the scheme, an optional "//" authority, the path, "?query" and "#fragment" into
// href_, recording each component's offset as it is written. The reserve counts the separators,
// with 6 for ":" plus a port of up to five digits and 2 for a possible "/.".
void Url::assign(const UrlParts& parts) {
  std::size_t path_size = parts.opaque_path_text_.size();
  for (const auto& segment : parts.path_) path_size += segment.size() + 1;
  std::string& out = href_;
  out.clear();
  out.reserve(parts.scheme_.size() + 3 + parts.username_.size() + parts.password_.size() + 2 +
              (parts.host_ ? parts.host_->text.size() + 6 : 0) + 2 + path_size +
              (parts.has_query_ ? parts.query_.size() + 1 : 0) +
              (parts.has_fragment_ ? parts.fragment_.size() + 1 : 0));
  out += parts.scheme_;
  scheme_end_ = out.size();
  out.push_back(':');
  has_host_ = parts.host_.has_value();
  port_ = parts.port_;
  if (has_host_) {
    out += "//";
    // A password alone still writes the userinfo. ":pw@" leaves username_end_ at the ":" and the
    // username empty.
    if (!parts.username_.empty() || !parts.password_.empty()) {
      out += parts.username_;
      username_end_ = out.size();
      if (!parts.password_.empty()) {
        out.push_back(':');
        out += parts.password_;
      }
      out.push_back('@');
    } else {
      // With no userinfo, username_end_ equals host_begin_, which makes both username() and
      // password() empty.
      username_end_ = out.size();
    }
    host_begin_ = out.size();
    out += parts.host_->text;
    host_end_ = out.size();
    host_kind_ = parts.host_->kind;
    ipv4_ = parts.host_->ipv4;
    ipv6_ = parts.host_->ipv6;
    if (port_) {
      // Eight chars hold the five digits of the largest uint16_t.
      char digits[8];
      const auto end = std::to_chars(digits, digits + sizeof digits, *port_).ptr;
      out.push_back(':');
      out.append(digits, end);
    }
  } else {
    // Without a host, the user and host offsets all collapse to just after the ":".
    username_end_ = host_begin_ = host_end_ = out.size();
    host_kind_ = HostKind::Empty;
    ipv4_ = 0;
    ipv6_ = {};
  }
  // "/." keeps a path that begins with an empty segment from reading as an authority.
  if (!has_host_ && !parts.opaque_path_ && parts.path_.size() > 1 && parts.path_[0].empty()) out += "/.";
  // Example: a URL with no host and path segments "" and "x" serialises as "sc:/.//x". path_begin_
  // is taken after the "/.", so pathname() still reads "//x".
  path_begin_ = out.size();
  if (parts.opaque_path_) {
    out += parts.opaque_path_text_;
  } else {
    for (const auto& segment : parts.path_) {
      out.push_back('/');
      out += segment;
    }
  }
  query_begin_ = kAbsent;
  if (parts.has_query_) {
    query_begin_ = out.size();
    out.push_back('?');
    out += parts.query_;
  }
  fragment_begin_ = kAbsent;
  if (parts.has_fragment_) {
    fragment_begin_ = out.size();
    out.push_back('#');
    out += parts.fragment_;
  }
  special_ = parts.special_;
  opaque_path_ = parts.opaque_path_;
}

// The inverse of assign, read back through the getters. The setters run decompose, change one part
// and call assign, which rewrites href_ and every offset.
void Url::decompose(UrlParts& parts) const {
  parts.clear();
  parts.scheme_ = scheme();
  parts.username_ = username();
  parts.password_ = password();
  parts.host_ = host_record();
  parts.port_ = port_;
  const std::string_view path = pathname_view();
  if (opaque_path_) {
    parts.opaque_path_text_ = path;
  } else {
    // Every segment follows a "/"; a segment never holds one (it would have been escaped).
    for (std::size_t at = 0; at < path.size();) {
      // Example: "/a//b" yields "a" from 0 to 2, "" from 2 to 3 and "b" from 3 to 5, so ["a", "",
      // "b"]. An empty path yields no segment and "/" yields one empty segment.
      const std::size_t next = std::min(path.find('/', at + 1), path.size());
      parts.path_.emplace_back(path.substr(at + 1, next - at - 1));
      at = next;
    }
  }
  if (auto q = query()) {
    parts.start_query();
    parts.query_ = *q;
  }
  if (auto f = fragment()) {
    parts.start_fragment();
    parts.fragment_ = *f;
  }
  parts.special_ = special_;
  parts.opaque_path_ = opaque_path_;
}

std::string Url::href_without_fragment() const {
  return fragment_begin_ == kAbsent ? href_ : href_.substr(0, fragment_begin_);
}

std::string_view Url::username() const {
  if (!has_host_) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - scheme_end_ - 3);
}

std::string_view Url::password() const {
  // Between the ":" after the username and the "@" before the host.
  if (!has_host_ || username_end_ + 1 >= host_begin_) return {};
  return std::string_view(href_).substr(username_end_ + 1, host_begin_ - username_end_ - 2);
}

std::optional<Host> Url::host_record() const {
  if (!has_host_) return std::nullopt;
  Host host;
  host.kind = host_kind_;
  // A new Host is built from the cached fields on each call, with its text copied out of href_.
  host.text = href_.substr(host_begin_, host_end_ - host_begin_);
  host.ipv4 = ipv4_;
  host.ipv6 = ipv6_;
  return host;
}

std::string Url::host() const {
  // The port, when there is one, sits between the host and the path.
  return has_host_ ? href_.substr(host_begin_, path_begin_ - host_begin_) : std::string();
}

std::string Url::hostname() const {
  return has_host_ ? href_.substr(host_begin_, host_end_ - host_begin_) : std::string();
}

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme()); }

std::size_t Url::path_end() const {
  if (query_begin_ != kAbsent) return query_begin_;
  if (fragment_begin_ != kAbsent) return fragment_begin_;
  return href_.size();
}

std::string_view Url::pathname_view() const {
  return std::string_view(href_).substr(path_begin_, path_end() - path_begin_);
}

std::vector<std::string> Url::path_segments() const {
  std::vector<std::string> segments;
  if (opaque_path_) return segments;
  const std::string_view path = pathname_view();
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t next = std::min(path.find('/', at + 1), path.size());
    segments.emplace_back(path.substr(at + 1, next - at - 1));
    at = next;
  }
  return segments;
}

std::optional<std::string_view> Url::query() const {
  if (query_begin_ == kAbsent) return std::nullopt;
  const std::size_t end = fragment_begin_ != kAbsent ? fragment_begin_ : href_.size();
  return std::string_view(href_).substr(query_begin_ + 1, end - query_begin_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == kAbsent) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin_ + 1);
}

std::string Url::search() const {
  const auto q = query();
  // A present but empty query gives "" here, as an absent one does; query() keeps the two apart.
  return q && !q->empty() ? "?" + std::string(*q) : std::string();
}

std::string Url::hash() const {
  const auto f = fragment();
  return f && !f->empty() ? "#" + std::string(*f) : std::string();
}

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    auto inner = parse(pathname_view());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    std::string out(s);
    out += "://";
    out += host();
    return out;
  }
  return "null";
}

bool Url::cannot_have_credentials_or_port() const {
  // host_begin_ == host_end_ is an empty host.
  return !has_host_ || host_begin_ == host_end_ || scheme() == "file";
}

namespace {

void strip_trailing_spaces_from_opaque_path(UrlParts& parts) {
  // Without a query or fragment after it, a trailing space would be lost when the text is parsed again.
  if (!parts.opaque_path_ || parts.has_query_ || parts.has_fragment_) return;
  auto& text = parts.opaque_path_text_;
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

}  // namespace

void Url::set_username(std::string_view value) {
  // Ignored silently when the URL cannot carry credentials; otherwise the whole URL is rebuilt
  // through decompose and assign.
  if (cannot_have_credentials_or_port()) return;
  UrlParts parts;
  decompose(parts);
  // Escaped with the userinfo set, so ":" and "@" in the value become %3A and %40 and cannot end
  // the username early.
  parts.username_ = percent_encode(utf8_decode_lossy(value), PercentEncodeSet::Userinfo);
  assign(parts);
}

void Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port()) return;
  UrlParts parts;
  decompose(parts);
  parts.password_ = percent_encode(utf8_decode_lossy(value), PercentEncodeSet::Userinfo);
  assign(parts);
}

void Url::set_query(std::optional<std::string_view> value) {
  UrlParts parts;
  decompose(parts);
  if (!value) {
    parts.has_query_ = false;
    parts.query_.clear();
    // Example: removing the query of "foo:a ?q" leaves "foo:a", not "foo:a ". While a fragment
    // remains, the spaces are kept.
    strip_trailing_spaces_from_opaque_path(parts);
  } else {
    parts.start_query();
    parts.query_ = percent_encode(utf8_decode_lossy(remove_tabs_and_newlines(*value)),
                                  special_ ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
  }
  assign(parts);
}

void Url::set_fragment(std::optional<std::string_view> value) {
  UrlParts parts;
  decompose(parts);
  if (!value) {
    parts.has_fragment_ = false;
    parts.fragment_.clear();
    strip_trailing_spaces_from_opaque_path(parts);
  } else {
    parts.start_fragment();
    // Tabs and newlines are removed before escaping, so "a\tb" becomes "#ab", while a space
    // becomes %20.
    parts.fragment_ = percent_encode(utf8_decode_lossy(remove_tabs_and_newlines(*value)), PercentEncodeSet::Fragment);
  }
  assign(parts);
}

}  // namespace kestrane::base
