// The capture command through the execution frame, on a real runtime with a scripted pipeline and a
// fake browser: what reaches each stream, the exit status, interruption and the engine's close.
#include "cli/runner/capture.hpp"

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "async/notify.hpp"
#include "async/runtime.hpp"
#include "cli/runner/dispatch.hpp"
#include "testing/core/test_support.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::cli::runner {
namespace {

using model::CaptureStatus;

// Sets how the pipeline behaves: how it ends, which browser version it reports and how many
// progress events it emits. The shared_ptr flags survive the copies taken by the pipeline factory
// and TestInterrupt, so every copy sees the same state.
struct Script {
  // WaitForToken and Fail park until cancelled; FailVerification fails at once; ClaimThenWait
  // claims the commit and then waits for the driver to hear the interrupt; Succeed runs straight
  // through.
  enum class End { Succeed, WaitForToken, Fail, FailVerification, ClaimThenWait };
  End end = End::Succeed;
  std::string browser_version = "156.0";
  std::uint32_t progress_events = 0;
  // Set when the pipeline waits (so the test knows the job is running).
  std::shared_ptr<std::atomic<bool>> parked = std::make_shared<std::atomic<bool>>(false);
  // Set (and notified) once the driver has seen the interruption.
  std::shared_ptr<std::atomic<bool>> heard = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<async::Notify> heard_changed = std::make_shared<async::Notify>();
};

// The test's trigger, shared with the driver's source; tells the pipeline when the driver heard it.
class TestInterrupt final : public InterruptSource {
 public:
  // Wraps the ManualInterrupt the test triggers; poll forwards its result and, when that is a
  // successful interruption, sets heard and wakes the pipeline's waiters.
  TestInterrupt(std::shared_ptr<ManualInterrupt> inner, Script script) : inner_(std::move(inner)), script_(script) {}
  std::optional<model::Result<void>> poll() override {
    auto out = inner_->poll();
    if (out && *out) {
      script_.heard->store(true);
      script_.heard_changed->notify_waiters();
    }
    return out;
  }
  boost::asio::awaitable<void> changed() override { co_await inner_->changed(); }

