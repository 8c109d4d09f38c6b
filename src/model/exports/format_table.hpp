// The closed list of artifact formats, one row each: every fact about a format besides its encoder and its
// verifier. A new format is a row here, an alternative of FormatSpec (export_format.hpp checks at compile time
// that the two agree), its encoder and its verifier. Light on purpose: the command line's word lists read it.
//
//   format_row(ArtifactFormat::Zip).suffix   // ".zip": the export writes stem + ".zip"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrane::model::exports {

// Declaration order is the order of the table's rows, and the sort order where formats are held in an ordered set.
enum class ArtifactFormat : std::uint8_t { Html, Pdf, Markdown, Zip, SelfExtractingHtml, Mhtml };

// How a stored output of a format is checked.
enum class VerifierKind : std::uint8_t {
  Artifact,   // by the artifact verification service: Kestrane HTML, the export's input and never its output
  File,       // one file read back within bounds, checked by the format's verifier
  Directory,  // a directory read back within bounds, checked by the format's verifier
};

struct FormatRow {
  ArtifactFormat format;
  std::string_view word;          // JSON and command-line word
  std::string_view display_name;  // in messages
  std::string_view suffix;        // an export writes the base name's stem + suffix
  std::string_view media_type;
  VerifierKind verifier;
};

inline constexpr std::array<FormatRow, 6> kFormatTable{{
    {ArtifactFormat::Html, "html", "Html", ".html", "text/html", VerifierKind::Artifact},
    {ArtifactFormat::Pdf, "pdf", "Pdf", ".pdf", "application/pdf", VerifierKind::File},
    {ArtifactFormat::Markdown, "markdown", "Markdown", "-markdown", "text/markdown", VerifierKind::Directory},
    {ArtifactFormat::Zip, "zip", "Zip", ".zip", "application/zip", VerifierKind::File},
    {ArtifactFormat::SelfExtractingHtml, "self-extracting-html", "SelfExtractingHtml", ".compressed.html", "text/html",
     VerifierKind::File},
    {ArtifactFormat::Mhtml, "mhtml", "Mhtml", ".mhtml", "multipart/related", VerifierKind::File},
}};

namespace format_table_detail {

constexpr bool rows_in_declaration_order() {
  for (std::size_t i = 0; i < kFormatTable.size(); ++i) {
    if (static_cast<std::size_t>(kFormatTable[i].format) != i) return false;
  }
  return true;
}

constexpr std::size_t exported_count() {
  std::size_t n = 0;
  for (const FormatRow& row : kFormatTable) n += row.verifier != VerifierKind::Artifact ? 1 : 0;
  return n;
}

}  // namespace format_table_detail

static_assert(format_table_detail::rows_in_declaration_order(), "row i of kFormatTable must describe ArtifactFormat i");

// Every format's word, in table order.
inline constexpr std::array<std::string_view, kFormatTable.size()> kFormatWords = [] {
  std::array<std::string_view, kFormatTable.size()> out{};
  for (std::size_t i = 0; i < kFormatTable.size(); ++i) out[i] = kFormatTable[i].word;
  return out;
}();

// The rows an export can produce (all but the artifact itself), in table order.
inline constexpr std::array<FormatRow, format_table_detail::exported_count()> kExportedFormats = [] {
  std::array<FormatRow, format_table_detail::exported_count()> out{};
  std::size_t n = 0;
  for (const FormatRow& row : kFormatTable) {
    if (row.verifier != VerifierKind::Artifact) out[n++] = row;
  }
  return out;
}();

// The words of kExportedFormats, in table order: the words a FormatSpec and `--format` accept.
inline constexpr std::array<std::string_view, kExportedFormats.size()> kExportedWords = [] {
  std::array<std::string_view, kExportedFormats.size()> out{};
  for (std::size_t i = 0; i < kExportedFormats.size(); ++i) out[i] = kExportedFormats[i].word;
  return out;
}();

// The row of `format`. A value outside the table is a programming fault: the process stops, saying so.
const FormatRow& format_row(ArtifactFormat format);

}  // namespace kestrane::model::exports
