// End-to-end exports: a capture of the fidelity page exported to every format this build makes, checked
// by independent readers (unzip, zipinfo, cmark) and opened by Chromium from file:// without the network.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "core/engine/kestrane.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "document/artifact/inspect.hpp"
#include "export/markdown/markdown_test_support.hpp"
#include "export/pdf/metadata/apply.hpp"
#include "export/pdf/metadata/xmp.hpp"
#include "model/policy/profile.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/engine_fixture.hpp"

namespace kestrane::e2e {
namespace {

namespace fs = std::filesystem;
using kestrane::testing::run_awaitable;
using model::exports::ArtifactFormat;
using model::exports::FormatSpec;

// The capture viewport and every screenshot share this size; differing_pixel_share returns 1 for
// images of different sizes.
constexpr std::uint32_t kWidth = 800;
constexpr std::uint32_t kHeight = 600;

// Runs `command` through the shell and returns only its standard output; callers append 2>&1 where
// they also need error messages. `status` is -1 when popen fails, otherwise pclose's wait status,
// so 0 means the command exited with 0.
std::string run_command(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  // Reads until fread returns 0, at end of stream or on error.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  status = ::pclose(pipe);
  return out;
}

// A file's bytes, or every file of a directory tree by relative path.
std::map<std::string, std::string> tree_of(const fs::path& path) {
  // A single file is stored under the key "", so a file artifact and a directory artifact are
  // compared the same way.
  std::map<std::string, std::string> files;
  if (!fs::is_directory(path)) {
    files[""] = testing::read_file(path);
    return files;
  }
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), path).string()] = testing::read_file(e.path());
  }
  return files;
}

// Each test gets an engine with loopback allowed and the fidelity site. Outputs go to `out`, apart
// from the engine's private TMPDIR, where verify_files looks for staged copies.
class ExportE2eTest : public ::testing::Test, protected EngineFixture {
 protected:
  void SetUp() override {
    // The engine and its server start first; the fidelity page embeds an address taken from
    // server.url.
    start_engine();
    serve_fidelity_site(server);
  }
  void TearDown() override { stop_engine(); }

  // Captures the fidelity page into `destination` (offline-verified) and returns the artifact's bytes.
  std::string capture_fidelity(const fs::path& destination, std::string_view page = "/fidelity.html") {
    // EXPECT instead of ASSERT here, because gtest's ASSERT macros can only return from functions
    // that return void.
    auto builder = model::request::CaptureRequest::builder(server.url(page));
    EXPECT_TRUE(builder);
    model::request::CaptureRequest request = std::move(builder->request());
    auto named = model::policy::CaptureProfile::named("default");
    EXPECT_TRUE(named);
    // The named profile is applied first, so the network, viewport, duration and output set after
    // it take precedence over the profile's values.
    named->apply_to(request);
    request.network = loopback_policy();
    request.environment.viewport = {kWidth, kHeight, 1};
    request.limits.duration = 60000;
    request.output = model::request::FileOutput{model::PortablePath(destination.string())};
    auto job = run_awaitable(rt, engine_->capture_service().start(std::move(request)));
    EXPECT_TRUE(job) << job.error();
    // A failed start yields an empty string, which each caller rejects with
    // ASSERT_FALSE(...empty()).
    if (!job) return {};
    auto receipt = run_awaitable(rt, job->result());
    EXPECT_TRUE(receipt) << receipt.error();
    return receipt ? testing::read_file(destination) : std::string();
  }

  // Four formats in a fixed order; the determinism test pairs the artifacts of two exports by
  // index, which relies on this order. Every call is given a different output directory.
  model::exports::ExportRequest request(const fs::path& directory) const {
    model::exports::ExportRequest r;
    r.output_directory = model::PortablePath(directory.string());
    r.base_name = "Fidelity";
    r.formats = {FormatSpec{FormatSpec::Zip{}}, FormatSpec{FormatSpec::Mhtml{}},
                 FormatSpec{FormatSpec::SelfExtractingHtml{}}, FormatSpec{model::exports::MarkdownOptions{true}}};
    r.conflict = model::policy::ConflictPolicy::Fail;
    return r;
  }

