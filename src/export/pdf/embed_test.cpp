/*
 * Tests embed_pdf_metadata and verify_kestrane_pdf end to end on a small tagged PDF built by the
 * test support. The Embedded fixture holds a sample HTML artifact, its digest and the printed PDF,
 * and each check copies it and changes one input to reach one outcome. One test writes the output
 * to a temporary file and reads it with the qpdf and pdfinfo command-line tools, so those must be
 * installed. Others change an embedded file through qpdf's object model and expect verify_metadata
 * to report the first mismatch it meets.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/bytes/sha256.hpp"
#include "export/pdf/metadata/apply.hpp"
#include "export/pdf/metadata/xmp.hpp"
#include "export/pdf/pdf.hpp"
#include "export/pdf/pdf_test_support.hpp"
#include "export/pdf/safety.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::exports::pdf {
namespace {

using exports::test::flags_of;
using exports::test::run_command;
using test::PdfBuilder;
using test::tagged_pdf;

// Members are initialized in declaration order, so digest is taken from sample.html as
// constructed; a copy whose html is edited afterwards keeps the old digest, which is how the
// source mismatch is produced.
struct Embedded {
  exports::test::Sample sample = exports::test::sample_artifact("<p>Body</p>");
  model::ContentDigest digest = model::ContentDigest(base::sha256(sample.html));
  std::string printed = tagged_pdf().build();

  // The default limit 1 << 20 is 1,048,576 bytes. No warnings are expected because the default
  // printed PDF has no links; the link test calls embed_pdf_metadata directly to inspect its
  // warnings.
  model::Result<std::string> embed(std::uint64_t limit = 1 << 20) const {
    KESTRANE_TRY_ASSIGN(EmbeddedPdf pdf, embed_pdf_metadata(printed, sample.html, sample.manifest, digest, limit));
    EXPECT_TRUE(pdf.warnings.empty());
    return std::move(pdf.bytes);
  }
};

// The stream is a temporary, so it is flushed and closed at the end of the statement, before the
// external tools open the returned path; binary mode keeps the bytes unchanged.
std::string write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

TEST(PdfEmbedTest, EmbedsMetadataThatIndependentReadersSee) {
  testing::TempDir dir{"kestrane-pdf-test-"};
  Embedded e;
  // Embedding twice must give identical bytes, which rests on the writer's deterministic ID being
  // derived from content rather than from time or randomness.
  auto pdf = e.embed();
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_TRUE(verify_kestrane_pdf(*pdf));
  EXPECT_EQ(e.embed().value(), *pdf) << "embedding is deterministic";

  const std::string path = write_file(dir.path() / "out.pdf", *pdf);
  int status = 0;
  // Stderr is folded into the captured text so that a tool failure shows in the assertion message
  // next to the status.
  const std::string check = run_command("qpdf --check '" + path + "' 2>&1", status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
  const std::string info = run_command("pdfinfo '" + path + "' 2>&1", status);
  EXPECT_EQ(status, 0) << info;
  // The expected strings include pdfinfo's padding after each label, so they depend on that tool's
  // column layout.
  EXPECT_NE(info.find("Title:           Export"), std::string::npos) << info;
  EXPECT_NE(info.find("Producer:        kestrane 0.1.0 with chromium 120.0"), std::string::npos) << info;
  EXPECT_NE(info.find("CreationDate:"), std::string::npos) << info;
  EXPECT_NE(info.find("Tagged:          yes"), std::string::npos) << info;
  const std::string meta = run_command("pdfinfo -meta '" + path + "' 2>&1", status);
  // pdfinfo prints the stored XMP packet plus a newline; re-encoding the record read back must
  // equal it, which holds only because the metadata stream was written unfiltered and unchanged.
  EXPECT_EQ(meta, metadata::encode_xmp(metadata::verify_metadata(load_pdf(*pdf).value()).value()).value() + "\n")
      << meta;
  const std::string json = run_command("qpdf --json=2 --json-key=qpdf '" + path + "' 2>&1", status);
  // qpdf's JSON version 2 prefixes decoded text strings with "u:", so this checks that /Lang reads
  // as the text en-US.
  EXPECT_NE(json.find("\"/Lang\": \"u:en-US\""), std::string::npos);
  EXPECT_NE(json.find("\"/DisplayDocTitle\": true"), std::string::npos);
}

// Each block breaks one input of a copy of the fixture, and the expected error code identifies the
// stage that rejects it: source digest, tagging, safety, then size.
TEST(PdfEmbedTest, FailuresInTheirOrder) {
  Embedded e;
  // The length of a successful output sets the limits below: length - 1 must fail and length
  // itself must pass, so a file exactly at the limit is accepted.
  const std::size_t length = e.embed().value().size();
  {
    Embedded changed = e;
    // Toggling the last character between newline and space changes the SHA-256 of the HTML while
    // the digest member still holds the original value.
    changed.sample.html.back() = changed.sample.html.back() == '\n' ? ' ' : '\n';
    auto r = changed.embed();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.export.source");
  }
  {
    Embedded untagged = e;
    PdfBuilder b = tagged_pdf();
    // Object 1 is replaced with a catalog holding only /Pages; the file stays loadable and passes
    // the safety check, so the failure comes from the tagging check.
    b.set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    untagged.printed = b.build();
    auto r = untagged.embed();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.export.pdf_semantics");
    EXPECT_EQ(r.error().message, "Chromium PDF output has no tagged document structure");
  }
  {
    Embedded scripted = e;
    // An /OpenAction JavaScript entry is not a link action, so drop_uncarried_links leaves it and
    // the safety check refuses the file.
    PdfBuilder b = tagged_pdf("", "/OpenAction << /S /JavaScript /JS (1) >>");
    scripted.printed = b.build();
    auto r = scripted.embed();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.export.verify");
  }
  {
    // One byte under the output size makes the counting sink exceed its budget; the writer's
    // exception is then reported as a size error, not an I/O error.
    auto r = e.embed(length - 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.export.size");
    EXPECT_EQ(r.error().message, "PDF output exceeds the " + std::to_string(length - 1) + "-byte export limit");
    EXPECT_TRUE(e.embed(length));
  }
  // A safe PDF that never had metadata embedded: structure valid, content not.
  auto bare = verify_kestrane_pdf(e.printed);
  // flags_of renders the structure and content flags; the printed file passes structure but fails
  // content because it has no embedded metadata.
  ASSERT_FALSE(bare);
  EXPECT_EQ(flags_of(bare.error()), "true,false");
}

// A printed link whose target a PDF may not carry loses its action with a warning, and the file is
// written and verifies; one that a PDF may carry stays.
TEST(PdfEmbedTest, LinksAPdfMayNotCarryAreLeftOutWithAWarning) {
  Embedded e;
  PdfBuilder b = tagged_pdf("/Annots [7 0 R 8 0 R]");
  b.set(7, "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /URI /URI (file:///tmp/x.html) >> >>");
  b.set(8, "<< /Type /Annot /Subtype /Link /Rect [0 20 10 30] /A << /S /URI /URI (https://example.org/) >> >>");
  e.printed = b.build();
  // Parsed separately from the embedding so the refusal is shown on the unchanged printed file.
  const PdfDocument printed = load_pdf(e.printed).value();
  ASSERT_FALSE(verify_parsed_pdf(e.printed, &printed)) << "the printed file itself is refused";
  auto pdf = embed_pdf_metadata(e.printed, e.sample.html, e.sample.manifest, e.digest, 1 << 20);
  ASSERT_TRUE(pdf) << pdf.error();
  ASSERT_EQ(pdf->warnings.size(), 1u);
  EXPECT_EQ(pdf->warnings[0].code, "kestrane.export.pdf");
  EXPECT_EQ(pdf->warnings[0].message, "a link on page 1 whose target a PDF may not carry was left out; its text stays");
  EXPECT_TRUE(verify_kestrane_pdf(pdf->bytes));
  // No "file:" bytes remain anywhere because the removed action was a direct dictionary inside the
  // annotation and streams are written uncompressed.
  EXPECT_EQ(pdf->bytes.find("file:"), std::string::npos);
  EXPECT_NE(pdf->bytes.find("https://example.org/"), std::string::npos);
  const PdfDocument doc = load_pdf(pdf->bytes).value();
  QPDFObjectHandle page = doc.qpdf().getAllPages().at(0);
  // Both annotations remain; only the first lost its /A entry.
  EXPECT_EQ(page.getKey("/Annots").getArrayNItems(), 2);
}

// verify_metadata against files changed after embedding (each change made with qpdf's object model).
TEST(PdfEmbedTest, MetadataCheckRefusesChangedFiles) {
  Embedded e;
  const std::string pdf = e.embed().value();
  struct Case {
    std::string name;
    std::function<void(QPDF&)> change;
    std::string message;
  };
  // Each case reloads the embedded file and makes one change; the expected message is the first
  // verify_metadata check that fails, which runs semantics, stream, language, title display, then
  // the Info dictionary.
  const std::vector<Case> cases = {
      {"Info value by reference",
       [](QPDF& q) {
         auto info = q.getTrailer().getKey("/Info");
         // Same title text but held as an indirect object; info_dictionary_matches refuses
         // indirect values, so equal text still fails.
         info.replaceKey("/Title", q.makeIndirectObject(QPDFObjectHandle::newString("Export")));
       },
       "PDF Info dictionary does not match XMP metadata"},
      {"an Info key the record leaves out",
       [](QPDF& q) { q.getTrailer().getKey("/Info").replaceKey("/Author", QPDFObjectHandle::newString("X")); },
       "PDF Info dictionary does not match XMP metadata"},
      {"DisplayDocTitle by reference",
       [](QPDF& q) {
         // The value is true, yet it fails because display_title_is_enabled accepts only a direct
         // boolean.
         q.getRoot()
             .getKey("/ViewerPreferences")
             .replaceKey("/DisplayDocTitle", q.makeIndirectObject(QPDFObjectHandle::newBool(true)));
       },
       "PDF viewer preferences do not display the document title"},
      {"another language", [](QPDF& q) { q.getRoot().replaceKey("/Lang", QPDFObjectHandle::newString("de")); },
       "PDF catalog language does not match XMP metadata"},
      {"subtype xml",
       [](QPDF& q) {
         // The name /xml differs in case from the required /XML, so the type check fails even
         // though the stream is present.
         q.getRoot().getKey("/Metadata").getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/xml"));
       },
       "PDF XMP metadata stream has an invalid type"},
      {"metadata names a dictionary",
       [](QPDF& q) { q.getRoot().replaceKey("/Metadata", QPDFObjectHandle::newDictionary()); },
       "PDF XMP metadata stream is missing"},
      {"an outline added after embedding",
       [](QPDF& q) { q.getRoot().replaceKey("/Outlines", q.makeIndirectObject("<< /Type /Outlines >>"_qpdf)); },
       "XMP semantic counts do not match the PDF structure"},
  };
  for (const Case& c : cases) {
    PdfDocument doc = load_pdf(pdf).value();
    c.change(doc.qpdf());
    auto verified = metadata::verify_metadata(doc);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().message, c.message) << c.name;
  }
  // An unmanaged Info key does not matter; an ASCII and a non-ASCII title both read back.
  PdfDocument doc = load_pdf(pdf).value();
  // info_dictionary_matches looks only at the record's info_fields, so an extra key does not
  // change the result.
  doc.qpdf().getTrailer().getKey("/Info").replaceKey("/Custom", QPDFObjectHandle::newString("x"));
  EXPECT_TRUE(metadata::verify_metadata(doc));
  // The four-byte UTF-8 sequence is above U+FFFF, so the round trip covers the surrogate-pair path
  // in both directions.
  EXPECT_EQ(metadata::decode_pdf_text(metadata::pdf_text_string("caf\xC3\xA9 \xF0\x9F\x98\x80")),
            "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(metadata::pdf_text_string("plain").getStringValue(), "plain");
}

// The source file already has an Info dictionary holding a managed key that the record leaves
// empty, an unmanaged key, and viewer preferences with another entry.
TEST(PdfEmbedTest, ApplyAddsThreeObjectsAndKeepsOtherEntries) {
  PdfBuilder b = tagged_pdf("", "/ViewerPreferences << /HideToolbar true /DisplayDocTitle false >>");
  b.trailer_entries = "/Info 7 0 R";
  b.set(7, "<< /Title (old) /Author (someone) /Custom (kept) >>");
  PdfDocument doc = load_pdf(b.build()).value();
  Embedded e;
  const auto record =
      metadata::PdfMetadata::create(metadata::SourceMetadata::from_html(e.sample.html, e.sample.manifest),
                                    e.sample.manifest, e.digest, {1, 1, true, false, true}, "1.7")
          .value();
  ASSERT_TRUE(metadata::apply_metadata(doc, record, metadata::encode_xmp(record).value()));
  auto info = doc.qpdf().getTrailer().getKey("/Info");
  // Info, the metadata stream and the preferences get new object numbers 8, 9 and 10 in the order
  // apply_metadata creates them, after object 7, the old Info.
  EXPECT_EQ(info.getObjectID(), 8);
  EXPECT_EQ(doc.qpdf().getRoot().getKey("/Metadata").getObjectID(), 9);
  auto preferences = doc.qpdf().getRoot().getKey("/ViewerPreferences");
  EXPECT_EQ(preferences.getObjectID(), 10);
  EXPECT_TRUE(preferences.getKey("/HideToolbar").getBoolValue());
  // DisplayDocTitle is forced to true even though the source set it to false, while HideToolbar
  // survives through the shallow copy.
  EXPECT_TRUE(preferences.getKey("/DisplayDocTitle").getBoolValue());
  EXPECT_EQ(info.getKey("/Title").getStringValue(), "Export");
  // Author is a managed key with no value in the record, so it is removed, while Custom is kept.
  EXPECT_FALSE(info.hasKey("/Author"));
  EXPECT_EQ(info.getKey("/Custom").getStringValue(), "kept");
}

}  // namespace
}  // namespace kestrane::exports::pdf
