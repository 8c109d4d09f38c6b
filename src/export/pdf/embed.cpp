#include <qpdf/QPDFWriter.hh>

#include "base/bytes/sha256.hpp"
#include "export/pdf/document.hpp"
#include "export/pdf/links.hpp"
#include "export/pdf/metadata/apply.hpp"
#include "export/pdf/metadata/xmp.hpp"
#include "export/pdf/pdf.hpp"
#include "export/pdf/safety.hpp"
#include "export/pdf/semantics.hpp"
#include "model/error/error.hpp"

namespace kestrane::exports::pdf {

namespace {

// The envelope first; the parse only when it holds, its failure leaving the document absent.
std::optional<PdfDocument> load_if_enveloped(std::string_view bytes) {
  if (!pdf_envelope_valid(bytes)) return std::nullopt;
  auto loaded = load_pdf(bytes);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace

model::Result<EmbeddedPdf> embed_pdf_metadata(std::string_view printed, std::string_view html,
                                              const model::ArtifactManifest& manifest,
                                              const model::ContentDigest& html_sha256, std::uint64_t byte_limit) {
  // 1.
  if (model::ContentDigest(base::sha256(html)) != html_sha256) {
    return base::err(model::KestraneError("kestrane.export.source",
                                          "PDF metadata source digest does not match the verified HTML artifact"));
  }
  // 2.-3. A link whose target a PDF may not carry is no reason to lose the whole file: such links lose
  // their action before the check, which then judges the rest as strictly as ever.
  std::optional<PdfDocument> doc = load_if_enveloped(printed);
  std::vector<model::CaptureWarning> warnings;
  if (doc) {
    for (const std::uint64_t page : drop_uncarried_links(*doc)) {
      warnings.push_back(model::CaptureWarning{
          "kestrane.export.pdf",
          "a link on page " + std::to_string(page) + " whose target a PDF may not carry was left out; its text stays",
          std::nullopt, std::nullopt, std::nullopt});
    }
  }
  KESTRANE_TRY(verify_parsed_pdf(printed, doc ? &*doc : nullptr));
  KESTRANE_TRY_ASSIGN(PdfSemantics semantics, PdfSemantics::inspect(*doc));
  if (!semantics.tagged) {
    return base::err(
        model::KestraneError("kestrane.export.pdf_semantics", "Chromium PDF output has no tagged document structure"));
  }
  // 4.-7.
  metadata::SourceMetadata source = metadata::SourceMetadata::from_html(html, manifest);
  KESTRANE_TRY_ASSIGN(
      metadata::PdfMetadata record,
      metadata::PdfMetadata::create(std::move(source), manifest, html_sha256, semantics, doc->header_version()));
  KESTRANE_TRY_ASSIGN(std::string packet, metadata::encode_xmp(record));
  KESTRANE_TRY(metadata::apply_metadata(*doc, record, std::move(packet)));
  // 8.-9. Streams are copied as they are (never decoded, never recompressed): the page contents were
  // bounded above, and the metadata stream stays unfiltered. The writer stops at the byte limit.
  std::string out;
  out.reserve(printed.size() + 16'384);
  DecodeBudget budget{byte_limit, false};
  try {
    CountingPipeline sink(budget, nullptr, &out);
    QPDFWriter writer(doc->qpdf());
    writer.setOutputPipeline(&sink);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.setDeterministicID(true);
    writer.write();
  } catch (const std::exception& e) {
    if (!budget.exceeded) return base::err(export_io_error(e.what()));
  }
  if (budget.exceeded) {
    return base::err(model::KestraneError(
        "kestrane.export.size", "PDF output exceeds the " + std::to_string(byte_limit) + "-byte export limit"));
  }
  // 10.-11.
  KESTRANE_TRY_ASSIGN(PdfDocument rewritten, load_pdf(out));
  KESTRANE_TRY(verify_parsed_pdf(out, &rewritten));
  KESTRANE_TRY_ASSIGN(metadata::PdfMetadata back, metadata::verify_metadata(rewritten));
  if (!(back == record)) {
    return base::err(model::KestraneError("kestrane.export.verify", "PDF metadata did not survive file serialization"));
  }
  return EmbeddedPdf{std::move(out), std::move(warnings)};
}

model::Result<FormatCheck> verify_kestrane_pdf(std::string_view bytes) {
  std::optional<PdfDocument> doc = load_if_enveloped(bytes);
  KESTRANE_TRY_ASSIGN(FormatCheck check, verify_parsed_pdf(bytes, doc ? &*doc : nullptr));
  const bool metadata_valid = doc && metadata::verify_metadata(*doc).has_value();
  return ensure_verified(ArtifactFormat::Pdf, check.structure_valid, check.content_valid && metadata_valid);
}

}  // namespace kestrane::exports::pdf