  // Counts entries in the engine's private TMPDIR whose names start with `prefix`, the bool adding
  // 0 or 1 each; 0 means every staged copy of a verification was removed.
  int verify_files(std::string_view prefix = "kestrane-verify-") const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) n += e.path().filename().string().starts_with(prefix);
    return n;
  }

  // PDF comes first, so tests read artifacts[0] as the PDF and artifacts[1] as the ZIP.
  model::exports::ExportRequest pdf_request(const fs::path& directory) const {
    model::exports::ExportRequest r = request(directory);
    r.formats = {FormatSpec{model::exports::PdfOptions{}}, FormatSpec{FormatSpec::Zip{}}};
    return r;
  }

  testing::TempDir out{"kestrane-e2e-out-"};
};

TEST_F(ExportE2eTest, FidelityCaptureExportsDeterministicallyAndOpensOffline) {
  const fs::path html_path = out / "fidelity.html";
  const std::string html = capture_fidelity(html_path);
  ASSERT_FALSE(html.empty());
  const core::ArtifactService service = engine_->artifact_service();
  const auto input = core::ArtifactInput::path(model::PortablePath(html_path.string()));

  auto inspected = run_awaitable(rt, service.inspect(input));
  ASSERT_TRUE(inspected) << inspected.error();
  // The service's inspection of the file must equal the library's inspection of the same bytes.
  EXPECT_EQ(*inspected, *document::inspect_html(html));

  auto first = run_awaitable(rt, service.export_artifact(input, request(out / "first")));
  ASSERT_TRUE(first) << first.error();
  auto second = run_awaitable(rt, service.export_artifact(input, request(out / "second")));
  ASSERT_TRUE(second) << second.error();
  // Checked after both exports: no staged verification copy is left in TMPDIR.
  EXPECT_EQ(verify_files(), 0) << "no staged proof copy remains";
  ASSERT_EQ(first->artifacts.size(), 4u);
  ASSERT_EQ(second->artifacts.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& a = first->artifacts[i];
    // The same format exported twice into different directories must be identical byte for byte,
    // file by file for bundles.
    EXPECT_EQ(tree_of(a.path.str()), tree_of(second->artifacts[i].path.str())) << a.path.str();
    // Verifying the written artifact again must give exactly the verification recorded by the
    // export.
    auto again = run_awaitable(rt, service.verify_format(a.path, a.format));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, a.verification);
  }
  auto html_format =
      run_awaitable(rt, service.verify_format(model::PortablePath(html_path.string()), ArtifactFormat::Html));
  // verify_format refuses the HTML format and names the service to use instead.
  ASSERT_FALSE(html_format);
  EXPECT_EQ(html_format.error().message, "Kestrane HTML uses the artifact verification service");

  // The Markdown bundle reads back as plain CommonMark: no raw HTML, every image one of its assets, the
  // frames' text (the inline frame, the cross-site frame and the frame inside it) in document order.
  const fs::path markdown = out / "first" / "fidelity-markdown";
  int images = 0;
  // cmark_problems returns an empty string when cmark finds nothing wrong, and writes the number
  // of images it read into `images`.
  EXPECT_EQ(exports::markdown::test::cmark_problems(markdown, &images), "");
  EXPECT_GE(images, 3);
  const std::string index = testing::read_file(markdown / "index.md");
  EXPECT_TRUE(index.starts_with("---\nsource: \"" + server.url("/fidelity.html") + "\"\n")) << index;
  const auto heading = index.find("# Kestrane fidelity\n");
  // The hyphen appears escaped in the Markdown, written here as a backslash before it.
  const auto cross = index.find("cross\\-site frame");
  const auto nested = index.find("nested two levels");
  const auto inline_frame = index.find("inline frame");
  EXPECT_NE(heading, std::string::npos) << index;
  EXPECT_LT(heading, cross) << index;
  EXPECT_LT(cross, nested) << index;
  EXPECT_LT(nested, inline_frame) << index;
  // The input's value, set by the page's script, must not reach the Markdown.
  EXPECT_EQ(index.find("typed by script"), std::string::npos) << "script text never appears";

  const fs::path zip = out / "first" / "fidelity.zip";
  const fs::path mhtml = out / "first" / "fidelity.mhtml";
  const fs::path compressed = out / "first" / "fidelity.compressed.html";
  int status = 0;
  // unzip -t tests every member's integrity quietly; only the exit status is checked.
  run_command("unzip -tq '" + zip.string() + "'", status);
  EXPECT_EQ(status, 0);
  const std::string listing = run_command("zipinfo '" + zip.string() + "'", status);
  EXPECT_EQ(status, 0);
  int members = 0;
  std::size_t from = 0;
  // zipinfo prints one line per member, beginning with the permission string "-rw-...", and these
  // lines are the only ones checked; header and total lines are skipped.
  for (std::size_t at; (at = listing.find('\n', from)) != std::string::npos; from = at + 1) {
    const std::string line = listing.substr(from, at - from);
    if (!line.starts_with("-")) continue;
    ++members;
    // Every member must show the same permissions, a Unix host, normal deflate and one fixed
    // timestamp, so the archive does not depend on when or where it was written.
    for (const char* field : {"-rw-r--r--", " unx ", " defN ", " 80-Jan-01 00:00 "})
      EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
  EXPECT_EQ(members, 2) << listing;

  const std::string sfx = testing::read_file(compressed);
  // Finds the end of the tag that carries data-sha256 (the `">`), and the payload starts 2
  // characters later.
  const std::size_t payload = sfx.find("\">", sfx.find("data-sha256=")) + 2;
  // 16 base64 characters decode to 12 bytes, enough to reach index 9.
  auto member = base::base64_decode(std::string_view(sfx).substr(payload, 16));
  ASSERT_TRUE(member);
  EXPECT_EQ((*member)[9], 0xFF);

  // Chromium opens each from file:// like the HTML artifact; the test server sees nothing.
  ScreenshotOptions shot{kWidth, kHeight, {"--virtual-time-budget=5000"}};
  // The log is cleared so that the check at the end sees only requests made while Chromium opened
  // the local files.
  server.clear_log();
  auto reference = screenshot("file://" + html_path.string(), shot);
  ASSERT_TRUE(reference) << reference.error();
  // The MHTML and self-extracting HTML exports must render within 24 per channel of the HTML
  // artifact on all but 1% of the pixels.
  for (const fs::path& p : {mhtml, compressed}) {
    auto image = screenshot("file://" + p.string(), shot);
    ASSERT_TRUE(image) << image.error();
    const double share = differing_pixel_share(*reference, *image, 24);
    EXPECT_LT(share, 0.01) << p.filename() << ": " << share * 100 << " % of the pixels differ";
    // The percentage is stored as a test property in gtest's report, passing or not.
    RecordProperty(p.filename().string() + "_differing_pixel_percent", std::to_string(share * 100));
  }
  // The first request's target is streamed only when the check fails, that is when the list is not
  // empty.
  EXPECT_TRUE(server.requests().empty()) << server.requests().front().target;
}

