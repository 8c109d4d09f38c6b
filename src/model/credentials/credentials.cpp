/*
 * Reads, writes and validates the credentials a capture carries: request headers and browser
 * cookies. Reading and writing both go through constexpr field tables handed to model::read_record
 * and model::write_record, so member names, order and optional handling are kept in one place.
 * Each public reader holds a ConcealValues on its source for the whole read, and every secret is
 * written as the redaction marker, so written JSON never carries one. validate_credentials applies
 * the content rules on its own: counts first, then each header, then each cookie, stopping at the
 * first failure with a message that names no entry.
 */
#include "model/credentials/credentials.hpp"

#include <array>
#include <set>

#include "base/ascii.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model::credentials {

namespace json = base::json;

namespace {

// Indexed by the CookieSameSite value, so the order must stay Strict, Lax, None; read_same_site,
// write_same_site and to_string all rely on it.
constexpr std::array<std::string_view, 3> kSameSite = {"strict", "lax", "none"};

// Every reader below holds a json::ConcealValues on its source: a value of the wrong type is described by
// its kind alone, so that a fault never repeats what the caller put anywhere inside the credentials.

json::Read<std::string_view> read_credential_text(json::Source& in) {
  // The kind is checked before reading, so a wrong value gives a type fault that names only the
  // expected kind, never the text found.
  KESTRANE_TRY_ASSIGN(json::Kind kind, in.peek());
  if (kind != json::Kind::string) return base::err(json::type_error(in, "a string"));
  return in.read_string();
}

json::Read<std::string> read_credential_string(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string_view text, read_credential_text(in));
  return std::string(text);
}

json::Read<SecretString> read_secret(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string_view text, read_credential_text(in));
  return SecretString(text);
}

json::Read<base::Url> read_absolute_url(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string_view text, read_credential_text(in));
  auto url = base::Url::parse(text);
  // The fault carries the parser's message for the error kind rather than the URL text.
  if (!url) return base::err(json::custom(base::url_error_message(url.error())));
  return std::move(url).value();
}

json::Read<CookieSameSite> read_same_site(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::size_t index, json::read_variant(in, kSameSite));
  return static_cast<CookieSameSite>(index);
}

// The secret itself is never read; every secret writes as the same marker.
void write_redacted(json::Writer& out, const SecretString&) { out.string_value(kRedactedSecret); }
void write_same_site(json::Writer& out, CookieSameSite same_site) {
  out.string_value(kSameSite[static_cast<std::size_t>(same_site)]);
}

// Defaulted cookie members may be null or missing when read and are left out when written if
// absent.
constexpr auto kDefaulted = json::Presence::defaulted;

// Secret values are written redacted: the written form never round-trips them.
constexpr model::RecordFields kHeader{"struct RequestHeader",
                                      json::UnknownFields::refuse,
                                      {model::member<&RequestHeader::name, read_credential_string>("name"),
                                       model::member<&RequestHeader::value, read_secret, write_redacted>("value")}};

using Cookie = BrowserCookie;
constexpr model::RecordFields kCookie{
    "struct BrowserCookie",
    json::UnknownFields::refuse,
    {model::member<&Cookie::name, read_credential_string>("name"),
     model::member<&Cookie::value, read_secret, write_redacted>("value"),
     model::optional_member<&Cookie::url, read_absolute_url, model::write_href>("url", kDefaulted),
     model::optional_member<&Cookie::domain, read_credential_string>("domain", kDefaulted),
     model::optional_member<&Cookie::path, read_credential_string>("path", kDefaulted),
     model::optional_member<&Cookie::secure, json::read_bool>("secure", kDefaulted),
     model::optional_member<&Cookie::http_only, json::read_bool>("httpOnly", kDefaulted),
     model::optional_member<&Cookie::same_site, read_same_site, write_same_site>("sameSite", kDefaulted),
     model::optional_member<&Cookie::expires, json::read_i64>("expires", kDefaulted)}};

// Each list element goes through the public reader, so every element also holds its own
// ConcealValues; empty lists are left out when written.
constexpr model::RecordFields kCredentials{
    "struct CaptureCredentials",
    json::UnknownFields::refuse,
    {model::nonempty_list<&CaptureCredentials::headers, read_request_header>("headers"),
     model::nonempty_list<&CaptureCredentials::cookies, read_browser_cookie>("cookies")}};

// Token characters of a header name: ASCII letters and digits plus the listed symbols. Bytes of
// 0x80 and above never match, so a name with a UTF-8 letter fails.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
  return c != 0 && symbols.find(static_cast<char>(c)) != std::string_view::npos;
}

// Expects an already lower-cased name. Exact matches only, plus any name starting with "sec-":
// "sec" and "x-sec-token" pass, while "sec-" itself is refused.
bool browser_controlled(std::string_view lower) {
  constexpr std::array<std::string_view, 7> names = {
      "host", "cookie", "connection", "set-cookie", "content-length", "transfer-encoding", "proxy-authorization"};
  for (auto n : names) {
    if (lower == n) return true;
  }
  return lower.starts_with("sec-");
}

