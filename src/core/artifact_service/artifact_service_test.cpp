/*
 * Tests the artifact service over a fake browser backend and temporary directories. Covered:
 * bounded input reading, export request validation order, the export budget, creation of the
 * export directory, inspection and static proofs, and how the offline load is judged. Also
 * covered: cancellation when the engine closes, committed exports checked again per format,
 * Markdown bundles and PDF rendering. The fixture points TMPDIR at its own directory, so staged
 * "kestrane-verify-" and "kestrane-pdf-" copies can be counted and must be gone after every path.
 */
#include "core/artifact_service/artifact_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "core/offline/offline_load.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "document/artifact/inspect.hpp"
#include "export/markdown/bundle.hpp"
#include "export/markdown/markdown_test_support.hpp"
#include "export/pdf/pdf_test_support.hpp"
#include "export/test_support.hpp"
#include "export/zip.hpp"
#include "model/error/error.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrane::testing::run_awaitable;
using model::exports::ArtifactFormat;
using model::exports::ExportRequest;
using model::exports::FormatSpec;
using model::policy::VerificationMode;

// A minimal page wrapped with the sample manifest; an empty `body` gives the text-less page the
// Markdown failure case needs.
std::string sample_html(std::string_view body = "<p>Export me.</p>") {
  return document::test::encode_html(
      "<!doctype html><html><head><title>t</title></head><body>" + std::string(body) + "</body></html>",
      document::test::sample_manifest());
}

// An artifact showing `images` distinct embedded images, each recorded in its manifest.
std::string artifact_with_images(int images) {
  model::ArtifactManifest manifest = document::test::sample_manifest();
  std::string body = "<h1>Gallery</h1>";
  // Each image has distinct bytes ("image 0", "image 1", ...). The same bytes go into the manifest
  // and into the data URL, so each img shows a resource the manifest records.
  for (int i = 0; i < images; ++i) {
    const std::string bytes = "image " + std::to_string(i);
    document::test::add_embedded(manifest, 1, bytes, "image/png");
    body += "<p><img alt='Image " + std::to_string(i) + "' src='" +
            exports::markdown::test::data_url("image/png", bytes) + "'></p>";
  }
  return document::test::encode_html(
      "<!doctype html><html><head><title>t</title></head><body>" + body + "</body></html>", manifest);
}

using core::test::files_with_prefix;
using core::test::strings_of;

class ArtifactServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setenv is process-wide, so the previous TMPDIR is kept and restored in TearDown (or unset if
    // there was none).
    previous_tmp_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // The engine shares `backend`, so tests can script its observations and PDF bytes, fail or
    // stall named calls, and read the calls it recorded.
    auto built = test::fake_engine_builder(backend).build();
    ASSERT_TRUE(built) << built.error();
    engine.emplace(std::move(*built));
  }
  void TearDown() override {
    // A test that already closed the engine closes it again here; the result is discarded. The
    // engine is absent if SetUp failed before emplace.
    if (engine) (void)run_awaitable(rt, engine->close());
    if (previous_tmp_)
      ::setenv("TMPDIR", previous_tmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  ArtifactService service() const { return engine->artifact_service(); }

  // Replace lets repeated exports into the same directory overwrite earlier outputs. The default
  // base name gives the file stem "fidelity-page" seen in the export tests.
  ExportRequest request(std::vector<FormatSpec> formats, std::string base_name = "Fidelity Page") const {
    ExportRequest r;
    r.output_directory = model::PortablePath((out / "exports").string());
    r.base_name = std::move(base_name);
    r.formats = std::move(formats);
    r.conflict = model::policy::ConflictPolicy::Replace;
    return r;
  }

  async::Runtime rt{{.worker_threads = 2}};
  kestrane::testing::TempDir tmp{"kestrane-artifact-service-tmp-"};
  kestrane::testing::TempDir out{"kestrane-artifact-service-"};
  std::shared_ptr<kestrane::testing::FakeBrowserBackend> backend =
      std::make_shared<kestrane::testing::FakeBrowserBackend>();
  std::optional<Kestrane> engine;
  std::optional<std::string> previous_tmp_;
};

// Bytes in memory and a regular file of exactly the limit are accepted; one byte more fails with
// the size error in both cases.
TEST_F(ArtifactServiceTest, InputIsReadWithinSixtyFourMebibytesFromRegularFilesOnly) {
  const std::string exact(model::policy::kArtifactByteLimit, 'a');
  auto in_memory = run_awaitable(rt, read_input(ArtifactInput::bytes(exact)));
  ASSERT_TRUE(in_memory);
  EXPECT_EQ(in_memory->size(), model::policy::kArtifactByteLimit);
  auto too_many = run_awaitable(rt, read_input(ArtifactInput::bytes(exact + "a")));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().code, "kestrane.artifact.size");
  EXPECT_EQ(too_many.error().message, "artifact exceeds the inspection byte limit");

  const fs::path file = out / "a.html";
  kestrane::testing::write_file(file, exact);
  auto read = run_awaitable(rt, read_input(ArtifactInput::path(model::PortablePath(file.string()))));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, exact);
  // The file grows sparsely to limit + 1 without writing data, and is refused with the same
  // message as bytes in memory.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(model::policy::kArtifactByteLimit + 1)), 0);
  auto large = run_awaitable(rt, read_input(ArtifactInput::path(model::PortablePath(file.string()))));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "artifact exceeds the inspection byte limit");

  const fs::path link = out / "link.html";
  fs::create_symlink(file, link);
  const fs::path fifo = out / "fifo.html";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A symlink to a valid file and a FIFO are both refused as not regular files, marked retryable.
  // The test finishing shows the FIFO was not opened to wait for a writer.
  for (const fs::path& p : {link, fifo}) {
    auto refused = run_awaitable(rt, read_input(ArtifactInput::path(model::PortablePath(p.string()))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "kestrane.artifact.read");
    EXPECT_EQ(refused.error().message, "artifact input is not a regular file: `" + p.string() + "`");
    EXPECT_TRUE(refused.error().retryable);
  }
  // A missing file takes the I/O path; only the prefix is checked because the OS text after it
  // varies.
  auto missing = run_awaitable(rt, read_input(ArtifactInput::path(model::PortablePath((out / "none").string()))));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "kestrane.artifact.read");
  EXPECT_TRUE(missing.error().message.starts_with("failed to read artifact `" + (out / "none").string() + "`: "))
      << missing.error().message;
}

