// Empty substitutes for resources that could not be embedded, and comparable media types.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "document/transform/discover.hpp"

namespace kestrane::document {

// A data: URL of a harmless empty resource chosen by kind: a 1x1 SVG image, an empty stylesheet, an
// empty HTML document, or empty bytes of "application/octet-stream".
std::string_view empty_resource_data_url(ResourceKind kind);
// The four distinct fallback URLs: image, stylesheet, document, generic.
const std::array<std::string_view, 4>& empty_resource_data_urls();

// Whether `bytes` start like an image the browser decodes whatever its media type says (PNG, JPEG, GIF,
// WebP, BMP, ICO or CUR, AVIF). SVG is told by its media type instead, so it is not among them. An
// image without one of these starts shows as broken on the live page and in the artifact alike.
bool starts_like_raster_image(std::span<const std::uint8_t> bytes);

// The text before the first ";", trimmed of white space and lower-cased (ASCII).
std::string normalize_media_type(std::string_view media_type);

}  // namespace kestrane::document
