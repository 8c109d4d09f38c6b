/*
 * Finds the attribute values and style texts of a document that name other resources, resolves
 * each against a base URL, and records where to replace it later.
 * discover_document_resources_bounded walks the elements and classifies each attribute by
 * namespace, element and name, then hands the value to a DiscoveryContext method. Whole values go
 * straight to add_reference, while CSS and srcset values are first split into byte ranges. The
 * context holds the growing result, keeps resources and targets at the same index, and enforces
 * the caller's limit.
 */
#include "document/transform/discover.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "document/transform/safe_static_policy.hpp"

namespace kestrane::document {
namespace {

model::KestraneError limit_error() {
  return model::KestraneError("kestrane.resource.limit", "document resource count exceeds the configured limit");
}

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// SVG attributes whose values are scanned as CSS, with the references found recorded as SVG
// documents.
constexpr std::array<std::string_view, 9> kSvgPresentation = {
    "fill", "mask", "filter", "marker", "stroke", "clip-path", "marker-start", "marker-mid", "marker-end"};
// SVG elements whose href is recorded as an SVG document.
constexpr std::array<std::string_view, 12> kSvgDocumentHref = {
    "use",      "tref",     "mpath",         "filter",        "pattern",        "altGlyph",
    "glyphRef", "textPath", "color-profile", "font-face-uri", "linearGradient", "radialGradient"};

std::optional<ResourceKind> svg_href_kind(std::string_view element) {
  if (one_of(element, kSvgDocumentHref)) return ResourceKind::SvgDocument;
  if (element == "image" || element == "feImage") return ResourceKind::Image;
  if (element == "cursor") return ResourceKind::Cursor;
  return std::nullopt;
}

// Elements not listed, a script for one, yield no kind, so their src is not recorded.
std::optional<ResourceKind> src_kind(std::string_view element) {
  if (element == "img" || element == "input") return ResourceKind::Image;
  if (element == "video" || element == "audio" || element == "track" || element == "source") {
    return ResourceKind::Media;
  }
  if (element == "frame" || element == "iframe") return ResourceKind::HtmlDocument;
  if (element == "embed") return ResourceKind::Other;
  return std::nullopt;
}

}  // namespace

std::string_view resource_kind_name(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Image: return "image";
    case ResourceKind::Stylesheet: return "stylesheet";
    case ResourceKind::Media: return "media";
    case ResourceKind::HtmlDocument: return "html-document";
    case ResourceKind::SvgDocument: return "svg-document";
    case ResourceKind::Cursor: return "cursor";
    case ResourceKind::Other: return "other";
  }
  // Reached only for a value outside the enumerators.
  return "other";
}

// Only a whole-attribute target on an SVG-namespace use element qualifies, and an id past either
// vector yields false. Fragment-only hrefs on SVG elements never reach the result, so any other
// URL that does not start with data: counts.
bool is_external_svg_use(const Document& doc, const DocumentResources& found, ResourceId id) {
  if (id >= found.resources.size() || id >= found.targets.size()) return false;
  const auto* target = std::get_if<WholeAttributeTarget>(&found.targets[id]);
  if (target == nullptr || !doc.contains(target->node)) return false;
  const ElementData* e = doc.nodes[target->node].element();
  if (e == nullptr || e->name.ns != Namespace::Svg || e->name.local_name != "use") return false;
  // The discovered URL is absolute and serialised, so its scheme is its lower-case prefix.
  return !found.resources[id].url.starts_with("data:");
}

// Gives the remaining room: with limit 10 and 7 recorded, 3; at or past the limit, 0.
std::uint64_t DiscoveryContext::capacity() const {
  std::uint64_t recorded = result_.resources.size();
  return recorded >= limit_ ? 0 : limit_ - recorded;
}

