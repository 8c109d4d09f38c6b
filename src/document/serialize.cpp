/*
 * Turns a Document node and its subtree back into HTML text, written piece by piece to a ByteSink.
 * Each entry point builds a Writer, which opens the starting node and then drains a stack of
 * frames. Opening an element writes its start tag and pushes a frame of its children, and popping
 * that frame writes the end tag. The parent element's name decides whether text is escaped, and
 * the first failed write stops all further output.
 */
#include "document/serialize.hpp"

#include <vector>

namespace kestrane::document {
namespace {

// Copies s in unreplaced runs: `run` marks the first byte not yet written, and each special byte
// flushes [run, i) before writing its entity. For "a<b", i=1 flushes "a", writes "&lt;" and sets
// run=2, and the final write sends "b". The quotation mark is replaced only in attributes, and the
// apostrophe is never replaced.
bool write_escaped(base::ByteSink& sink, std::string_view s, bool attribute, bool xml_safe) {
  std::size_t run = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    std::string_view rep;
    std::size_t width = 1;
    switch (c) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"':
        if (!attribute) continue;
        rep = "&quot;";
        break;
      // 0xC2 0xA0 is U+00A0 in UTF-8, so both bytes become one entity and width 2 makes i skip the
      // 0xA0. A 0xC2 followed by anything else, or at the end of s, is copied unchanged.
      case '\xC2':
        if (i + 1 >= n || s[i + 1] != '\xA0') continue;
        rep = xml_safe ? "&#160;" : "&nbsp;";
        width = 2;
        break;
      default: continue;
    }
    if (i > run && !sink.write(s.substr(run, i - run))) return false;
    if (!sink.write(rep)) return false;
    i += width - 1;
    run = i + 1;
  }
  return run >= n || sink.write(s.substr(run));
}

// Only these names in the HTML namespace make text raw. A null parent or an SVG script escapes its
// text, and so do noscript and textarea.
bool is_raw_text_parent(const QualifiedName* parent) {
  if (parent == nullptr || parent->ns != Namespace::Html) return false;
  const std::string_view n = parent->local_name.view();
  return n == "style" || n == "script" || n == "xmp" || n == "iframe" || n == "noembed" || n == "noframes" ||
         n == "plaintext";
}

// A bare xmlns attribute gets no prefix, and any namespace not listed gets the literal
// "unknown_namespace:".
std::string_view attribute_prefix(const QualifiedName& name) {
  switch (name.ns) {
    case Namespace::None: return "";
    case Namespace::Xml: return "xml:";
    case Namespace::XLink: return "xlink:";
    case Namespace::Xmlns: return name.local_name == "xmlns" ? "" : "xmlns:";
    default: return "unknown_namespace:";
  }
}

// Explicit-stack writer so that any depth is written without recursion.
class Writer {
 public:
  Writer(const Document& doc, base::ByteSink& sink, SerializeOptions options)
      : doc_(doc), sink_(sink), options_(options) {}