// Each case fails on the first rule it breaks: schema version, then an empty format list, then a
// repeated format, then the base name.
TEST(ExportRequestValidation, ChecksInOrder) {
  auto with = [](std::uint32_t schema, std::vector<FormatSpec> formats, std::string name) {
    ExportRequest r;
    r.schema_version = schema;
    r.formats = std::move(formats);
    r.base_name = std::move(name);
    return validate_export_request(r);
  };
  const FormatSpec zip{FormatSpec::Zip{}};
  const FormatSpec mhtml{FormatSpec::Mhtml{}};
  // Two PDF specs with different options still count as one format requested twice.
  const FormatSpec landscape{model::exports::PdfOptions{true, false}};
  const FormatSpec portrait{model::exports::PdfOptions{false, false}};
  struct Case {
    std::uint32_t schema;
    std::vector<FormatSpec> formats;
    std::string name;
    std::string message;  // empty: valid
  };
  // Case 1 breaks every rule but reports only the schema; case 2 has both no formats and an empty
  // name but reports the formats. A blank-only name fails like a 513-byte one, while 512 bytes
  // pass.
  const std::vector<Case> cases = {
      {1, {}, "", "export request schema version is incompatible"},
      {2, {}, "", "artifact export requires at least one format"},
      {2, {landscape, portrait}, "x", "artifact format `Pdf` is requested more than once"},
      {2, {zip, mhtml, zip}, "x", "artifact format `Zip` is requested more than once"},
      {2, {zip}, "   ", "artifact export base name must contain between 1 and 512 bytes"},
      {2, {zip}, "\xe2\x80\x83", "artifact export base name must contain between 1 and 512 bytes"},
      {2, {zip}, std::string(512, 'a'), ""},
      {2, {zip}, std::string(513, 'a'), "artifact export base name must contain between 1 and 512 bytes"},
      {2, {zip}, "  " + std::string(510, 'a'), ""},
      {2, {mhtml, zip}, "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.name.size()));
    auto checked = with(c.schema, c.formats, c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.message);
  }
  // The schema error carries expected 2 and actual 1 as details.
  auto schema = with(1, {}, "");
  EXPECT_EQ(schema.error().code, "kestrane.input.schema_version");
  EXPECT_EQ(schema.error().detail("expected")->as_u64(), 2u);
  EXPECT_EQ(schema.error().detail("actual")->as_u64(), 1u);
  EXPECT_EQ(with(2, {zip, zip}, "x").error().code, "kestrane.export.format");
  EXPECT_EQ(with(2, {zip}, "").error().code, "kestrane.export.name");
}

// Bytes are checked before files. With {2 files, 10 bytes}, charging 6 then 4 leaves {0, 0}. One
// more byte then fails on bytes, while a 0-byte file fits the byte budget and fails on files.
TEST(ExportBudget, ChargesBytesThenFilesAndAcceptsAnExactFit) {
  auto file = [](std::size_t size) {
    return *storage::PreparedArtifact::file("a.zip", ArtifactFormat::Zip, storage::Bytes(size, 1));
  };
  ExportBudget budget{2, 10};
  EXPECT_TRUE(charge_export(file(6), budget));
  EXPECT_TRUE(charge_export(file(4), budget));  // exactly what remained
  EXPECT_EQ(budget.bytes, 0u);
  EXPECT_EQ(budget.files, 0u);
  auto over = charge_export(file(1), budget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "kestrane.export.size");
  EXPECT_EQ(over.error().message, "requested artifact formats exceed the aggregate export byte limit");
  auto no_file = charge_export(file(0), budget);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().code, "kestrane.export.files");
  EXPECT_EQ(no_file.error().message, "requested artifact formats exceed the aggregate export file limit");

  // A directory charges one file per entry: three entries use all three files.
  ExportBudget roomy{3, 100};
  auto dir =
      storage::PreparedArtifact::directory("b-markdown", ArtifactFormat::Markdown,
                                           {{"index.md", {'x'}}, {"assets/a", {'y'}}, {"assets/b", {'z'}}}, "index.md");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(charge_export(*dir, roomy));
  EXPECT_EQ(roomy.files, 0u);

  // A bundle of 10,000 assets and "index.md" takes the whole file budget: a later format no longer fits.
  exports::markdown::MarkdownBundle bundle;
  // 10,000 assets plus the index make 10,001 files, exactly kExportFileLimit.
  for (int i = 0; i < 10'000; ++i) {
    const std::string bytes = std::to_string(i);
    const std::string path = "assets/" + base::sha256_hex(bytes) + ".bin";
    bundle.assets.emplace(path, storage::Bytes(bytes.begin(), bytes.end()));
    bundle.index += "![](" + path + ")\n";
  }
  ExportBudget full;
  // An asset limit of 10,001 - 2 = 9,999 is below the 10,000 assets, so the bundle is refused on
  // files.
  auto too_many = prepare_directory("m-markdown", "index.md", bundle, full.files - 2, full.bytes);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().code, "kestrane.export.files");
  // With the asset limit at 10,000 the files fit, but a byte limit of the index size + 10 cannot
  // hold the assets too.
  auto tight = prepare_directory("m-markdown", "index.md", bundle, full.files - 1, bundle.index.size() + 10);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().code, "kestrane.export.size");
  // Within both limits the bundle is prepared; charging it uses all 10,001 files, so a 1-byte file
  // still fails on files while bytes remain.
  auto markdown = prepare_directory("m-markdown", "index.md", std::move(bundle), full.files - 1, full.bytes);
  ASSERT_TRUE(markdown) << markdown.error();
  EXPECT_EQ(markdown->verification.format, ArtifactFormat::Markdown);
  ASSERT_TRUE(charge_export(*markdown, full));
  EXPECT_EQ(full.files, 0u);
  EXPECT_EQ(charge_export(file(1), full).error().message,
            "requested artifact formats exceed the aggregate export file limit");
  // The prepared files do not include the named entrypoint "main.md", so preparation fails.
  auto no_index = prepare_directory("m-markdown", "main.md", exports::markdown::MarkdownBundle{"x", {}}, 1, 100);
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().message, "artifact directory entrypoint is absent from its prepared files");
}

