// Frame embedding and visual fallbacks: frame documents travel inside their owner elements as "srcdoc"
// text, and canvas or video pictures as image elements whose "src" is filled in here.
//
// The operations are members of Document (declared in document/document.hpp):
// - frame_owner(i): the i-th "frame"/"iframe" element in pre-order, entering the contents of templates that
//   declare a shadow root ("shadowrootmode": how a live shadow root is written, its frames are live) but
//   not those of other templates.
// - inline_frames(): frame elements carrying "srcdoc", in walk order (template contents included).
// - replace_inline_frame(frame, text, id): writes a processed frame document back.
// - embed_captured_frame_at_path(path, html, id): embeds a separately captured frame into its owner, found
//   through nested inline frame documents by frame indexes; every document on the path is parsed and
//   written out again.
// - resolve_visual_fallback(id, url): gives the marked fallback image its picture, searching the arena
//   (detached nodes included) and then nested inline frame documents, at most 64 levels down.
// Every operation checks everything before it changes the document handed in.
// Thread safety: one document on the calling thread; nested documents are private to the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "document/document.hpp"

namespace kestrane::document {

struct InlineFrame {
  NodeId node = 0;
  std::string srcdoc;                   // the first "srcdoc" value
  std::optional<std::string> base_url;  // the first "data-kestrane-frame-base" value
  bool has_frame_id = false;            // carries "data-kestrane-frame-id"
};

enum class FallbackSearch : std::uint8_t { Found, NotFound };

// Frame elements: HTML "frame" and "iframe".
bool is_frame_element(const Node& node);

// The deepest inline frame level the fallback search enters.
inline constexpr std::uint16_t kMaxFallbackDepth = 64;

}  // namespace kestrane::document