 private:
  std::shared_ptr<ManualInterrupt> inner_;
  Script script_;
};

// Matches the request's output kind. Memory output gets a 27-byte HTML body, and file output
// reports the requested path with 345678 bytes; the summary lines the tests expect use these
// numbers.
model::CaptureReceipt receipt_for(const model::CaptureId& id, const model::request::CaptureRequest& request) {
  model::CaptureReceipt receipt = core::test::receipt_for(id);
  receipt.verification.mode = model::policy::VerificationMode::Offline;
  receipt.resources.embedded = 12;
  if (std::holds_alternative<model::request::MemoryOutput>(request.output)) {
    std::string html = "<!doctype html><p>captured\n";
    model::ReceiptArtifact::InMemory memory;
    memory.content.assign(html.begin(), html.end());
    receipt.artifact.value = std::move(memory);
  } else {
    model::ReceiptArtifact::File file;
    file.path = std::get<model::request::FileOutput>(request.output).path;
    file.bytes = 345678;
    receipt.artifact.value = file;
  }
  return receipt;
}

// Scripted pipeline: emits the start, browser and navigation events, then the requested progress
// events. It ends as the script says, or walks the remaining statuses and returns a receipt.
boost::asio::awaitable<core::CaptureResult> scripted(Script script, std::shared_ptr<core::JobState> job,
                                                     model::request::CaptureRequest request) {
  EXPECT_TRUE(job->transition(CaptureStatus::Validating));
  job->emit(core::event::Started{});
  model::BrowserInfo browser;
  browser.version = script.browser_version;
  job->emit(core::event::BrowserReady{browser});
  // The navigation URL carries an access_token so the tests can see the stage line redact it.
  job->emit(core::event::NavigationStarted{"https://example.com/a?access_token=secret&x=1"});
  for (std::uint32_t i = 0; i < script.progress_events; ++i) {
    job->emit(core::event::ResourceProgress{i, script.progress_events, i * 10ull});
  }
  // Sets parked before awaiting cancellation, so the test thread triggers only once the job is
  // running; the cancellation exception is swallowed so that each case returns its own error.
  auto park = [&]() -> boost::asio::awaitable<void> {
    script.parked->store(true);
    try {
      co_await job->control()->token().cancelled();
    } catch (...) {
    }
  };
  switch (script.end) {
    case Script::End::WaitForToken:
      co_await park();
      co_return base::err(core::test::pipeline_error("stopped at a cancellation point"));
    case Script::End::Fail: co_await park(); co_return base::err(core::test::pipeline_error());
    case Script::End::FailVerification:
      co_return base::err(model::KestraneError("kestrane.verification.network", "the artifact reached the network"));
    case Script::End::ClaimThenWait:
      // Claims the commit before parking, covering an interrupt that arrives after the claim; the
      // test expects status 130 and no receipt.
      if (auto claimed = job->claim_commit(); !claimed) co_return base::err(std::move(claimed).error());
      script.parked->store(true);
      // The token is never cancelled after the claim: go on once the driver has heard the interruption.
      for (;;) {
        // Registers the waiter before checking the flag, so a notify between the check and the
        // wait is not lost.
        auto ticket = script.heard_changed->register_waiter();
        if (script.heard->load()) break;
        co_await ticket.wait();
      }
      break;
    case Script::End::Succeed: break;
  }
  // ClaimThenWait has already claimed, so a second claim is skipped.
  if (script.end != Script::End::ClaimThenWait) {
    if (auto claimed = job->claim_commit(); !claimed) co_return base::err(std::move(claimed).error());
  }
  // The remaining statuses in order; each transition is expected to be accepted.
  for (auto st : {CaptureStatus::WaitingForBrowser, CaptureStatus::Navigating, CaptureStatus::WaitingForReadiness,
                  CaptureStatus::Collecting, CaptureStatus::ResolvingResources, CaptureStatus::Transforming,
                  CaptureStatus::Encoding, CaptureStatus::Verifying, CaptureStatus::Committing}) {
    EXPECT_TRUE(job->transition(st));
  }
  co_return receipt_for(job->id(), request);
}

struct Outcome {
  std::uint8_t status = 0;
  std::string out;
  std::string err;
};

class CaptureRunnerTest : public ::testing::Test {
 protected:
  // Runs `kestrane <args>` through the frame; `during` runs on this thread while the command runs.
  Outcome run(std::vector<std::string> args, Script script,
              std::function<std::unique_ptr<InterruptSource>()> interrupts = {},
              std::optional<std::size_t> stderr_fail_from = std::nullopt, std::function<void()> during = {}) {
    // parse_cli expects the program name first.
    args.insert(args.begin(), "kestrane");
    auto cli = command::parse_cli(args);
    EXPECT_TRUE(cli) << (cli ? "" : cli.error().text);
    output::BufferStream out;
    // With stderr_fail_from set, err fails writes from that offset; 0 makes the opening capture
    // line fail.
    output::BufferStream err = stderr_fail_from ? output::BufferStream(*stderr_fail_from) : output::BufferStream();
    auto backend = std::make_shared<testing::FakeBrowserBackend>();
    // Never the process's SIGINT here: that handler is the listener test's.
    if (!interrupts) interrupts = [] { return std::make_unique<ManualInterrupt>(); };
    // The input reader always yields 0 bytes, so any credential read sees empty input.
    Terminal terminal{[](char*, std::size_t) -> model::Result<std::size_t> { return std::size_t{0}; },
                      out,
                      err,
                      false,
                      nullptr,
                      std::move(interrupts)};
    // Every engine built during the run gets the fake cache path, the shared fake backend and the
    // scripted pipeline, so no real browser starts.
    terminal.engine_setup = [script, backend](core::KestraneBuilder& builder) {
      builder.cache_dir("/nonexistent/kestrane-test-cache")
          .backend_factory([backend](const core::EngineBackendOptions&) {
            return std::static_pointer_cast<browser::BrowserBackend>(backend);
          })
          .pipeline([script](std::shared_ptr<core::RuntimeState>, std::shared_ptr<core::JobState> job,
                             model::request::CaptureRequest request) { return scripted(script, job, request); });
    };
    // The command runs on the runtime's workers while during runs on this thread; 255 marks a join
    // that produced no status.
    auto handle = runtime_.spawn(run_with_terminal_diagnostics(std::move(cli.value().command), terminal));
    if (during) during();
    handle.wait_blocking();
    auto status = handle.try_join();
    EXPECT_TRUE(status && *status);
    Outcome result{status && *status ? **status : std::uint8_t{255}, out.str(), err.str()};
    // Every path through the runner closed the engine it built.
    auto calls = backend->calls();
    // The backend's recorded calls must include backend.close, whether the command succeeded,
    // failed or was interrupted.
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "backend.close") != calls.end()) << testing_calls(calls);
    return result;
  }

  static std::string testing_calls(const std::vector<std::string>& calls) {
    std::string out;
    for (const auto& c : calls) out += c + " ";
    return out;
  }

  // Polls with 1 ms sleeps; used to trigger the interrupt only after the pipeline has parked.
  static void wait_until(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  kestrane::testing::TempDir dir_;
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(CaptureRunnerTest, ReportModesPutResultsOnStdoutAndLinesOnStderr) {
  const std::string path = (dir_.path() / "page.html").string();
  Script script;
  {
    // File target: stdout holds only the path, and stderr shows the redacted URL, the stage lines,
    // the browser and the summary with the file's 345678 bytes.
    Outcome r = run({"capture", "https://example.com/?token=abc", "-o", path}, script);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, path + "\n");
    EXPECT_EQ(r.err,
              "capture: https://example.com/?token=%3Credacted%3E\n"
              "stage: validating\n"
              "browser: Chromium 156.0 (System)\n"
              "stage: navigating https://example.com/a?access_token=%3Credacted%3E&x=1\n"
              "verified: Offline, 12 resources, 345678 bytes\n");
  }
  {
    Outcome r = run({"capture", "https://example.com/", "-o", path, "--quiet"}, script);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, path + "\n");
    EXPECT_EQ(r.err, "");
  }
  {
    // JSON: exactly one line on stdout, starting as the receipt object, and nothing on stderr even
    // with colour forced.
    Outcome r = run({"capture", "https://example.com/", "-o", path, "--json", "--color", "always"}, script);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("{\"schemaVersion\":2,")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(r.err, "");
  }
  {
    // Stdout target with colour forced: stdout holds the raw 27-byte artifact, and the stderr
    // labels carry ANSI colour codes.
    Outcome r = run({"capture", "https://example.com/", "-o", "-", "--color", "always"}, script);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "<!doctype html><p>captured\n");
    EXPECT_TRUE(r.err.starts_with("\x1b[36mcapture\x1b[0m: https://example.com/\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\x1b[32mverified\x1b[0m: Offline, 12 resources, 27 bytes\n")) << r.err;
  }
}

