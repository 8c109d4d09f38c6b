// Rendering of one frame document into its artifact text: inline (srcdoc) frames the browser did
// not capture on their own are rendered in turn and put back, every resource reference is numbered,
// loaded and resolved, and the references are rewritten before the document is serialised again.
//
// Loads are prefetched in groups of `concurrentResources` (0 counts as 1): a group's loads run at
// once on the calling task (no further threads); the group is then resolved one reference after
// another, in document order, before the next group's loads start. The text is parsed once for the
// passes up to discovery (again after a pass that changes it) and once more for rewriting, unless
// nothing is loaded in between: no tree is held while resources load.
//
// Thread safety: one rendering runs on one task with exclusive use of the resource state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/url/url.hpp"
#include "core/pipeline/resource_resolver.hpp"
#include "core/pipeline/resource_state.hpp"
#include "document/document.hpp"
#include "document/transform/frames.hpp"
#include "model/result.hpp"

namespace kestrane::core::pipeline {

// What rendering made of one inline frame.
struct InlineFrameReplacement {
  std::string html;
  std::uint64_t frame_id = 0;
};
using InlineFrameReplacements = std::map<document::NodeId, InlineFrameReplacement>;

// `frame` owns the document's resources; `depth` is its frame nesting depth.
boost::asio::awaitable<model::Result<std::string>> render_frame_document(std::string html, base::Url base,
                                                                         const RenderContext& context,
                                                                         ResourceState& state, std::uint64_t frame,
                                                                         std::uint16_t depth);

// Rendered inline frames take their text and identifier; the others get their own srcdoc back.
model::Result<void> apply_inline_frame_replacements(document::Document& doc,
                                                    const std::vector<document::InlineFrame>& frames,
                                                    const InlineFrameReplacements& replacements);

// Every child of the document node, serialised in order, as UTF-8 text.
model::Result<std::string> serialize_frame_document(const document::Document& doc);

}  // namespace kestrane::core::pipeline