// A documentation page as sites write them: code spans wrapped across lines (one showing tags), code
// samples and line breaks in table cells, an image whose alt text has several paragraphs. Its Markdown
// export passes its own verifier and reads back with cmark.
TEST_F(ExportE2eTest, DocumentationPageExportsToMarkdown) {
  std::string docs = "<!doctype html><html><head><meta charset=utf-8><title>Docs</title></head><body><main>";
  // Twenty identical sections: code spans split over lines (one with a blank line), a pre inside a
  // table cell, a br, and an image whose alt text holds a paragraph break.
  for (int i = 0; i < 20; ++i) {
    docs += "<h2>Step " + std::to_string(i) +
            "</h2><p>Add <code>&lt;script src=\"w.js\"&gt;&lt;/script&gt;\n"
            "&lt;link rel=\"stylesheet\" href=\"w.css\"&gt;</code> to the head, or\n<code>window.w = {\n\n"
            "  debug: true }</code>.</p><pre><code>&lt;div class=\"w\"&gt;\n  # text\n&lt;/div&gt;\n</code></pre>"
            "<table><tr><th>Option</th><th>Example</th></tr><tr><td><code>wrap</code></td><td><pre>&lt;div&gt;\n"
            "x\n&lt;/div&gt;</pre></td></tr><tr><td>lines</td><td>one<br>&lt;two&gt;</td></tr></table>"
            "<p><img src=\"/chart.png\" width=\"16\" height=\"16\" alt=\"Monthly sales, step " +
            std::to_string(i) + ".\n\nSource: internal report\"></p>";
  }
  docs += "</main></body></html>";
  server.serve("/docs.html", docs);
  server.serve("/chart.png", solid_png(16, {0x34, 0x98, 0xdb, 0xff}), "image/png");
  const fs::path html_path = out / "docs.html";
  ASSERT_FALSE(capture_fidelity(html_path, "/docs.html").empty());
  const core::ArtifactService service = engine_->artifact_service();
  auto request = model::exports::ExportRequest{};
  request.output_directory = model::PortablePath((out / "docs").string());
  request.base_name = "docs";
  // Markdown comes first, so artifacts[0] below is the Markdown bundle.
  request.formats = {FormatSpec{model::exports::MarkdownOptions{false}}, FormatSpec{FormatSpec::Zip{}}};
  request.conflict = model::policy::ConflictPolicy::Fail;
  auto exported = run_awaitable(
      rt, service.export_artifact(core::ArtifactInput::path(model::PortablePath(html_path.string())), request));
  ASSERT_TRUE(exported) << exported.error();
  const auto& bundle = exported->artifacts[0];
  auto again = run_awaitable(rt, service.verify_format(bundle.path, ArtifactFormat::Markdown));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, bundle.verification);
  int images = 0;
  EXPECT_EQ(exports::markdown::test::cmark_problems(bundle.path.str(), &images), "");
  // Each section's img counts separately even though all twenty point to the same chart.png.
  EXPECT_EQ(images, 20);
  const std::string index = testing::read_file(fs::path(bundle.path.str()) / "index.md");
  // The two-line code span comes back on one line, joined by a space, with its tags shown
  // literally.
  EXPECT_NE(index.find("`<script src=\"w.js\"></script> <link rel=\"stylesheet\" href=\"w.css\">`"), std::string::npos)
      << index.substr(0, 600);
  // The alt text's paragraph break becomes two spaces, and its comma, period and colon are escaped
  // with backslashes.
  EXPECT_NE(index.find("![Monthly sales\\, step 0\\.  Source\\: internal report]("), std::string::npos)
      << index.substr(0, 1200);
}

