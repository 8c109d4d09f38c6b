// The Markdown export: a verified HTML artifact turned into a MarkdownBundle, the body as CommonMark text
// and every image embedded as a data URL stored once as an asset "assets/<sha256>.<ext>".
//
//   KESTRANE_TRY_ASSIGN(MarkdownBundle bundle,
//                       encode_markdown(html, manifest, /*front_matter=*/true, max_assets, max_bytes));
//
// The mapping is small: headings, paragraphs and sectioning blocks, emphasis, strong, strikethrough,
// links (HTML and SVG; only to targets a reader can follow, else their text), images, lists (nested lists
// are not indented), tables, fenced and inline code, block quotes, line and thematic breaks, selects as
// the options they show, and the documents of inline (srcdoc) frames. Other elements give their text (SVG
// texts set apart as the runs they are drawn as) or nothing, and so does every element inside code; the
// text never holds raw HTML. The walk keeps its
// own stack, so no nesting depth of the document or of its frame documents can overflow the thread's
// stack. Every byte held (text being built and accepted assets) counts against `max_bytes`; the finished
// bundle passes verify_markdown before it is returned. Encoding the same artifact twice gives the same
// bundle.
//
// Thread safety: pure; one call runs on the caller's thread and shares nothing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "document/document.hpp"
#include "export/markdown/bundle.hpp"
#include "export/markdown/output.hpp"
#include "model/manifest/manifest.hpp"
#include "model/result.hpp"

namespace kestrane::exports::markdown {

model::Result<MarkdownBundle> encode_markdown(std::string_view html, const model::ArtifactManifest& manifest,
                                              bool front_matter, std::uint64_t max_assets, std::uint64_t max_bytes);

// How text is treated while children are rendered: Block at the top and in block containers, Inline in
// links, emphasis, headings, list items and table cells, Raw in code: text verbatim, and elements only
// their text (blocks and table rows as lines, breaks as line feeds), images shown beside the code.
enum class RenderMode : std::uint8_t { Block, Inline, Raw };

// One encoding's walker: its budget, limits and the asset map every frame document shares.
class MarkdownEncoder {
 public:
  MarkdownEncoder(Budget& budget, std::uint64_t max_assets) : budget_(&budget), max_assets_(max_assets) {}

  // Renders the children of `node` (a node of `doc`) into `out`.
  model::Result<void> render_children(const document::Document& doc, document::NodeId node, Output& out,
                                      RenderMode mode);
  // An `img`: a data URL becomes an asset (stored once per path), anything else a destination.
  model::Result<void> render_image(const std::vector<document::Attribute>& attrs, Output& out);

  FileMap take_assets() && { return std::move(assets_); }

 private:
  Budget* budget_;
  std::uint64_t max_assets_;
  FileMap assets_;
};

}  // namespace kestrane::exports::markdown
