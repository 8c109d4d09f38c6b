/*
 * Implements the data: URL processor and the MIME type parser and serialiser it uses.
 * process_data_url cuts the fragment and "data:", splits at the first comma, percent-decodes the
 * body, strips a trailing base64 marker from the type, and serialises the rest, falling back to
 * text/plain;charset=US-ASCII. decode_data_url_body then produces the bytes, using forgiving
 * base64 only when the marker was found, and applies the byte limit either way.
 */
#include "base/url/data_url.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/url/percent_encoding.hpp"

namespace kestrane::base {

namespace {

bool is_http_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_token_char(char c) {
  if (is_ascii_alnum(c)) return true;
  // strchr also matches the terminating NUL, so '\0' has to be excluded explicitly.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}
bool is_quoted_string_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Tab and every byte from 0x20 up except DEL pass, including bytes 0x80 and above.
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

std::string_view trim(std::string_view s, bool (*ws)(char)) {
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The length of a trailing ";" + spaces + "base64" (any case), or 0.
std::size_t base64_marker_length(std::string_view type) {
  if (type.size() < 7) return 0;
  if (!ascii_iequals(type.substr(type.size() - 6), "base64")) return 0;
  std::size_t end = type.size() - 6;
  while (end > 0 && type[end - 1] == ' ') --end;
  if (end == 0 || type[end - 1] != ';') return 0;
  // For "text/css ; BASE64" (17 chars), end moves from 11 to 10 past one space, type[9] is ';',
  // and 8 is returned, which leaves "text/css " for the MIME parser to trim.
  return type.size() - (end - 1);
}

}  // namespace

std::optional<std::string> parse_and_serialize_mime_type(std::string_view input) {
  input = trim(input, is_http_whitespace);
  std::size_t pos = input.find('/');
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view type = input.substr(0, pos);
  if (!is_token(type)) return std::nullopt;
  ++pos;
  std::size_t semi = input.find(';', pos);
  std::string_view subtype = input.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
  while (!subtype.empty() && is_http_whitespace(subtype.back())) subtype.remove_suffix(1);
  if (!is_token(subtype)) return std::nullopt;
  std::string out = ascii_lower(type) + "/" + ascii_lower(subtype);

  std::vector<std::pair<std::string, std::string>> params;
  pos = semi == std::string_view::npos ? input.size() : semi;
  while (pos < input.size()) {
    ++pos;  // the ";"
    while (pos < input.size() && is_http_whitespace(input[pos])) ++pos;
    std::size_t name_end = pos;
    while (name_end < input.size() && input[name_end] != ';' && input[name_end] != '=') ++name_end;
    std::string name = ascii_lower(input.substr(pos, name_end - pos));
    pos = name_end;
    if (pos < input.size()) {
      // A name that reaches the next ';' without an '=' is dropped.
      if (input[pos] == ';') continue;
      ++pos;  // the "="
    }
    // A name that runs to the end, or an '=' as the last character, adds no parameter.
    if (pos >= input.size()) break;
    std::string value;
    if (input[pos] == '"') {
      ++pos;
      while (true) {
        while (pos < input.size() && input[pos] != '"' && input[pos] != '\\') value.push_back(input[pos++]);
        if (pos >= input.size()) break;
        const char quote_or_backslash = input[pos++];
        if (quote_or_backslash == '\\') {
          // A backslash as the very last character is kept literally.
          if (pos >= input.size()) {
            value.push_back('\\');
            break;
          }
          value.push_back(input[pos++]);
        } else {
          break;
        }
      }
      while (pos < input.size() && input[pos] != ';') ++pos;
    } else {
      std::size_t end = input.find(';', pos);
      if (end == std::string_view::npos) end = input.size();
      std::string_view raw = input.substr(pos, end - pos);
      pos = end;
      while (!raw.empty() && is_http_whitespace(raw.back())) raw.remove_suffix(1);
      // An unquoted value that is empty after trimming drops the parameter, but an empty quoted
      // value is kept.
      if (raw.empty()) continue;
      value = std::string(raw);
    }
    // These checks come after the value is consumed, so a rejected pair leaves pos at the next
    // ';'.
    if (!is_token(name)) continue;
    bool value_ok = true;
    for (char c : value) value_ok = value_ok && is_quoted_string_token_char(c);
    if (!value_ok) continue;
    bool seen = false;
    for (const auto& p : params) seen = seen || p.first == name;
    // The first occurrence of a name wins: x=1;x=2 gives x=1.
    if (!seen) params.emplace_back(std::move(name), std::move(value));
  }
  for (const auto& [name, value] : params) {
    out += ';';
    out += name;
    out += '=';
    // Empty or non-token values are written quoted, with '"' and '\\' escaped again.
    if (value.empty() || !is_token(value)) {
      out += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += value;
    }
  }
  return out;
}

Result<DataUrlParts, std::string> process_data_url(std::string_view input) {
  // The cut at '#' happens before the comma search, so a comma inside the fragment does not count.
  input = input.substr(0, input.find('#'));
  if (ascii_istarts_with(input, "data:")) input.remove_prefix(5);
  const std::size_t comma = input.find(',');
  if (comma == std::string_view::npos) return err(std::string("data URL has no comma"));
  // The type is trimmed before the marker search, so trailing spaces after "base64" do not hide
  // it.
  std::string_view type = trim(input.substr(0, comma), [](char c) { return is_ascii_whitespace(c); });
  std::string_view encoded = input.substr(comma + 1);

  DataUrlParts parts;
  // Bodies of embedded resources are large and rarely escaped: skip the decoder when there is no "%".
  parts.body = encoded.find('%') == std::string_view::npos ? std::string(encoded) : percent_decode(encoded);
  if (std::size_t marker = base64_marker_length(type); marker != 0) {
    parts.base64 = true;
    type.remove_suffix(marker);
  }
  std::string mime(type);
  // A type that begins with ';' has parameters but no type, so ";charset=x" becomes
  // "text/plain;charset=x".
  if (!mime.empty() && mime.front() == ';') mime.insert(0, "text/plain");
  std::optional<std::string> parsed = parse_and_serialize_mime_type(mime);
  parts.mime_type = parsed ? std::move(*parsed) : std::string("text/plain;charset=US-ASCII");
  return parts;
}

Result<DataUrlParts, std::string> process_data_url(const Url& url) {
  return process_data_url(std::string_view(url.href()));
}

Result<std::string, Base64Error> decode_data_url_body(DataUrlParts&& parts, std::size_t max_bytes) {
  if (!parts.base64) {
    // Without base64, the limit is checked against the whole percent-decoded body, which is then
    // moved out unchanged.
    if (parts.body.size() > max_bytes) return err(Base64Error{Base64Error::Kind::kOutputLimit, max_bytes});
    return std::move(parts.body);
  }
  auto decoded = base64_decode_forgiving(parts.body, max_bytes);
  if (!decoded) return err(decoded.error());
  return std::string(decoded->begin(), decoded->end());
}

}  // namespace kestrane::base