// The first call creates both missing levels and reports CreatedByExport; later calls, and the
// parent made along the way, report Existing.
TEST_F(ArtifactServiceTest, ExportDirectoryIsCreatedAndMustBeAddressedDirectly) {
  const fs::path nested = out / "a" / "b";
  EXPECT_EQ(run_awaitable(rt, prepare_export_directory(nested.string())).value(),
            storage::OutputDirectoryOrigin::CreatedByExport);
  EXPECT_TRUE(fs::is_directory(nested));
  // An existing directory is fine, and is not the export's own.
  EXPECT_EQ(run_awaitable(rt, prepare_export_directory(nested.string())).value(),
            storage::OutputDirectoryOrigin::Existing);
  EXPECT_EQ(run_awaitable(rt, prepare_export_directory((out / "a").string())).value(),
            storage::OutputDirectoryOrigin::Existing);
  fs::create_directory_symlink(nested, out / "link");
  kestrane::testing::write_file(out / "file", "x");
  // A symlink to a directory and a regular file are both refused with the output code; the
  // symlink's message is checked separately below.
  for (const char* name : {"link", "file"}) {
    auto refused = run_awaitable(rt, prepare_export_directory((out / name).string()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "kestrane.export.output");
  }
  EXPECT_EQ(run_awaitable(rt, prepare_export_directory((out / "link").string())).error().message,
            "artifact export output must be a directly addressed directory");
  // A path under a regular file cannot be created and gives the creation failure message.
  EXPECT_TRUE(run_awaitable(rt, prepare_export_directory((out / "file" / "x").string()))
                  .error()
                  .message.starts_with("failed to create the artifact export directory: "));
}

// `inspect` returns the same manifest as inspecting the bytes directly. The static report records
// size, digest and zero requests, and it runs without a single backend call.
TEST_F(ArtifactServiceTest, InspectAndStaticVerifyReadTheEmbeddedManifest) {
  const std::string html = sample_html();
  auto manifest = run_awaitable(rt, service().inspect(ArtifactInput::bytes(html)));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, *document::inspect_html(html));
  auto report = run_awaitable(rt, service().verify(ArtifactInput::bytes(html), VerificationMode::Static));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->mode, VerificationMode::Static);
  EXPECT_EQ(report->bytes, html.size());
  EXPECT_EQ(report->artifact_sha256, model::ContentDigest(base::sha256(html)));
  EXPECT_EQ(report->network_requests, 0u);
  EXPECT_TRUE(backend->calls().empty()) << "a static verification never opens a page";

  // Offline mode on an invalid page fails in the static proof, so no page is opened and no verify
  // copy is staged.
  auto broken = run_awaitable(rt, service().verify(ArtifactInput::bytes("<p>no manifest"), VerificationMode::Offline));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(backend->calls().empty()) << "nothing staged or opened for a failed static check";
  EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-verify-"), 0);
}

TEST_F(ArtifactServiceTest, OfflineProofJudgesWhatThePageDidAndLeavesNoFile) {
  const std::string html = sample_html();
  auto report = run_awaitable(rt, service().verify(ArtifactInput::bytes(html), VerificationMode::Offline));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->mode, VerificationMode::Offline);
  const auto calls = backend->calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.starts_with("verify_offline_url file://"); }),
            calls.end());
  EXPECT_EQ(backend->open_pages(), 0);

  struct Case {
    browser::OfflineBrowserObservation observation;
    const char* code;
  };
  // The first case has both a request and an error and is judged a network failure. A lone non-URL
  // entry with an error is judged a page error. An observation that did not settle is judged
  // unstable. Every case still leaves no staged copy.
  const Case cases[] = {
      {{{"https://a.test/pixel?token=secret"}, {"TypeError"}, true}, "kestrane.verification.network"},
      {{{"not a url"}, {"TypeError: boom"}, true}, "kestrane.verification.page_error"},
      {{{}, {}, false}, "kestrane.verification.unstable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    backend->script().offline = c.observation;
    auto judged = run_awaitable(rt, service().verify(ArtifactInput::bytes(html), VerificationMode::Offline));
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().code, c.code);
    EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-verify-"), 0);
  }
  // The recorded URL keeps its query key but drops the value, so "secret" does not appear in the
  // error details.
  backend->script().offline = {{"https://a.test/pixel?token=secret"}, {}, true};
  auto network = run_awaitable(rt, service().verify(ArtifactInput::bytes(html), VerificationMode::Offline));
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().message, "artifact attempted a network request during offline verification");
  EXPECT_EQ(network.error().detail("attemptedRequests")->as_u64(), 1u);
  const auto urls = strings_of(network.error().detail("attemptedUrls"));
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0].find("secret"), std::string::npos);
  EXPECT_TRUE(urls[0].starts_with("https://a.test/pixel?token=")) << urls[0];

  // The load's error wins over the close's.
  backend->script().offline = {{}, {}, true};
  backend->fail_next("verify_offline_url", test::pipeline_error("load failed"));
  backend->fail_next("page.close", test::pipeline_error("close failed"));
  auto load = run_awaitable(rt, service().verify(ArtifactInput::bytes(html), VerificationMode::Offline));
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message, "load failed");
  EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-verify-"), 0);
}

