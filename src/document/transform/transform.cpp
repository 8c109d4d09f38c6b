/*
 * Transforms a document and, recursively, the documents in its inline frames, and reports whether
 * structural repair was installed at any level.
 */
#include "document/transform/transform.hpp"

#include "base/utf8.hpp"
#include "document/serialize.hpp"
#include "document/transform/frames.hpp"
#include "document/transform/freeze_styles.hpp"
#include "document/transform/repair/apply_structural_repair.hpp"
#include "document/transform/sanitize.hpp"

namespace kestrane::document {

model::Result<bool> transform_document_tree(Document& doc, std::uint16_t depth) {
  // The top document is depth 0, so 64 nested frame levels pass and a 65th fails.
  if (depth > kMaxTransformDepth) {
    return base::err(
        model::KestraneError("kestrane.frame.depth", "inline frame depth exceeds the safe-static transform limit"));
  }
  bool repaired = false;
  // Each frame is parsed, transformed one level deeper, serialised and written back before this
  // level's own passes run, so inner documents are finished first.
  for (const InlineFrame& frame : doc.inline_frames()) {
    Document child = Document::parse(frame.srcdoc);
    KESTRANE_TRY_ASSIGN(bool child_repaired, transform_document_tree(child, static_cast<std::uint16_t>(depth + 1)));
    repaired = repaired || child_repaired;
    // A byte vector never refuses a write, so serialising cannot fail here.
    std::string bytes = serialize_document(child);
    if (auto bad = base::utf8_validate(bytes)) {
      return base::err(
          model::KestraneError("kestrane.artifact.serialize", "transformed document is not UTF-8: " + bad->message()));
    }
    KESTRANE_TRY(doc.replace_inline_frame(frame, bytes, std::nullopt));
  }
  KESTRANE_TRY(ensure_render_freeze_styles(doc));
  // Sanitising comes before repair. The installed repair script has no data type and would
  // otherwise be removed, while the typed repair record is kept for it to read.
  sanitize_safe_static(doc);
  KESTRANE_TRY_ASSIGN(bool installed, apply_structural_repair(doc));
  return repaired || installed;
}

model::Result<SafeStaticDocument> transform_parsed_document(Document doc) {
  KESTRANE_TRY_ASSIGN(bool repaired, transform_document_tree(doc, 0));
  return SafeStaticDocument{std::move(doc), repaired};
}

model::Result<SafeStaticDocument> transform_document(std::string_view bytes) {
  return transform_parsed_document(Document::parse(bytes));
}

}  // namespace kestrane::document