// Only NUL, LF and CR are refused; tab and non-ASCII bytes pass.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    if (c == '\0' || c == '\n' || c == '\r') return false;
  }
  return true;
}

// Length 1 to 4096 bytes; bytes up to 32 (controls and space), comma and semicolon are refused,
// while byte 127 is allowed in a name.
bool valid_cookie_name(std::string_view name) {
  if (name.empty() || name.size() > 4096) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c == ',' || c == ';') return false;
  }
  return true;
}

// Unlike a name, a value may be empty and may hold a space, but byte 127 is refused; still at most
// 4096 bytes.
bool valid_cookie_value(std::string_view value) {
  if (value.size() > 4096) return false;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 31 || c == 127 || c == ',' || c == ';') return false;
  }
  return true;
}

// A given domain must not be empty, even when a URL is present; without a URL a domain is
// required; with a URL only http and https pass. For example, an https URL with domain "" fails at
// the first check, and a ws URL without a domain fails at the last.
bool valid_cookie_scope(const BrowserCookie& cookie) {
  if (cookie.domain && cookie.domain->empty()) return false;
  if (!cookie.url) return cookie.domain.has_value();
  return cookie.url->scheme() == "http" || cookie.url->scheme() == "https";
}

}  // namespace

// Uses the same table that reading and writing use.
std::string_view to_string(CookieSameSite same_site) { return kSameSite[static_cast<std::size_t>(same_site)]; }

void write_json(json::Writer& out, const RequestHeader& header) { model::write_record(out, kHeader, header); }

void write_json(json::Writer& out, const BrowserCookie& c) { model::write_record(out, kCookie, c); }

void write_json(json::Writer& out, const CaptureCredentials& credentials) {
  model::write_record(out, kCredentials, credentials);
}

json::Read<RequestHeader> read_request_header(json::Source& in) {
  // Held for the whole record so that nested member readers conceal values too.
  const json::ConcealValues conceal(in);
  return model::read_record(in, kHeader);
}

json::Read<BrowserCookie> read_browser_cookie(json::Source& in) {
  const json::ConcealValues conceal(in);
  return model::read_record(in, kCookie);
}

json::Read<CaptureCredentials> read_capture_credentials(json::Source& in) {
  const json::ConcealValues conceal(in);
  return model::read_record(in, kCredentials);
}

// For input already parsed into a JSON value; anything but an array fails.
json::Read<std::vector<BrowserCookie>> read_cookie_list(const json::Value& value) {
  return json::read_from_value(value, [](json::Source& in) -> json::Read<std::vector<BrowserCookie>> {
    const json::ConcealValues conceal(in);
    std::vector<BrowserCookie> cookies;
    // Stops at the first failing element and returns its fault; the cookies read so far are
    // dropped.
    KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
      KESTRANE_TRY_ASSIGN(auto cookie, read_browser_cookie(element));
      cookies.push_back(std::move(cookie));
      return {};
    }));
    return cookies;
  });
}

Result<void> validate_credentials(const CaptureCredentials& credentials) {
  // Counts come before any entry, so 257 invalid headers report the count fault, not the header
  // fault.
  if (credentials.headers.size() > kMaxHeaders || credentials.cookies.size() > kMaxCookies) {
    return base::err(KestraneError("kestrane.input.credentials", "credential entry count exceeds the supported limit"));
  }
  // Holds lower-cased names, so "X-Trace" and "x-trace" count as duplicates.
  std::set<std::string> seen;
  for (const auto& header : credentials.headers) {
    bool ok = !header.name.empty();
    for (const char c : header.name) ok = ok && is_token_char(static_cast<unsigned char>(c));
    // The name is lower-cased only when every byte is a token character; otherwise an empty string
    // is used and ok is already false.
    std::string lower = ok ? base::ascii_lower(header.name) : std::string();
    // The && order matters: a browser-controlled name is never inserted, and insert returns false
    // for a repeated name, which turns the duplicate into a failure.
    ok = ok && !browser_controlled(lower) && seen.insert(std::move(lower)).second &&
         valid_header_value(header.value.expose());
    if (!ok) {
      return base::err(KestraneError("kestrane.input.credentials",
                                     "request headers contain an invalid, duplicate, or browser-controlled entry"));
    }
  }
  // Cookies are not checked for duplicates; each is judged only by its name, value and scope.
  for (const auto& cookie : credentials.cookies) {
    if (!valid_cookie_name(cookie.name) || !valid_cookie_value(cookie.value.expose()) || !valid_cookie_scope(cookie)) {
      return base::err(
          KestraneError("kestrane.input.credentials", "cookie input contains an invalid name, value, or scope"));
    }
  }
  return {};
}

}  // namespace kestrane::model::credentials
