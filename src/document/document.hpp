// The in-memory HTML document: an arena of nodes addressed by 32-bit ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "document/text.hpp"
#include "model/error/error.hpp"

namespace kestrane::document {

using NodeId = std::uint32_t;

enum class Namespace : std::uint8_t { None, Html, Svg, MathMl, XLink, Xml, Xmlns };

// The namespace name ("" for no namespace).
std::string_view namespace_uri(Namespace ns);

// Names are interned per parse: elements and attributes of one name share one buffer.
struct QualifiedName {
  Namespace ns = Namespace::None;
  Text prefix;  // empty: no prefix
  Text local_name;

  static QualifiedName html(std::string_view local) { return {Namespace::Html, {}, Text(local)}; }
  static QualifiedName plain(std::string_view local) { return {Namespace::None, {}, Text(local)}; }
  bool is_html(std::string_view local) const { return ns == Namespace::Html && local_name == local; }
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

struct Attribute {
  QualifiedName name;
  Text value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct DocumentData {};
struct DoctypeData {
  Text name;
  Text public_id;
  Text system_id;
};
struct TextData {
  Text contents;
};
struct CommentData {
  Text contents;
};
struct ElementData {
  QualifiedName name;
  std::vector<Attribute> attrs;
  std::optional<NodeId> template_contents;
  bool mathml_annotation_xml_integration_point = false;
};
struct ProcessingInstructionData {
  Text target;
  Text contents;
};

using NodeData = std::variant<DocumentData, DoctypeData, TextData, CommentData, ElementData, ProcessingInstructionData>;

struct Node {
  std::optional<NodeId> parent;
  std::vector<NodeId> children;
  NodeData data;

  const ElementData* element() const { return std::get_if<ElementData>(&data); }
  ElementData* element() { return std::get_if<ElementData>(&data); }
  bool is_html_element(std::string_view local) const {
    const ElementData* e = element();
    return e != nullptr && e->name.is_html(local);
  }
};

// The value of the first attribute with no namespace and exactly this local name.
std::optional<std::string_view> attribute_value(const std::vector<Attribute>& attrs, std::string_view local_name);

enum class QuirksMode : std::uint8_t { NoQuirks, LimitedQuirks, Quirks };

class Document;
struct InlineFrame;                        // document/frames.hpp
enum class FallbackSearch : std::uint8_t;  // document/frames.hpp

// Pre-order walk from the root: an element, then its template content holder's subtree, then its children.
// Reads the tree at every step; never recurses.
class DocumentWalk {
 public:
  DocumentWalk(const Document& doc, NodeId start);
  std::optional<NodeId> next();

  // Range-for support.
  class iterator {
   public:
    iterator() = default;
    explicit iterator(DocumentWalk* w) : w_(w) { ++*this; }
    NodeId operator*() const { return cur_; }
    iterator& operator++() {
      auto n = w_->next();
      if (n)
        cur_ = *n;
      else
        w_ = nullptr;
      return *this;
    }
    bool operator==(const iterator& o) const { return w_ == o.w_; }

   private:
    DocumentWalk* w_ = nullptr;
    NodeId cur_ = 0;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  const Document* doc_;
  std::vector<NodeId> stack_;
};

class Document {
 public:
  // The largest id a node can have.
  static constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 32;

  // An empty arena (no root node yet); parse() is the usual way to get a document.
  Document() = default;

  // Parses any bytes as HTML (never fails: markup is repaired, malformed UTF-8 replaced).
  static Document parse(std::string_view bytes);

  std::vector<Node> nodes;
  NodeId root = 0;
  std::vector<std::string> errors;
  QuirksMode quirks_mode = QuirksMode::NoQuirks;

  bool contains(NodeId id) const { return id < nodes.size(); }

  model::Result<NodeId> create_node(NodeData data);
  model::Result<void> append_child(NodeId parent, NodeId child);
  model::Result<void> prepend_child(NodeId parent, NodeId child);
  void detach(NodeId id);

  DocumentWalk walk() const { return DocumentWalk(*this, root); }
  std::optional<NodeId> find_html_element(std::string_view local_name) const;
  std::optional<NodeId> find_svg_root() const;

  // Frame embedding and visual fallbacks (document/frames.hpp).
  using FrameResult = model::Result<void>;
  model::Result<NodeId> frame_owner(std::uint32_t frame_index) const;
  std::vector<InlineFrame> inline_frames() const;
  FrameResult replace_inline_frame(const InlineFrame& frame, std::string_view srcdoc,
                                   std::optional<std::uint64_t> frame_id);
  FrameResult embed_captured_frame_at_path(const std::vector<std::uint32_t>& owner_path, std::string_view html,
                                           std::uint64_t frame_id);
  FrameResult resolve_visual_fallback(std::string_view fallback_id, std::string_view url);
  model::Result<FallbackSearch> resolve_visual_fallback_at_depth(std::string_view fallback_id, std::string_view url,
                                                                 std::uint16_t depth);

 private:
  void remove_from_parent(NodeId id);
  // Test seam for the node limit; the real limit is kMaxNodes.
  friend struct DocumentTestAccess;
  std::uint64_t node_limit_ = kMaxNodes;
};

}  // namespace kestrane::document
