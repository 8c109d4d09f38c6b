/*
 * Implements Document's frame operations. They find frame owners by index, list frames carrying
 * "srcdoc", rewrite those frames' attributes, embed a captured frame through a chain of nested
 * srcdoc documents, and give a marked fallback image its picture. A nested document is parsed from
 * its owner's "srcdoc" text into a local Document and changed there. It is then written back
 * through serialize_nested, which refuses output that is not valid UTF-8. The attribute helpers
 * match only no-namespace attributes, by local name.
 */
#include "document/transform/frames.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "document/serialize.hpp"

namespace kestrane::document {
namespace {

using model::KestraneError;

// Removes every matching attribute, not just the first; a namespaced attribute with the same local
// name stays.
void remove_attributes(std::vector<Attribute>& attrs, std::string_view local_name) {
  std::erase_if(attrs,
                [&](const Attribute& a) { return a.name.ns == Namespace::None && a.name.local_name == local_name; });
}

// The returned pointer is into attrs, so any later erase or push_back on that vector may
// invalidate it.
Attribute* first_attribute(std::vector<Attribute>& attrs, std::string_view local_name) {
  for (Attribute& a : attrs) {
    if (a.name.ns == Namespace::None && a.name.local_name == local_name) return &a;
  }
  return nullptr;
}

// A nested document written out for its owner's "srcdoc"; `what` names it in the messages.
model::Result<std::string> serialize_nested(const Document& doc, std::string_view what) {
  std::string bytes = serialize_document(doc);
  if (auto bad = base::utf8_validate(bytes)) {
    return base::err(
        KestraneError("kestrane.artifact.serialize", std::string(what) + " is not UTF-8: " + bad->message()));
  }
  return bytes;
}

}  // namespace

bool is_frame_element(const Node& node) { return node.is_html_element("iframe") || node.is_html_element("frame"); }

// Iterative pre-order walk with an explicit stack. A frame's index is the count of frames popped
// before it, so index 1 is the second frame reached.
model::Result<NodeId> Document::frame_owner(std::uint32_t frame_index) const {
  std::vector<NodeId> stack{root};
  std::uint64_t count = 0;
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    // Ids that are not part of the document are skipped.
    if (!contains(id)) continue;
    const Node& n = nodes[id];
    if (is_frame_element(n)) {
      if (count == frame_index) return id;
      ++count;
    }
    // Children are pushed in reverse so the first child is popped next, keeping document order.
    stack.insert(stack.end(), n.children.rbegin(), n.children.rend());
    const ElementData* e = n.element();
    // Template contents are pushed after the template's children, so they are popped first: frames
    // in a shadow root come before the host's other children ("a, s, l, b" in the tests). Only an
    // HTML template with a shadowrootmode attribute is entered, whatever the attribute's value,
    // even empty.
    if (e != nullptr && e->template_contents && n.is_html_element("template") &&
        attribute_value(e->attrs, "shadowrootmode")) {
      stack.push_back(*e->template_contents);
    }
  }
  // The error carries the requested index, so callers can see how far the count got.
  return base::err(KestraneError("kestrane.frame.owner", "captured frame owner is absent from the parent document")
                       .with_detail("frameIndex", frame_index));
}

std::vector<InlineFrame> Document::inline_frames() const {
  std::vector<InlineFrame> out;
  for (NodeId id : walk()) {
    if (!contains(id) || !is_frame_element(nodes[id])) continue;
    const auto& attrs = nodes[id].element()->attrs;
    auto srcdoc = attribute_value(attrs, "srcdoc");
    // An empty srcdoc still counts; only frames without the attribute are skipped.
    if (!srcdoc) continue;
    InlineFrame frame{id, std::string(*srcdoc), std::nullopt, false};
    if (auto base = attribute_value(attrs, "data-kestrane-frame-base")) frame.base_url = std::string(*base);
    // Records only whether the id attribute is present; its value is not read.
    frame.has_frame_id = attribute_value(attrs, "data-kestrane-frame-id").has_value();
    out.push_back(std::move(frame));
  }
  return out;
}

