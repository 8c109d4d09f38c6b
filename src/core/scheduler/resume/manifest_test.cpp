/*
 * Exercises the resume manifest in a temporary directory: write and reload round trips, the byte
 * limit and the refusal of links and directories on write, the seeding of empty crawl manifests on
 * load, records derived from outcomes, and artifact freshness checks. ManifestFileTest loads
 * resume.json from its own TempDir with plan digest digest('a') and a one-URL crawl seed at depth
 * 0, and sample() uses the same plan, so a sample written there loads back equal.
 */
#include "core/scheduler/resume/manifest.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "model/record_json.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core::scheduler::resume {
namespace {

namespace fs = std::filesystem;
using kestrane::testing::run_awaitable;
using model::schedule::ResumeJobRecord;
using model::schedule::ResumeJobStatus;
using model::schedule::ResumeManifest;

// Reads the whole file as bytes, so the comparisons below see the exact line feed and escapes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A digest of 64 copies of one character, giving distinct fixtures; c must be a character that
// ContentDigest::from_str accepts.
model::ContentDigest digest(char c) { return *model::ContentDigest::from_str(std::string(64, c)); }

// One succeeded and one failed record, a frontier item and a pending entry; the tab and escape
// character in the error message test JSON escaping.
ResumeManifest sample() {
  ResumeManifest m;
  m.kind = model::schedule::ScheduleKind::Crawl;
  m.plan_sha256 = digest('a');
  ResumeJobRecord ok{digest('b'),
                     ResumeJobStatus::Succeeded,
                     model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV").value(),
                     digest('c'),
                     model::PortablePath("out/00000-site-0123456789ab.html"),
                     std::nullopt,
                     *base::Url::parse("https://site.test/"),
                     0,
                     0};
  ResumeJobRecord failed;
  failed.request_sha256 = digest('d');
  failed.status = ResumeJobStatus::Failed;
  failed.error =
      model::KestraneError("kestrane.navigation.failed", "tab \t and \x1b escape").with_detail("url", "https://x/");
  failed.url = *base::Url::parse("https://site.test/b");
  failed.depth = 1;
  failed.ordinal = 2;
  m.jobs.emplace("https://site.test/", ok);
  m.jobs.emplace("https://site.test/b", failed);
  m.frontier.push_back({*base::Url::parse("https://site.test/c"), 1, 1});
  m.pending = {"https://site.test/c"};
  return m;
}

class ManifestFileTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir.path() / "resume.json"; }
  // Loads with the test's seed of one frontier item and one pending URL, which only shows up when
  // a crawl manifest is empty or missing.
  model::Result<ResumeManifest> load(model::schedule::ScheduleKind kind = model::schedule::ScheduleKind::Crawl) {
    std::vector<model::schedule::CrawlFrontierItem> seed{{*base::Url::parse("https://site.test/"), 0, 0}};
    std::vector<std::string> pending{"https://site.test/"};
    return run_awaitable(
        load_or_create_manifest(model::PortablePath(path().string()), kind, digest('a'), pending, seed));
  }
  kestrane::testing::TempDir dir;
};

TEST_F(ManifestFileTest, PersistWritesThePrettyFormThatLoadsBackAndCreatesNothingWithoutALease) {
  const ResumeManifest m = sample();
  ASSERT_TRUE(persist_manifest(model::PortablePath(path().string()), m, kManifestByteLimit));
  const std::string text = read_file(path());
  EXPECT_EQ(text, model::schedule::write_resume_manifest(m));
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\"message\": \"tab \\t and \\u001b escape\""), std::string::npos) << text;
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto back = load();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  // Without a lease: the manifest comes back as it was and no file appears.
  auto unleased = run_awaitable(persist_manifest_if_configured(m, nullptr));
  ASSERT_TRUE(unleased);
  EXPECT_EQ(*unleased, m);
  // The single entry is resume.json from the persist above; the unleased call adds none.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The last pending entry grows so the pretty JSON plus its line feed is exactly kManifestByteLimit
// bytes: if the sample encodes to base bytes, kManifestByteLimit minus base 'x' characters are
// added, one byte each. That file must write and load back, and one byte more must fail.
TEST_F(ManifestFileTest, TheByteLimitCoversTheFinalLineFeedAndAFailedWriteKeepsThePreviousFile) {
  ResumeManifest m = sample();
  const std::size_t base = model::schedule::write_resume_manifest(m).size();
  m.pending.back() += std::string(kManifestByteLimit - base, 'x');
  ASSERT_EQ(model::schedule::write_resume_manifest(m).size(), kManifestByteLimit);
  ASSERT_TRUE(persist_manifest(model::PortablePath(path().string()), m, kManifestByteLimit));
  EXPECT_EQ(fs::file_size(path()), kManifestByteLimit);
  auto back = load();
  ASSERT_TRUE(back) << back.error();

  const std::string before = read_file(path());
  m.pending.back() += "y";
  auto too_big = persist_manifest(model::PortablePath(path().string()), m, kManifestByteLimit);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, "kestrane.scheduler.manifest_write");
  // Either message is accepted because the overflow may be caught while serializing or at the
  // final flush of the 8192-byte buffer.
  EXPECT_TRUE(too_big.error().message ==
                  "resume manifest could not be serialized: encoded output exceeds the supported byte limit" ||
              too_big.error().message ==
                  "failed to stage the resume manifest: encoded output exceeds the supported byte limit")
      << too_big.error().message;
  // The failed write leaves the earlier file byte for byte, and the directory count shows no
  // staged file left behind.
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no staging left
}

