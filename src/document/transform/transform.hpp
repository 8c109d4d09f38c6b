// The document transform: turns a captured top document, whose captured frames are already embedded as
// "srcdoc" text, into a safe, static document ready for encoding. Each level, innermost frames first:
// frame documents transformed and written back, freeze rules added, the safe-static policy applied,
// structural repair installed. A failure anywhere discards the whole transform.
// Thread safety: a pure transformation of a document owned by the call.
#pragma once

#include <cstdint>
#include <string_view>

#include "document/artifact/safe_static_document.hpp"
#include "document/document.hpp"
#include "model/result.hpp"

namespace kestrane::document {

// The deepest frame level transformed (the top document is level 0).
inline constexpr std::uint16_t kMaxTransformDepth = 64;

model::Result<SafeStaticDocument> transform_document(std::string_view bytes);
model::Result<SafeStaticDocument> transform_parsed_document(Document doc);
// Whether structural repair was installed in this document or a frame document below it. Recurses once
// per frame level, at most kMaxTransformDepth + 1 deep.
model::Result<bool> transform_document_tree(Document& doc, std::uint16_t depth);

}  // namespace kestrane::document
