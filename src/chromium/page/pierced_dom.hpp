// A session's DOM as DevTools describes it with shadow roots (closed ones included) and same-process frame
// documents pierced: what an in-page script cannot see of closed roots, read from outside the page.
//
//   KESTRANE_CO_TRY_ASSIGN(PiercedDom dom, co_await read_pierced_dom(client, session_id));
//   for (std::int64_t root : dom.closed_shadow_roots()) ...;
//   std::optional<std::vector<std::uint32_t>> path = dom.frame_owner_path(owner_backend_node);
//
// The tree is read in bounded-depth pieces (`DOM.describeNode`), so a deep page never produces a reply
// nested deeper than the JSON reader accepts; every walk over it uses an explicit stack.
//
// Thread safety: a PiercedDom is a plain value; one thread at a time may build it, any number may read
// a finished one. read_pierced_dom runs on the caller's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "model/result.hpp"

namespace kestrane::chromium {
class CdpClient;
}

namespace kestrane::chromium::page {

// Children levels one `DOM.describeNode` asks for. Each level nests at most four JSON levels (children,
// node, shadow roots, root), so a reply stays well inside the reader's depth limit.
inline constexpr int kPiercedDomChunkDepth = 20;

class PiercedDom {
 public:
  enum class Kind : std::uint8_t { Document, Element, FrameOwner, ShadowRoot, Other };

  // Adds the reply's node: the first call gives the session's document; later calls describe a node
  // listed by `pending()` and contribute its children. Fails on a node without a backend identifier.
  model::Result<void> add(const base::json::Value& node);

  // Nodes whose children were cut off by the description depth and still need describing.
  std::vector<std::int64_t> take_pending();

  // Backend node identifiers of every closed shadow root, in the order found.
  std::vector<std::int64_t> closed_shadow_roots() const;

  // The owner's frame index in each document from the session's document down to the owner's own
  // (frame order: document order, each shadow root's tree right after its host's light subtree, no
  // template contents), or nothing when the node is unknown or not a frame owner.
  std::optional<std::vector<std::uint32_t>> frame_owner_path(std::int64_t owner) const;

  std::size_t size() const { return nodes_.size(); }

 private:
  enum class Link : std::uint8_t { Root, Child, Shadow, ContentDocument };
  struct Node {
    std::int64_t backend = 0;
    Kind kind = Kind::Other;
    bool closed = false;
    bool children_known = false;
    Link link = Link::Root;
    std::uint32_t parent = 0;
    std::optional<std::uint32_t> shadow_root;
    std::optional<std::uint32_t> content_document;
    std::vector<std::uint32_t> children;
  };

  std::optional<std::uint32_t> frame_index(std::uint32_t document, std::uint32_t owner) const;

  std::vector<Node> nodes_;
  std::unordered_map<std::int64_t, std::uint32_t> by_backend_;
  std::vector<std::int64_t> pending_;
};

// Reads the whole pierced DOM of `session_id` (the session's document and its same-process frames).
boost::asio::awaitable<model::Result<PiercedDom>> read_pierced_dom(const CdpClient& client, std::string session_id);

}  // namespace kestrane::chromium::page
