// The artifact commands in-process through the execution frame, on a real runtime with the fake
// browser: argument refusals before any engine, the verification input and diagnostics bundle, the
// export request, results, interruption and the deadline.
#include "cli/runner/artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "base/json/reader.hpp"
#include "cli/runner/diagnostics.hpp"
#include "cli/runner/dispatch.hpp"
#include "cli/runner/export.hpp"
#include "cli/runner/input.hpp"
#include "cli/runner/test_support.hpp"
#include "export/test_support.hpp"
#include "testing/fake_browser.hpp"
#include "testing/paths.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::cli::runner {
namespace {

namespace fs = std::filesystem;
using model::KestraneError;

// Reads the whole file as bytes; if the file cannot be opened the stream fails and the result is
// an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using test::reader_of;
using test::write_file;

TEST(ReadArtifactTest, StandardInputUpToSixtyFourMebibytesAndPathsUnread) {
  // 64 MiB: exactly this many bytes is accepted and one more is refused, so the limit is
  // inclusive.
  const std::size_t limit = 67'108'864;
  auto exact = std::make_shared<std::string>(limit, 'a');
  auto read = read_artifact("-", reader_of(exact));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<std::string>(read->value).size(), limit);

  auto over = std::make_shared<std::string>(limit + 1, 'a');
  auto refused = read_artifact("-", reader_of(over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.artifact.size");
  EXPECT_EQ(refused.error().message, "artifact from stdin exceeds the byte limit");

  // Empty input is a valid, empty artifact, not an error.
  auto empty = read_artifact("-", reader_of(std::make_shared<std::string>()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<std::string>(empty->value), "");

  // Whatever code the reader fails with, the result is recoded as kestrane.artifact.read, and the
  // reader's message is kept after a stdin prefix.
  auto failing = read_artifact("-", [](char*, std::size_t) -> model::Result<std::size_t> {
    return base::err(KestraneError("kestrane.input.credentials", "Input/output error (os error 5)"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().code, "kestrane.artifact.read");
  EXPECT_EQ(failing.error().message, "failed to read artifact from stdin: Input/output error (os error 5)");

  // Any other text is a path, never opened here.
  auto path = read_artifact("/nonexistent/page.html", reader_of(exact));
  ASSERT_TRUE(path);
  EXPECT_EQ(std::get<model::PortablePath>(path->value).str(), "/nonexistent/page.html");
}

TEST(FormatInputTest, FilesAndDirectoriesMustOpenOtherEntriesPass) {
  kestrane::testing::TempDir dir;
  write_file(dir.path() / "a.zip", "x");
  fs::create_directories(dir.path() / "bundle");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // All four kinds pass, including a dangling symlink and a FIFO; only the absent path below
  // fails, with the OS error text appended.
  for (const char* name : {"a.zip", "bundle", "dangling", "fifo"}) {
    EXPECT_TRUE(ensure_format_input_readable((dir.path() / name).string())) << name;
  }
  const std::string missing = (dir.path() / "none.zip").string();
  auto r = ensure_format_input_readable(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "kestrane.artifact.read");
  EXPECT_EQ(r.error().message, "failed to inspect artifact `" + missing + "`: No such file or directory (os error 2)");
}

// Builds a chain of sources+1 errors. The innermost is a network error with a secret message,
// wrapped by manifest errors numbered from 0, and the outermost carries a url detail. With 0, the
// network error itself comes back.
KestraneError failure_with_sources(int sources) {
  KestraneError error("kestrane.verification.network", "secret message");
  for (int i = 0; i < sources; ++i) {
    error = KestraneError("kestrane.verification.manifest", "outer " + std::to_string(i)).with_source(std::move(error));
  }
  return error.with_detail("url", std::string("https://secret.example/"));
}

TEST(VerificationDiagnosticsTest, PrepareCreatesPrivatelyAndRefusesNonDirectories) {
  kestrane::testing::TempDir dir;
  using model::policy::VerificationMode;
  // Both missing levels are created, and the last one is made private, 0700.
  const fs::path fresh = dir.path() / "a" / "b";
  auto prepared = VerificationDiagnostics::prepare(fresh.string(), VerificationMode::Offline);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->target_path(), (fresh / "verification.diagnostics.json").string());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing directory is used as it is, keeping its 0755 mode.
  const fs::path open_dir = dir.path() / "open";
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  ASSERT_TRUE(VerificationDiagnostics::prepare(open_dir.string(), VerificationMode::Static));
  ASSERT_EQ(::stat(open_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  write_file(dir.path() / "file", "x");
  fs::create_directory_symlink(open_dir, dir.path() / "link");
  // A regular file and a symlink to a directory are both refused, so the destination must be a
  // real directory and is not reached through a link.
  for (const char* name : {"file", "link"}) {
    auto refused = VerificationDiagnostics::prepare((dir.path() / name).string(), VerificationMode::Offline);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().code, "kestrane.output.diagnostics");
    EXPECT_EQ(refused.error().message, "diagnostic destination must be a directory");
  }
  // Without a destination there is no target, and attach returns the error with no bundle path.
  auto none = VerificationDiagnostics::prepare(std::nullopt, VerificationMode::Offline);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->target_path());
  auto passed = std::move(*none).attach(base::err(failure_with_sources(0)));
  EXPECT_FALSE(passed.error().diagnostics_path);
}

TEST(VerificationDiagnosticsTest, BundlesAreSanitisedNumberedAndNeverReplaceAFile) {
  kestrane::testing::TempDir dir;
  const fs::path d = dir.path() / "diag";
  auto prepare = [&] {
    return VerificationDiagnostics::prepare(d.string(), model::policy::VerificationMode::Static).value();
  };

  // A success writes nothing, leaving the prepared directory empty.
  EXPECT_TRUE(prepare().attach(model::Result<void>()));
  EXPECT_TRUE(fs::is_empty(d));

  // Twenty sources make a 21-error chain; the returned error keeps the outermost code and gains
  // the bundle's path.
  auto first = prepare().attach(base::err(failure_with_sources(20)));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "kestrane.verification.manifest");
  ASSERT_TRUE(first.error().diagnostics_path);
  EXPECT_EQ(first.error().diagnostics_path->str(), (d / "verification.diagnostics.json").string());
  const std::string text = read_file(d / "verification.diagnostics.json");
  // Messages and details never reach the file: chain entries carry code, retryable and stage, so
  // "secret" from the message and the url must be absent.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_TRUE(
      text.starts_with("{\n  \"failure\": {\n    \"chain\": [\n      {\n        \"code\": "
                       "\"kestrane.verification.manifest\",\n        \"retryable\": false,\n        "
                       "\"stage\": \"verification\"\n      },"))
      << text;
  EXPECT_TRUE(
      text.ends_with("  \"operation\": \"verify\",\n  \"schemaVersion\": 2,\n  \"verificationMode\": \"static\"\n}\n"))
      << text;
  auto parsed = base::json::parse(text);
  ASSERT_TRUE(parsed);
  // The 21-error chain is cut to 16 entries in the bundle.
  EXPECT_EQ(parsed->as_object()->find("failure")->as_object()->find("chain")->as_array()->size(), 16u);
  struct stat st {};
  ASSERT_EQ(::stat((d / "verification.diagnostics.json").c_str(), &st), 0);
  // The bundle file itself is private, 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second failure into the same directory takes a numbered name instead of replacing the first
  // bundle.
  auto second = prepare().attach(base::err(failure_with_sources(0)));
  EXPECT_EQ(second.error().diagnostics_path->str(), (d / "verification.diagnostics-1.json").string());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"verification.diagnostics-1.json", "verification.diagnostics.json"}));

