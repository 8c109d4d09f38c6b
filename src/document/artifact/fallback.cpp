/*
 * Supplies fixed data: URLs that replace resources which could not be embedded, chosen by resource
 * kind. It also checks leading bytes for raster image signatures and normalizes media types for
 * comparison. The URLs are built once, on first use, in one function-local static, and the
 * string_views handed out point into that object for the rest of the program.
 */
#include "document/artifact/fallback.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/bytes/base64.hpp"

namespace kestrane::document {

namespace {

constexpr std::string_view kSvgPayload = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)";
constexpr std::string_view kHtmlPayload = "<!doctype html><meta charset=utf-8>";

// `all` views this object's own strings, so the struct is only meant to live as the single static
// in urls(). A copy would hold views into the original.
struct Urls {
  std::string image = "data:image/svg+xml;base64," + base64_encode_text(kSvgPayload);
  std::string stylesheet = "data:text/css;base64,";
  std::string document = "data:text/html;base64," + base64_encode_text(kHtmlPayload);
  std::string generic = "data:application/octet-stream;base64,";
  std::array<std::string_view, 4> all{image, stylesheet, document, generic};

  static std::string base64_encode_text(std::string_view s) { return base::base64_encode(s); }
};

const Urls& urls() {
  // A function-local static is initialized once even under concurrent first calls, which the
  // header's any-thread promise relies on.
  static const Urls u;
  return u;
}

}  // namespace

std::string_view empty_resource_data_url(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Image:
    case ResourceKind::SvgDocument: return urls().image;
    case ResourceKind::Stylesheet: return urls().stylesheet;
    case ResourceKind::HtmlDocument: return urls().document;
    // Media, Cursor, Other and any other kind not named above get the empty octet-stream URL.
    default: return urls().generic;
  }
}

const std::array<std::string_view, 4>& empty_resource_data_urls() { return urls().all; }

bool starts_like_raster_image(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Each comparison first checks that the text is long enough, so short inputs simply fail to
  // match rather than read past the end.
  auto at = [&](std::size_t offset, std::string_view signature) {
    return text.size() >= offset + signature.size() && text.substr(offset, signature.size()) == signature;
  };
  using namespace std::string_view_literals;
  if (at(0, "\x89PNG\r\n\x1a\n"sv) || at(0, "\xff\xd8\xff"sv) || at(0, "GIF87a"sv) || at(0, "GIF89a"sv) ||
      at(0, "BM"sv) || at(0, "\0\0\1\0"sv) || at(0, "\0\0\2\0"sv)) {
    return true;
  }
  // WebP is a RIFF container whose form type at offset 8 begins "WEBPVP". This covers the VP8,
  // VP8L and VP8X variants.
  if (at(0, "RIFF"sv) && at(8, "WEBPVP"sv)) return true;
  // AVIF: an ISO-BMFF "ftyp" box naming an AVIF brand, as major or compatible brand.
  if (!at(4, "ftyp"sv)) return false;
  // The first four bytes are the big-endian box size, which bounds where brands are read.
  const std::uint32_t box = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  const std::size_t end = std::min<std::size_t>(box, text.size());
  // Offset 8 is the major brand, 12 the minor version, and 16 onwards the compatible brands. For
  // example, a box size of 24 checks offsets 8, 16 and 20. A size below 12 checks no brand at all.
  for (std::size_t brand = 8; brand + 4 <= end; brand += 4) {
    if (brand == 12) continue;  // the minor version
    if (at(brand, "avif"sv) || at(brand, "avis"sv)) return true;
  }
  return false;
}

std::string normalize_media_type(std::string_view media_type) {
  // Without a ";", find returns npos and the whole text is kept.
  std::string_view t = media_type.substr(0, media_type.find(';'));
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  return base::ascii_lower(t);
}

}  // namespace kestrane::document