// A capture exported to PDF and ZIP in one request: Chromium prints, the metadata is embedded, and the
// PDF reads back as its record through the service and through independent readers.
TEST_F(ExportE2eTest, FidelityCaptureExportsToPdfAndZipInOneRequest) {
  const fs::path html_path = out / "fidelity.html";
  const std::string html = capture_fidelity(html_path);
  ASSERT_FALSE(html.empty());
  const core::ArtifactService service = engine_->artifact_service();
  const auto input = core::ArtifactInput::path(model::PortablePath(html_path.string()));
  auto first = run_awaitable(rt, service.export_artifact(input, pdf_request(out / "first")));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->artifacts.size(), 2u);
  const auto& pdf = first->artifacts[0];
  // The PDF is named after the captured file, fidelity, not after the request's base_name
  // "Fidelity".
  EXPECT_EQ(fs::path(pdf.path.str()).filename(), "fidelity.pdf");
  EXPECT_EQ(first->artifacts[1].format, ArtifactFormat::Zip);
  auto again = run_awaitable(rt, service.verify_format(pdf.path, ArtifactFormat::Pdf));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, pdf.verification);
  EXPECT_EQ(verify_files("kestrane-pdf-"), 0);

  // The manifest supplies the generator and browser versions that the Producer line must name.
  const model::ArtifactManifest manifest = *document::inspect_html(html);
  const std::string bytes = testing::read_file(pdf.path.str());
  auto doc = exports::pdf::load_pdf(bytes);
  ASSERT_TRUE(doc) << doc.error();
  auto record = exports::pdf::metadata::verify_metadata(*doc);
  ASSERT_TRUE(record) << record.error();
  EXPECT_TRUE(record->semantics.tagged);
  EXPECT_GE(record->semantics.page_count, 1u);

  int status = 0;
  const std::string path = "'" + pdf.path.str() + "'";
  // 2>&1 merges qpdf's messages into the text that is searched.
  const std::string check = run_command("qpdf --check " + path + " 2>&1", status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
  const std::string info = run_command("pdfinfo " + path + " 2>&1", status);
  EXPECT_EQ(status, 0) << info;
  // pdfinfo pads each label with spaces to a fixed column, and these strings match that spacing
  // exactly.
  EXPECT_NE(info.find("Tagged:          yes"), std::string::npos) << info;
  EXPECT_NE(info.find("Title:           " + record->source.title), std::string::npos) << info;
  EXPECT_NE(info.find("Producer:        " + manifest.generator.name + " " + manifest.generator.version +
                      " with chromium " + manifest.browser.version),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("CreationDate:"), std::string::npos) << info;
  const std::string meta = run_command("pdfinfo -meta " + path + " 2>&1", status);
  // pdfinfo -meta prints the embedded XMP followed by a newline, which must equal the XMP
  // re-encoded from the verified record.
  EXPECT_EQ(meta, exports::pdf::metadata::encode_xmp(*record).value() + "\n");
  const std::string json = run_command("qpdf --json=2 --json-key=qpdf " + path + " 2>&1", status);
  // qpdf's JSON version 2 writes text strings with a "u:" prefix; the catalog's language must be
  // the source language and DisplayDocTitle must be set.
  EXPECT_NE(json.find("\"/Lang\": \"u:" + record->source.language + "\""), std::string::npos);
  EXPECT_NE(json.find("\"/DisplayDocTitle\": true"), std::string::npos);

  // Exported again: the metadata must be identical; whether Chromium prints identical bytes is reported.
  auto second = run_awaitable(rt, service.export_artifact(input, pdf_request(out / "second")));
  ASSERT_TRUE(second) << second.error();
  const std::string bytes2 = testing::read_file(second->artifacts[0].path.str());
  auto doc2 = exports::pdf::load_pdf(bytes2);
  ASSERT_TRUE(doc2);
  auto record2 = exports::pdf::metadata::verify_metadata(*doc2);
  ASSERT_TRUE(record2);
  // The metadata records and the ZIP bytes of both exports must match; identical PDF bytes are
  // only reported, in the property and on stdout.
  EXPECT_EQ(*record2, *record);
  EXPECT_EQ(testing::read_file(second->artifacts[1].path.str()), testing::read_file(first->artifacts[1].path.str()));
  RecordProperty("pdf_bytes_identical", bytes == bytes2 ? "yes" : "no");
  std::printf("PDF bytes of two exports identical: %s (%zu bytes)\n", bytes == bytes2 ? "yes" : "no", bytes.size());
}

