// The batch and crawl commands in-process through the execution frame, with scripted capture
// pipelines: the request input and its refusals, summaries and JSON results, failed jobs, output
// failures, scheduler refusals after the engine was built, and interruption (said at once, unless
// under --json).
#include "cli/runner/batch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "cli/runner/crawl.hpp"
#include "cli/runner/dispatch.hpp"
#include "cli/runner/test_support.hpp"
#include "testing/core/scheduler_test_support.hpp"
#include "testing/fault_system.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::cli::runner {
namespace {

namespace fs = std::filesystem;
using kestrane::testing::FaultSystem;

using test::reader_of;
using test::write_file;

TEST(BatchRequestInputTest, FilesAndStandardInputUpToSixteenMebibytes) {
  kestrane::testing::TempDir dir;
  // Spaces only: this test exercises reading, not parsing, so the content need not be a valid
  // request.
  const std::string exact(kBatchRequestLimit, ' ');
  write_file(dir.path() / "exact.json", exact);
  // A file named with a trailing hyphen proves only the exact "-" selects the standard input.
  write_file(dir.path() / "request-", "{}");  // a path that merely ends in a hyphen
  // The link points at a valid regular file, so its refusal comes from the link itself.
  fs::create_symlink(dir.path() / "request-", dir.path() / "link.json");
  fs::create_directory(dir.path() / "directory");
  // A FIFO is refused by its status; opening it could otherwise block waiting for a writer.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  {
    // One byte over the limit is refused on its status: the file is never opened.
    const fs::path over = dir.path() / "over.json";
    write_file(over, "");
    // Resizing gives the file a size of limit + 1 without writing its content.
    fs::resize_file(over, kBatchRequestLimit + 1);
    FaultSystem system;
    // While `scoped` lives, filesystem calls go through `system`, which records them so the
    // assertion below can check that no open was made.
    storage::fs::ScopedSystem scoped(system);
    // The reader is empty and unused, since the request is a path rather than "-".
    auto r = read_batch_request(over.string(), reader_of(std::make_shared<std::string>()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "batch request exceeds the supported byte limit");
    EXPECT_EQ(system.calls(FaultSystem::Op::Open), std::vector<std::string>{});
  }
  auto exact_file =
      read_batch_request((dir.path() / "exact.json").string(), reader_of(std::make_shared<std::string>()));
  ASSERT_TRUE(exact_file) << exact_file.error();
  // A file of exactly the limit is read whole.
  EXPECT_EQ(exact_file->size(), kBatchRequestLimit);

  struct Case {
    std::string request;
    std::string message;
  };
  // Messages are matched as prefixes, since the system's text for the embedded-NUL path is not
  // fixed here.
  const std::vector<Case> refusals = {
      {(dir.path() / "link.json").string(), "batch request must be a directly addressed regular file"},
      {(dir.path() / "directory").string(), "batch request must be a directly addressed regular file"},
      {(dir.path() / "pipe").string(), "batch request must be a directly addressed regular file"},
      {"/dev/stdin", "batch request must be a directly addressed regular file"},
      {(dir.path() / "missing.json").string(),
       "failed to inspect batch request: No such file or directory (os error 2)"},
      {std::string("a\0b", 3), "failed to inspect batch request: "},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.request);
    // The stdin reader holds a valid document, showing it is ignored whenever a path is given.
    auto r = read_batch_request(c.request, reader_of(std::make_shared<std::string>("{}")));
    ASSERT_FALSE(r);
    // Every refusal keeps the input code, whatever the underlying failure was.
    EXPECT_EQ(r.error().code, "kestrane.input.json");
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
  {
    FaultSystem system;
    // The status call still succeeds on the real file, so the injected EACCES reaches the open
    // branch and its "failed to open" message.
    system.fail(FaultSystem::Op::Open, "request-", EACCES);
    storage::fs::ScopedSystem scoped(system);
    auto r = read_batch_request((dir.path() / "request-").string(), reader_of(std::make_shared<std::string>()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to open batch request: Permission denied (os error 13)");
  }
  {
    FaultSystem system;
    // An EIO on read passes the status checks and the open, and reaches the read branch.
    system.fail(FaultSystem::Op::Read, "request-", EIO);
    storage::fs::ScopedSystem scoped(system);
    auto r = read_batch_request((dir.path() / "request-").string(), reader_of(std::make_shared<std::string>()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to read batch request: Input/output error (os error 5)");
  }

  auto from_stdin = read_batch_request("-", reader_of(std::make_shared<std::string>(exact)));
  ASSERT_TRUE(from_stdin);
  EXPECT_EQ(from_stdin->size(), kBatchRequestLimit);
  // One byte past the limit on stdin is refused after the read, by the size check.
  auto over_stdin = read_batch_request("-", reader_of(std::make_shared<std::string>(exact + " ")));
  ASSERT_FALSE(over_stdin);
  EXPECT_EQ(over_stdin.error().message, "batch request exceeds the supported byte limit");
  // The failing reader's own code is replaced by "kestrane.input.json" and its message follows
  // "from stdin: ".
  auto failing = read_batch_request("-", [](char*, std::size_t) -> model::Result<std::size_t> {
    return base::err(model::KestraneError("kestrane.input.credentials", "Bad file descriptor (os error 9)"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().code, "kestrane.input.json");
  EXPECT_EQ(failing.error().message, "failed to read batch request from stdin: Bad file descriptor (os error 9)");
}

TEST(BatchRequestInputTest, DocumentsTheReaderRefuses) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The parser's own messages, positions included, follow the label unchanged.
  const std::vector<Case> cases = {
      {"", "batch request is not valid Kestrane JSON: EOF while parsing a value at line 1 column 0"},
      {" \n ", "batch request is not valid Kestrane JSON: EOF while parsing a value at line 2 column 1"},
      {R"({"schemaVersion":2,"jobs":[],"extra":1})",
       "batch request is not valid Kestrane JSON: unknown field `extra`, expected one of `schemaVersion`, `jobs`, "
       "`concurrency`, `resume` at line 1 column 36"},
      {R"({"schemaVersion":2,"jobs":[],"jobs":[]})",
       "batch request is not valid Kestrane JSON: duplicate field `jobs` at line 1 column 35"},
      {"{}", "batch request is not valid Kestrane JSON: missing field `schemaVersion` at line 1 column 2"},
      {R"({"schemaVersion":2,"jobs":[]} x)",
       "batch request is not valid Kestrane JSON: trailing characters at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_batch_request(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.input.json");
    EXPECT_EQ(r.error().message, c.message);
  }
  // An explicit null `resume` is the same as leaving it out; concurrency falls back to 4.
  auto defaults = parse_batch_request(R"({"schemaVersion":2,"jobs":[],"resume":null})");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->concurrency, 4);
  EXPECT_FALSE(defaults->resume);
}

TEST(CrawlRequestTest, OptionsMapOntoTheRequest) {
  // Only the seed and output directory are given, so every other field shows its default.
  auto cli = command::parse_cli(std::vector<std::string>{"kestrane", "crawl", "https://example.com/", "-o", "site"});
  ASSERT_TRUE(cli);
  const auto& defaults = std::get<command::CrawlArguments>(cli->command);
  const model::request::CaptureRequest seed = core::test::request_for();
  model::schedule::CrawlRequest request = crawl_request(defaults, seed);
  EXPECT_EQ(request.schema_version, 2u);
  EXPECT_EQ(request.seed, seed);
  EXPECT_EQ(request.output_directory.str(), "site");
  EXPECT_EQ(request.maximum_pages, 100u);
  EXPECT_EQ(request.maximum_depth, 3u);
  EXPECT_EQ(request.concurrency, 4u);
  EXPECT_TRUE(request.same_origin);
  EXPECT_FALSE(request.resume);

  // Each option overrides its default, and `--allow-cross-origin` turns `same_origin` off.
  auto given = command::parse_cli(std::vector<std::string>{"kestrane", "crawl", "https://example.com/", "-o", "site",
                                                           "--max-pages", "7", "--max-depth", "0", "--concurrency", "2",
                                                           "--resume", "m.json", "--allow-cross-origin"});
  ASSERT_TRUE(given) << given.error().text;
  request = crawl_request(std::get<command::CrawlArguments>(given->command), seed);
  EXPECT_EQ(request.maximum_pages, 7u);
  EXPECT_EQ(request.maximum_depth, 0u);
  EXPECT_EQ(request.concurrency, 2u);
  EXPECT_FALSE(request.same_origin);
  ASSERT_TRUE(request.resume);
  EXPECT_EQ(request.resume->manifest.str(), "m.json");
  // `--resume` alone does not retry failed pages.
  EXPECT_FALSE(request.resume->retry_failed);
}

TEST(FailedJobLineTest, NamesTheJobItsPageAndItsErrorInTerminalSafeText) {
  using namespace model::schedule;
  const auto digest = model::ContentDigest::sha256("request");
  // The query value is secret, and the expected lines show it redacted.
  const base::Url page = *base::Url::parse("https://a.test/p?token=secret");
  // The escape sequence must come out as the literal text \x1b, not as a control sequence.
  const auto error = model::KestraneError("kestrane.resource.status", "resource returned HTTP status 503\x1b[2J");
  ResumeJobRecord failed_before;
  failed_before.request_sha256 = digest;
  failed_before.status = ResumeJobStatus::Failed;
  // Gives the resumed case both an error and a page of its own.
  failed_before.error = model::KestraneError("kestrane.navigation.failed", "navigation failed: connection refused");
  failed_before.url = *base::Url::parse("https://a.test/old");
  ResumeJobRecord succeeded_before;
  // Left at its default status, which the "resumed success" case expects to produce no line.
  succeeded_before.request_sha256 = digest;
  struct Case {
    const char* name;
    ScheduledCaptureOutcome outcome;
    const base::Url* url;
    std::string line;
    bool named_by_url = false;
  };
  // The newline in "job\n1" is printed as \x0a, and the crawled case hides the identifier because
  // `named_by_url` is set.
  const Case cases[] = {
      {"failed",
       {FailedCapture{"job\n1", digest, error}},
       &page,
       "failed: `job\\x0a1` https://a.test/p?token=%3Credacted%3E: kestrane.resource.status: "
       "resource returned HTTP status 503\\x1b[2J\n"},
      {"failed, page unknown",
       {FailedCapture{"j", digest, error}},
       nullptr,
       "failed: `j`: kestrane.resource.status: resource returned HTTP status 503\\x1b[2J\n"},
      {"resumed failure, page from its record",
       {ResumedCapture{"r", failed_before}},
       nullptr,
       "failed: `r` https://a.test/old: kestrane.navigation.failed: navigation failed: connection refused\n"},
      {"resumed success", {ResumedCapture{"r", succeeded_before}}, &page, ""},
      {"crawled page",
       {FailedCapture{"https://a.test/p?token=secret", digest, error}},
       &page,
       "failed: https://a.test/p?token=%3Credacted%3E: kestrane.resource.status: "
       "resource returned HTTP status 503\\x1b[2J\n",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(failed_job_line(c.outcome, c.url, c.named_by_url), c.line) << c.name;
}

// What one command run produced: exit status, captured stdout and stderr, and how many engine
// builds started.
struct Outcome {
  std::uint8_t status = 0;
  std::string out;
  std::string err;
  int engines = 0;  // engine builds the command started
};

// Runs whole commands through the command frame on a two-thread runtime, with a fake browser
// backend and a scripted site standing in for real captures.
class SchedulingRunnerTest : public ::testing::Test {
 protected:
  // With `fail_output`, stdout is a buffer built with that size; the tests pass 0, which makes
  // writing to it fail with "injected write failure".
  Outcome run(std::vector<std::string> args, std::string stdin_data = {}, std::optional<std::size_t> fail_output = {}) {
    args.insert(args.begin(), "kestrane");
    auto cli = command::parse_cli(args);
    EXPECT_TRUE(cli) << (cli ? "" : cli.error().text);
    output::BufferStream out = fail_output ? output::BufferStream(*fail_output) : output::BufferStream();
    output::BufferStream err;
    auto engines = std::make_shared<std::atomic<int>>(0);
    // The interrupt factory captures `interrupt_` as it is when `run` is called, so replacing
    // `interrupt_` before a run gives that run a fresh source.
    Terminal terminal{reader_of(std::make_shared<std::string>(std::move(stdin_data))),         out, err, false, nullptr,
                      [interrupt = interrupt_] { return std::make_unique<Shared>(interrupt); }};
    // Counts each engine build and records whether it was headed, then routes the backend and
    // capture pipeline to the test's fakes.
    terminal.engine_setup = [this, engines](core::KestraneBuilder& builder) {
      ++*engines;
      headed_ = builder.headed();
      builder.cache_dir("/nonexistent/kestrane-test-cache")
          .backend_factory([this](const core::EngineBackendOptions&) {
            return std::static_pointer_cast<browser::BrowserBackend>(backend_);
          })
          .pipeline(core::scheduler::test::pipeline_of(site_));
    };
    auto handle = runtime_.spawn(run_with_terminal_diagnostics(std::move(cli.value().command), terminal));
    handle.wait_blocking();
    auto status = handle.try_join();
    EXPECT_TRUE(status && *status);
    // A run that could not be joined reports 255 alongside the failed expectation.
    return Outcome{status && *status ? **status : std::uint8_t{255}, out.str(), err.str(), engines->load()};
  }

  // A request of one job per path, written to `name` in the test's directory.
  std::string request_file(const std::vector<std::string>& paths, std::string_view extra = "",
                           std::string name = "request.json") {
    std::string text = R"({"schemaVersion":2,"jobs":[)";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      model::request::CaptureRequest request = core::test::request_for("https://site.test" + paths[i]);
      // Each job writes `job{i}.html` with Replace, which never names the request file, so the
      // replacement check passes.
      request.output = model::request::FileOutput{
          model::PortablePath((dir_.path() / ("job" + std::to_string(i) + ".html")).string()),
          model::policy::ConflictPolicy::Replace};
      if (i) text += ",";
      text += R"({"id":"job)" + std::to_string(i) + R"(","request":)" + request.to_json() + "}";
    }
    // `extra` goes after the jobs array, e.g. `,"resume":{...}`.
    text += "]" + std::string(extra) + "}";
    const fs::path path = dir_.path() / name;
    write_file(path, text);
    return path.string();
  }

  // Hands each run its own owning source while forwarding to the shared `ManualInterrupt`, which
  // the test keeps so it can trigger it.
  class Shared final : public InterruptSource {
   public:
    explicit Shared(std::shared_ptr<ManualInterrupt> inner) : inner_(std::move(inner)) {}
    std::optional<model::Result<void>> poll() override { return inner_->poll(); }
    boost::asio::awaitable<void> changed() override { co_await inner_->changed(); }

   private:
    std::shared_ptr<ManualInterrupt> inner_;
  };

  kestrane::testing::TempDir dir_;
  bool headed_ = false;  // the last engine's setting
  // The site's paths behave as the tests expect: "/fail" fails, "/hang" never finishes, and
  // "/gone" answers 404.
  std::shared_ptr<core::scheduler::test::Site> site_ = std::make_shared<core::scheduler::test::Site>();
  std::shared_ptr<ManualInterrupt> interrupt_ = std::make_shared<ManualInterrupt>();
  std::shared_ptr<kestrane::testing::FakeBrowserBackend> backend_ =
      std::make_shared<kestrane::testing::FakeBrowserBackend>();
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(SchedulingRunnerTest, SummaryOrJsonFirstThenTheFailedJobs) {
  const std::string all_good = request_file({"/a", "/b"}, "", "good.json");
  // `--quiet` still prints the counts on stdout; only stderr stays empty.
  Outcome quiet = run({"batch", all_good, "--quiet"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "2 succeeded, 0 failed, 0 resumed\n");
  EXPECT_EQ(quiet.err, "");

  // The middle job fails, so it is named "job1" and its secret query is redacted.
  const std::string one_fails = request_file({"/a", "/fail?token=secret", "/b"});
  Outcome human = run({"batch", one_fails});
  // Exit status 1 comes from the scheduler-failure error, raised after the summary was written.
  EXPECT_EQ(human.status, 1);
  // Each failed job by identifier and page, with what ended it.
  EXPECT_EQ(human.out,
            "2 succeeded, 1 failed, 0 resumed\n"
            "failed: `job1` https://site.test/fail?token=%3Credacted%3E: kestrane.navigation.failed: "
            "the page went away\n");
  EXPECT_EQ(human.err, "error: kestrane.scheduler.failed: 1 batch captures failed\n");
  // A crawl's page is its job; its identifier, the URL in the clear, is not shown.
  Outcome crawl = run({"crawl", "https://site.test/fail?token=secret", "-o", (dir_.path() / "failed-site").string()});
  EXPECT_EQ(crawl.status, 1);
  EXPECT_EQ(crawl.out,
            "0 pages succeeded, 1 failed, 0 resumed\n"
            "failed: https://site.test/fail?token=%3Credacted%3E: kestrane.navigation.failed: "
            "the page went away\n");

  std::ifstream in(one_fails);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The same request fed through stdin, to check the JSON form of the same outcome.
  Outcome json = run({"batch", "-", "--json"}, text);
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json.out.starts_with(R"({"schemaVersion":2,"planSha256":")")) << json.out;
  EXPECT_TRUE(json.out.ends_with(R"(],"succeeded":2,"failed":1,"resumed":0})"
                                 "\n"))
      << json.out;
  // The JSON result lists the failed job by its identifier.
  EXPECT_NE(json.out.find(R"({"status":"failed","id":"job1",)"), std::string::npos) << json.out;
  // Under `--json` the closing error is also JSON, with the failed and succeeded counts as
  // details.
  EXPECT_EQ(json.err, R"({"code":"kestrane.scheduler.failed","message":"1 batch captures failed","stage":"internal",)"
                      R"("retryable":false,"details":{"failed":1,"succeeded":2}})"
                      "\n");

  // An output that cannot be written is the failure; the failed jobs are not looked at.
  Outcome closed = run({"batch", one_fails}, {}, 0);
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "error: kestrane.output.stdout: failed to write stdout: injected write failure\n");
  // The JSON writer reports its own message for the same write failure.
  Outcome closed_json = run({"batch", one_fails, "--json"}, {}, 0);
  EXPECT_TRUE(closed_json.err.starts_with(
      R"({"code":"kestrane.output.stdout","message":"failed to write JSON output: injected write failure",)"))
      << closed_json.err;
}

// A page captured from an error answer succeeds, and the human summary says which one it was.
TEST_F(SchedulingRunnerTest, CrawlSummaryNamesThePagesThatAnsweredAnErrorStatus) {
  // A 404 answer is still a success, with exit status 0, and only the warning line names it.
  Outcome gone =
      run({"crawl", "https://site.test/gone?token=secret", "-o", (dir_.path() / "gone").string(), "--max-depth", "0"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out,
            "1 pages succeeded, 0 failed, 0 resumed\n"
            "warning: https://site.test/gone?token=%3Credacted%3E: kestrane.navigation.status: "
            "the main document returned HTTP status 404\n");
  EXPECT_EQ(gone.err, "");
  Outcome fine = run({"crawl", "https://site.test/a", "-o", (dir_.path() / "fine").string(), "--max-depth", "0"});
  EXPECT_EQ(fine.out, "1 pages succeeded, 0 failed, 0 resumed\n");

  // Only that warning, made terminal-safe; a failed page has its own line.
  using namespace model::schedule;
  const auto digest = model::ContentDigest::sha256("request");
  // One receipt carries two warnings, a resource status and a navigation status, to show which one
  // the crawl line picks.
  model::CaptureReceipt receipt = core::test::receipt_for(model::CaptureId::generate(std::chrono::system_clock::now()));
  receipt.warnings = {
      {"kestrane.resource.status", "resource returned HTTP status 503", std::nullopt, std::nullopt, std::nullopt},
      {"kestrane.navigation.status", "the main document returned HTTP status 410\x1b[2J", std::nullopt, std::nullopt,
       std::nullopt}};
  const base::Url page = *base::Url::parse("https://a.test/p?key=k");
  EXPECT_EQ(error_status_line({page, 1, 1, {SucceededCapture{page.href(), digest, receipt}}}),
            "warning: https://a.test/p?key=%3Credacted%3E: kestrane.navigation.status: "
            "the main document returned HTTP status 410\\x1b[2J\n");
  // With only the resource warning left, the crawl prints no warning line.
  receipt.warnings.erase(receipt.warnings.begin() + 1);
  EXPECT_EQ(error_status_line({page, 1, 1, {SucceededCapture{page.href(), digest, receipt}}}), "");
  // A failed page gets no warning line; its failure line reports it instead.
  EXPECT_EQ(
      error_status_line(
          {page, 1, 1, {FailedCapture{page.href(), digest, model::KestraneError("kestrane.navigation.failed", "")}}}),
      "");
}

TEST_F(SchedulingRunnerTest, RefusalsBeforeAndAfterTheEngine) {
  const fs::path broken_config = dir_.path() / "broken.toml";
  write_file(broken_config, "this is not toml [");
  write_file(dir_.path() / "malformed.json", R"({"schemaVersion":2,"jobs":[],"bogus":true})");
  // The request is read and parsed before the configuration: its fault is the one reported.
  Outcome malformed = run({"batch", (dir_.path() / "malformed.json").string(), "--config", broken_config.string()});
  EXPECT_EQ(malformed.status, 2);
  EXPECT_TRUE(
      malformed.err.starts_with("error: kestrane.input.json: batch request is not valid Kestrane JSON: "
                                "unknown field `bogus`"))
      << malformed.err;
  EXPECT_EQ(malformed.engines, 0);
  Outcome config = run({"batch", request_file({"/a"}), "--config", broken_config.string()});
  EXPECT_EQ(config.status, 2);
  EXPECT_TRUE(config.err.starts_with("error: kestrane.config.")) << config.err;
  EXPECT_EQ(config.engines, 0);
  // An "ftp" endpoint is refused while resolving the configuration, before any engine is built.
  Outcome endpoint = run({"batch", request_file({"/a"}), "--cdp-url", "ftp://127.0.0.1/"});
  EXPECT_EQ(endpoint.err, "error: kestrane.config.value: configuration remote browser endpoint is invalid\n");
  EXPECT_EQ(endpoint.engines, 0);
  // A configured remote browser cannot crawl, and no engine is built for it.
  const fs::path remote_config = dir_.path() / "remote.toml";
  write_file(remote_config, "[browser]\ncdp_url = \"http://127.0.0.1:9/\"\n");
  // A configured remote endpoint is refused for a crawl before an engine exists.
  Outcome remote =
      run({"crawl", "https://site.test/", "-o", (dir_.path() / "site").string(), "--config", remote_config.string()});
  EXPECT_EQ(remote.status, 2);
  EXPECT_EQ(remote.err,
            "error: kestrane.input.browser_selection: crawl requires a local Chromium-based executable. "
            "Set `--browser-path` or remove `browser.cdp_url` from configuration\n");
  EXPECT_EQ(remote.engines, 0);
  Outcome bad_url = run({"crawl", "not a url", "-o", (dir_.path() / "site").string()});
  EXPECT_EQ(bad_url.status, 2);
  EXPECT_TRUE(bad_url.err.starts_with("error: kestrane.input.url: ")) << bad_url.err;
  EXPECT_EQ(bad_url.engines, 0);

  // Value rules are the scheduler's: reported with its own code after the engine was built and closed.
  std::string old_schema = request_file({"/a"}, "", "old.json");
  {
    std::ifstream in(old_schema);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The 17 characters replaced are exactly `"schemaVersion":2`; version 1 still parses, because
    // parsing checks only types and shapes.
    text.replace(text.find("\"schemaVersion\":2"), 17, "\"schemaVersion\":1");
    write_file(old_schema, text);
  }
  Outcome schema = run({"batch", old_schema});
  EXPECT_EQ(schema.status, 2) << schema.err;
  EXPECT_TRUE(schema.err.starts_with("error: kestrane.")) << schema.err;
  EXPECT_EQ(schema.out, "");
  // That version is refused by the scheduler, so this time one engine was built.
  EXPECT_EQ(schema.engines, 1);
  Outcome no_pages = run({"crawl", "https://site.test/", "-o", (dir_.path() / "site").string(), "--max-pages", "0"});
  EXPECT_EQ(no_pages.status, 2);
  // Zero pages is refused by the scheduler, again after the engine was built.
  EXPECT_TRUE(no_pages.err.starts_with("error: kestrane.scheduler.job_count: ")) << no_pages.err;
  EXPECT_EQ(no_pages.engines, 1);
  EXPECT_FALSE(headed_);
  // `--headed` wins over the configuration's headless setting.
  const fs::path headless_config = dir_.path() / "headless.toml";
  write_file(headless_config, "[browser]\nheadless = true\n");
  Outcome headed = run({"crawl", "https://site.test/", "-o", (dir_.path() / "site").string(), "--max-pages", "0",
                        "--headed", "--config", headless_config.string()});
  EXPECT_TRUE(headed.err.starts_with("error: kestrane.scheduler.job_count: ")) << headed.err;
  // `--headed` overrides `headless = true` from the configuration file.
  EXPECT_TRUE(headed_);
  // None of these refused runs ever started a capture.
  EXPECT_EQ(site_->start_count(), 0u);
}

TEST_F(SchedulingRunnerTest, AnInterruptionSaysWhatStoppingMeansDropsTheRunAndPrintsNoResult) {
  // Interrupted once its first capture has started, which never ends.
  auto interrupted = [this](std::vector<std::string> args) {
    interrupt_ = std::make_shared<ManualInterrupt>();
    // The site is shared across cases, so the watcher compares against the count taken before this
    // run.
    const std::size_t started = site_->start_count();
    std::thread trigger([this, started] {
      while (site_->start_count() == started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      interrupt_->trigger();
    });
    Outcome outcome = run(std::move(args));
    // Joined after the run, once the trigger has fired.
    trigger.join();
    return outcome;
  };
  const std::string manifest = (dir_.path() / "batch.resume.json").string();
  const std::string site = (dir_.path() / "site").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"batch",
       {"batch", request_file({"/hang"})},
       "interrupt: cancelling batch capture: finished jobs keep their files; unfinished jobs are rolled back\n"
       "error: kestrane.runtime.interrupted: batch capture was interrupted\n"},
      {"resumable batch",
       {"batch", request_file({"/hang"}, R"(,"resume":{"manifest":")" + manifest + R"("})", "resumable.json")},
       "interrupt: cancelling batch capture: finished jobs keep their files and resume records; unfinished jobs are "
       "rolled back and run again when it is resumed\n"
       "error: kestrane.runtime.interrupted: batch capture was interrupted\n"},
      {"crawl",
       {"crawl", "https://site.test/hang", "-o", site},
       "interrupt: cancelling crawl: finished pages keep their files; unfinished pages are rolled back\n"
       "error: kestrane.runtime.interrupted: crawl was interrupted\n"},
      // A finished page of the wave in progress has no record yet: its wave is recorded once it has ended.
      {"resumable crawl",
       {"crawl", "https://site.test/hang", "-o", site, "--resume", (dir_.path() / "crawl.resume.json").string()},
       "interrupt: cancelling crawl: finished pages keep their files; unfinished pages are rolled back; only "
       "finished waves keep their resume records: every page of the wave in progress, finished or not, is captured "
       "again when the crawl is resumed\n"
       "error: kestrane.runtime.interrupted: crawl was interrupted\n"},
  };
  // Exit status 130, nothing on stdout, and stderr holds exactly the notice and then the error.
  for (const Case& c : cases) {
    Outcome outcome = interrupted(c.args);
    EXPECT_EQ(outcome.status, 130) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
  }

  // Under `--json` no notice is printed, and the error is written as JSON.
  Outcome json = interrupted({"crawl", "https://site.test/hang", "-o", site, "--json"});
  EXPECT_EQ(json.status, 130);
  EXPECT_EQ(json.out, "");
  EXPECT_TRUE(json.err.starts_with(R"({"code":"kestrane.runtime.interrupted","message":"crawl was interrupted",)"))
      << json.err;
}

}  // namespace
}  // namespace kestrane::cli::runner
