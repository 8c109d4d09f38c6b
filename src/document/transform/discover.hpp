// Resource discovery in a parsed document: every place that names another resource, resolved against a
// caller-supplied base and remembered precisely enough to be replaced in place later.
//
//   auto found = discover_document_resources_bounded(doc, page_url, limit);
//   for (const DiscoveredDocumentResource& r : found->resources) load(r.url, r.kind);
//   found->rewrite(doc, {{0, "data:image/png;base64,..."}});
//
// Element and attribute pairs: style attributes (any element), SVG presentation attributes, srcset, SVG
// href, src, link href (stylesheet and icon relations), video poster, object data, background; the text
// of style elements (with the "data-kestrane-css-base" mark as their CSS base). Identifiers are positions
// in `resources`, in walk order, attribute order within an element, a style element's text after its
// attributes. Discovery never changes the document; the same document, base and limit give the same result.
// Thread safety: reads one document; runs may proceed on any thread at once over different documents.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/url/url.hpp"
#include "document/css/references.hpp"
#include "document/document.hpp"
#include "model/result.hpp"

namespace kestrane::document {

enum class ResourceKind : std::uint8_t { Image, Stylesheet, Media, HtmlDocument, SvgDocument, Cursor, Other };

std::string_view resource_kind_name(ResourceKind kind);

struct DiscoveredDocumentResource {
  std::string reference;  // as found, untrimmed
  // The resolved absolute URL, serialised (its href); a tenth of a parsed URL's size, which matters at
  // millions of references. Parse it again where its parts are needed.
  std::string url;
  ResourceId id = 0;
  NodeId node = 0;  // the element holding the reference (a style element for its text)
  ResourceKind kind = ResourceKind::Other;
};

// A text of the document holding references at byte ranges. Every attribute value sorts before every text
// node; then by node, then by attribute position.
struct TextContainer {
  enum class Kind : std::uint8_t { AttributeValue, TextNode };
  Kind kind = Kind::AttributeValue;
  NodeId node = 0;
  std::uint32_t attribute = 0;  // attribute values only

  static TextContainer attribute_value(NodeId node, std::uint32_t attribute) {
    return {Kind::AttributeValue, node, attribute};
  }
  static TextContainer text_node(NodeId node) { return {Kind::TextNode, node, 0}; }
  friend auto operator<=>(const TextContainer&, const TextContainer&) = default;
};

enum class RangeSyntax : std::uint8_t { Css, Srcset };

struct WholeAttributeTarget {
  NodeId node = 0;
  std::uint32_t attribute = 0;
  friend bool operator==(const WholeAttributeTarget&, const WholeAttributeTarget&) = default;
};

struct RangeTarget {
  TextContainer container;
  ByteRange range;
  RangeSyntax syntax = RangeSyntax::Css;
  friend bool operator==(const RangeTarget&, const RangeTarget&) = default;
};

using RewriteTarget = std::variant<WholeAttributeTarget, RangeTarget>;

struct DocumentResources {
  std::vector<DiscoveredDocumentResource> resources;
  // The target of each resource, indexed by its identifier (an ordered map with dense keys).
  std::vector<RewriteTarget> targets;

  // Replaces the given references of `doc` (the document this result was made from, unchanged since) in
  // place: whole attributes take the URL as it is, srcset candidates the bare URL, CSS references
  // url("..."). Then removes every "data-kestrane-css-base" mark. References left out stay as they are.
  // A failure leaves earlier replacements in place; the caller discards the document.
  model::Result<void> rewrite(Document& doc, const std::map<ResourceId, std::string>& replacements) const;
};

// Whether resource `id` of `found` (discovered in `doc`) is the href of an SVG `use` element naming a file
// other than a data: URL. The browser draws such a reference only from a same-origin file, never from the
// data: URL an artifact would embed, so it cannot be shown offline.
bool is_external_svg_use(const Document& doc, const DocumentResources& found, ResourceId id);

// The state of one run.
class DiscoveryContext {
 public:
  explicit DiscoveryContext(std::uint64_t limit) : limit_(limit) {}

  // Trims the text; adds nothing for an empty text or, with `skip_fragments`, a fragment-only one.
  model::Result<void> add_reference(NodeId node, std::string reference, ResourceKind kind, RewriteTarget target,
                                    bool skip_fragments, const base::Url& base);
  // Scans CSS text and adds every reference it names (fragment-only ones skipped).
  model::Result<void> add_css_references(NodeId node, TextContainer container, std::string_view css, ResourceKind kind,
                                         const base::Url& base);
  // Splits a srcset value and adds every candidate URL.
  model::Result<void> add_srcset_references(NodeId node, std::uint32_t attribute, std::string_view value,
                                            const base::Url& base);

  std::uint64_t capacity() const;
  DocumentResources take() && { return std::move(result_); }

 private:
  DocumentResources result_;
  std::uint64_t limit_;
};

// Fails with "kestrane.resource.limit" past `limit` references and "kestrane.resource.url" for a reference
// (or a stylesheet base) that does not resolve; no partial result.
model::Result<DocumentResources> discover_document_resources_bounded(const Document& doc, const base::Url& base,
                                                                     std::uint64_t limit);

}  // namespace kestrane::document
