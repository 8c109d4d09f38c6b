/*
 * Parses the structural repair tree from JSON text without recursing over its nesting.
 * read_structural_repair_tree finds "documentElement" and hands its value to read_node, which
 * keeps one Frame per open node in a vector. A frame buffers the keys met before "kind" and
 * replays them once the variant is known. It then reads the remaining keys from the source and
 * pushes a frame for each child of a list. A finished node is popped and appended to its parent's
 * list, and the last one popped is the result.
 */
#include "model/repair/repair_tree.hpp"

#include <array>
#include <memory>

#include "base/json/record.hpp"

namespace kestrane::model::repair {

namespace json = base::json;

// Compares all six fields; nested nodes compare through vector and variant equality, which calls
// back into these operators.
bool operator==(const RepairElement& a, const RepairElement& b) {
  return a.marker == b.marker && a.namespace_uri == b.namespace_uri && a.name == b.name && a.children == b.children &&
         a.template_content == b.template_content && a.shadow_mode == b.shadow_mode;
}
bool operator==(const RepairText& a, const RepairText& b) { return a.value == b.value; }
bool operator==(const RepairComment& a, const RepairComment& b) { return a.value == b.value; }
bool operator==(const RepairNode& a, const RepairNode& b) { return a.value == b.value; }

namespace {

// Order matches Kind's values: read_variant gives the index of the matching word, so "comment"
// yields 2, which is cast to Kind::comment.
constexpr std::array<std::string_view, 3> kKinds = {"element", "text", "comment"};
// Completes the type error for a node that is not an object, such as an array.
constexpr std::string_view kNodeExpecting = "internally tagged enum RepairNode";

enum class Kind { element = 0, text = 1, comment = 2 };

// Fields of the three variants; a key outside a variant's own list is ignored.
enum class FieldId { marker, namespace_uri, name, children, template_content, shadow_mode, value, unknown };

// Fields are looked up within the variant. "value" is unknown to an element, and every key but
// "value" is unknown to text and comment, so such keys are skipped rather than refused.
FieldId field_of(Kind kind, std::string_view key) {
  if (kind == Kind::element) {
    if (key == "marker") return FieldId::marker;
    if (key == "namespace") return FieldId::namespace_uri;
    if (key == "name") return FieldId::name;
    if (key == "children") return FieldId::children;
    if (key == "templateContent") return FieldId::template_content;
    if (key == "shadowMode") return FieldId::shadow_mode;
    return FieldId::unknown;
  }
  return key == "value" ? FieldId::value : FieldId::unknown;
}

// Indexed by FieldId's numeric order, so it must follow the enum; it has no entry for unknown.
std::string_view field_name(FieldId id) {
  constexpr std::array<std::string_view, 7> names = {"marker",          "namespace",  "name", "children",
                                                     "templateContent", "shadowMode", "value"};
  return names[static_cast<std::size_t>(id)];
}

// begin reads keys up to "kind", held replays the buffered keys, keys reads the rest of the
// object, and list reads a child array.
enum class Phase { begin, held, keys, list };

// One node being read. Keys that come before "kind" are held back as values and read through a value
// reader once the variant is known; lists of child nodes are read element by element, each child getting
// a frame of its own on the stack.
struct Frame {
  explicit Frame(json::Source* s) : source(s) {}

