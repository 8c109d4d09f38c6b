// Credentials a capture request carries for its page: extra request headers and browser cookies.
//
// The records check only the JSON shape when read; every rule on names, values, counts and cookie scope is
// in validate_credentials. Read faults never quote a value found anywhere inside the credentials (a type
// fault names its kind only), and no error of validate_credentials names the failing entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "model/credentials/secret_string.hpp"
#include "model/result.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::credentials {

struct RequestHeader {
  std::string name;  // as given, case included
  SecretString value;
  friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

enum class CookieSameSite : std::uint8_t { Strict, Lax, None };
std::string_view to_string(CookieSameSite same_site);

struct BrowserCookie {
  std::string name;
  SecretString value;
  std::optional<base::Url> url;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<bool> secure;
  std::optional<bool> http_only;
  std::optional<CookieSameSite> same_site;
  std::optional<std::int64_t> expires;  // seconds since the Unix epoch
  friend bool operator==(const BrowserCookie&, const BrowserCookie&) = default;
};

struct CaptureCredentials {
  std::vector<RequestHeader> headers;
  std::vector<BrowserCookie> cookies;

  bool empty() const { return headers.empty() && cookies.empty(); }
  friend bool operator==(const CaptureCredentials&, const CaptureCredentials&) = default;
};

inline constexpr std::size_t kMaxHeaders = 256;
inline constexpr std::size_t kMaxCookies = 4096;

// Compact JSON with every secret written as "[REDACTED]"; empty lists are left out ({} when both are).
void write_json(base::json::Writer& out, const RequestHeader& header);
void write_json(base::json::Writer& out, const BrowserCookie& cookie);
void write_json(base::json::Writer& out, const CaptureCredentials& credentials);

base::json::Read<RequestHeader> read_request_header(base::json::Source& in);
base::json::Read<BrowserCookie> read_browser_cookie(base::json::Source& in);
base::json::Read<CaptureCredentials> read_capture_credentials(base::json::Source& in);
// A JSON array of cookie records, already parsed into a value.
base::json::Read<std::vector<BrowserCookie>> read_cookie_list(const base::json::Value& value);

// Counts, then every header, then every cookie; the first failure is "kestrane.input.credentials".
Result<void> validate_credentials(const CaptureCredentials& credentials);

}  // namespace kestrane::model::credentials
