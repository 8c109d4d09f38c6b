// The frame tree of one capture: attached frames numbered into descriptors (the top frame first, then
// breadth-first by parent links), pruned after observation to the frames whose owner element survived
// in the parent's observed document, and embedded back into their parents' documents.
//
// Orders (all sorts stable):
//   ready order      parent FrameId, owner path, URL text   numbering within one pass
//   collection order depth descending, FrameId ascending    observation and rendering (children first)
//   retention order  depth ascending, FrameId ascending     pruning (parents first)
//   embedding order  owner path                             embedding into a parent
// Owner paths compare entry by entry; a proper prefix first; an absent path before every present one.
//
// Thread safety: plain values and free functions used on the job's task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "browser/interfaces.hpp"
#include "collector_protocol/observation.hpp"
#include "document/document.hpp"
#include "model/result.hpp"

namespace kestrane::core::pipeline {

using FrameId = std::uint64_t;
using OwnerPath = std::vector<std::uint32_t>;

struct FrameDescriptor {
  std::string session_id;  // unique within the capture
  std::string browser_frame_id;
  std::optional<std::string> parent_session_id;  // none only for the top frame
  std::optional<OwnerPath> owner_path;           // none only for the top frame
  FrameId frame_id = 0;
  std::uint16_t depth = 0;
  friend bool operator==(const FrameDescriptor&, const FrameDescriptor&) = default;
};

// Observations by session identifier.
using FrameObservations = std::map<std::string, collector_protocol::FrameObservation>;
// Rendered frame documents by session identifier.
using RenderedFrames = std::map<std::string, std::string>;

// Parent depth plus the owner path's length, or "kestrane.frame.depth" when it leaves 16 bits.
model::Result<std::uint16_t> child_frame_depth(std::uint16_t parent_depth, std::uint64_t owner_path_length);

// Asks the page for each attached frame's owner path (one at a time) and numbers the frames; the
// top frame (the page's own session, `top_browser_frame_id`) is 1 at depth 0.
boost::asio::awaitable<model::Result<std::vector<FrameDescriptor>>> describe_frames(
    browser::PageSession& page, std::string top_browser_frame_id, std::vector<browser::AttachedFrame> attached,
    std::uint32_t frames_limit, std::uint16_t frame_depth_limit);

// The first identifier for frame documents made while rendering (inline srcdoc frames): one above the
// highest identifier `describe_frames` handed out, so that it never collides with a kept frame even
// when retention dropped frames numbered below a kept one. Pass the described list, before retention.
std::uint64_t next_inline_frame_id(const std::vector<FrameDescriptor>& described);

// Keeps the top frame and every frame whose owner survived in its kept parent's observation, with
// the owner path rewritten into that observed document; others (and their descendants) are dropped.
model::Result<std::vector<FrameDescriptor>> retain_observed_frame_descriptors(std::vector<FrameDescriptor> descriptors,
                                                                              const FrameObservations& observations);

// `descriptors` sorted in collection order (a copy).
std::vector<FrameDescriptor> in_collection_order(std::vector<FrameDescriptor> descriptors);

// Doctype and html joined and parsed, with the observation's scroll position on the root element.
model::Result<document::Document> observation_document(const collector_protocol::FrameObservation& observation);

// Puts the rendered documents of `session_id`'s children into their owner elements.
model::Result<void> embed_child_frames(document::Document& doc, const std::string& session_id,
                                       const std::vector<FrameDescriptor>& descriptors, const RenderedFrames& rendered);

}  // namespace kestrane::core::pipeline