// The limit is checked before the URL is parsed, so an unresolvable reference past the limit
// reports the limit. The trimmed reference is resolved, but the untrimmed one is stored. resources
// and targets are pushed together, so each identifier, the count before the push, indexes both.
model::Result<void> DiscoveryContext::add_reference(NodeId node, std::string reference, ResourceKind kind,
                                                    RewriteTarget target, bool skip_fragments, const base::Url& base) {
  std::string_view trimmed = base::trim_unicode_white_space(reference);
  if (trimmed.empty() || (skip_fragments && trimmed.front() == '#')) return {};
  if (result_.resources.size() >= limit_) return base::err(limit_error());
  auto url = base::Url::parse(trimmed, &base);
  if (!url) {
    return base::err(model::KestraneError(
        "kestrane.resource.url",
        "resource URL `" + std::string(trimmed) + "` cannot be resolved: " + base::url_error_message(url.error())));
  }
  if (result_.resources.size() > std::numeric_limits<ResourceId>::max()) {
    return base::err(model::KestraneError("kestrane.resource.limit",
                                          "resource count exceeds the identifier range: out of range integral type "
                                          "conversion attempted"));
  }
  auto id = static_cast<ResourceId>(result_.resources.size());
  result_.resources.push_back(DiscoveredDocumentResource{std::move(reference), url->href(), id, node, kind});
  result_.targets.push_back(std::move(target));
  return {};
}

model::Result<void> DiscoveryContext::add_css_references(NodeId node, TextContainer container, std::string_view css,
                                                         ResourceKind kind, const base::Url& base) {
  // The scan is bounded by the remaining capacity. Each reference found becomes a CSS range target
  // in the given container, with fragment-only ones skipped.
  KESTRANE_TRY_ASSIGN(std::vector<css::Reference> refs, css::css_references_bounded(css, capacity()));
  for (css::Reference& r : refs) {
    KESTRANE_TRY(
        add_reference(node, std::move(r.value), kind, RangeTarget{container, r.range, RangeSyntax::Css}, true, base));
  }
  return {};
}

// Splits the value into candidate URL ranges before adding any. Whitespace and commas separate
// candidates, a URL runs to the next whitespace, and descriptors are skipped up to a comma outside
// parentheses. For "a.png 1x, b.png 2x" the ranges are [0,5) and [10,15).
model::Result<void> DiscoveryContext::add_srcset_references(NodeId node, std::uint32_t attribute,
                                                            std::string_view value, const base::Url& base) {
  const std::uint64_t cap = capacity();
  std::vector<ByteRange> candidates;
  std::size_t pos = 0;
  const std::size_t n = value.size();
  for (;;) {
    while (pos < n && (base::is_ascii_whitespace(value[pos]) || value[pos] == ',')) ++pos;
    if (pos >= n) break;
    std::size_t start = pos;
    while (pos < n && !base::is_ascii_whitespace(value[pos])) ++pos;
    // Commas ending the URL itself, as in "a.png,", are cut off and also end the candidate, so no
    // descriptors are read for it.
    std::size_t end = pos;
    while (end > start && value[end - 1] == ',') --end;
    // Counted against the capacity read at the start, so a value with more candidates than room
    // fails before adding any.
    if (candidates.size() >= cap) return base::err(limit_error());
    candidates.push_back({start, end});
    if (end != pos) continue;  // trailing commas: no descriptors
    std::uint32_t depth = 0;
    bool ended = false;
    while (pos < n && !ended) {
      char c = value[pos++];
      if (c == '(') {
        // The depth saturates instead of wrapping, and an unmatched ')' leaves it at zero.
        if (depth != std::numeric_limits<std::uint32_t>::max()) ++depth;
      } else if (c == ')') {
        if (depth > 0) --depth;
      } else if (c == ',' && depth == 0) {
        ended = true;
      }
    }
  }
  for (const ByteRange& r : candidates) {
    KESTRANE_TRY(add_reference(node, std::string(value.substr(r.start, r.end - r.start)), ResourceKind::Image,
                               RangeTarget{TextContainer::attribute_value(node, attribute), r, RangeSyntax::Srcset},
                               false, base));
  }
  return {};
}

