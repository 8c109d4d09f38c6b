/*
 * Turns the browser's attached frames into numbered descriptors and prepares them for collection
 * and embedding. describe_frames asks the page for each frame's owner path, then numbers frames
 * round by round: the top frame is 1 at depth 0, and each round numbers the frames whose parent is
 * already numbered. retain_observed_frame_descriptors keeps only frames whose owner element the
 * parent's observation retained, with the retained path. in_collection_order puts the deepest
 * frames first, so embed_child_frames finds each child's rendered text ready when its parent is
 * embedded.
 */
#include "core/pipeline/frame_tree.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "document/transform/scroll_state.hpp"

namespace kestrane::core::pipeline {

namespace {

using model::KestraneError;

// Absent before present; then lexicographic with a proper prefix first.
bool path_less(const std::optional<OwnerPath>& a, const std::optional<OwnerPath>& b) {
  // Both absent compare equal; an absent path sorts before a present one. Present paths compare
  // element by element, so {0,1} < {0,1,2} < {0,2}.
  if (!a || !b) return !a && b;
  return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end());
}

// An attached frame held with its owner path until its parent has been numbered.
struct PendingFrame {
  browser::AttachedFrame attached;
  OwnerPath owner_path;
};

}  // namespace

// A child lies as many levels below its parent as its owner path is long: parent depth 1 and a
// path of length 2 give depth 3. The length is checked to fit 16 bits first, so the 32-bit sum
// cannot wrap; 65000 plus 600 gives 65600 and is refused.
model::Result<std::uint16_t> child_frame_depth(std::uint16_t parent_depth, std::uint64_t owner_path_length) {
  if (owner_path_length > std::numeric_limits<std::uint16_t>::max()) {
    return base::err(KestraneError("kestrane.frame.depth",
                                   "frame owner path exceeds the supported depth range: out of range integral type "
                                   "conversion attempted"));
  }
  const std::uint32_t sum = std::uint32_t{parent_depth} + static_cast<std::uint32_t>(owner_path_length);
  if (sum > std::numeric_limits<std::uint16_t>::max()) {
    return base::err(KestraneError("kestrane.frame.depth", "frame depth exceeds the supported numeric range"));
  }
  return static_cast<std::uint16_t>(sum);
}

boost::asio::awaitable<model::Result<std::vector<FrameDescriptor>>> describe_frames(
    browser::PageSession& page, std::string top_browser_frame_id, std::vector<browser::AttachedFrame> attached,
    std::uint32_t frames_limit, std::uint16_t frame_depth_limit) {
  const std::string top_session = page.session_id();
  // The limit counts the top frame, so at most frames_limit - 1 frames may be attached; a limit of
  // 0 leaves room for none.
  const std::uint32_t attached_bound = frames_limit == 0 ? 0 : frames_limit - 1;
  if (attached.size() > attached_bound) co_return base::err(browser::frame_limit_error(frames_limit));

  std::vector<PendingFrame> pending;
  pending.reserve(attached.size());
  for (auto& frame : attached) {
    KESTRANE_CO_TRY_ASSIGN(OwnerPath path, co_await page.frame_owner_path(frame));
    // A non-empty path makes every child at least one level deeper than its parent.
    if (path.empty()) co_return base::err(KestraneError("kestrane.frame.owner", "frame owner path is empty"));
    pending.push_back(PendingFrame{std::move(frame), std::move(path)});
  }

  std::vector<FrameDescriptor> out;
  out.push_back(FrameDescriptor{top_session, std::move(top_browser_frame_id), std::nullopt, std::nullopt, 1, 0});
  // Maps a session to its frame number and depth; a session present here can be a parent in later
  // rounds.
  std::map<std::string, std::pair<FrameId, std::uint16_t>> index{{top_session, {1, 0}}};
  FrameId next_id = 2;

  while (!pending.empty()) {
    std::vector<PendingFrame> ready;
    std::vector<PendingFrame> deferred;
    for (auto& frame : pending) {
      (index.contains(frame.attached.parent_session_id) ? ready : deferred).push_back(std::move(frame));
    }
    // Every round numbers at least one frame or stops here, so the loop ends; frames whose parent
    // never appears end it with this error.
    if (ready.empty()) {
      co_return base::err(
          KestraneError("kestrane.frame.topology", "attached frame topology is disconnected from the top frame"));
    }
    // Ordering by parent number, then owner path, then URL makes the numbering independent of
    // attachment order except for full ties, which keep their input order.
    std::stable_sort(ready.begin(), ready.end(), [&index](const PendingFrame& a, const PendingFrame& b) {
      const FrameId pa = index.at(a.attached.parent_session_id).first;
      const FrameId pb = index.at(b.attached.parent_session_id).first;
      if (pa != pb) return pa < pb;
      if (a.owner_path != b.owner_path) return a.owner_path < b.owner_path;
      return a.attached.url < b.attached.url;
    });
    for (auto& frame : ready) {
      auto parent = index.find(frame.attached.parent_session_id);
      if (parent == index.end()) {
        co_return base::err(
            KestraneError("kestrane.frame.topology", "attached frame parent disappeared during ordering"));
      }
      KESTRANE_CO_TRY_ASSIGN(const std::uint16_t depth,
                             child_frame_depth(parent->second.second, frame.owner_path.size()));
      if (depth > frame_depth_limit) {
        co_return base::err(KestraneError("kestrane.frame.depth", "frame depth exceeds the configured limit")
                                .with_detail("depth", depth)
                                .with_detail("limit", frame_depth_limit));
      }
      // Checked before each push, so the output never holds more than frames_limit descriptors,
      // the top frame included.
      if (out.size() >= frames_limit) co_return base::err(browser::frame_limit_error(frames_limit));
      // Refusing at the maximum keeps the increment below from wrapping.
      if (next_id == std::numeric_limits<FrameId>::max()) {
        co_return base::err(KestraneError("kestrane.frame.limit", "frame identifiers are exhausted"));
      }
      // A repeated session id overwrites its earlier entry.
      index.insert_or_assign(frame.attached.session_id, std::pair{next_id, depth});
      out.push_back(FrameDescriptor{frame.attached.session_id, frame.attached.target_id,
                                    frame.attached.parent_session_id, std::move(frame.owner_path), next_id, depth});
      ++next_id;
    }
    pending = std::move(deferred);
  }
  co_return out;
}