  // A directory gone after `prepare`: the verification's error comes back, marked, without a path.
  auto orphan = prepare();
  fs::remove_all(d);
  auto failed = std::move(orphan).attach(base::err(failure_with_sources(0)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "kestrane.verification.network");
  EXPECT_FALSE(failed.error().diagnostics_path);
  // The mark is a diagnosticsError detail holding the diagnostics output code, while the error
  // keeps its own network code.
  EXPECT_EQ(*failed.error().detail("diagnosticsError")->as_string(), "kestrane.output.diagnostics");
}

TEST(ExportRequestTest, FormatsOptionsAndBaseNames) {
  // Parses a full export command line and pulls out the export arguments, failing the test if
  // parsing fails.
  auto args = [](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"kestrane", "artifact", "export", "reports/My Page.html", "-o", "out"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto cli = command::parse_cli(argv);
    EXPECT_TRUE(cli) << (cli ? "" : cli.error().text);
    return std::get<command::ExportArguments>(std::get<command::ArtifactArguments>(cli->command).command);
  };
  struct Refusal {
    std::vector<std::string> extra;
    std::string message;
  };
  // Options for a format that was not requested are refused even when otherwise valid: PDF flags
  // without pdf, Markdown flags without markdown.
  for (const auto& c : std::vector<Refusal>{
           {{"--format", "zip", "--landscape"}, "PDF options require the pdf artifact format"},
           {{"--format", "mhtml", "--prefer-css-page-size", "--no-front-matter"},
            "PDF options require the pdf artifact format"},
           {{"--format", "pdf", "--no-front-matter"}, "Markdown options require the markdown artifact format"},
       }) {
    auto r = export_request(args(c.extra));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.input.export_option");
    EXPECT_EQ(r.error().message, c.message);
  }
  using model::exports::FormatSpec;
  // Repeated formats pass export_request in request order, and --landscape applies to every pdf
  // entry. The duplicate-zip refusal later in this file comes from a later step.
  auto r = export_request(args({"--format", "pdf", "--format", "zip", "--format", "markdown", "--format", "pdf",
                                "--landscape", "--on-exists", "uniquify"}));
  ASSERT_TRUE(r) << r.error();
  // The base name comes from the input file: "My Page" is lowercased and the space becomes a
  // hyphen.
  EXPECT_EQ(r->base_name, "my-page");
  EXPECT_EQ(r->output_directory.str(), "out");
  EXPECT_EQ(r->conflict, model::policy::ConflictPolicy::Uniquify);
  EXPECT_EQ(r->formats,
            (std::vector<FormatSpec>{FormatSpec{model::exports::PdfOptions{true, false}}, FormatSpec{FormatSpec::Zip{}},
                                     FormatSpec{model::exports::MarkdownOptions{true}},
                                     FormatSpec{model::exports::PdfOptions{true, false}}}));
  // --no-front-matter gives MarkdownOptions{false}; markdown alone defaults to true, as above. An
  // explicit empty base name stays empty rather than being derived.
  auto no_front = export_request(args({"--format", "markdown", "--no-front-matter", "--base-name", ""}));
  ASSERT_TRUE(no_front);
  EXPECT_EQ(no_front->formats, std::vector<FormatSpec>{FormatSpec{model::exports::MarkdownOptions{false}}});
  EXPECT_EQ(no_front->base_name, "");
}

// status is 255 when the command's task could not be joined.
struct Outcome {
  std::uint8_t status = 0;
  std::string out;
  std::string err;
  int engines = 0;  // engine builds the command started
};

class ArtifactRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR points into a per-test directory for the test's duration and is restored in TearDown,
    // so anything the commands place under TMPDIR lands there.
    previous_tmp_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    sample_ = exports::test::sample_artifact();
    artifact_ = (dir_.path() / "page.html").string();
    write_file(artifact_, sample_.html);
  }
  void TearDown() override {
    if (previous_tmp_)
      ::setenv("TMPDIR", previous_tmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Parses the arguments as the binary would, then runs the command on the runtime with buffered
  // output, an in-memory stdin and a test-owned interrupt, counting engine builds.
  Outcome run(std::vector<std::string> args, std::string stdin_data = {},
              std::shared_ptr<ManualInterrupt> interrupt = {}, std::function<void()> during = {}) {
    args.insert(args.begin(), "kestrane");
    auto cli = command::parse_cli(args);
    EXPECT_TRUE(cli) << (cli ? "" : cli.error().text);
    output::BufferStream out;
    output::BufferStream err;
    auto engines = std::make_shared<std::atomic<int>>(0);
    if (!interrupt) interrupt = std::make_shared<ManualInterrupt>();
    Terminal terminal{reader_of(std::make_shared<std::string>(std::move(stdin_data))), out, err, false, nullptr,
                      [interrupt] { return std::make_unique<Shared>(interrupt); }};
    // Each engine build bumps the counter and receives the one shared fake backend, so backend
    // calls from every run in a test accumulate in one record.
    terminal.engine_setup = [this, engines](core::KestraneBuilder& builder) {
      ++*engines;
      builder.cache_dir("/nonexistent/kestrane-test-cache").backend_factory([this](const core::EngineBackendOptions&) {
        return std::static_pointer_cast<browser::BrowserBackend>(backend_);
      });
    };
    // during runs on the test thread while the command proceeds on the runtime, letting a test
    // wait for a stalled call before triggering the interrupt.
    auto handle = runtime_.spawn(run_with_terminal_diagnostics(std::move(cli.value().command), terminal));
    if (during) during();
    handle.wait_blocking();
    auto status = handle.try_join();
    EXPECT_TRUE(status && *status);
    // The join result is doubly optional, so both layers must be present before the exit code is
    // read.
    return Outcome{status && *status ? **status : std::uint8_t{255}, out.str(), err.str(), engines->load()};
  }

  // Lends the test's ManualInterrupt to the command.
  class Shared final : public InterruptSource {
   public:
    // Each command owns its wrapper, while the test keeps the ManualInterrupt it triggers; poll
    // and changed just forward.
    explicit Shared(std::shared_ptr<ManualInterrupt> inner) : inner_(std::move(inner)) {}
    std::optional<model::Result<void>> poll() override { return inner_->poll(); }
    boost::asio::awaitable<void> changed() override { co_await inner_->changed(); }

   private:
    std::shared_ptr<ManualInterrupt> inner_;
  };

  // Counts close calls across every run since the fixture began, so tests assert running totals.
  int closes() const {
    int n = 0;
    for (const auto& c : backend_->calls()) n += c == "backend.close";
    return n;
  }

  kestrane::testing::TempDir dir_;
  kestrane::testing::TempDir tmp_;
  std::optional<std::string> previous_tmp_;
  exports::test::Sample sample_;
  std::string artifact_;
  std::shared_ptr<kestrane::testing::FakeBrowserBackend> backend_ =
      std::make_shared<kestrane::testing::FakeBrowserBackend>();
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(ArtifactRunnerTest, RefusalsComeBeforeAnyEngine) {
  const std::string file = (dir_.path() / "file").string();
  write_file(file, "x");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The first two cases fix the order: browser selection is checked before the timeout, and the
  // timeout before diagnostics preparation, so "never" is not created.
  const std::vector<Case> cases = {
      {{"artifact", "verify", artifact_, "--verification", "static", "--browser-path", "/usr/bin/chromium", "--timeout",
        "30x"},
       2,
       "error: kestrane.input.browser_selection: browser selection applies to offline verification\n"},
      {{"artifact", "verify", artifact_, "--timeout", "30x", "--diagnostics", (dir_.path() / "never").string()},
       2,
       "error: kestrane.input.duration: duration `30x` must use ms, s, m, or h\n"},
      {{"artifact", "verify", artifact_, "--timeout", "18446744073709551616"},
       2,
       "error: kestrane.input.duration: duration `18446744073709551616` for `--timeout` is too large: at most "
       "18446744073709549568 seconds\n"},
      {{"artifact", "verify", artifact_, "--diagnostics", file},
       1,
       "error: kestrane.output.diagnostics: diagnostic destination must be a directory\n"},
      {{"artifact", "verify", "-", "--format", "zip", "--config", "x.toml"},
       2,
       "error: kestrane.input.artifact: exported artifact verification requires a filesystem path\n"},
      {{"artifact", "verify", artifact_, "--format", "zip", "--timeout", "1s"},
       2,
       "error: kestrane.input.verification_option: HTML verification options apply when --format is omitted\n"},
      {{"artifact", "verify", (dir_.path() / "none.zip").string(), "--format", "zip"},
       1,
       "error: kestrane.artifact.read: failed to inspect artifact `" + (dir_.path() / "none.zip").string() +
           "`: No such file or directory (os error 2)\n"},
      {{"artifact", "export", artifact_, "-o", "out", "--format", "zip", "--landscape"},
       2,
       "error: kestrane.input.export_option: PDF options require the pdf artifact format\n"},
      {{"artifact", "export", "-", "-o", (dir_.path() / "out").string(), "--format", "zip"},
       1,
       "error: kestrane.artifact.size: artifact from stdin exceeds the byte limit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    // Stdin cases get one byte over the 64 MiB limit, so the export from stdin is refused by size
    // before any engine is built.
    Outcome r = run(c.args, c.args[2] == "-" ? std::string(67'108'865, 'a') : std::string());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // No refusal reached the engine build.
    EXPECT_EQ(r.engines, 0);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "never"));
  EXPECT_FALSE(fs::exists(dir_.path() / "out"));
}

TEST_F(ArtifactRunnerTest, VerifyStaticallyAndOfflineAsLinesAndJson) {
  const std::string hex = model::ContentDigest::sha256(sample_.html).to_hex();
  const std::string bytes = std::to_string(sample_.html.size());
  // Offline is the default mode, and the fake backend reports no network requests.
  Outcome offline = run({"artifact", "verify", artifact_});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, "verified Offline artifact " + artifact_ + " (" + bytes + " bytes, sha256:" + hex +
                             ") with 0 network requests\n");
  EXPECT_EQ(offline.err, "");

  // Static JSON from stdin: the size and digest match those of the file, because the same bytes
  // are read.
  Outcome json = run({"artifact", "verify", "-", "--verification", "static", "--json", "--quiet"}, sample_.html);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"schemaVersion\":2,\"format\":\"html\",\"method\":\"static\",\"bytes\":" + bytes +
                          ",\"sha256\":\"" + hex + "\",\"networkRequests\":0}\n");
  // Each of the two runs closed its engine once.
  EXPECT_EQ(closes(), 2);
}

