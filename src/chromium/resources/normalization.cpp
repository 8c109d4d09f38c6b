/*
 * Inspects the headers of intercepted responses and decides which resource types are captured.
 * response_header_values pulls name matches, ignoring case, out of an array of {name, value}
 * objects, and encoded_body and declared_length build on it. validate_intercepted_body and
 * declared_identity_length skip the length check whenever a coding other than identity is listed.
 * fulfilled_response_headers copies the headers minus those describing the body's length, encoding
 * or digest.
 */
#include "chromium/resources/normalization.hpp"

#include <array>

#include "base/ascii.hpp"

namespace kestrane::chromium::resources {

namespace json = base::json;
using model::KestraneError;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts surrounding whitespace and one leading '+', then only digits. Empty input, a lone '+',
// '-', inner spaces or fractions give nullopt, and "+ 12" fails because trimming runs before the
// '+' is removed. The pre-multiply check rejects anything above UINT64_MAX, so
// 18446744073709551615 parses and one more does not.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Exact, case-sensitive match against six type names; an absent type is never captured.
bool captures_rendered_response(std::optional<std::string_view> resource_type) {
  if (!resource_type) return false;
  static constexpr std::array<std::string_view, 6> kCaptured = {"Font",  "Image",     "Media",
                                                                "Other", "TextTrack", "Stylesheet"};
  for (std::string_view t : kCaptured)
    if (*resource_type == t) return true;
  return false;
}

// Returns the values of every object entry whose string name equals name ignoring ASCII case, in
// array order. Non-array input, or entries lacking a string name or value, add nothing.
std::vector<std::string> response_header_values(const json::Value& headers, std::string_view name) {
  std::vector<std::string> out;
  const json::Array* array = headers.as_array();
  if (!array) return out;
  for (const json::Value& header : *array) {
    const auto* header_name = header["name"].as_string();
    const auto* value = header["value"].as_string();
    if (header.is_object() && header_name && value && base::ascii_iequals(*header_name, name)) out.push_back(*value);
  }
  return out;
}

namespace {

// Whether a coding other than "identity" was applied to the body.
bool encoded_body(const json::Value& headers) {
  // Each header value is split on commas and every trimmed piece tested, so "identity, gzip"
  // counts as encoded while "identity," and "" do not.
  for (const std::string& coding : response_header_values(headers, "content-encoding")) {
    std::string_view rest = coding;
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty() && !base::ascii_iequals(piece, "identity")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The declared Content-Length: nothing when none is declared, an error when one is invalid or they conflict.
model::Result<std::optional<std::uint64_t>> declared_length(const json::Value& headers) {
  // One unparsable value fails the whole lookup. Several values must all be equal, so "10" and "
  // +10" agree while "10" and "11" conflict.
  std::vector<std::uint64_t> lengths;
  for (const std::string& value : response_header_values(headers, "content-length")) {
    auto length = parse_length(value);
    if (!length)
      return base::err(
          KestraneError("kestrane.resource.load", "intercepted response contains an invalid Content-Length"));
    lengths.push_back(*length);
  }
  if (lengths.empty()) return std::optional<std::uint64_t>();
  for (std::uint64_t length : lengths)
    if (length != lengths.front())
      return base::err(
          KestraneError("kestrane.resource.load", "intercepted response contains conflicting Content-Length values"));
  return std::optional<std::uint64_t>(lengths.front());
}

}  // namespace

model::Result<void> validate_intercepted_body(const json::Value& params, std::uint64_t received_bytes) {
  const json::Value& headers = params["responseHeaders"];
  // When a non-identity coding is listed, the length check is skipped entirely.
  if (encoded_body(headers)) return {};
  auto declared = declared_length(headers);
  if (!declared) return base::err(std::move(declared).error());
  // No declared length passes. Otherwise the received count must equal it: declared 10 with 8
  // received fails, carrying both numbers as details.
  if (!*declared || **declared == received_bytes) return {};
  return base::err(
      KestraneError("kestrane.resource.load", "intercepted response body does not match its declared Content-Length")
          .with_detail("declaredBytes", **declared)
          .with_detail("receivedBytes", received_bytes));
}

// The same rules, but encoded, missing, invalid or conflicting lengths all give nullopt instead of
// an error.
std::optional<std::uint64_t> declared_identity_length(const json::Value& params) {
  const json::Value& headers = params["responseHeaders"];
  if (encoded_body(headers)) return std::nullopt;
  auto declared = declared_length(headers);
  return declared ? *declared : std::nullopt;
}

// Drops the seven listed headers, matched ignoring case. Entries that are not objects or lack a
// string name are copied through unchanged.
std::vector<json::Value> fulfilled_response_headers(const json::Value& params) {
  static constexpr std::array<std::string_view, 7> kDropped = {"digest",           "repr-digest",    "content-md5",
                                                               "content-digest",   "content-length", "content-encoding",
                                                               "transfer-encoding"};
  std::vector<json::Value> out;
  const json::Array* array = params["responseHeaders"].as_array();
  if (!array) return out;
  for (const json::Value& header : *array) {
    const auto* name = header.is_object() ? header["name"].as_string() : nullptr;
    bool drop = false;
    if (name)
      for (std::string_view d : kDropped) drop = drop || base::ascii_iequals(*name, d);
    if (!drop) out.push_back(header);
  }
  return out;
}

}  // namespace kestrane::chromium::resources