  // Each pass either opens the top frame's next child, passing that frame's name as the child's
  // parent, or pops a finished frame and writes the end tag it carries. f is not used after open,
  // since open may push onto frames_ and move it.
  bool node(NodeId id, const QualifiedName* parent) {
    if (!open(id, parent)) return false;
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.next < f.kids->size()) {
        NodeId child = (*f.kids)[f.next++];
        if (!open(child, f.name)) return false;
        continue;
      }
      // Copied before pop_back, which destroys the frame that f refers to.
      const ElementData* closing = f.closing;
      frames_.pop_back();
      if (closing) {
        if (!sink_.write("</") || !sink_.write(closing->name.local_name.view()) || !sink_.write(">")) return false;
      }
    }
    return true;
  }

 private:
  struct Frame {
    const std::vector<NodeId>* kids;
    std::size_t next;
    const QualifiedName* name;   // parent name for the children
    const ElementData* closing;  // element whose end tag follows the children, if any
  };

  // Writes what comes before a node's children and pushes a frame for them.
  bool open(NodeId id, const QualifiedName* parent) {
    if (!doc_.contains(id)) return true;
    const Node& n = doc_.nodes[id];
    auto& s = sink_;
    const bool xml = options_.xml_safe;
    switch (n.data.index()) {
      case 0:  // document
        // A document node writes nothing itself; its children inherit the caller's parent name and
        // get no end tag.
        frames_.push_back(Frame{&n.children, 0, parent, nullptr});
        return true;
      case 1: {
        const auto& d = std::get<DoctypeData>(n.data);
        if (!s.write("<!DOCTYPE ") || !s.write(d.name.view())) return false;
        // SYSTEM is written only when there is no public identifier; after a public one, the
        // system identifier follows bare. Both are escaped as attribute values.
        if (!d.public_id.empty()) {
          if (!s.write(" PUBLIC \"") || !write_escaped(s, d.public_id, true, xml) || !s.write("\"")) return false;
          if (!d.system_id.empty()) {
            if (!s.write(" \"") || !write_escaped(s, d.system_id, true, xml) || !s.write("\"")) return false;
          }
        } else if (!d.system_id.empty()) {
          if (!s.write(" SYSTEM \"") || !write_escaped(s, d.system_id, true, xml) || !s.write("\"")) return false;
        }
        return s.write(">");
      }
      case 2: {
        const auto& t = std::get<TextData>(n.data).contents;
        if (is_raw_text_parent(parent)) return s.write(t.view());
        return write_escaped(s, t, false, xml);
      }
      case 3: return s.write("<!--") && s.write(std::get<CommentData>(n.data).contents.view()) && s.write("-->");
      case 4: {
        const auto& e = std::get<ElementData>(n.data);
        if (!s.write("<") || !s.write(e.name.local_name.view())) return false;
        for (const Attribute& a : e.attrs) {
          if (!s.write(" ") || !s.write(attribute_prefix(a.name)) || !s.write(a.name.local_name.view()) ||
              !s.write("=\"") || !write_escaped(s, a.value, true, xml) || !s.write("\"")) {
            return false;
          }
        }
        if (!s.write(">")) return false;
        // A void element pushes no frame, so any children it holds and its end tag are never
        // written.
        if (is_void_element(e.name)) return true;
        const std::vector<NodeId>* kids = &n.children;
        // An HTML template writes the children of its content node instead of its own, when that
        // node exists.
        if (e.name.is_html("template") && e.template_contents && doc_.contains(*e.template_contents)) {
          kids = &doc_.nodes[*e.template_contents].children;
        }
        frames_.push_back(Frame{kids, 0, &e.name, &e});
        return true;
      }
      case 5: {
        const auto& p = std::get<ProcessingInstructionData>(n.data);
        return s.write("<?") && s.write(p.target.view()) && s.write(" ") && s.write(p.contents.view()) && s.write(">");
      }
    }
    return true;
  }

  const Document& doc_;
  base::ByteSink& sink_;
  SerializeOptions options_;
  std::vector<Frame> frames_;
};

}  // namespace

bool is_void_element(const QualifiedName& name) {
  if (name.ns != Namespace::Html) return false;
  static constexpr std::string_view kVoid[] = {"area",  "base",  "basefont", "bgsound", "br",    "col",
                                               "embed", "frame", "hr",       "img",     "input", "keygen",
                                               "link",  "meta",  "param",    "source",  "track", "wbr"};
  for (std::string_view v : kVoid) {
    if (name.local_name == v) return true;
  }
  return false;
}

bool write_escaped_attribute(base::ByteSink& sink, std::string_view value, SerializeOptions options) {
  return write_escaped(sink, value, true, options.xml_safe);
}

bool write_escaped_text(base::ByteSink& sink, std::string_view value, SerializeOptions options) {
  return write_escaped(sink, value, false, options.xml_safe);
}

bool serialize_node(const Document& doc, NodeId id, const QualifiedName* parent_name, base::ByteSink& sink,
                    SerializeOptions options) {
  return Writer(doc, sink, options).node(id, parent_name);
}

bool serialize_children(const Document& doc, NodeId id, const QualifiedName* parent_name, base::ByteSink& sink,
                        SerializeOptions options) {
  if (!doc.contains(id)) return true;
  Writer w(doc, sink, options);
  for (NodeId child : doc.nodes[id].children) {
    if (!w.node(child, parent_name)) return false;
  }
  return true;
}

std::string serialize_document(const Document& doc, SerializeOptions options) {
  // The success flag of the write is dropped, and the result is whatever the buffer received.
  base::BufferSink sink;
  (void)serialize_children(doc, doc.root, nullptr, sink, options);
  return std::move(sink).take();
}

std::string serialize_subtree(const Document& doc, NodeId id, SerializeOptions options) {
  base::BufferSink sink;
  const QualifiedName* parent = nullptr;
  // The parent name is used only when the node's parent is in the document and is an element. A
  // text node inside an HTML script therefore comes out unescaped.
  if (doc.contains(id) && doc.nodes[id].parent && doc.contains(*doc.nodes[id].parent)) {
    if (const ElementData* e = doc.nodes[*doc.nodes[id].parent].element()) parent = &e->name;
  }
  (void)serialize_node(doc, id, parent, sink, options);
  return std::move(sink).take();
}

}  // namespace kestrane::document