// A link to a directory and a plain directory at the path must both fail at staging with the same
// code and message.
TEST_F(ManifestFileTest, ALinkOrADirectoryAtThePathRefusesTheWrite) {
  fs::create_directory(dir.path() / "target");
  for (bool link : {true, false}) {
    fs::remove_all(path());
    if (link)
      fs::create_symlink(dir.path() / "target", path());
    else
      fs::create_directory(path());
    auto refused = persist_manifest(model::PortablePath(path().string()), sample(), kManifestByteLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "kestrane.scheduler.manifest_write");
    EXPECT_EQ(refused.error().message, "resume manifest staging failed");
  }
}

// The cases: an empty crawl manifest is seeded with one frontier item and one pending URL, a crawl
// with a stored frontier keeps it and its empty pending list, and a batch with an empty pending
// list stays empty.
TEST_F(ManifestFileTest, LoadingFillsAnEmptyCrawlManifestAndKeepsEverythingElse) {
  // Missing: a new manifest and no file.
  auto fresh = load();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->pending, (std::vector<std::string>{"https://site.test/"}));
  EXPECT_FALSE(fs::exists(path()));
  const std::string plan = std::string(64, 'a');
  struct Case {
    std::string text;
    model::schedule::ScheduleKind kind;
    std::size_t frontier;
    std::size_t pending;
  };
  const Case cases[] = {
      {R"({"schemaVersion":2,"kind":"crawl","planSha256":")" + plan + R"("})", model::schedule::ScheduleKind::Crawl, 1,
       1},
      {R"({"schemaVersion":2,"kind":"crawl","planSha256":")" + plan +
           R"(","frontier":[{"url":"https://site.test/x","depth":1,"ordinal":1}],"pending":[]})",
       model::schedule::ScheduleKind::Crawl, 1, 0},
      {R"({"schemaVersion":2,"kind":"batch","planSha256":")" + plan + R"(","pending":[]})",
       model::schedule::ScheduleKind::Batch, 0, 0},
  };
  for (const auto& c : cases) {
    std::ofstream(path(), std::ios::trunc) << c.text;
    auto m = load(c.kind);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->frontier.size(), c.frontier) << c.text;
    EXPECT_EQ(m->pending.size(), c.pending) << c.text;
  }
}

TEST(ResumeRecords, FromOutcomes) {
  using namespace model::schedule;
  auto receipt = core::test::receipt_for(model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV").value());
  receipt.artifact.value = model::ReceiptArtifact::File{model::PortablePath("a.html"), 3, digest('f')};
  // The compact JSON lists only the fields that are set; empty optional fields do not appear.
  ResumeJobRecord ok = record_from_outcome({SucceededCapture{"a", digest('1'), receipt}});
  EXPECT_EQ(model::compact_json(ok),
            R"({"requestSha256":")" + std::string(64, '1') +
                R"(","status":"succeeded","captureId":"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV","artifactSha256":")" +
                std::string(64, 'f') + R"(","artifactPath":"a.html"})");
  receipt.artifact.value = model::ReceiptArtifact::InMemory{digest('f'), {}};
  // An in-memory artifact leaves the record without a path.
  EXPECT_FALSE(record_from_outcome({SucceededCapture{"a", digest('1'), receipt}}).artifact_path);
  auto error = model::KestraneError("kestrane.navigation.failed", "x")
                   .with_source(model::KestraneError("kestrane.output.commit", "y"));
  ResumeJobRecord failed = record_from_outcome({FailedCapture{"a", digest('1'), error}});
  EXPECT_EQ(failed.error, error);
  // A failed record keeps its error but no capture id, artifact fields or url.
  EXPECT_FALSE(failed.capture_id || failed.artifact_sha256 || failed.artifact_path || failed.url);
  const ResumeJobRecord kept = sample().jobs.at("https://site.test/b");
  EXPECT_EQ(record_from_outcome({ResumedCapture{"b", kept}}), kept);
}

// Each case rewrites the 200000-byte body and then changes it; only the untouched file is current.
// A link to a copy with identical bytes is still refused, so the check covers how the path is
// reached, not only the hash.
TEST(ResumeRecords, ArtifactIsCurrentOnlyWhileItsBytesAreUnchangedAndDirect) {
  kestrane::testing::TempDir dir;
  const fs::path file = dir.path() / "a.html";
  const std::string body(200000, 'z');  // several 64 KiB chunks
  ResumeJobRecord record;
  record.artifact_path = model::PortablePath(file.string());
  record.artifact_sha256 = model::ContentDigest::sha256(body);
  struct Case {
    const char* name;
    std::function<void()> change;
    bool current;
  };
  const Case cases[] = {
      {"unchanged", [] {}, true},
      {"changed", [&] { std::ofstream(file, std::ios::trunc) << body.substr(1) << 'y'; }, false},
      {"truncated", [&] { std::ofstream(file, std::ios::trunc) << body.substr(0, 100); }, false},
      {"removed", [&] { fs::remove(file); }, false},
      {"link to identical bytes",
       [&] {
         std::ofstream(dir.path() / "copy.html") << body;
         fs::remove(file);
         fs::create_symlink(dir.path() / "copy.html", file);
       },
       false},
      {"directory", [&] { fs::remove(file), fs::create_directory(file); }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    std::ofstream(file, std::ios::binary) << body;
    c.change();
    EXPECT_EQ(run_awaitable(resume_artifact_is_current(record)), c.current) << c.name;
  }
  // Without a path the check is false before any file is touched.
  ResumeJobRecord no_path = record;
  no_path.artifact_path.reset();
  EXPECT_FALSE(resume_artifact_is_current_blocking(no_path));
}

}  // namespace
}  // namespace kestrane::core::scheduler::resume
