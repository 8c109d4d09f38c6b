// A parsed PDF for the export checks: qpdf's object table over bytes the document owns, loaded with
// recovery off after a guard has bounded every decompression qpdf would make while loading.
//
//   KESTRANE_TRY_ASSIGN(PdfDocument doc, load_pdf(bytes));       // "kestrane.export.pdf" on failure
//   auto pages = doc.qpdf().getAllPages();
//
// qpdf 11.3 has no decompression limit of its own. Before qpdf sees the file, the guard follows the
// cross-reference chain from startxref (along /Prev and /XRefStm), inflating each cross-reference stream
// through a counting pipeline within 64 MiB, and then inflates every object stream that a cross-reference
// entry points into within 64 MiB, so that resolving an object never inflates more than that. Page
// contents and other streams are read later through read_stream_bounded.
//
// This header includes qpdf: only the PDF sources and their tests include it.
// Thread safety: a PdfDocument belongs to one thread at a time; distinct documents are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "base/result.hpp"
#include "model/result.hpp"

namespace kestrane::exports::pdf {

// The decompression limit of one object or cross-reference stream, and of one page's contents.
inline constexpr std::uint64_t kDecodeLimit = 67'108'864;

class PdfDocument {
 public:
  QPDF& qpdf() const { return *qpdf_; }
  std::string_view bytes() const { return *bytes_; }
  // The version text of the header ("1.4").
  std::string header_version() const { return qpdf_->getPDFVersion(); }

 private:
  friend model::Result<PdfDocument> load_pdf(std::string_view bytes);
  std::unique_ptr<std::string> bytes_;  // qpdf reads from these without copying
  std::unique_ptr<QPDF> qpdf_;
};

// Copies the bytes, checks them with the decompression guard and parses them with recovery off.
// Failure: "kestrane.export.pdf", "PDF document could not be parsed: {reader text}".
model::Result<PdfDocument> load_pdf(std::string_view bytes);

// The guard alone; its failure is the reader text load_pdf reports.
base::Result<void, std::string> check_decompression_bounds(std::string_view bytes);

// A remaining byte count that several pipelines may share.
struct DecodeBudget {
  std::uint64_t remaining = 0;
  bool exceeded = false;
};

// Counts what passes through it against a budget and forwards it to `next` (when given) and appends it
// to `sink` (when given). Writing past the budget marks it exceeded and throws std::length_error, which
// ends the decoding that feeds this pipeline.
class CountingPipeline final : public Pipeline {
 public:
  CountingPipeline(DecodeBudget& budget, Pipeline* downstream, std::string* sink);
  void write(unsigned char const* data, size_t len) override;
  void finish() override;

 private:
  DecodeBudget& budget_;
  Pipeline* next_;
  std::string* sink_;
};

// A stream's data with all its filters undone (the generalized filters and RunLength), at most the
// budget's remaining bytes, which it lowers. A filter qpdf cannot undo, damaged data or data past the
// budget fail with a reader text.
base::Result<std::string, std::string> read_stream_bounded(QPDFObjectHandle stream, DecodeBudget& budget);

}  // namespace kestrane::exports::pdf
