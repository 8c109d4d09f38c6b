/*
 * Builds a flat table of a page's DOM from CDP node descriptions taken with pierce set, so shadow
 * roots and frame content documents are included, and works out which nested frame indices lead to
 * a given frame owner. read_pierced_dom fetches the document root at depth 0 and adds it. It then
 * asks DOM.describeNode for every node whose children were left out and adds those replies too.
 * add records each node once under its backend id and queues unexplored nodes in pending_.
 * frame_owner_path walks from an owner up through content documents and uses frame_index to count
 * owners in document order within each document.
 */
#include "chromium/page/pierced_dom.hpp"

#include <algorithm>
#include <utility>

#include "chromium/transport/client.hpp"

namespace kestrane::chromium::page {

namespace json = base::json;
using boost::asio::awaitable;
using model::KestraneError;

namespace {

// Gives nothing for a non-object node or for a missing or non-integer backendNodeId.
std::optional<std::int64_t> backend_of(const json::Value& node) {
  const json::Value* id = node.is_object() ? node.get("backendNodeId") : nullptr;
  return id != nullptr && id->is_integer() ? id->as_i64() : std::nullopt;
}

// Gives an empty view when the key is absent or not a string, so name comparisons simply fail.
std::string_view text_of(const json::Value& node, std::string_view key) {
  const json::Value* value = node.get(key);
  const auto* string = value != nullptr ? value->as_string() : nullptr;
  return string != nullptr ? std::string_view(*string) : std::string_view();
}

}  // namespace

// Takes either the document root, which must be the first node ever added, or a fresh description
// of a node already in the table, whose children are then filled in. Nodes are walked depth-first
// through a stack of pointers into top, so top must outlive the call.
model::Result<void> PiercedDom::add(const json::Value& top) {
  struct Pending {
    const json::Value* node;
    std::uint32_t index;
  };
  std::vector<Pending> stack;
  // Creates the node (nothing for user-agent shadow roots or a node seen before) and queues its parts.
  auto make = [&](const json::Value& node, std::uint32_t parent,
                  Link link) -> model::Result<std::optional<std::uint32_t>> {
    std::optional<std::int64_t> backend = backend_of(node);
    if (!backend)
      return base::err(
          KestraneError("kestrane.browser.cdp_shape", "described DOM node has no backend node identifier"));
    // A backend id already in the table yields no new node, so a node reached twice keeps its
    // first parent.
    if (by_backend_.contains(*backend)) return std::optional<std::uint32_t>();
    const json::Value* type = node.get("nodeType");
    // A shadow link decides the kind before nodeType does. Only nodeType 9 (document) and 1
    // (element) are classified here; other node types keep the kind a Node starts with.
    const std::optional<std::int64_t> node_type = type != nullptr ? type->as_i64() : std::nullopt;
    Node made;
    made.backend = *backend;
    made.link = link;
    made.parent = parent;
    if (link == Link::Shadow) {
      const std::string_view mode = text_of(node, "shadowRootType");
      // User-agent shadow roots are left out together with their subtrees.
      if (mode == "user-agent") return std::optional<std::uint32_t>();
      made.kind = Kind::ShadowRoot;
      made.closed = mode == "closed";
    } else if (node_type == 9) {
      made.kind = Kind::Document;
    } else if (node_type == 1) {
      const std::string_view name = text_of(node, "localName");
      const json::Value* svg = node.get("isSVG");
      // Only HTML iframe and frame elements own frames; an SVG element with the same local name
      // stays a plain element.
      const bool html_frame = (name == "iframe" || name == "frame") && !(svg != nullptr && svg->as_bool() == true);
      made.kind = html_frame ? Kind::FrameOwner : Kind::Element;
    }
    // nodes_ only grows, so an index stays valid once it is stored.
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(std::move(made));
    by_backend_.emplace(*backend, index);
    stack.push_back({&node, index});
    return std::optional<std::uint32_t>(index);
  };

  std::optional<std::int64_t> top_backend = backend_of(top);
  if (!top_backend)
    return base::err(KestraneError("kestrane.browser.cdp_shape", "described DOM node has no backend node identifier"));
  bool children_only = false;
  // When a node is described again and its children are already known, the reply adds nothing.
  if (auto known = by_backend_.find(*top_backend); known != by_backend_.end()) {
    if (nodes_[known->second].children_known) return {};
    stack.push_back({&top, known->second});
    children_only = true;
  } else {
    // A new top node is accepted only into an empty table, so the first call must pass the
    // document root.
    if (!nodes_.empty())
      return base::err(
          KestraneError("kestrane.browser.cdp_shape", "described DOM node is not part of the session's document"));
    // The root is recorded as its own parent (index 0) and is marked by Link::Root.
    KESTRANE_TRY(make(top, 0, Link::Root));
  }

  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    const json::Value& node = *item.node;
    const json::Value* children = node.get("children");
    if (children != nullptr && children->is_array()) {
      nodes_[item.index].children_known = true;
      for (const json::Value& child : *children->as_array()) {
        KESTRANE_TRY_ASSIGN(std::optional<std::uint32_t> made, make(child, item.index, Link::Child));
        if (made) nodes_[item.index].children.push_back(*made);
      }
    } else {
      const json::Value* count = node.get("childNodeCount");
      const bool more = count != nullptr && count->is_integer() && count->as_i64().value_or(0) > 0;
      // A node described again without its children is taken as childless rather than asked for forever.
      if (more && !children_only) {
        // Queued for a later DOM.describeNode; read_pierced_dom drains this queue.
        pending_.push_back(nodes_[item.index].backend);
      } else {
        nodes_[item.index].children_known = true;
      }
    }
    if (children_only) {
      children_only = false;  // the described node's roots and document were taken when it was first seen
      continue;
    }
    if (const json::Value* roots = node.get("shadowRoots"); roots != nullptr && roots->is_array()) {
      for (const json::Value& root : *roots->as_array()) {
        KESTRANE_TRY_ASSIGN(std::optional<std::uint32_t> made, make(root, item.index, Link::Shadow));
        // Only the first shadow root created becomes the host's shadow_root; any others are still
        // added to the table.
        if (made && !nodes_[item.index].shadow_root) nodes_[item.index].shadow_root = *made;
      }
    }
    if (const json::Value* document = node.get("contentDocument"); document != nullptr && document->is_object()) {
      KESTRANE_TRY_ASSIGN(std::optional<std::uint32_t> made, make(*document, item.index, Link::ContentDocument));
      if (made) nodes_[item.index].content_document = *made;
    }
  }
  return {};
}