// The load stalls. The test polls up to 500 × 10 ms for it, sees one staged copy, then closes the
// engine: the spawned proof ends with the cancelled error and the copy is removed.
TEST_F(ArtifactServiceTest, ClosingTheEngineCancelsARunningProof) {
  backend->stall_next("verify_offline_url");
  auto proof = rt.spawn(service().verify(ArtifactInput::bytes(sample_html()), VerificationMode::Offline));
  for (int i = 0; i < 500 && backend->stalled_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(backend->stalled_calls(), 1);
  EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-verify-"), 1);
  (void)run_awaitable(rt, engine->close());
  auto result = run_awaitable(rt, proof.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, "kestrane.runtime.cancelled");
  EXPECT_EQ(result->error().message, "Kestrane operation was cancelled");
  EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-verify-"), 0);

  // After close, every operation reports the closed error. The export's empty format list shows
  // the closed check runs before request validation.
  for (auto& closed :
       {run_awaitable(rt, service().verify(ArtifactInput::bytes("x"), VerificationMode::Static)).error(),
        run_awaitable(rt, service().inspect(ArtifactInput::bytes("x"))).error(),
        run_awaitable(rt, service().export_artifact(ArtifactInput::bytes("x"), request({}))).error(),
        run_awaitable(rt, service().verify_format(model::PortablePath("x"), ArtifactFormat::Zip)).error()}) {
    EXPECT_EQ(closed.code, "kestrane.runtime.closed");
    EXPECT_EQ(closed.message, "Kestrane has been closed");
  }
}

// Outputs follow request order, named from the slugged base name, with ".compressed.html" for the
// self-extracting form. Each recorded verification equals a fresh `verify_format` of the written
// file.
TEST_F(ArtifactServiceTest, ExportCommitsEveryFormatInRequestOrderAndVerifiesAgain) {
  const std::string html = sample_html();
  const fs::path input = out / "page.html";
  kestrane::testing::write_file(input, html);
  const auto formats = std::vector<FormatSpec>{FormatSpec{FormatSpec::Mhtml{}}, FormatSpec{FormatSpec::Zip{}},
                                               FormatSpec{FormatSpec::SelfExtractingHtml{}}};
  auto first = run_awaitable(
      rt, service().export_artifact(ArtifactInput::path(model::PortablePath(input.string())), request(formats)));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->schema_version, 2u);
  EXPECT_EQ(first->source_artifact_sha256, model::ContentDigest(base::sha256(html)));
  const auto manifest = *document::inspect_html(html);
  EXPECT_EQ(first->capture_policy_sha256, manifest.capture_policy_sha256);
  EXPECT_EQ(first->resources, manifest.resources);
  ASSERT_EQ(first->artifacts.size(), 3u);
  const std::vector<std::string> names = {"fidelity-page.mhtml", "fidelity-page.zip", "fidelity-page.compressed.html"};
  std::vector<std::string> bytes;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& a = first->artifacts[i];
    EXPECT_EQ(a.format, formats[i].format());
    EXPECT_EQ(fs::path(a.path.str()).filename(), names[i]);
    bytes.push_back(kestrane::testing::read_file(a.path.str()));
    EXPECT_EQ(a.bytes, bytes.back().size());
    EXPECT_EQ(a.verification, (model::exports::FormatVerification{a.format, a.bytes, a.sha256}));
    auto again = run_awaitable(rt, service().verify_format(a.path, a.format));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, a.verification);
  }
  EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-verify-"), 0);

  // Exporting the same artifact again from memory gives the same digests and bytes per format.
  auto second = run_awaitable(rt, service().export_artifact(ArtifactInput::bytes(html), request(formats)));
  ASSERT_TRUE(second) << second.error();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(second->artifacts[i].sha256, first->artifacts[i].sha256);
    EXPECT_EQ(kestrane::testing::read_file(second->artifacts[i].path.str()), bytes[i]);
  }

  // A base name of only punctuation leaves no slug, and the output stem becomes "capture".
  auto punctuation = run_awaitable(
      rt, service().export_artifact(ArtifactInput::bytes(html), request({FormatSpec{FormatSpec::Zip{}}}, "?!*")));
  ASSERT_TRUE(punctuation) << punctuation.error();
  EXPECT_EQ(fs::path(punctuation->artifacts[0].path.str()).filename(), "capture.zip");
}

