// The PDF export's own steps over whole files in memory: embedding the metadata record into a PDF the
// browser printed, and verifying a PDF handed back. No qpdf in this header.
//
//   KESTRANE_TRY_ASSIGN(EmbeddedPdf pdf, embed_pdf_metadata(printed, html, manifest, sha256, byte_limit));
//   KESTRANE_TRY(verify_kestrane_pdf(pdf.bytes));
//
// embed_pdf_metadata takes the action out of each printed link whose target a PDF may not carry (with a
// warning each; links.hpp), proves the printed file safe and tagged, builds the record from the artifact,
// writes it (Info, /Lang, XMP stream, DisplayDocTitle), serialises the file within the byte limit and
// proves the result safe and carrying exactly that record. verify_kestrane_pdf is the safety check plus the metadata
// check; a metadata fault shows only as "contentValid" false.
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "export/support.hpp"
#include "model/id/content_digest.hpp"
#include "model/manifest/manifest.hpp"
#include "model/result.hpp"

namespace kestrane::exports::pdf {

// The final file, and one warning (code "kestrane.export.pdf") for each link left out of it.
struct EmbeddedPdf {
  std::string bytes;
  std::vector<model::CaptureWarning> warnings;
};

model::Result<EmbeddedPdf> embed_pdf_metadata(std::string_view printed, std::string_view html,
                                              const model::ArtifactManifest& manifest,
                                              const model::ContentDigest& html_sha256, std::uint64_t byte_limit);
model::Result<FormatCheck> verify_kestrane_pdf(std::string_view bytes);

}  // namespace kestrane::exports::pdf