// A document of some 200 printed pages: printing it may take longer than one DevTools command is
// given, and the other format of the same request depends on it.
TEST_F(ExportE2eTest, LongDocumentExportsToPdfWithTheOtherFormats) {
  std::string long_page = "<!doctype html><html lang=en><title>Long</title><body>";
  // 200 chapters of 8 paragraphs of 60 words each; the word number (chapter*7 + p*13 + w) % 97
  // varies the text, so chapter 1, paragraph 0, word 0 is "word7".
  for (int chapter = 0; chapter < 200; ++chapter) {
    long_page += "<h2>Chapter " + std::to_string(chapter) + "</h2>";
    for (int p = 0; p < 8; ++p) {
      long_page += "<p>";
      for (int w = 0; w < 60; ++w) long_page += "word" + std::to_string((chapter * 7 + p * 13 + w) % 97) + " ";
      long_page += "</p>";
    }
  }
  server.serve("/long.html", long_page);
  const fs::path html_path = out / "long.html";
  ASSERT_FALSE(capture_fidelity(html_path, "/long.html").empty());
  const core::ArtifactService service = engine_->artifact_service();
  const auto input = core::ArtifactInput::path(model::PortablePath(html_path.string()));
  auto exported = run_awaitable(rt, service.export_artifact(input, pdf_request(out / "long")));
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_EQ(exported->artifacts.size(), 2u);
  auto doc = exports::pdf::load_pdf(testing::read_file(exported->artifacts[0].path.str()));
  ASSERT_TRUE(doc) << doc.error();
  auto record = exports::pdf::metadata::verify_metadata(*doc);
  ASSERT_TRUE(record) << record.error();
  // At least 150 pages show that the whole long document was printed.
  EXPECT_GE(record->semantics.page_count, 150u);
  // The ZIP of the same request, which comes after the PDF, must also have been written.
  EXPECT_TRUE(fs::exists(exported->artifacts[1].path.str()));
}

