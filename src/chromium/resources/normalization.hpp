// What the request interception does with a paused response: which resource types it captures,
// whether a captured body agrees with the declared length, and which headers go back to the page with
// the captured body. Reads only the "Fetch.requestPaused" parameters.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::resources {

// "Font", "Image", "Media", "Other", "TextTrack", "Stylesheet" (exact case).
bool captures_rendered_response(std::optional<std::string_view> resource_type);
// The text values of the headers named `name` (ASCII case-insensitive), in array order.
std::vector<std::string> response_header_values(const base::json::Value& headers, std::string_view name);
// Identity-coded bodies must match their Content-Length ("kestrane.resource.load").
model::Result<void> validate_intercepted_body(const base::json::Value& params, std::uint64_t received_bytes);
// The body length the response declares when its body is identity-coded and every Content-Length is
// valid and agrees; nothing otherwise (the body must then be read as a stream).
std::optional<std::uint64_t> declared_identity_length(const base::json::Value& params);
// "responseHeaders" without digest, length and coding headers.
std::vector<base::json::Value> fulfilled_response_headers(const base::json::Value& params);

}  // namespace kestrane::chromium::resources