model::Result<DocumentResources> discover_document_resources_bounded(const Document& doc, const base::Url& base,
                                                                     std::uint64_t limit) {
  DiscoveryContext context(limit);
  for (NodeId id : doc.walk()) {
    if (!doc.contains(id)) continue;
    const ElementData* e = doc.nodes[id].element();
    if (e == nullptr) continue;
    const bool svg = e->name.ns == Namespace::Svg;
    std::string_view element = e->name.local_name;

    // A plain style attribute is checked first, on any element. SVG elements add presentation,
    // cursor, srcset and element-dependent href attributes; elements in other namespaces add only
    // plain-namespace ones.
    for (std::uint32_t i = 0; i < e->attrs.size(); ++i) {
      const Attribute& a = e->attrs[i];
      const bool plain = a.name.ns == Namespace::None;
      std::string_view name = a.name.local_name;
      // Passes `svg` as skip_fragments, so a fragment-only value is skipped on SVG elements but
      // resolved against the base on other elements.
      auto whole = [&](ResourceKind kind) {
        return context.add_reference(id, a.value.str(), kind, WholeAttributeTarget{id, i}, svg, base);
      };
      auto css_in_attribute = [&](ResourceKind kind) {
        return context.add_css_references(id, TextContainer::attribute_value(id, i), a.value, kind, base);
      };

      if (plain && name == "style") {
        KESTRANE_TRY(css_in_attribute(ResourceKind::Other));
      } else if (svg) {
        if (plain && one_of(name, kSvgPresentation)) {
          KESTRANE_TRY(css_in_attribute(ResourceKind::SvgDocument));
        } else if (plain && name == "cursor") {
          KESTRANE_TRY(css_in_attribute(ResourceKind::Cursor));
        } else if (plain && name == "srcset") {
          KESTRANE_TRY(context.add_srcset_references(id, i, a.value, base));
        } else if ((plain || a.name.ns == Namespace::XLink) && name == "href") {
          if (auto kind = svg_href_kind(element)) KESTRANE_TRY(whole(*kind));
        }
      } else if (plain) {
        if (name == "srcset") {
          KESTRANE_TRY(context.add_srcset_references(id, i, a.value, base));
        } else if (name == "src") {
          if (auto kind = src_kind(element)) KESTRANE_TRY(whole(*kind));
        } else if (name == "href" && element == "link") {
          auto rel = attribute_value(e->attrs, "rel");
          // A link without rel classifies as Plain. Only the stylesheet and icon classes are
          // recorded, and since cls holds one value, at most one kind is added.
          LinkRelClass cls = rel ? SafeStaticPolicy::classify_link_rel(*rel) : LinkRelClass::Plain;
          if (cls == LinkRelClass::Stylesheet) KESTRANE_TRY(whole(ResourceKind::Stylesheet));
          if (cls == LinkRelClass::Icon) KESTRANE_TRY(whole(ResourceKind::Image));
        } else if (name == "poster" && element == "video") {
          KESTRANE_TRY(whole(ResourceKind::Image));
        } else if (name == "data" && element == "object") {
          KESTRANE_TRY(whole(ResourceKind::Other));
        } else if (name == "background") {
          KESTRANE_TRY(whole(ResourceKind::Image));
        }
      }
    }

    // The direct text children of a style element are scanned as CSS. A data-kestrane-css-base
    // mark is parsed with no base, so it must be absolute, and own_base keeps the parsed URL alive
    // for the css_base pointer.
    if ((e->name.ns == Namespace::Html || svg) && element == "style") {
      const base::Url* css_base = &base;
      std::optional<base::Url> own_base;
      if (auto mark = attribute_value(e->attrs, "data-kestrane-css-base")) {
        auto parsed = base::Url::parse(*mark);
        if (!parsed) {
          return base::err(model::KestraneError("kestrane.resource.url",
                                                "stylesheet base URL `" + std::string(*mark) +
                                                    "` is invalid: " + base::url_error_message(parsed.error())));
        }
        own_base = std::move(parsed).value();
        css_base = &*own_base;
      }
      for (NodeId child : doc.nodes[id].children) {
        if (!doc.contains(child)) continue;
        const auto* text = std::get_if<TextData>(&doc.nodes[child].data);
        if (text == nullptr) continue;
        KESTRANE_TRY(context.add_css_references(id, TextContainer::text_node(child), text->contents,
                                                ResourceKind::Other, *css_base));
      }
    }
  }
  return std::move(context).take();
}

}  // namespace kestrane::document