// A link a PDF may not carry never sinks the export: a link of an SVG drawing printed as a file: link (its
// artifact keeps it relative, as earlier builds wrote such links) is left out of the PDF with a warning,
// its text printed, while the other formats of the request and the links a PDF may carry are written.
TEST_F(ExportE2eTest, PdfLeavesOutLinksItMayNotCarryAndWritesEveryFormat) {
  // The SVG link points to a relative page, a target that is left out of the PDF in the relative
  // case.
  const std::string svg =
      "<svg width=200 height=40><a xlink:href=\"../x.html\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
      "<text x=100 y=20>drawn</text></a></svg>";
  server.serve("/svg-link.html", "<!doctype html><html lang=en><title>Links</title><body><p>Before</p>" + svg +
                                     "<p><a href=\"https://example.org/kept\">kept</a></body></html>");
  const fs::path captured = out / "svg-link.html";
  ASSERT_FALSE(capture_fidelity(captured, "/svg-link.html").empty());
  // The same markup encoded directly with the sample manifest, where the link stays relative.
  const std::string relative =
      document::test::encode_html("<!doctype html><html lang=en><head><title>Links</title></head><body><p>Before</p>" +
                                      svg + "<p><a href=\"https://example.org/kept\">kept</a></p></body></html>",
                                  document::test::sample_manifest());
  struct Case {
    std::string name;
    core::ArtifactInput input;
    bool relative_link;
  };
  const std::vector<Case> cases = {
      {"captured", core::ArtifactInput::path(model::PortablePath(captured.string())), false},
      {"relative", core::ArtifactInput::bytes(relative), true},
  };
  const core::ArtifactService service = engine_->artifact_service();
  for (const Case& c : cases) {
    // Each input is exported as PDF alone and as PDF with ZIP, each into its own directory.
    for (const bool with_zip : {false, true}) {
      const std::string name = c.name + (with_zip ? " pdf+zip" : " pdf");
      model::exports::ExportRequest r = pdf_request(out / (c.name + (with_zip ? "-both" : "-pdf")));
      if (!with_zip) r.formats = {FormatSpec{model::exports::PdfOptions{}}};
      auto result = run_awaitable(rt, service.export_artifact(c.input, r));
      ASSERT_TRUE(result) << name << ": " << result.error();
      ASSERT_EQ(result->artifacts.size(), with_zip ? 2u : 1u) << name;
      for (const auto& artifact : result->artifacts) EXPECT_TRUE(fs::is_regular_file(artifact.path.str())) << name;
      // A capture may already have written the link absolute; the relative one is always left out.
      if (c.relative_link) {
        // The relative link must give exactly one warning; a captured page may have been written
        // with an absolute link, so there at most one is allowed.
        ASSERT_EQ(result->warnings.size(), 1u) << name;
      } else {
        EXPECT_LE(result->warnings.size(), 1u) << name;
      }
      for (const auto& warning : result->warnings) {
        EXPECT_EQ(warning.code, "kestrane.export.pdf") << name;
        // Each warning must carry this code and exact message.
        EXPECT_EQ(warning.message, "a link on page 1 whose target a PDF may not carry was left out; its text stays");
      }
      const auto& pdf = result->artifacts[0];
      auto again = run_awaitable(rt, service.verify_format(pdf.path, ArtifactFormat::Pdf));
      ASSERT_TRUE(again) << name << ": " << again.error();
      EXPECT_EQ(*again, pdf.verification) << name;

      int status = 0;
      const std::string path = "'" + pdf.path.str() + "'";
      const std::string text = run_command("pdftotext " + path + " - 2>&1", status);
      EXPECT_EQ(status, 0) << text;
      // The link's text "drawn" must remain in the PDF even when the link is left out.
      EXPECT_NE(text.find("drawn"), std::string::npos) << name << ": " << text;
      const std::string json = run_command("qpdf --json=2 --json-key=qpdf " + path + " 2>&1", status);
      // No "file:" may appear anywhere in the PDF's JSON, while the https link must remain as a
      // URI action.
      EXPECT_EQ(json.find("file:"), std::string::npos) << name;
      EXPECT_NE(json.find("\"/URI\": \"u:https://example.org/kept\""), std::string::npos) << name << ": " << json;
    }
  }
  // After all four exports no staged PDF copy remains in TMPDIR.
  EXPECT_EQ(verify_files("kestrane-pdf-"), 0);
}