  json::Source* source;
  Phase phase = Phase::begin;
  Kind kind = Kind::element;
  json::Object held;
  std::size_t next_held = 0;
  // The reader over the held value being read (a held list of children stays open across frames).
  std::unique_ptr<json::ValueReader> held_reader;
  // One bit per FieldId, shared by held and live keys, so a field given twice is refused whichever
  // side of "kind" each copy sits on.
  unsigned seen = 0;
  RepairElement element;
  std::string value;
  // The list being filled (children or template content), where it is read from, and where to resume once
  // it closes. Frames move when the stack grows, so the list is named, not pointed to.
  bool filling_template = false;
  json::Source* list_source = nullptr;
  Phase after_list = Phase::keys;
};

// For name, FieldId value 2, the bit is 1u << 2 = 4.
bool mark_seen(Frame& f, FieldId id) {
  unsigned bit = 1u << static_cast<unsigned>(id);
  if (f.seen & bit) return false;
  f.seen |= bit;
  return true;
}

// Reads a field's value from `in`. A list field only opens its array and sets the frame up to read it.
json::Read<void> read_field(Frame& f, FieldId id, std::string_view key, json::Source& in, Phase resume) {
  // Unknown keys return before mark_seen, so they are never recorded and may repeat freely.
  if (id == FieldId::unknown) return in.skip_value();
  if (!mark_seen(f, id)) return base::err(json::duplicate_field(key));
  switch (id) {
    case FieldId::marker: {
      KESTRANE_TRY_ASSIGN(f.element.marker, json::read_string(in));
      break;
    }
    case FieldId::namespace_uri: {
      KESTRANE_TRY_ASSIGN(f.element.namespace_uri, json::read_string(in));
      break;
    }
    case FieldId::name: {
      KESTRANE_TRY_ASSIGN(f.element.name, json::read_string(in));
      break;
    }
    case FieldId::shadow_mode: {
      KESTRANE_TRY_ASSIGN(f.element.shadow_mode, json::read_optional(in, json::read_string));
      break;
    }
    case FieldId::value: {
      KESTRANE_TRY_ASSIGN(f.value, json::read_string(in));
      break;
    }
    case FieldId::children:
    case FieldId::template_content: {
      KESTRANE_TRY_ASSIGN(json::Kind k, in.peek());
      if (k != json::Kind::array) return base::err(json::type_error(in, "a sequence"));
      KESTRANE_TRY(in.begin_array());
      f.filling_template = id == FieldId::template_content;
      // When a held key is replayed, `in` is the frame's held_reader, owned through a unique_ptr
      // so this pointer stays valid when the stack's vector reallocates.
      f.list_source = &in;
      f.after_list = resume;
      f.phase = Phase::list;
      break;
    }
    case FieldId::unknown: break;
  }
  return {};
}

json::Read<RepairNode> finish_node(Frame& f) {
  if (f.kind == Kind::element) {
    // children, templateContent and shadowMode may be absent and keep their defaults.
    for (FieldId id : {FieldId::marker, FieldId::namespace_uri, FieldId::name}) {
      if (!(f.seen & (1u << static_cast<unsigned>(id)))) return base::err(json::missing_field(field_name(id)));
    }
    return RepairNode{std::move(f.element)};
  }
  if (!(f.seen & (1u << static_cast<unsigned>(FieldId::value)))) return base::err(json::missing_field("value"));
  if (f.kind == Kind::text) return RepairNode{RepairText{std::move(f.value)}};
  return RepairNode{RepairComment{std::move(f.value)}};
}

// Reads one node (and everything below it) from `in`, without recursion.
json::Read<RepairNode> read_node(json::Source& in) {
  std::vector<Frame> stack;
  stack.emplace_back(&in);
  std::optional<RepairNode> done;
  while (!stack.empty()) {
    Frame& f = stack.back();
    switch (f.phase) {
      case Phase::begin: {
        KESTRANE_TRY_ASSIGN(json::Kind k, f.source->peek());
        if (k != json::Kind::object) return base::err(json::type_error(*f.source, kNodeExpecting));
        KESTRANE_TRY(f.source->begin_object());
        bool tagged = false;
        while (!tagged) {
          // Each key before "kind" has its whole value buffered, so a children list placed ahead
          // of "kind" is held in memory and replayed later.
          KESTRANE_TRY_ASSIGN(auto key, f.source->next_key());
          if (!key) return base::err(json::missing_field("kind"));
          if (*key == "kind") {
            KESTRANE_TRY_ASSIGN(std::size_t kind, json::read_variant(*f.source, kKinds));
            f.kind = static_cast<Kind>(kind);
            tagged = true;
          } else {
            std::string name(*key);
            KESTRANE_TRY_ASSIGN(json::Value v, f.source->read_value());
            f.held.push_back(std::move(name), std::move(v));
          }
        }
        f.phase = Phase::held;
        break;
      }
      case Phase::held: {
        if (f.next_held == f.held.size()) {
          f.held_reader.reset();
          f.phase = Phase::keys;
          break;
        }
        // A new reader replaces the previous one. Any list that reader opened was read to its end
        // before the frame came back to held, so nothing still reads from it.
        const auto& [key, value] = *(f.held.begin() + static_cast<std::ptrdiff_t>(f.next_held++));
        f.held_reader = std::make_unique<json::ValueReader>(value);
        KESTRANE_TRY(read_field(f, field_of(f.kind, key), key, *f.held_reader, Phase::held));
        break;
      }
      case Phase::keys: {
        KESTRANE_TRY_ASSIGN(auto key, f.source->next_key());
        if (!key) {
          // The object has closed, so the required fields are checked. The node then moves into
          // the parent's children or template content, as chosen when the parent opened that list.
          KESTRANE_TRY_ASSIGN(RepairNode node, finish_node(f));
          stack.pop_back();
          if (stack.empty()) {
            done = std::move(node);
          } else {
            Frame& parent = stack.back();
            (parent.filling_template ? parent.element.template_content : parent.element.children)
                .push_back(std::move(node));
          }
          break;
        }
        // The first "kind" ended the begin phase, so this one is a repeat.
        if (*key == "kind") return base::err(json::duplicate_field("kind"));
        std::string name(*key);
        KESTRANE_TRY(read_field(f, field_of(f.kind, name), name, *f.source, Phase::keys));
        break;
      }
      case Phase::list: {
        KESTRANE_TRY_ASSIGN(bool more, f.list_source->next_element());
        if (!more) {
          f.phase = f.after_list;
          break;
        }
        // Copied before emplace_back, since the push may reallocate and leave `f` dangling; the
        // child reads its object from the list's source.
        json::Source* child_source = f.list_source;
        stack.emplace_back(child_source);  // `f` is not used after this
        break;
      }
    }
  }
  // done is set when the root frame pops; every other way out of the loop returns an error.
  return std::move(*done);
}

}  // namespace

json::Read<StructuralRepairTree> read_structural_repair_tree(std::string_view text) {
  return json::read_text(text, [](json::Source& in) -> json::Read<StructuralRepairTree> {
    KESTRANE_TRY_ASSIGN(json::Kind k, in.peek());
    if (k != json::Kind::object) return base::err(json::type_error(in, "struct StructuralRepairTree"));
    KESTRANE_TRY(in.begin_object());
    std::optional<RepairNode> root;
    while (true) {
      KESTRANE_TRY_ASSIGN(auto key, in.next_key());
      if (!key) break;
      if (*key != "documentElement") {
        KESTRANE_TRY(in.skip_value());
        continue;
      }
      // Refused at the second key, before its value is read.
      if (root) return base::err(json::duplicate_field("documentElement"));
      KESTRANE_TRY_ASSIGN(RepairNode node, read_node(in));
      root = std::move(node);
    }
    if (!root) return base::err(json::missing_field("documentElement"));
    return StructuralRepairTree{std::move(*root)};
  });
}

}  // namespace kestrane::model::repair