TEST_F(ArtifactRunnerTest, FailedVerificationWritesABundleAndExitsWithThree) {
  const fs::path diag = dir_.path() / "diag";
  const std::string broken = (dir_.path() / "broken.html").string();
  write_file(broken, "<!doctype html><p>no manifest</p>");
  // Two identical failures into one directory; the second bundle takes the -1 suffix.
  for (int i = 0; i < 2; ++i) {
    Outcome r = run({"artifact", "verify", broken, "--verification", "static", "--diagnostics", diag.string()});
    // A failed verification exits with 3, and stderr ends with a line naming the bundle.
    EXPECT_EQ(r.status, 3);
    const std::string name = i == 0 ? "verification.diagnostics.json" : "verification.diagnostics-1.json";
    EXPECT_TRUE(r.err.starts_with("error: kestrane.verification.")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\ndiagnostics: " + (diag / name).string() + "\n")) << r.err;
    EXPECT_TRUE(fs::exists(diag / name));
  }
  // Inspect reports the same kind of failure with 1.
  Outcome inspected = run({"artifact", "inspect", broken});
  EXPECT_EQ(inspected.status, 1);
  EXPECT_TRUE(inspected.err.starts_with("error: kestrane.verification.manifest: ")) << inspected.err;
  // An unreadable artifact is 1, not 3.
  Outcome missing = run({"artifact", "verify", (dir_.path() / "none.html").string(), "--verification", "static"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("error: kestrane.artifact.read: ")) << missing.err;
}

TEST_F(ArtifactRunnerTest, InterruptionAndDeadlineOfAnOfflineProofCloseTheEngine) {
  {
    // The next offline verification call hangs until released, holding the command at a known
    // point.
    backend_->stall_next("verify_offline_url");
    auto interrupt = std::make_shared<ManualInterrupt>();
    Outcome r =
        run({"artifact", "verify", artifact_, "--diagnostics", (dir_.path() / "d").string()}, {}, interrupt, [&] {
          while (backend_->stalled_calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Triggered only after the backend reports the stalled call, so the interrupt lands
          // during verification.
          interrupt->trigger();
        });
    // Interruption exits with 130, and a bundle is still written because --diagnostics was given.
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: kestrane.runtime.interrupted: artifact verification was interrupted\ndiagnostics: " +
                         (dir_.path() / "d" / "verification.diagnostics.json").string() + "\n");
    // The stalled call was released, and the engine closed once.
    EXPECT_EQ(backend_->stalled_calls(), 0);
    EXPECT_EQ(closes(), 1);
  }
  {
    backend_->stall_next("verify_offline_url");
    // A 1 ms deadline against the stalled call forces the timeout; without --diagnostics, stderr
    // holds only the error line.
    Outcome r = run({"artifact", "verify", artifact_, "--timeout", "1ms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: kestrane.runtime.timeout: artifact verification exceeded its deadline\n");
    EXPECT_EQ(closes(), 2);
  }
  {
    backend_->stall_next("verify_offline_url");
    auto interrupt = std::make_shared<ManualInterrupt>();
    const fs::path out = dir_.path() / "exports";
    Outcome r =
        run({"artifact", "export", artifact_, "-o", out.string(), "--format", "zip", "--json"}, {}, interrupt, [&] {
          while (backend_->stalled_calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          interrupt->trigger();
        });
    // With --json the interruption goes to stderr as a JSON object, and the output directory is
    // absent or empty.
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.starts_with("{\"code\":\"kestrane.runtime.interrupted\",\"message\":\"artifact export was "
                          "interrupted\","))
        << r.err;
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
    EXPECT_EQ(closes(), 3);
  }
}

TEST_F(ArtifactRunnerTest, InspectAndExportResults) {
  Outcome json = run({"artifact", "inspect", artifact_, "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"schemaVersion\":")) << json.out;
  // JSON output is a single line whose only newline is the last character.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
  Outcome human = run({"artifact", "inspect", "-"}, sample_.html);
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with("format: Kestrane HTML v")) << human.out;

  const fs::path out = dir_.path() / "exports";
  Outcome lines = run({"artifact", "export", artifact_, "-o", out.string(), "--format", "zip", "--format", "mhtml"});
  EXPECT_EQ(lines.status, 0) << lines.err;
  // One path per line, in the order the formats were requested.
  EXPECT_EQ(lines.out, (out / "page.zip").string() + "\n" + (out / "page.mhtml").string() + "\n");
  Outcome exported =
      run({"artifact", "export", "-", "-o", out.string(), "--format", "self-extracting-html", "--json"}, sample_.html);
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_TRUE(exported.out.starts_with("{\"schemaVersion\":2,\"sourceArtifactSha256\":\"")) << exported.out;
  for (const char* key : {"\",\"capturePolicySha256\":\"", "\",\"resources\":{",
                          "},\"artifacts\":[{\"format\":"
                          "\"self-extracting-html\",\"path\":\""}) {
    EXPECT_NE(exported.out.find(key), std::string::npos) << key;
  }
  // The self-extracting export from stdin writes capture.compressed.html into the output
  // directory.
  EXPECT_TRUE(fs::exists(out / "capture.compressed.html"));
  Outcome twice = run({"artifact", "export", artifact_, "-o", out.string(), "--format", "zip", "--format", "zip"});
  // Requesting one format twice is refused with 2 and an export.format code.
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "error: kestrane.export.format: artifact format `Zip` is requested more than once\n");

  // The exported file verifies with its own verifier.
  Outcome zip = run({"artifact", "verify", (out / "page.zip").string(), "--format", "zip"});
  EXPECT_EQ(zip.status, 0) << zip.err;
  EXPECT_TRUE(zip.out.starts_with("verified Zip artifact " + (out / "page.zip").string() + " (")) << zip.out;
  Outcome zip_json = run({"artifact", "verify", (out / "page.zip").string(), "--format", "zip", "--json"});
  EXPECT_TRUE(
      zip_json.out.starts_with("{\"schemaVersion\":2,\"format\":\"zip\",\"method\":\"format-specific\",\"bytes\":"))
      << zip_json.out;
  EXPECT_TRUE(zip_json.out.ends_with(",\"networkRequests\":0}\n")) << zip_json.out;
  // An MHTML file checked with the zip verifier fails with 3, like a failed HTML verification.
  Outcome wrong = run({"artifact", "verify", (out / "page.mhtml").string(), "--format", "zip"});
  EXPECT_EQ(wrong.status, 3) << wrong.err;
  EXPECT_TRUE(wrong.err.starts_with("error: kestrane.export.verify: ")) << wrong.err;
}

}  // namespace
}  // namespace kestrane::cli::runner