// The repaired artifact cannot become MHTML. Although Zip comes first, the export fails before the
// output directory exists, so nothing is written.
TEST_F(ArtifactServiceTest, FailedExportsInstallNothing) {
  const std::string repaired = exports::test::repaired_artifact();
  auto sandbox = run_awaitable(
      rt, service().export_artifact(ArtifactInput::bytes(repaired),
                                    request({FormatSpec{FormatSpec::Zip{}}, FormatSpec{FormatSpec::Mhtml{}}})));
  ASSERT_FALSE(sandbox);
  EXPECT_EQ(sandbox.error().code, "kestrane.artifact.sandbox");
  EXPECT_TRUE(sandbox.error().message.starts_with("MHTML cannot be made from this artifact: ")) << sandbox.error();
  EXPECT_FALSE(fs::exists(out / "exports")) << "no output directory before every format is encoded";

  // An export runs the offline proof: a network request fails the export before any output
  // directory is made.
  backend->script().offline = {{"https://a.test/x"}, {}, true};
  auto network = run_awaitable(
      rt, service().export_artifact(ArtifactInput::bytes(sample_html()), request({FormatSpec{FormatSpec::Zip{}}})));
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().code, "kestrane.verification.network");
  EXPECT_FALSE(fs::exists(out / "exports"));
  backend->script().offline = {{}, {}, true};

  // An output directory reached through a symlink is refused and its target stays empty.
  fs::create_directory(out / "real");
  fs::create_directory_symlink(out / "real", out / "exports");
  auto link = run_awaitable(
      rt, service().export_artifact(ArtifactInput::bytes(sample_html()), request({FormatSpec{FormatSpec::Zip{}}})));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "artifact export output must be a directly addressed directory");
  EXPECT_TRUE(fs::is_empty(out / "real"));
}

// A Markdown bundle with front matter goes into a "<stem>-markdown" directory. Its index starts
// with the front matter and links the three images, which the cmark check parses with no problems.
TEST_F(ArtifactServiceTest, MarkdownBundleIsExportedBesideAZipAndVerifiedAgain) {
  const std::string html = artifact_with_images(3);
  const auto formats =
      std::vector<FormatSpec>{FormatSpec{model::exports::MarkdownOptions{true}}, FormatSpec{FormatSpec::Zip{}}};
  auto first = run_awaitable(rt, service().export_artifact(ArtifactInput::bytes(html), request(formats)));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->artifacts.size(), 2u);
  const auto& markdown = first->artifacts[0];
  EXPECT_EQ(markdown.format, ArtifactFormat::Markdown);
  const fs::path bundle = markdown.path.str();
  EXPECT_EQ(bundle.filename(), "fidelity-page-markdown");
  EXPECT_EQ(fs::path(first->artifacts[1].path.str()).filename(), "fidelity-page.zip");
  const std::string index = kestrane::testing::read_file(bundle / "index.md");
  EXPECT_TRUE(index.starts_with("---\nsource: \"https://a.test/\"\n")) << index;
  EXPECT_NE(index.find("# Gallery\n\n![Image 0](assets/"), std::string::npos) << index;
  int images = 0;
  EXPECT_EQ(exports::markdown::test::cmark_problems(bundle, &images), "");
  EXPECT_EQ(images, 3);
  for (const auto& a : first->artifacts) {
    auto again = run_awaitable(rt, service().verify_format(a.path, a.format));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, a.verification);
  }

  // Replace the outputs: the same bytes again, file for file.
  std::map<std::string, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(bundle)) {
    if (e.is_regular_file()) before[e.path().string()] = kestrane::testing::read_file(e.path());
  }
  auto second = run_awaitable(rt, service().export_artifact(ArtifactInput::bytes(html), request(formats)));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->artifacts[0].verification, markdown.verification);
  std::map<std::string, std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(bundle)) {
    if (e.is_regular_file()) after[e.path().string()] = kestrane::testing::read_file(e.path());
  }
  EXPECT_EQ(after, before);

  // An asset that no image shows is refused as content.
  kestrane::testing::write_file(bundle / "assets" / (base::sha256_hex(std::string_view("extra")) + ".bin"), "extra");
  auto unshown = run_awaitable(rt, service().verify_format(markdown.path, ArtifactFormat::Markdown));
  ASSERT_FALSE(unshown);
  EXPECT_EQ(unshown.error().code, "kestrane.export.verify");
  EXPECT_EQ(exports::test::flags_of(unshown.error()), "true,false");
  fs::remove_all(bundle / "assets");
  auto link = out / "bundle-link";
  fs::create_directory_symlink(bundle, link);
  // A symlink to the bundle directory is refused before its contents are read.
  auto linked =
      run_awaitable(rt, service().verify_format(model::PortablePath(link.string()), ArtifactFormat::Markdown));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Markdown verification requires a directly addressed directory");

  // The encoder's own failure (an empty text without front matter) ends the export, nothing written.
  auto empty = run_awaitable(
      rt, service().export_artifact(
              ArtifactInput::bytes(sample_html("")),
              request({FormatSpec{FormatSpec::Zip{}}, FormatSpec{model::exports::MarkdownOptions{false}}}, "other")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "kestrane.export.verify");
  EXPECT_EQ(exports::test::flags_of(empty.error()), "true,false");
  EXPECT_FALSE(fs::exists(out / "exports" / "other.zip"));
}