TEST_F(CaptureRunnerTest, HostileBrowserVersionIsEscapedInTheProgressLine) {
  Script script;
  // The version holds raw control bytes; the test checks that they appear escaped and that no ESC
  // byte reaches stderr.
  script.browser_version =
      "1\x1b]0;owned\x07\xc2\x9b"
      "2J";
  Outcome r = run({"capture", "https://example.com/", "-o", "-"}, script);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("browser: Chromium 1\\x1b]0;owned\\x07\\u{9b}2J (System)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

TEST_F(CaptureRunnerTest, ProgressIsThrottled) {
  Script script;
  script.progress_events = 250;
  Outcome r = run({"capture", "https://example.com/", "-o", "-"}, script);
  std::vector<std::string> counts;
  // Collects the number after each "resources: " up to the slash; 11 is the length of that prefix.
  for (std::size_t at = r.err.find("resources: "); at != std::string::npos; at = r.err.find("resources: ", at + 1)) {
    counts.push_back(r.err.substr(at + 11, r.err.find('/', at) - at - 11));
  }
  // The journal keeps only the latest progress event for late subscribers; every line printed
  // follows the throttle: below 21, or 100 past the last one printed.
  ASSERT_FALSE(counts.empty());
  std::uint32_t last = 0;
  for (const auto& c : counts) {
    std::uint32_t n = static_cast<std::uint32_t>(std::stoul(c));
    // last starts at 0, so the first printed count above 20 must be at least 100.
    EXPECT_TRUE(n < 21 || n - last >= 100) << n << " after " << last;
    last = n;
  }
}

TEST_F(CaptureRunnerTest, InterruptionCancelsTheJobAndExitsWith130) {
  struct Case {
    const char* name;
    Script::End end;
    std::vector<std::string> extra;
    std::string expected_err_tail;
  };
  // Every case must exit with 130 and leave stdout empty; the cases differ in what stderr must
  // hold.
  const std::vector<Case> cases = {
      {"stalled job",
       Script::End::WaitForToken,
       {},
       "interrupt: cancelling capture and rolling back output\n"
       "error: kestrane.runtime.interrupted: capture was interrupted\n"},
      {"json", Script::End::WaitForToken, {"--json"}, ""},
      {"job failed after the cancel: its diagnostics stay",
       Script::End::Fail,
       {"--diagnostics", dir_.path().string()},
       "error: kestrane.runtime.interrupted: capture was interrupted\n"
       "diagnostics: " +
           dir_.path().string() + "/"},
      {"commit already claimed: no receipt shown",
       Script::End::ClaimThenWait,
       {},
       "error: kestrane.runtime.interrupted: capture was interrupted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.end = c.end;
    std::vector<std::string> args = {"capture", "https://example.com/", "-o", "-"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // With --json the output becomes a file name, since --json with "-o -" is rejected before the
    // run.
    if (std::find(c.extra.begin(), c.extra.end(), "--json") != c.extra.end()) args[3] = "out.html";
    auto source = std::make_shared<ManualInterrupt>();
    // The factory captures a copy of the script; its shared flags are the ones the pipeline sets.
    Outcome r = run(
        args, script, [source, script] { return std::make_unique<TestInterrupt>(source, script); }, std::nullopt,
        [&] {
          // Triggering only after parked ensures the job is running when the interrupt lands.
          wait_until(*script.parked);
          source->trigger();
        });
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "");
    // For Fail the diagnostics line follows the error, so only containment is checked; the JSON
    // case expects a single JSON error line on stderr.
    if (c.end == Script::End::Fail) {
      EXPECT_NE(r.err.find(c.expected_err_tail), std::string::npos) << r.err;
    } else if (c.extra.empty()) {
      EXPECT_TRUE(r.err.ends_with(c.expected_err_tail)) << r.err;
    } else {
      EXPECT_TRUE(r.err.starts_with("{\"code\":\"kestrane.runtime.interrupted\"")) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

TEST_F(CaptureRunnerTest, FailuresAndTheirStatuses) {
  {
    Script script;
    script.end = Script::End::FailVerification;
    Outcome r = run({"capture", "https://example.com/", "-o", "-", "--quiet"}, script);
    // A verification failure exits with 3 and prints only the error line, since --quiet hides the
    // rest.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "error: kestrane.verification.network: the artifact reached the network\n");
  }
  {
    // The listener cannot listen: the job is left to the engine's close.
    Script script;
    script.end = Script::End::WaitForToken;
    // A source that cannot listen: the command exits with 1 and a kestrane.runtime.signal error
    // instead of waiting on the parked job.
    Outcome r = run({"capture", "https://example.com/", "-o", "-", "--quiet"}, script, [] {
      auto source = std::make_unique<ManualInterrupt>();
      source->fail("Function not implemented (os error 38)");
      return source;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: kestrane.runtime.signal: failed to listen for interruption: Function not implemented (os error "
              "38)\n");
  }
  {
    // The opening line cannot be written; the engine is still closed (checked by run()).
    Script script;
    // stderr fails from its first byte, so the opening capture line cannot be written; the command
    // exits with 1 and stdout stays empty.
    Outcome r = run({"capture", "https://example.com/", "-o", "-"}, script, {}, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
}

// A real SIGINT reaches the listener, and the handler the host installed before still runs.
std::atomic<int> host_handler_calls{0};
// Counts calls so the test can show that the earlier SIGINT handler still ran.
void host_handler(int) { host_handler_calls.fetch_add(1); }

TEST(SignalListenerTest, HearsSigintAndChainsToThePreviousHandler) {
  struct sigaction host {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  // The host's handler comes first; the listener's handler, installed once per process, chains to it.
  static std::once_flag host_installed;
  // call_once installs the host handler only once per process, even if the test repeats.
  std::call_once(host_installed, [&] { ASSERT_EQ(::sigaction(SIGINT, &host, nullptr), 0); });
  const int calls_before = host_handler_calls.load();
  SignalListener listener;
  // No signal has arrived yet, so poll has no value.
  ASSERT_FALSE(listener.poll().has_value());
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  auto waited = runtime.spawn([](SignalListener* l) -> boost::asio::awaitable<bool> {
    co_await l->changed();
    co_return l->poll().has_value();
  }(&listener));
  // raise delivers SIGINT to this process; the spawned coroutine wakes from changed and sees a
  // polled value.
  ASSERT_EQ(::raise(SIGINT), 0);
  waited.wait_blocking();
  auto heard = waited.try_join();
  ASSERT_TRUE(heard && *heard);
  EXPECT_TRUE(**heard);
  // Compared against calls_before, since earlier repeats within the process may already have
  // called the handler.
  EXPECT_EQ(host_handler_calls.load(), calls_before + 1);
  auto outcome = listener.poll();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(listener.signal_number(), SIGINT);
  // A new listener starts from the signals it has not seen.
  SignalListener later;
  EXPECT_FALSE(later.poll().has_value());
}

}  // namespace
}  // namespace kestrane::cli::runner