Document::FrameResult Document::replace_inline_frame(const InlineFrame& frame, std::string_view srcdoc,
                                                     std::optional<std::uint64_t> frame_id) {
  ElementData* e = contains(frame.node) ? nodes[frame.node].element() : nullptr;
  if (e == nullptr)
    return base::err(KestraneError("kestrane.frame.owner", "inline frame owner is absent from the document"));
  Attribute* value = first_attribute(e->attrs, "srcdoc");
  if (value == nullptr)
    return base::err(KestraneError("kestrane.frame.owner", "inline frame owner has no srcdoc attribute"));
  // Written before the erase and push_back below, which may move elements and invalidate `value`.
  value->value = Text(srcdoc);
  remove_attributes(e->attrs, "data-kestrane-frame-base");
  // Without a new id the existing id attribute stays untouched. With one, any old id is removed
  // and the new one is appended last.
  if (frame_id) {
    remove_attributes(e->attrs, "data-kestrane-frame-id");
    e->attrs.push_back(Attribute{QualifiedName::plain("data-kestrane-frame-id"), Text(std::to_string(*frame_id))});
  }
  return {};
}

Document::FrameResult Document::embed_captured_frame_at_path(const std::vector<std::uint32_t>& owner_path,
                                                             std::string_view html, std::uint64_t frame_id) {
  // An empty path names no owner, so it fails before anything is looked up.
  if (owner_path.empty()) return base::err(KestraneError("kestrane.frame.owner", "captured frame owner path is empty"));
  // Descend without recursion: documents[k] holds the owner of owner_path[k] at owners[k].
  std::vector<Document> nested;  // documents below this one, outermost first
  std::vector<NodeId> owners;
  // Level k finds frame owner_path[k] in document k. For path {0, 1}: frame 0 of this document,
  // whose srcdoc is parsed, then frame 1 inside that parse.
  for (std::size_t k = 0; k < owner_path.size(); ++k) {
    // `doc` is not used after nested.push_back below, which may reallocate and invalidate the
    // reference.
    Document& doc = k == 0 ? *this : nested[k - 1];
    KESTRANE_TRY_ASSIGN(NodeId owner, doc.frame_owner(owner_path[k]));
    owners.push_back(owner);
    // The last owner is the embedding target, so it needs no srcdoc of its own.
    if (k + 1 == owner_path.size()) break;
    const ElementData* e = doc.nodes[owner].element();
    auto srcdoc = e ? attribute_value(e->attrs, "srcdoc") : std::nullopt;
    if (!srcdoc)
      return base::err(
          KestraneError("kestrane.frame.owner", "captured frame owner path enters a frame with no embedded document"));
    Document inner = Document::parse(*srcdoc);
    nested.push_back(std::move(inner));
  }

  // Embed into the innermost document, then write each nested document back into its owner.
  {
    // With a one-step path there are no nested documents, and the owner in this document is
    // changed directly.
    Document& doc = nested.empty() ? *this : nested.back();
    ElementData* e = doc.nodes[owners.back()].element();
    if (e == nullptr)
      return base::err(KestraneError("kestrane.frame.owner", "captured frame owner is not an HTML element"));
    // The captured html replaces any src and srcdoc. Other attributes keep their order, and the
    // new srcdoc and id go last ("title=t;srcdoc=…;data-kestrane-frame-id=12;").
    remove_attributes(e->attrs, "src");
    remove_attributes(e->attrs, "srcdoc");
    e->attrs.push_back(Attribute{QualifiedName::plain("srcdoc"), Text(html)});
    e->attrs.push_back(Attribute{QualifiedName::plain("data-kestrane-frame-id"), Text(std::to_string(frame_id))});
  }
  // Serialise every level first, so this document changes only once all of them have succeeded.
  std::vector<std::string> texts(nested.size());
  // Counts k down from the innermost nested document to the outermost, with an unsigned-safe loop.
  for (std::size_t k = nested.size(); k-- > 0;) {
    // Level k's owner of level k+1 gets level k+1's finished text. The innermost owner was already
    // filled above, so it is skipped. That srcdoc exists because the descent parsed level k+1 from
    // it.
    if (k + 1 < nested.size()) {
      ElementData* e = nested[k].nodes[owners[k + 1]].element();
      first_attribute(e->attrs, "srcdoc")->value = Text(texts[k + 1]);
    }
    // A serialization failure returns here, before this document's own owner is touched.
    KESTRANE_TRY_ASSIGN(texts[k], serialize_nested(nested[k], "nested frame document"));
  }
  if (!nested.empty()) {
    // owners[0] is rechecked and its srcdoc looked up again rather than held from the descent.
    ElementData* e = contains(owners[0]) ? nodes[owners[0]].element() : nullptr;
    if (e == nullptr)
      return base::err(KestraneError("kestrane.frame.owner", "captured frame owner is not an HTML element"));
    Attribute* srcdoc = first_attribute(e->attrs, "srcdoc");
    if (srcdoc == nullptr)
      return base::err(KestraneError("kestrane.frame.owner", "captured frame owner path changed during embedding"));
    srcdoc->value = Text(texts[0]);
  }
  return {};
}

