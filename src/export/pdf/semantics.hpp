// The tagged-structure summary of a parsed PDF: pages, structure elements, whether the file is tagged,
// has an outline and has text-level structure. Written into an exported PDF's metadata and recomputed
// when the file is verified.
//
//   KESTRANE_TRY_ASSIGN(PdfSemantics s, PdfSemantics::inspect(doc));
//
// Thread safety: a value; inspect reads a borrowed document, any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "model/result.hpp"

namespace kestrane::exports::pdf {

class PdfDocument;

struct PdfSemantics {
  std::uint64_t page_count = 0;
  std::uint64_t structure_element_count = 0;
  bool tagged = false;
  bool has_document_outline = false;
  bool has_text_structure = false;

  // The only failure is an unreadable catalog: "kestrane.export.pdf_semantics", "PDF catalog could not be
  // read: {reader text}".
  static model::Result<PdfSemantics> inspect(const PdfDocument& document);
  friend bool operator==(const PdfSemantics&, const PdfSemantics&) = default;
};

}  // namespace kestrane::exports::pdf