// Html is not a format this verifier handles. Zip bytes verify as Zip, giving their size and
// digest, and fail as Mhtml.
TEST_F(ArtifactServiceTest, FormatVerificationReadsBoundedDirectFiles) {
  auto html_format =
      run_awaitable(rt, service().verify_format(model::PortablePath((out / "none").string()), ArtifactFormat::Html));
  ASSERT_FALSE(html_format);
  EXPECT_EQ(html_format.error().code, "kestrane.export.verify");
  EXPECT_EQ(html_format.error().message, "Kestrane HTML uses the artifact verification service");

  const std::string html = sample_html();
  const std::string archive = *exports::encode_zip(html, *document::inspect_html(html));
  const fs::path zip = out / "a.zip";
  kestrane::testing::write_file(zip, archive);
  auto verified = run_awaitable(rt, service().verify_format(model::PortablePath(zip.string()), ArtifactFormat::Zip));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, (model::exports::FormatVerification{ArtifactFormat::Zip, archive.size(),
                                                           model::ContentDigest(base::sha256(archive))}));
  auto as_mhtml = run_awaitable(rt, service().verify_format(model::PortablePath(zip.string()), ArtifactFormat::Mhtml));
  ASSERT_FALSE(as_mhtml);
  EXPECT_EQ(as_mhtml.error().code, "kestrane.export.verify");

  fs::create_symlink(zip, out / "link.zip");
  const fs::path huge = out / "huge.zip";
  kestrane::testing::write_file(huge, "");
  // A symlink and a sparse file of kFormatReadLimit + 1 bytes give the same refusal message.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kFormatReadLimit + 1)), 0);
  for (const fs::path& p : {out / "link.zip", huge}) {
    auto refused = run_awaitable(rt, service().verify_format(model::PortablePath(p.string()), ArtifactFormat::Zip));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "artifact format must be a bounded directly addressed file");
  }
  auto missing = run_awaitable(
      rt, service().verify_format(model::PortablePath((out / "none").string()), ArtifactFormat::SelfExtractingHtml));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("failed to read the artifact format: "));
  // Zip bytes checked as PDF fail with their own flag pair.
  auto pdf = run_awaitable(rt, service().verify_format(model::PortablePath(zip.string()), ArtifactFormat::Pdf));
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().code, "kestrane.export.verify");
  EXPECT_EQ(exports::test::flags_of(pdf.error()), "false,false");
}

