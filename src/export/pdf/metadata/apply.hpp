// Writing a metadata record into a parsed PDF (Info dictionary, XMP metadata stream, catalog /Lang and
// viewer preferences) and reading it back with every check against the file.
//
//   KESTRANE_TRY(apply_metadata(doc, record, std::move(packet)));     // adds three objects
//   KESTRANE_TRY_ASSIGN(PdfMetadata back, verify_metadata(doc));      // "kestrane.export.verify"
//
// Texts are written as PDF text strings: ASCII as it is, anything else as FE FF and UTF-16BE; they are
// read as UTF-16BE (FE FF), UTF-8 (EF BB BF) or PDFDocEncoding.
// This header includes qpdf. Thread safety: apply needs the document alone; the rest only read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "export/pdf/document.hpp"
#include "export/pdf/metadata/model.hpp"

namespace kestrane::exports::pdf::metadata {

inline constexpr std::uint64_t kMetadataStreamLimit = 16'777'216;

model::Result<void> apply_metadata(PdfDocument& document, const PdfMetadata& record, std::string packet);
model::Result<PdfMetadata> verify_metadata(const PdfDocument& document);

bool info_dictionary_matches(const PdfDocument& document, const PdfMetadata& record);
bool catalog_language_matches(const PdfDocument& document, QPDFObjectHandle catalog, std::string_view language);
bool display_title_is_enabled(const PdfDocument& document, QPDFObjectHandle catalog);

QPDFObjectHandle pdf_text_string(std::string_view text);
// The text of a PDF string object; nothing for another object or bytes that do not decode.
std::optional<std::string> decode_pdf_text(QPDFObjectHandle object);

}  // namespace kestrane::exports::pdf::metadata