// Artifacts whose manifest carries a browser environment a capture request would never accept: the PDF
// rendering applies the manifest's environment to its page, and Chromium either prints (a zero or huge
// viewport) or refuses the emulation command; either way the export ends in bounded time and leaves no
// staged copy.
TEST_F(ExportE2eTest, PdfRenderingOfArtifactsWithHostileEnvironments) {
  struct Case {
    std::string name;
    std::function<void(model::policy::BrowserEnvironment&)> change;
  };
  const std::vector<Case> cases = {
      {"huge viewport",
       [](auto& e) {
         // A 100000 by 100000 viewport with a scale factor of 50.
         e.viewport = {100000, 100000, 50};
       }},
      {"invalid time zone", [](auto& e) { e.timezone = "Not/AZone"; }},
      {"user agent with a line break",
       [](auto& e) { e.user_agent = model::policy::UserAgentPolicy::override_with("Agent\r\nX-Injected: 1"); }},
  };
  const core::ArtifactService service = engine_->artifact_service();
  for (const Case& c : cases) {
    model::ArtifactManifest manifest = document::test::sample_manifest();
    // Each case changes only the environment of a fresh sample manifest, which is then encoded
    // into the artifact being exported.
    c.change(manifest.environment);
    const std::string html = document::test::encode_html(
        "<!doctype html><html><head><title>Env</title></head><body><p>Hello</p></body></html>", manifest);
    model::exports::ExportRequest r = pdf_request(out / "env");
    r.formats = {FormatSpec{model::exports::PdfOptions{}}};
    // Replace, because every case writes into the same "env" directory.
    r.conflict = model::policy::ConflictPolicy::Replace;
    auto result = run_awaitable(rt, service.export_artifact(core::ArtifactInput::bytes(html), r));
    // Success passes too; a failure is accepted only with the cdp_command error code.
    if (!result) {
      EXPECT_EQ(result.error().code, "kestrane.browser.cdp_command") << c.name << ": " << result.error();
    }
    // Whether the export succeeded or failed, no staged PDF copy may remain.
    EXPECT_EQ(verify_files("kestrane-pdf-"), 0) << c.name;
  }
}

// A capture of an SVG file (an HTML document whose body is the drawing) exports to every format but PDF,
// which has no tagged structure without text of the page's own and fails with the documented message.
TEST_F(ExportE2eTest, SvgDocumentCaptureExportsLikeAPageWithoutText) {
  // Served as image/svg+xml, so the capture starts from an SVG document, not from HTML.
  server.serve("/drawing.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"60\"><style>rect { fill: teal }"
               "</style><rect width=\"120\" height=\"60\"/></svg>",
               "image/svg+xml");
  const fs::path html_path = out / "drawing.html";
  ASSERT_FALSE(capture_fidelity(html_path, "/drawing.svg").empty());
  const core::ArtifactService service = engine_->artifact_service();
  const auto input = core::ArtifactInput::path(model::PortablePath(html_path.string()));
  auto exported = run_awaitable(rt, service.export_artifact(input, request(out / "drawing")));
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_EQ(exported->artifacts.size(), 4u);
  ScreenshotOptions shot{kWidth, kHeight, {"--virtual-time-budget=5000"}};
  server.clear_log();
  auto reference = screenshot("file://" + html_path.string(), shot);
  ASSERT_TRUE(reference) << reference.error();
  // Every artifact is verified again and the Markdown is read by cmark; only MHTML and
  // self-extracting HTML are rendered and compared with the HTML artifact.
  for (const auto& a : exported->artifacts) {
    auto again = run_awaitable(rt, service.verify_format(a.path, a.format));
    ASSERT_TRUE(again) << a.path.str() << ": " << again.error();
    if (a.format == ArtifactFormat::Markdown) {
      EXPECT_EQ(exports::markdown::test::cmark_problems(a.path.str()), "");
    }
    if (a.format != ArtifactFormat::Mhtml && a.format != ArtifactFormat::SelfExtractingHtml) continue;
    auto image = screenshot("file://" + a.path.str(), shot);
    ASSERT_TRUE(image) << image.error();
    // The threshold is ten times stricter than the fidelity page's 1%.
    EXPECT_LT(differing_pixel_share(*reference, *image, 24), 0.001) << a.path.str();
  }
  EXPECT_TRUE(server.requests().empty()) << server.requests().front().target;

  // The PDF request must fail with the pdf_semantics code and leave no staged copy behind.
  auto pdf = run_awaitable(rt, service.export_artifact(input, pdf_request(out / "drawing-pdf")));
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().code, "kestrane.export.pdf_semantics") << pdf.error();
  EXPECT_EQ(verify_files("kestrane-pdf-"), 0);
}

}  // namespace
}  // namespace kestrane::e2e
