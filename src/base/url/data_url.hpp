// The Fetch standard's data: URL processor, in two steps so that callers can tell a URL that is not a
// data URL at all (no comma) from one whose base64 body is damaged:
//
//   auto parts = process_data_url(url);          // media type, base64 flag, percent-decoded body
//   if (!parts) fail("malformed: " + parts.error());
//   auto bytes = decode_data_url_body(*parts);   // forgiving base64 when the URL says ";base64"
//   if (!bytes) fail("bad body: " + bytes.error().message());
//
// The media type is parsed and serialised as the MIME Sniffing standard says; a type that does not parse
// becomes "text/plain;charset=US-ASCII".
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/base64.hpp"
#include "base/result.hpp"
#include "base/url/url.hpp"

namespace kestrane::base {

struct DataUrlParts {
  std::string mime_type;  // serialised MIME type
  bool base64 = false;
  std::string body;  // percent-decoded; still base64 text when `base64`
};

// Fails only when the URL (without its fragment) has no comma after "data:". The URL's scheme must
// be "data".
Result<DataUrlParts, std::string> process_data_url(const Url& url);
// Same, on the serialisation of a data URL ("data:..."); everything from the first "#" on (the fragment)
// is dropped.
Result<DataUrlParts, std::string> process_data_url(std::string_view href);

// The body bytes: forgiving base64 when the URL was marked so, else the percent-decoded body as it is.
// A body of more than `max_bytes` bytes fails with Base64Error::Kind::kOutputLimit (base64 or not); a
// base64 body is decoded only up to that point.
Result<std::string, Base64Error> decode_data_url_body(DataUrlParts&& parts, std::size_t max_bytes = SIZE_MAX);

// The MIME Sniffing standard's parser and serialiser: nullopt when the text is not a MIME type.
std::optional<std::string> parse_and_serialize_mime_type(std::string_view text);

}  // namespace kestrane::base
