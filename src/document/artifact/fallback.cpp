#include "document/artifact/fallback.hpp"

#include "base/ascii.hpp"
#include "base/bytes/base64.hpp"

namespace kestrane::document {

namespace {

constexpr std::string_view kSvgPayload = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)";
constexpr std::string_view kHtmlPayload = "<!doctype html><meta charset=utf-8>";

struct Urls {
  std::string image = "data:image/svg+xml;base64," + base64_encode_text(kSvgPayload);
  std::string stylesheet = "data:text/css;base64,";
  std::string document = "data:text/html;base64," + base64_encode_text(kHtmlPayload);
  std::string generic = "data:application/octet-stream;base64,";
  std::array<std::string_view, 4> all{image, stylesheet, document, generic};

  static std::string base64_encode_text(std::string_view s) { return base::base64_encode(s); }
};

const Urls& urls() {
  static const Urls u;
  return u;
}

}  // namespace

std::string_view empty_resource_data_url(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Image:
    case ResourceKind::SvgDocument:
      return urls().image;
    case ResourceKind::Stylesheet:
      return urls().stylesheet;
    case ResourceKind::HtmlDocument:
      return urls().document;
    default:
      return urls().generic;
  }
}

const std::array<std::string_view, 4>& empty_resource_data_urls() { return urls().all; }

std::string normalize_media_type(std::string_view media_type) {
  std::string_view t = media_type.substr(0, media_type.find(';'));
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  return base::ascii_lower(t);
}

}  // namespace kestrane::document
