#include "model/credentials/credentials.hpp"

#include <array>
#include <set>

#include "base/ascii.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model::credentials {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 3> kSameSite = {"strict", "lax", "none"};

constexpr json::Field kHeaderFields[] = {{"name"}, {"value"}};
constexpr json::RecordSpec kHeader{"struct RequestHeader", kHeaderFields, json::UnknownFields::refuse};

constexpr json::Field kCookieFields[] = {{"name"},
                                         {"value"},
                                         {"url", json::Presence::defaulted},
                                         {"domain", json::Presence::defaulted},
                                         {"path", json::Presence::defaulted},
                                         {"secure", json::Presence::defaulted},
                                         {"httpOnly", json::Presence::defaulted},
                                         {"sameSite", json::Presence::defaulted},
                                         {"expires", json::Presence::defaulted}};
constexpr json::RecordSpec kCookie{"struct BrowserCookie", kCookieFields, json::UnknownFields::refuse};

constexpr json::Field kCredentialFields[] = {{"headers", json::Presence::defaulted},
                                             {"cookies", json::Presence::defaulted}};
constexpr json::RecordSpec kCredentials{"struct CaptureCredentials", kCredentialFields, json::UnknownFields::refuse};

// Every reader below holds a json::ConcealValues on its source: a value of the wrong type is described by
// its kind alone, so that a fault never repeats what the caller put anywhere inside the credentials.

json::Read<std::string_view> read_credential_text(json::Source& in) {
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
  if (!url) return base::err(json::custom(base::url_error_message(url.error())));
  return std::move(url).value();
}

json::Read<CookieSameSite> read_same_site(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::size_t index, json::read_variant(in, kSameSite));
  return static_cast<CookieSameSite>(index);
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
  return c != 0 && symbols.find(static_cast<char>(c)) != std::string_view::npos;
}

bool browser_controlled(std::string_view lower) {
  constexpr std::array<std::string_view, 7> names = {"host",           "cookie",            "connection",
                                                     "set-cookie",     "content-length",    "transfer-encoding",
                                                     "proxy-authorization"};
  for (auto n : names) {
    if (lower == n) return true;
  }
  return lower.starts_with("sec-");
}

bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    if (c == '\0' || c == '\n' || c == '\r') return false;
  }
  return true;
}

bool valid_cookie_name(std::string_view name) {
  if (name.empty() || name.size() > 4096) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c == ',' || c == ';') return false;
  }
  return true;
}

bool valid_cookie_value(std::string_view value) {
  if (value.size() > 4096) return false;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 31 || c == 127 || c == ',' || c == ';') return false;
  }
  return true;
}

bool valid_cookie_scope(const BrowserCookie& cookie) {
  if (cookie.domain && cookie.domain->empty()) return false;
  if (!cookie.url) return cookie.domain.has_value();
  return cookie.url->scheme() == "http" || cookie.url->scheme() == "https";
}

}  // namespace

std::string_view to_string(CookieSameSite same_site) { return kSameSite[static_cast<std::size_t>(same_site)]; }

void write_json(json::Writer& out, const RequestHeader& header) {
  out.begin_object();
  out.key("name").string_value(header.name);
  out.key("value").string_value(kRedactedSecret);
  out.end_object();
}

void write_json(json::Writer& out, const BrowserCookie& c) {
  out.begin_object();
  out.key("name").string_value(c.name);
  out.key("value").string_value(kRedactedSecret);
  if (c.url) out.key("url").string_value(c.url->href());
  if (c.domain) out.key("domain").string_value(*c.domain);
  if (c.path) out.key("path").string_value(*c.path);
  if (c.secure) out.key("secure").bool_value(*c.secure);
  if (c.http_only) out.key("httpOnly").bool_value(*c.http_only);
  if (c.same_site) out.key("sameSite").string_value(to_string(*c.same_site));
  if (c.expires) out.key("expires").int_value(*c.expires);
  out.end_object();
}

