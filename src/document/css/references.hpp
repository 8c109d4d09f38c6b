// References in CSS text found at the level of tokens, each with the byte range that a rewrite replaces.
//
//   auto refs = css_references_bounded("a{background:url(b.png)}", limit);   // value "b.png", range [12, 22)
//   auto sheet = discover_css_resources_bounded(text, stylesheet_url, limit);
//
// Recorded: every url token; a url() function whose first argument is a string (the range covers the
// function and its closing parenthesis); a string right after @import (comments and white space between
// allowed) or directly inside image-set()/-webkit-image-set(). Empty and fragment-only values are listed
// but not counted and never become resources. Nesting is walked with an explicit stack, so any depth of
// blocks is safe.
// Thread safety: pure functions; call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"
#include "model/result.hpp"

namespace kestrane::document {

// A half-open byte range into a text.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

using ResourceId = std::uint32_t;

}  // namespace kestrane::document

namespace kestrane::document::css {

class CssTokenizer;

struct Reference {
  std::string value;  // escapes resolved, untrimmed
  ByteRange range;
  friend bool operator==(const Reference&, const Reference&) = default;
};

// Fails with "kestrane.resource.limit" when more than `limit` references count.
model::Result<std::vector<Reference>> css_references_bounded(std::string_view css, std::uint64_t limit);

// The walk behind css_references_bounded, from the tokenizer's position to the end of the text. Every block
// level starts with `after_import` false; `in_image_set` is the flag of the outermost level. Counted references
// are added to `counted`; past `limit` the walk stops and sets `limit_exceeded`.
void collect_css_components(CssTokenizer& tokens, std::vector<Reference>& out, bool in_image_set, std::uint64_t limit,
                            std::uint64_t& counted, bool& limit_exceeded);

struct DiscoveredCssResource {
  std::string reference;  // the value, untrimmed
  // The resolved absolute URL, serialised (its href); a tenth of a parsed URL's size, which matters at
  // millions of references. Parse it again where its parts are needed.
  std::string url;
  ResourceId id = 0;
};

struct CssResources {
  std::string source;
  std::vector<DiscoveredCssResource> resources;
  std::map<ResourceId, ByteRange> ranges;
  // The strict parser's dependency list differs from the token scan, or the strict parser refused the text.
  bool typed_dependencies_differ = false;

  // A copy of `source` with the given references replaced by url("..."); the others stay byte for byte.
  model::Result<std::string> rewrite(const std::map<ResourceId, std::string>& replacements) const;
};

// `base` is the stylesheet's own absolute URL.
model::Result<CssResources> discover_css_resources_bounded(std::string_view css, const base::Url& base,
                                                           std::uint64_t limit);

}  // namespace kestrane::document::css