// PDF exports over the fake browser: the printed bytes are a small tagged document.
TEST_F(ArtifactServiceTest, PdfExportEmbedsMetadataAndVerifiesAgain) {
  // The fake backend prints a small tagged PDF. The export issues exactly one print call, closes
  // the page and leaves no "kestrane-pdf-" copy.
  const std::string printed = exports::pdf::test::tagged_pdf().build();
  backend->script().pdf.assign(printed.begin(), printed.end());
  const auto formats =
      std::vector<FormatSpec>{FormatSpec{model::exports::PdfOptions{true, false}}, FormatSpec{FormatSpec::Zip{}}};
  auto exported = run_awaitable(rt, service().export_artifact(ArtifactInput::bytes(sample_html()), request(formats)));
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_EQ(exported->artifacts.size(), 2u);
  const auto& pdf = exported->artifacts[0];
  EXPECT_EQ(fs::path(pdf.path.str()).filename(), "fidelity-page.pdf");
  auto again = run_awaitable(rt, service().verify_format(pdf.path, ArtifactFormat::Pdf));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, pdf.verification);
  const auto calls = backend->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("print_to_pdf https://a.test/"); }),
            1);
  EXPECT_EQ(backend->open_pages(), 0);
  EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-pdf-"), 0);

  // A print the checks refuse installs nothing.
  backend->script().pdf = {'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n'};
  auto refused =
      run_awaitable(rt, service().export_artifact(ArtifactInput::bytes(sample_html()),
                                                  request({FormatSpec{model::exports::PdfOptions{}}}, "other")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.export.verify");
  EXPECT_FALSE(fs::exists(out / "exports" / "other.pdf"));
}

// Judging for printing uses the same order as for the proof, with messages that name format
// rendering.
TEST_F(ArtifactServiceTest, PdfRenderingJudgesItsOwnOfflineLoad) {
  const std::string printed = exports::pdf::test::tagged_pdf().build();
  backend->script().pdf.assign(printed.begin(), printed.end());
  struct Case {
    browser::OfflineBrowserObservation observation;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {{{"https://a.test/print.css", "not a url"}, {"TypeError"}, true},
       "kestrane.verification.network",
       "artifact attempted a network request during format rendering"},
      {{{}, {"TypeError: boom"}, true},
       "kestrane.verification.page_error",
       "artifact raised a page error during format rendering"},
      {{{}, {}, false},
       "kestrane.verification.unstable",
       "artifact did not reach a stable state before format rendering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto judged = offline::judge(c.observation, offline::Caller::Print);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().code, c.code);
    EXPECT_EQ(judged.error().message, c.message);
  }
  // Both entries count as attempted requests, the non-URL one too, and a print judgement carries
  // no attemptedUrls detail.
  auto network = offline::judge(cases[0].observation, offline::Caller::Print);
  EXPECT_EQ(network.error().detail("attemptedRequests")->as_u64(), 2u);
  EXPECT_EQ(network.error().detail("attemptedUrls"), nullptr);

  // Through the service: a failed print closes the page and removes the staged copy.
  backend->fail_next("print_to_pdf", test::pipeline_error("printing failed"));
  auto failed = run_awaitable(rt, service().export_artifact(ArtifactInput::bytes(sample_html()),
                                                            request({FormatSpec{model::exports::PdfOptions{}}})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "printing failed");
  EXPECT_EQ(backend->open_pages(), 0);
  EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-pdf-"), 0);
}

// Closing the engine during a stalled print cancels the export: no page stays open, the staged
// copy is removed and no output directory is created.
TEST_F(ArtifactServiceTest, ClosingTheEngineCancelsAPdfRendering) {
  const std::string printed = exports::pdf::test::tagged_pdf().build();
  backend->script().pdf.assign(printed.begin(), printed.end());
  backend->stall_next("print_to_pdf");
  auto exported = rt.spawn(service().export_artifact(ArtifactInput::bytes(sample_html()),
                                                     request({FormatSpec{model::exports::PdfOptions{}}})));
  for (int i = 0; i < 500 && backend->stalled_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(backend->stalled_calls(), 1);
  EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-pdf-"), 1);
  (void)run_awaitable(rt, engine->close());
  auto result = run_awaitable(rt, exported.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, "kestrane.runtime.cancelled");
  EXPECT_EQ(result->error().message, "Kestrane operation was cancelled");
  EXPECT_EQ(backend->open_pages(), 0);
  EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-pdf-"), 0);
  EXPECT_FALSE(fs::exists(out / "exports"));
}

}  // namespace
}  // namespace kestrane::core