void write_json(json::Writer& out, const CaptureCredentials& credentials) {
  out.begin_object();
  if (!credentials.headers.empty()) {
    out.key("headers").begin_array();
    for (const auto& h : credentials.headers) write_json(out, h);
    out.end_array();
  }
  if (!credentials.cookies.empty()) {
    out.key("cookies").begin_array();
    for (const auto& c : credentials.cookies) write_json(out, c);
    out.end_array();
  }
  out.end_object();
}

json::Read<RequestHeader> read_request_header(json::Source& in) {
  const json::ConcealValues conceal(in);
  RequestHeader h;
  KESTRANE_TRY(json::read_record(in, kHeader, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    if (field == 0) {
      KESTRANE_TRY_ASSIGN(h.name, read_credential_string(v));
    } else {
      KESTRANE_TRY_ASSIGN(h.value, read_secret(v));
    }
    return {};
  }));
  return h;
}

json::Read<BrowserCookie> read_browser_cookie(json::Source& in) {
  const json::ConcealValues conceal(in);
  BrowserCookie c;
  KESTRANE_TRY(json::read_record(in, kCookie, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(c.name, read_credential_string(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(c.value, read_secret(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(c.url, json::read_optional(v, read_absolute_url)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(c.domain, json::read_optional(v, read_credential_string)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(c.path, json::read_optional(v, read_credential_string)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(c.secure, json::read_optional(v, json::read_bool)); break; }
      case 6: { KESTRANE_TRY_ASSIGN(c.http_only, json::read_optional(v, json::read_bool)); break; }
      case 7: { KESTRANE_TRY_ASSIGN(c.same_site, json::read_optional(v, read_same_site)); break; }
      default: { KESTRANE_TRY_ASSIGN(c.expires, json::read_optional(v, json::read_i64)); break; }
    }
    return {};
  }));
  return c;
}

json::Read<CaptureCredentials> read_capture_credentials(json::Source& in) {
  const json::ConcealValues conceal(in);
  CaptureCredentials out;
  KESTRANE_TRY(json::read_record(in, kCredentials, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    if (field == 0) {
      return json::read_list(v, [&](json::Source& element) -> json::Read<void> {
        KESTRANE_TRY_ASSIGN(auto header, read_request_header(element));
        out.headers.push_back(std::move(header));
        return {};
      });
    }
    return json::read_list(v, [&](json::Source& element) -> json::Read<void> {
      KESTRANE_TRY_ASSIGN(auto cookie, read_browser_cookie(element));
      out.cookies.push_back(std::move(cookie));
      return {};
    });
  }));
  return out;
}

json::Read<std::vector<BrowserCookie>> read_cookie_list(const json::Value& value) {
  return json::read_from_value(value, [](json::Source& in) -> json::Read<std::vector<BrowserCookie>> {
    const json::ConcealValues conceal(in);
    std::vector<BrowserCookie> cookies;
    KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
      KESTRANE_TRY_ASSIGN(auto cookie, read_browser_cookie(element));
      cookies.push_back(std::move(cookie));
      return {};
    }));
    return cookies;
  });
}

Result<void> validate_credentials(const CaptureCredentials& credentials) {
  if (credentials.headers.size() > kMaxHeaders || credentials.cookies.size() > kMaxCookies) {
    return base::err(KestraneError("kestrane.input.credentials", "credential entry count exceeds the supported limit"));
  }
  std::set<std::string> seen;
  for (const auto& header : credentials.headers) {
    bool ok = !header.name.empty();
    for (const char c : header.name) ok = ok && is_token_char(static_cast<unsigned char>(c));
    std::string lower = ok ? base::ascii_lower(header.name) : std::string();
    ok = ok && !browser_controlled(lower) && seen.insert(std::move(lower)).second &&
         valid_header_value(header.value.expose());
    if (!ok) {
      return base::err(KestraneError("kestrane.input.credentials",
                                     "request headers contain an invalid, duplicate, or browser-controlled entry"));
    }
  }
  for (const auto& cookie : credentials.cookies) {
    if (!valid_cookie_name(cookie.name) || !valid_cookie_value(cookie.value.expose()) ||
        !valid_cookie_scope(cookie)) {
      return base::err(
          KestraneError("kestrane.input.credentials", "cookie input contains an invalid name, value, or scope"));
    }
  }
  return {};
}

}  // namespace kestrane::model::credentials