// Returns the queued backend ids and empties the queue, so each id is handed out once.
std::vector<std::int64_t> PiercedDom::take_pending() { return std::exchange(pending_, {}); }

// Lists the closed shadow roots among the nodes added so far, in the order they were added.
std::vector<std::int64_t> PiercedDom::closed_shadow_roots() const {
  std::vector<std::int64_t> roots;
  for (const Node& node : nodes_) {
    if (node.kind == Kind::ShadowRoot && node.closed) roots.push_back(node.backend);
  }
  return roots;
}

// Counts the frame owners met before owner in a depth-first, document-order walk from document.
// Content documents are not entered, so frames in nested documents are not counted. Example:
// document children [A, H], where H has child C and a shadow root holding B; the order is A (0), C
// (1), B (2).
std::optional<std::uint32_t> PiercedDom::frame_index(std::uint32_t document, std::uint32_t owner) const {
  std::uint32_t count = 0;
  std::vector<std::uint32_t> stack{document};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    const std::uint32_t index = stack.back();
    stack.pop_back();
    if (node.kind == Kind::FrameOwner) {
      if (index == owner) return count;
      ++count;
    }
    // The shadow tree is pushed first so that it is visited after the host's light subtree.
    if (node.shadow_root) stack.push_back(*node.shadow_root);
    for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) stack.push_back(*child);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> PiercedDom::frame_owner_path(std::int64_t owner) const {
  auto found = by_backend_.find(owner);
  // Gives nothing when the backend id is unknown or does not name an iframe or frame element.
  if (found == by_backend_.end() || nodes_[found->second].kind != Kind::FrameOwner) return std::nullopt;
  std::vector<std::uint32_t> path;
  std::uint32_t current = found->second;
  while (true) {
    std::uint32_t document = current;
    // Climbs parents through elements and shadow hosts to the nearest Document; reaching the root
    // without finding one fails.
    while (nodes_[document].kind != Kind::Document) {
      if (nodes_[document].link == Link::Root) return std::nullopt;
      document = nodes_[document].parent;
    }
    std::optional<std::uint32_t> index = frame_index(document, current);
    if (!index) return std::nullopt;
    path.push_back(*index);
    // The walk stops at the top document; a content document continues with the frame owner that
    // holds it.
    if (nodes_[document].link != Link::ContentDocument) break;
    current = nodes_[document].parent;
    if (nodes_[current].kind != Kind::FrameOwner) return std::nullopt;
  }
  // Indices were collected innermost first. Reversing puts the top document's index first: owner X
  // at index 1 in the top document, holding Y at index 0, gives [1, 0].
  std::reverse(path.begin(), path.end());
  return path;
}

// DOM.getDocument at depth 0 returns only the root and its child count, so the tree is loaded in
// chunks of kPiercedDomChunkDepth levels through DOM.describeNode.
awaitable<model::Result<PiercedDom>> read_pierced_dom(const CdpClient& client, std::string session_id) {
  PiercedDom dom;
  json::Value params = json::Object{{"depth", 0}, {"pierce", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value document,
                         co_await client.command("DOM.getDocument", std::move(params), session_id));
  const json::Value* root = document.get("root");
  if (root == nullptr)
    co_return base::err(KestraneError("kestrane.browser.cdp_shape", "DOM.getDocument reply has no root"));
  KESTRANE_CO_TRY(dom.add(*root));
  std::vector<std::int64_t> work = dom.take_pending();
  // Work is taken last-in first-out, and each reply's newly pending nodes join the list, until no
  // node with unknown children remains.
  while (!work.empty()) {
    const std::int64_t backend = work.back();
    work.pop_back();
    json::Value describe = json::Object{{"backendNodeId", backend}, {"depth", kPiercedDomChunkDepth}, {"pierce", true}};
    auto described = co_await client.command("DOM.describeNode", std::move(describe), session_id);
    if (!described) {
      // The node left the document since it was listed: its subtree is gone with it.
      if (described.error().code == "kestrane.browser.cdp_command") continue;
      co_return base::err(std::move(described).error());
    }
    const json::Value* node = described.value().get("node");
    if (node == nullptr)
      co_return base::err(KestraneError("kestrane.browser.cdp_shape", "DOM.describeNode reply has no node"));
    KESTRANE_CO_TRY(dom.add(*node));
    for (std::int64_t more : dom.take_pending()) work.push_back(more);
  }
  co_return dom;
}

}  // namespace kestrane::chromium::page
