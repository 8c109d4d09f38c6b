// Writes a Document, or one node of it, back out as HTML text into a byte sink.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/sink.hpp"
#include "document/document.hpp"

namespace kestrane::document {

struct SerializeOptions {
  // Writes U+00A0 as "&#160;" instead of "&nbsp;" (undefined in XML), for SVG documents embedded as
  // image/svg+xml.
  bool xml_safe = false;
};

// The children of the root, in order, with no parent name.
std::string serialize_document(const Document& doc, SerializeOptions options = {});
// The node and its subtree, with its parent's name when the parent is an element.
std::string serialize_subtree(const Document& doc, NodeId id, SerializeOptions options = {});

// Write the node (or each child of it) and its subtree. `parent_name` is the name of the element whose
// children are being written, or null at the top. An id that names no node writes nothing. Return false
// at the sink's first failed write (what was written stays written; nothing more is written).
bool serialize_node(const Document& doc, NodeId id, const QualifiedName* parent_name, base::ByteSink& sink,
                    SerializeOptions options = {});
bool serialize_children(const Document& doc, NodeId id, const QualifiedName* parent_name, base::ByteSink& sink,
                        SerializeOptions options = {});

// Attribute value (or doctype identifier) with "&", quotation mark, "<", ">" and U+00A0 replaced.
bool write_escaped_attribute(base::ByteSink& sink, std::string_view value, SerializeOptions options = {});
// Text with "&", "<", ">" and U+00A0 replaced.
bool write_escaped_text(base::ByteSink& sink, std::string_view value, SerializeOptions options = {});

bool is_void_element(const QualifiedName& name);

}  // namespace kestrane::document