model::Result<FallbackSearch> Document::resolve_visual_fallback_at_depth(std::string_view fallback_id,
                                                                         std::string_view url, std::uint16_t depth) {
  // Checked before any search, so depth 65 is refused even when nothing is there to find.
  if (depth > kMaxFallbackDepth) {
    return base::err(KestraneError("kestrane.frame.depth", "inline frame depth exceeds the visual fallback limit"));
  }
  // The first element carrying the marker wins, and the search stops there.
  for (Node& n : nodes) {
    ElementData* e = n.element();
    if (e == nullptr) continue;
    // The marker value must equal fallback_id exactly; "F1" does not match "f1".
    auto marked = std::find_if(e->attrs.begin(), e->attrs.end(), [&](const Attribute& a) {
      return a.name.ns == Namespace::None && a.name.local_name == "data-kestrane-visual-fallback" &&
             a.value == fallback_id;
    });
    if (marked == e->attrs.end()) continue;
    // Drops every marker and every src on the element, then appends a single src at the end.
    remove_attributes(e->attrs, "data-kestrane-visual-fallback");
    remove_attributes(e->attrs, "src");
    e->attrs.push_back(Attribute{QualifiedName::plain("src"), Text(url)});
    return FallbackSearch::Found;
  }
  // Each inline frame's srcdoc is parsed fresh and searched recursively, one level deeper.
  for (const InlineFrame& frame : inline_frames()) {
    Document nested = Document::parse(frame.srcdoc);
    KESTRANE_TRY_ASSIGN(FallbackSearch found, nested.resolve_visual_fallback_at_depth(
                                                  fallback_id, url, static_cast<std::uint16_t>(depth + 1)));
    if (found == FallbackSearch::NotFound) continue;
    // Only a level where the marker was found is serialized and written back; other frames' srcdoc
    // stay unchanged.
    KESTRANE_TRY_ASSIGN(std::string text, serialize_nested(nested, "inline visual fallback document"));
    ElementData* e = contains(frame.node) ? nodes[frame.node].element() : nullptr;
    if (e == nullptr)
      return base::err(KestraneError("kestrane.frame.owner", "inline visual fallback frame owner is absent"));
    Attribute* srcdoc = first_attribute(e->attrs, "srcdoc");
    if (srcdoc == nullptr)
      return base::err(KestraneError("kestrane.frame.owner", "inline visual fallback frame has no embedded document"));
    srcdoc->value = Text(text);
    return FallbackSearch::Found;
  }
  return FallbackSearch::NotFound;
}

Document::FrameResult Document::resolve_visual_fallback(std::string_view fallback_id, std::string_view url) {
  // Searching starts at depth 0, this document; a search that finds nothing becomes an error
  // carrying the id.
  KESTRANE_TRY_ASSIGN(FallbackSearch found, resolve_visual_fallback_at_depth(fallback_id, url, 0));
  if (found == FallbackSearch::NotFound) {
    return base::err(KestraneError("kestrane.transform.visual_fallback",
                                   "visual fallback marker is absent from the collected document")
                         .with_detail("fallbackId", std::string(fallback_id)));
  }
  return {};
}

}  // namespace kestrane::document
