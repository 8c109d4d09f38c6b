/*
 * Applies resource URL replacements by splicing byte ranges into the original text instead of
 * reprinting it. rewrite_ranges checks every range and the final size first, then builds the
 * output in one pass; the stylesheet rewrite maps ids to stored ranges, while the document rewrite
 * sets whole attributes directly, batches range edits per text and then strips
 * data-kestrane-css-base marks.
 */
#include "document/transform/rewrite.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "document/css/escape.hpp"
#include "document/transform/discover.hpp"

namespace kestrane::document {
namespace {

model::KestraneError rewrite_error(std::string message) {
  return model::KestraneError("kestrane.resource.rewrite", model::ErrorStage::Resource, std::move(message));
}

// A position is a valid cut when it is the end or its byte is not a UTF-8 continuation byte
// (10xxxxxx); the second byte of a two-byte character fails.
bool on_boundary(std::string_view text, std::size_t pos) {
  return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

std::string css_url_replacement(std::string_view url) { return "url(\"" + css::escape_css_string(url) + "\")"; }

model::Result<std::string> rewrite_ranges(std::string_view text, std::vector<Replacement> replacements) {
  // Stable, so ranges with equal starts keep caller order: insertions "1" then "2" at 1, then
  // {1,3} to "Y", give "a12Y".
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.first.start < b.first.start; });
  std::size_t previous_end = 0;
  std::size_t size = text.size();
  for (const auto& [range, replacement] : replacements) {
    // An empty range at previous_end passes because start equals it; an empty range sorted after a
    // longer one with the same start fails.
    if (range.start < previous_end || range.end < range.start || range.end > text.size() ||
        !on_boundary(text, range.start) || !on_boundary(text, range.end)) {
      return base::err(rewrite_error("resource rewrite ranges overlap or are outside their source text"));
    }
    // Cannot wrap, since each range is already known to lie inside the text and after the last.
    // Tracing "abcdef" with the test's five edits, size goes 7, 8, 7, 7, 8.
    size -= range.end - range.start;
    if (replacement.size() > std::numeric_limits<std::size_t>::max() - size) {
      return base::err(rewrite_error("resource rewrite size overflow"));
    }
    size += replacement.size();
    previous_end = range.end;
  }
  // Exceeding the stored-text limit fails before any allocation.
  if (size > kMaxRewrittenText) return base::err(rewrite_error("resource rewrite result exceeds the text size limit"));
  std::string out;
  // reserve may throw bad_alloc or length_error; both become an error result.
  try {
    out.reserve(size);
  } catch (const std::bad_alloc&) {
    return base::err(rewrite_error("resource rewrite allocation failed"));
  } catch (const std::length_error&) {
    return base::err(rewrite_error("resource rewrite allocation failed"));
  }
  std::size_t at = 0;
  for (const auto& [range, replacement] : replacements) {
    out.append(text.substr(at, range.start - at));
    out.append(replacement);
    at = range.end;
  }
  out.append(text.substr(at));
  return out;
}

model::Result<std::string> css::CssResources::rewrite(const std::map<ResourceId, std::string>& replacements) const {
  std::vector<Replacement> list;
  list.reserve(replacements.size());
  // Every id must have a stored range; map order does not matter since rewrite_ranges sorts, and
  // an empty map returns the source unchanged.
  for (const auto& [id, url] : replacements) {
    auto range = ranges.find(id);
    if (range == ranges.end()) {
      return base::err(model::KestraneError("kestrane.resource.identifier", model::ErrorStage::Resource,
                                            "CSS resource " + std::to_string(id) + " has no rewrite range"));
    }
    list.emplace_back(range->second, css_url_replacement(url));
  }
  return rewrite_ranges(source, std::move(list));
}

model::Result<void> DocumentResources::rewrite(Document& doc,
                                               const std::map<ResourceId, std::string>& replacements) const {
  auto attribute_of = [&doc](NodeId node, std::uint32_t index) -> model::Result<Attribute*> {
    ElementData* e = doc.contains(node) ? doc.nodes[node].element() : nullptr;
    if (e == nullptr) return base::err(rewrite_error("resource attribute owner is unavailable"));
    if (index >= e->attrs.size()) return base::err(rewrite_error("resource attribute is unavailable"));
    return &e->attrs[index];
  };

  // Range edits are grouped per container because their offsets refer to the original text, so all
  // edits to one text go through a single rewrite_ranges call.
  std::map<TextContainer, std::vector<Replacement>> edits;
  for (const auto& [id, url] : replacements) {
    if (id >= targets.size()) {
      return base::err(model::KestraneError("kestrane.resource.identifier", model::ErrorStage::Resource,
                                            "resource " + std::to_string(id) + " has no document target"));
    }
    const RewriteTarget& target = targets[id];
    if (const auto* whole = std::get_if<WholeAttributeTarget>(&target)) {
      KESTRANE_TRY_ASSIGN(Attribute * attr, attribute_of(whole->node, whole->attribute));
      attr->value = Text(url);
    } else {
      const auto& range = std::get<RangeTarget>(target);
      // srcset candidates take the raw URL; CSS references get url("...") around the escaped URL.
      edits[range.container].emplace_back(range.range,
                                          range.syntax == RangeSyntax::Srcset ? url : css_url_replacement(url));
    }
  }

  for (auto& [container, list] : edits) {
    if (container.kind == TextContainer::Kind::AttributeValue) {
      KESTRANE_TRY_ASSIGN(Attribute * attr, attribute_of(container.node, container.attribute));
      KESTRANE_TRY_ASSIGN(std::string text, rewrite_ranges(attr->value, std::move(list)));
      attr->value = Text(text);
    } else {
      auto* node = doc.contains(container.node) ? std::get_if<TextData>(&doc.nodes[container.node].data) : nullptr;
      if (node == nullptr) return base::err(rewrite_error("resource CSS text is unavailable"));
      KESTRANE_TRY_ASSIGN(std::string text, rewrite_ranges(node->contents, std::move(list)));
      node->contents = Text(text);
    }
  }

  // Ids are collected before any element is changed; then every element loses its no-namespace
  // data-kestrane-css-base attribute, even when no replacement was given.
  std::vector<NodeId> ids;
  for (NodeId id : doc.walk()) ids.push_back(id);
  for (NodeId id : ids) {
    ElementData* e = doc.contains(id) ? doc.nodes[id].element() : nullptr;
    if (e == nullptr) continue;
    std::erase_if(e->attrs, [](const Attribute& a) {
      return a.name.ns == Namespace::None && a.name.local_name == "data-kestrane-css-base";
    });
  }
  return {};
}

}  // namespace kestrane::document