// One above the highest number given: 1, 2 and 5 give 6, and an empty list gives 1. At the maximum
// the result stays at the maximum.
std::uint64_t next_inline_frame_id(const std::vector<FrameDescriptor>& described) {
  FrameId highest = 0;
  for (const auto& d : described) highest = std::max(highest, d.frame_id);
  return highest == std::numeric_limits<FrameId>::max() ? highest : highest + 1;
}

model::Result<std::vector<FrameDescriptor>> retain_observed_frame_descriptors(std::vector<FrameDescriptor> descriptors,
                                                                              const FrameObservations& observations) {
  if (descriptors.empty())
    return base::err(KestraneError("kestrane.frame.collection", "top frame descriptor is missing"));
  std::vector<FrameDescriptor> kept;
  kept.push_back(std::move(descriptors.front()));
  std::set<std::string> kept_sessions{kept.front().session_id};

  std::vector<FrameDescriptor> rest(std::make_move_iterator(descriptors.begin() + 1),
                                    std::make_move_iterator(descriptors.end()));
  // Sorting by depth places each parent before its children, whose depth is greater, so a dropped
  // parent also drops all of its descendants through the kept_sessions check.
  std::stable_sort(rest.begin(), rest.end(), [](const FrameDescriptor& a, const FrameDescriptor& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.frame_id < b.frame_id;
  });
  for (auto& frame : rest) {
    if (!frame.parent_session_id || !kept_sessions.contains(*frame.parent_session_id) || !frame.owner_path) continue;
    auto parent = observations.find(*frame.parent_session_id);
    if (parent == observations.end()) continue;
    const auto& owners = parent->second.frame_owners;
    auto owner = std::find_if(
        owners.begin(), owners.end(),
        [&frame](const collector_protocol::FrameOwnerObservation& o) { return o.original_path == *frame.owner_path; });
    // A frame is kept only when its parent's observation lists an owner at its original path with
    // a non-empty retained path; that retained path replaces its own.
    if (owner == owners.end() || owner->retained_path.empty()) continue;
    frame.owner_path = owner->retained_path;
    kept_sessions.insert(frame.session_id);
    kept.push_back(std::move(frame));
  }
  return kept;
}

std::vector<FrameDescriptor> in_collection_order(std::vector<FrameDescriptor> descriptors) {
  // Deepest first, ties by frame number, so every child is collected before its parent.
  std::stable_sort(descriptors.begin(), descriptors.end(), [](const FrameDescriptor& a, const FrameDescriptor& b) {
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.frame_id < b.frame_id;
  });
  return descriptors;
}

model::Result<document::Document> observation_document(const collector_protocol::FrameObservation& observation) {
  std::string text;
  // The doctype is put before the markup so the parse sees it; the observed scroll offsets are
  // then written into the tree.
  text.reserve(observation.doctype.size() + observation.html.size());
  text += observation.doctype;
  text += observation.html;
  document::Document doc = document::Document::parse(text);
  KESTRANE_TRY(document::set_document_scroll_state(doc, observation.viewport.scroll_x, observation.viewport.scroll_y));
  return doc;
}

model::Result<void> embed_child_frames(document::Document& doc, const std::string& session_id,
                                       const std::vector<FrameDescriptor>& descriptors,
                                       const RenderedFrames& rendered) {
  std::vector<const FrameDescriptor*> children;
  for (const auto& d : descriptors) {
    if (d.parent_session_id && *d.parent_session_id == session_id) children.push_back(&d);
  }
  if (children.empty()) return {};
  // Children are embedded in owner-path order; one without a path, or without rendered output,
  // ends the embedding with an error.
  std::stable_sort(children.begin(), children.end(), [](const FrameDescriptor* a, const FrameDescriptor* b) {
    return path_less(a->owner_path, b->owner_path);
  });
  for (const FrameDescriptor* child : children) {
    if (!child->owner_path) {
      return base::err(KestraneError("kestrane.frame.owner", "child frame has no parent element path"));
    }
    auto text = rendered.find(child->session_id);
    if (text == rendered.end()) {
      return base::err(
          KestraneError("kestrane.frame.collection", "child frame output is missing before parent embedding"));
    }
    KESTRANE_TRY(doc.embed_captured_frame_at_path(*child->owner_path, text->second, child->frame_id));
  }
  return {};
}

}  // namespace kestrane::core::pipeline
