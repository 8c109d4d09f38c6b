/*
 * Walks the top document and every frame document parsed from srcdoc, using an explicit stack
 * instead of recursion. WalkState carries what accumulates across documents: the frame ids seen,
 * the document count, how many documents hold repair or state programs, and the resource tally.
 * For each document, check_document rejects transient markers, then runs the repair, state,
 * scroll, active-content, frame and reference checks in that order. check_frames pushes each
 * frame's parsed document onto the stack. Once the stack is empty, validate_artifact_documents
 * compares the totals with the manifest and reconciles the resources.
 */
#include "document/artifact/verify_documents.hpp"

#include <charconv>
#include <set>
#include <unordered_map>
#include <vector>

#include "document/artifact/content_security_policy.hpp"
#include "document/artifact/inspect.hpp"
#include "document/artifact/layout.hpp"
#include "document/artifact/state_script.hpp"
#include "document/artifact/verify_active_content.hpp"
#include "document/artifact/verify_resources.hpp"
#include "document/transform/repair/repair_script.hpp"
#include "document/transform/repair/validate_repair_tree.hpp"
#include "document/transform/safe_static_policy.hpp"
#include "model/repair/repair_tree.hpp"

namespace kestrane::document {

namespace {

using model::KestraneError;

std::optional<std::string_view> element_id(const Node& node) {
  const ElementData* e = node.element();
  return e == nullptr ? std::nullopt : attribute_value(e->attrs, "id");
}

bool is_html_script_with_id(const Node& node, std::string_view id) {
  return node.is_html_element("script") && element_id(node) == id;
}

// Besides being a CSP meta, the element needs the owned id, a content attribute and exactly three
// attributes in all. An element with any extra attribute does not count as the policy.
bool is_policy_element(const Node& node) {
  const ElementData* e = node.element();
  return e != nullptr && SafeStaticPolicy::is_meta_content_security_policy(e->name, e->attrs) &&
         attribute_value(e->attrs, "id") == kCspId && e->attrs.size() == 3 && attribute_value(e->attrs, "content");
}

// The elements the HTML parser clones while it reshapes misnested markup.
bool is_formatting_element(const ElementData& e) {
  static constexpr std::string_view kNames[] = {"a",    "b", "big",   "code",   "em",     "font", "i",
                                                "nobr", "s", "small", "strike", "strong", "tt",   "u"};
  if (e.name.ns != Namespace::Html) return false;
  for (std::string_view name : kNames) {
    if (e.name.local_name == name) return true;
  }
  return false;
}

// `copy` is what the parser makes of `original`: the same formatting element with the same attributes.
bool is_parser_copy(const ElementData& original, const ElementData& copy) {
  // Name and the whole attribute list must both be equal, so a copy that differs in any attribute
  // value counts as a second use of the marker.
  return is_formatting_element(copy) && copy.name == original.name && copy.attrs == original.attrs;
}

bool is_frame_element(const ElementData& e) { return e.name.is_html("iframe") || e.name.is_html("frame"); }

// Elements of the document in walk order.
std::vector<NodeId> elements_of(const Document& doc) {
  std::vector<NodeId> out;
  for (NodeId id : doc.walk()) {
    if (doc.contains(id) && doc.nodes[id].element() != nullptr) out.push_back(id);
  }
  return out;
}

// An unsigned 64-bit decimal with an optional "+"; messages as the integer parser words them.
model::Result<std::uint64_t> parse_frame_id(std::string_view text) {
  auto invalid = [](const char* why) {
    return base::err(
        KestraneError("kestrane.verification.frames", std::string("captured frame identifier is invalid: ") + why));
  };
  if (text.empty()) return invalid("cannot parse integer from empty string");
  // A lone "+" leaves no digits and is invalid, and a leading "-" fails the digit check.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  if (digits.empty()) return invalid("invalid digit found in string");
  // Digits are checked first because from_chars stops at the first non-digit and would accept a
  // prefix such as "12" from "12a".
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // After the digit check only overflow can fail, for example 18446744073709551616 (2^64).
  if (ec == std::errc::result_out_of_range) return invalid("number too large to fit in target type");
  return value;
}

// State shared by the whole walk: the top document is walked first, and each frame document is
// checked later against the same counters.
struct WalkState {
  const model::ArtifactManifest& manifest;
  bool state_restoration;
  bool is_top = true;
  // Starts with 1, the top document's id, so every frame must use 2 or more. documents likewise
  // starts at 1 for the top.
  std::set<std::uint64_t> frame_ids{1};
  std::uint32_t documents = 1;
  // repaired and with_state count documents that hold those programs, and repaired stops at
  // UINT32_MAX.
  std::uint32_t repaired = 0;
  std::uint32_t with_state = 0;
  ResourceTally tally;
};

// A document with neither repair data nor repair script passes, unless some element carries a
// data-kestrane-node marker. Otherwise it needs exactly one of each, the manifest must say
// applied, and both must be direct head children. The script must equal the program named by the
// manifest digest, the data must read and validate as a repair tree, and the root marker must be
// present.
model::Result<void> check_structural_repair(const Document& doc, const std::vector<NodeId>& elements, WalkState& st) {
  auto repair = [](std::string message) {
    return base::err(KestraneError("kestrane.verification.structural_repair", std::move(message)));
  };
  std::vector<NodeId> data, scripts;
  bool marked = false;
  for (NodeId id : elements) {
    const Node& n = doc.nodes[id];
    const ElementData& e = *n.element();
    // Data counts only with both id and type. A repair-data id with another type is left to the
    // active-content check.
    if (n.is_html_element("script") && attribute_value(e.attrs, "id") == kRepairDataId &&
        attribute_value(e.attrs, "type") == kRepairDataType) {
      data.push_back(id);
    }
    if (is_html_script_with_id(n, kRepairScriptId)) scripts.push_back(id);
    marked = marked || attribute_value(e.attrs, "data-kestrane-node").has_value();
  }
  if (data.empty() && scripts.empty()) {
    if (marked) return repair("artifact contains structural markers without repair data");
    return {};
  }
  if (data.size() != 1 || scripts.size() != 1 || !st.manifest.structural_repair.applied) {
    return repair("structural repair requires one data record and one owned script");
  }
  // Exactly two attributes on the data (its id and type) and one on the script (its id), so
  // nothing else can sit beside them.
  if (doc.nodes[data[0]].element()->attrs.size() != 2 || doc.nodes[scripts[0]].element()->attrs.size() != 1 ||
      !is_direct_head_child(doc, data[0]) || !is_direct_head_child(doc, scripts[0])) {
    return repair("structural repair records must be direct children of the document head");
  }
  const auto& digest = st.manifest.structural_repair.script_sha256;
  // With no digest, or one that names no known program, the script cannot match.
  const RepairProgram* program = digest ? structural_repair_program(digest->bytes()) : nullptr;
  if (program == nullptr || text_contents(doc, scripts[0]) != program->text) {
    return repair("structural repair script does not match its manifest digest");
  }
  auto tree = model::repair::read_structural_repair_tree(text_contents(doc, data[0]));
  if (!tree) return repair("structural repair data is malformed: " + tree.error().text());
  if (auto valid = validate_repair_tree(*tree); !valid) return repair(valid.error().message);
  // The parser itself copies formatting elements with their attributes (adoption agency, reconstruction of
  // active formatting elements), so a marked <b> may come back several times. The repair program takes the
  // first element of each marker and drops the copies; a repeated marker is accepted only on such a copy.
  std::unordered_map<std::string_view, const ElementData*> markers;
  for (NodeId id : elements) {
    const ElementData& e = *doc.nodes[id].element();
    if (auto m = attribute_value(e.attrs, "data-kestrane-node")) {
      // emplace keeps the first element for each marker value, and every later element with that
      // value is compared against it.
      auto [first, inserted] = markers.emplace(*m, &e);
      if (!inserted && !is_parser_copy(*first->second, e)) {
        return repair("artifact structural repair markers are duplicated");
      }
    }
  }
  if (!markers.contains("0")) return repair("artifact structural repair root marker is missing");
  // Stops at the maximum instead of wrapping, so a large count can never read as zero.
  if (st.repaired != UINT32_MAX) ++st.repaired;
  return {};
}

// Finds every HTML script with the state id, and more than one fails. A single one must carry only
// its id, sit directly in head and equal the embedded program byte for byte. Presence must then
// match exactly the case of the top document of a normal artifact.
model::Result<void> check_state_restoration(const Document& doc, const std::vector<NodeId>& elements, WalkState& st) {
  auto active = [](std::string message) {
    return base::err(KestraneError("kestrane.verification.active_content", std::move(message)));
  };
  std::vector<NodeId> found;
  for (NodeId id : elements) {
    if (is_html_script_with_id(doc.nodes[id], kStateScriptId)) found.push_back(id);
  }
  if (found.size() > 1) return active("artifact contains duplicate state restoration programs");
  const bool present = found.size() == 1;
  if (present) {
    if (doc.nodes[found[0]].element()->attrs.size() != 1 || !is_direct_head_child(doc, found[0])) {
      return active("artifact state restoration program is outside the document head");
    }
    if (text_contents(doc, found[0]) != state_restoration_script()) {
      return active("artifact state restoration program does not match the artifact format");
    }
  }
  // In a frame document is_top is false, so a state script there sets present against false and
  // fails. A top document of a normal artifact without one fails the same way.
  if (present != (st.state_restoration && st.is_top)) {
    return active("state restoration must be owned by the top artifact document");
  }
  if (present) ++st.with_state;
  return {};
}

// In every document, each scroll mark on any element must parse as a coordinate. The top document
// must also carry x and y on its html root, and they must equal the manifest's view state as
// numbers, so "1e3" on the root matches "1000" in the manifest.
model::Result<void> check_scroll_state(const Document& doc, const std::vector<NodeId>& elements, const WalkState& st) {
  static constexpr std::string_view kMarks[] = {"data-kestrane-scroll-x", "data-kestrane-scroll-y",
                                                "data-kestrane-scroll-left", "data-kestrane-scroll-top"};
  for (NodeId id : elements) {
    for (const Attribute& a : doc.nodes[id].element()->attrs) {
      // Namespaced attributes with the same local name are not checked.
      if (a.name.ns != Namespace::None) continue;
      for (std::string_view mark : kMarks) {
        if (a.name.local_name == mark) KESTRANE_TRY(parse_scroll_coordinate(a.value));
      }
    }
  }
  if (!st.is_top) return {};
  auto manifest_error = [](std::string message) {
    return base::err(KestraneError("kestrane.verification.manifest", std::move(message)));
  };
  auto html = doc.find_html_element("html");
  if (!html) return manifest_error("artifact has no HTML root for captured view state");
  const auto& attrs = doc.nodes[*html].element()->attrs;
  auto x = attribute_value(attrs, "data-kestrane-scroll-x");
  if (!x) return manifest_error("artifact root has no horizontal scroll state");
  auto y = attribute_value(attrs, "data-kestrane-scroll-y");
  if (!y) return manifest_error("artifact root has no vertical scroll state");
  KESTRANE_TRY_ASSIGN(double root_x, parse_scroll_coordinate(*x));
  KESTRANE_TRY_ASSIGN(double root_y, parse_scroll_coordinate(*y));
  KESTRANE_TRY_ASSIGN(double view_x, parse_scroll_coordinate(st.manifest.view_state.scroll_x));
  KESTRANE_TRY_ASSIGN(double view_y, parse_scroll_coordinate(st.manifest.view_state.scroll_y));
  if (root_x != view_x || root_y != view_y)
    return manifest_error("artifact root scroll state differs from its manifest");
  return {};
}

// Each iframe or frame must lack frame-base metadata and src, and must have srcdoc and a frame id
// that parses to 2 or more and has not been seen yet. Every accepted frame adds a document, and
// the count may not exceed the manifest's frames. With frames 2, the top counts 1, the first frame
// makes 2, and a second frame element then fails before its srcdoc is parsed.
model::Result<void> check_frames(const Document& doc, const std::vector<NodeId>& elements, WalkState& st,
                                 std::vector<Document>& stack) {
  auto frames = [](std::string message) { return KestraneError("kestrane.verification.frames", std::move(message)); };
  for (NodeId id : elements) {
    const ElementData& e = *doc.nodes[id].element();
    if (!is_frame_element(e)) continue;
    if (attribute_value(e.attrs, "data-kestrane-frame-base")) {
      return base::err(frames("artifact contains transient frame collection metadata"));
    }
    const auto frame_id = attribute_value(e.attrs, "data-kestrane-frame-id");
    const auto srcdoc = attribute_value(e.attrs, "srcdoc");
    // src is rejected before srcdoc and the frame id are required, and the error records whether
    // those two were present.
    if (attribute_value(e.attrs, "src")) {
      return base::err(frames("captured frames must use embedded document content")
                           .with_detail("hasFrameId", frame_id.has_value())
                           .with_detail("hasSrcdoc", srcdoc.has_value()));
    }
    if (!srcdoc) return base::err(frames("captured frame has no embedded document content"));
    if (!frame_id) return base::err(frames("captured frame has no stable frame identifier"));
    KESTRANE_TRY_ASSIGN(std::uint64_t value, parse_frame_id(*frame_id));
    if (value < 2 || !st.frame_ids.insert(value).second) {
      return base::err(frames("captured frame identifier is invalid or duplicated"));
    }
    if (st.documents == UINT32_MAX) return base::err(frames("artifact frame count exceeds the supported range"));
    if (st.documents >= st.manifest.frames)
      return base::err(frames("artifact contains more frames than its manifest records"));
    // The frame document is parsed now but checked only when popped, so frames are checked
    // last-pushed-first.
    stack.push_back(Document::parse(*srcdoc));
    ++st.documents;
  }
  return {};
}

// Order matters: is_top is cleared only at the end, so the first call sees it true during the
// state and scroll checks, and every later call sees it false.
model::Result<void> check_document(const Document& doc, WalkState& st, std::vector<Document>& stack) {
  const std::vector<NodeId> elements = elements_of(doc);
  for (NodeId id : elements) {
    // This mark belongs to stylesheet collection and may not remain in a finished artifact.
    if (attribute_value(doc.nodes[id].element()->attrs, "data-kestrane-css-base")) {
      return base::err(KestraneError("kestrane.verification.reference",
                                     "artifact contains transient stylesheet collection metadata"));
    }
  }
  KESTRANE_TRY(check_structural_repair(doc, elements, st));
  KESTRANE_TRY(check_state_restoration(doc, elements, st));
  KESTRANE_TRY(check_scroll_state(doc, elements, st));
  KESTRANE_TRY(validate_active_content(doc));
  KESTRANE_TRY(check_frames(doc, elements, st, stack));
  KESTRANE_TRY(validate_document_references(doc, st.tally));
  st.is_top = false;
  return {};
}

}  // namespace

bool is_direct_head_child(const Document& doc, NodeId id) {
  auto head = doc.find_html_element("head");
  // False when the document has no head element.
  return head && doc.contains(id) && doc.nodes[id].parent == head;
}

// Counts policy elements across the whole tree, not only in head, so a second one anywhere fails.
// The single one must be the first child of head, and its content must equal the policy rebuilt
// from the manifest and the mode.
model::Result<void> validate_csp(const Document& doc, const model::ArtifactManifest& manifest, bool state_restoration) {
  std::optional<NodeId> policy;
  std::size_t count = 0;
  for (NodeId id : doc.walk()) {
    if (doc.contains(id) && is_policy_element(doc.nodes[id])) {
      ++count;
      if (!policy) policy = id;
    }
  }
  const std::string expected = content_security_policy_with_state_restoration(manifest, state_restoration);
  auto head = doc.find_html_element("head");
  // count == 1 is tested first and && stops there, so *policy is read only when a policy was
  // found.
  const bool ok = count == 1 && head && doc.nodes[*policy].parent == head && !doc.nodes[*head].children.empty() &&
                  doc.nodes[*head].children.front() == *policy &&
                  attribute_value(doc.nodes[*policy].element()->attrs, "content") == expected;
  if (!ok) {
    return base::err(KestraneError("kestrane.verification.csp",
                                   "artifact content security policy is missing, misplaced, or inconsistent"));
  }
  return {};
}

model::Result<void> validate_artifact_documents(const Document& top, const model::ArtifactManifest& manifest,
                                                bool state_restoration) {
  // is_top starts true, and frame_ids holds only 1, the top document's id.
  WalkState st{manifest, state_restoration, true, {1}, 1, 0, 0, {}};
  // The top document is only read; frame documents are parsed from their srcdoc text onto the stack.
  std::vector<Document> stack;
  KESTRANE_TRY(check_document(top, st, stack));
  while (!stack.empty()) {
    // The document is moved out and popped before its check, because check_document may push onto
    // this same vector while it runs.
    Document doc = std::move(stack.back());
    stack.pop_back();
    KESTRANE_TRY(check_document(doc, st, stack));
  }
  // check_frames never lets documents exceed manifest.frames, so only too few documents can fail
  // here.
  if (st.documents != manifest.frames) {
    return base::err(KestraneError("kestrane.verification.frames", "artifact frame count does not match its manifest"));
  }
  // Ids must be exactly 1 to frames with no gap. With frames 3, {1,2,3} passes, while {1,2,5}
  // stops matching at the third id.
  std::uint64_t expected_id = 1;
  bool complete = st.frame_ids.size() == manifest.frames;
  for (std::uint64_t id : st.frame_ids) complete = complete && id == expected_id++;
  if (!complete) {
    return base::err(
        KestraneError("kestrane.verification.frames", "artifact frame identifiers are incomplete or duplicated"));
  }
  // Compares presence only: any repaired document requires applied, and applied requires at least
  // one repaired document.
  if ((st.repaired > 0) != manifest.structural_repair.applied) {
    return base::err(KestraneError("kestrane.verification.structural_repair",
                                   "artifact structural repair records do not match the manifest"));
  }
  // Exactly one state program in a normal artifact and none in a sandboxed one, since
  // check_state_restoration accepts it only in the top document.
  if (st.with_state != (state_restoration ? 1u : 0u)) {
    return base::err(KestraneError("kestrane.verification.active_content",
                                   "artifact state restoration does not match its execution policy"));
  }
  // The resources tallied across all documents by validate_document_references are reconciled with
  // the manifest as the final check.
  return reconcile_resources(st.tally, manifest);
}

}  // namespace kestrane::document
