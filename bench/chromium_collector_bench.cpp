// The in-page collector in headless Chromium: snapshot time of a generated 100,000-node page (reported
// per 10,000 nodes), transfer of 1, 10 and 50 MB observations in 1 MiB chunks through the host's chunk
// assembler, and one frame observed end to end through the page session's host (handshake, prepare,
// chunks, assembled and parsed observation) for a 1 MB and a 64 MiB page.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "chromium/page/chromium_page.hpp"
#include "chromium/page/collector_host.hpp"
#include "skip.hpp"
#include "testing/chromium.hpp"
#include "testing/chromium/collector_test_support.hpp"
#include "testing/http_server.hpp"

namespace kestrane::chromium {
namespace {

using collector_test::PageWithCollector;
namespace json = base::json;

// 1 MiB. It is the chunk size passed to prepare and transfer, and the frame observation's maximum
// chunk size, so every case reads the observation in chunks of the same size.
constexpr std::uint64_t kChunkBytes = 1 << 20;

// The members are destroyed in reverse order, so the page goes first, while the io_context it was
// built on and the browser it talks to still exist. Reordering the members would break that.
struct Session {
  std::unique_ptr<kestrane::testing::Chromium> browser;
  kestrane::testing::HttpServer server;
  boost::asio::io_context io;
  std::unique_ptr<PageWithCollector> page;

  // Starts the browser, then the server, then the collector page. Any failure marks the benchmark
  // skipped and returns false, so the caller returns before its timed loop.
  bool open(benchmark::State& state) {
    auto launched = kestrane::testing::Chromium::launch();
    if (!launched) {
      state.SkipWithError("Chromium did not start");
      return false;
    }
    browser = std::move(launched).value();
    if (!server.start()) {
      state.SkipWithError("server did not start");
      return false;
    }
    // This needs the launched browser for its DevTools endpoint, so it comes after the launch.
    page = std::make_unique<PageWithCollector>(io, browser->websocket_url());
    return true;
  }
};

// 25,000 blocks of four nodes each (div, text, b, text).
std::string generated_page() {
  std::string html = "<!doctype html><html><head><title>nodes</title></head><body>";
  // Each row is four nodes: the div, its "row i" text, the b and the b's "x" text. 25,000 rows × 4
  // gives the 100,000 nodes.
  for (int i = 0; i < 25000; ++i) html += "<div class=\"row\">row " + std::to_string(i) + "<b>x</b></div>";
  return html + "</body></html>";
}

void BM_Snapshot100kNodes(benchmark::State& state) {
  Session session;
  if (!session.open(state)) return;
  session.server.serve("/nodes", generated_page());
  if (!session.page->navigate(session.server.url("/nodes"))) {
    state.SkipWithError("navigation failed");
    return;
  }
  // One capture id and one set of options serve every iteration, so each timed prepare repeats the
  // same snapshot request on the same loaded page.
  auto capture = model::CaptureId::generate(std::chrono::system_clock::now());
  json::Value options = collector_test::prepare_options(capture, 1, kChunkBytes);
  for (auto _ : state) {
    auto prepared = session.page->prepare(options);
    // Success means no exception and a null "type" in the result. Anything else skips the case and
    // leaves the loop.
    if (!prepared.exception.empty() || !prepared.value["type"].is_null()) {
      state.SkipWithError("prepare failed");
      return;
    }
  }
  // Seconds per 10,000 nodes (the page holds 100,000 plus the document's own few).
  state.counters["per_10k_nodes"] =
      benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Five fixed iterations on wall-clock time, since the work happens in the browser process and not
// in this thread.
BENCHMARK(BM_Snapshot100kNodes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TransferObservation(benchmark::State& state) {
  // The argument is in decimal megabytes: 10 becomes a text node of 10,000,000 'x' characters,
  // built by the page's script.
  const std::uint64_t megabytes = static_cast<std::uint64_t>(state.range(0));
  Session session;
  if (!session.open(state)) return;
  session.server.serve("/large",
                       "<!doctype html><html><head></head><body><p id=t></p><script>"
                       "document.getElementById('t').textContent = 'x'.repeat(" +
                           std::to_string(megabytes * 1000000) + ");</script></body></html>");
  if (!session.page->navigate(session.server.url("/large"))) {
    state.SkipWithError("navigation failed");
    return;
  }
  auto capture = model::CaptureId::generate(std::chrono::system_clock::now());
  json::Value options = collector_test::prepare_options(capture, 1, kChunkBytes);
  // Prepared once, outside the timing, so the timed loop measures only the chunked transfer of the
  // already prepared observation.
  auto prepared = session.page->prepare(options);
  if (!prepared.exception.empty() || !prepared.value["type"].is_null()) {
    state.SkipWithError("prepare failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto payload = session.page->transfer(capture, 1, kChunkBytes);
    // The transfer yields either an error string or the assembled bytes. An error skips the case
    // with its text.
    if (auto* failure = std::get_if<std::string>(&payload)) {
      kestrane::bench::skip_with_error(state, *failure);
      return;
    }
    // Only the last payload's size is kept. The byte rate below assumes every iteration returns
    // the same size.
    bytes = std::get<std::vector<std::uint8_t>>(payload).size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TransferObservation)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The floor a chunk read stands on: one Runtime.evaluate that returns a string as long as the base64 of a
// chunk of the argument's bytes, read back by value (the page builds the string once, outside the timing).
void BM_RawEvaluateChunkSizedString(benchmark::State& state) {
  Session session;
  if (!session.open(state)) return;
  session.server.serve("/blank", "<!doctype html><body></body>");
  if (!session.page->navigate(session.server.url("/blank"))) {
    state.SkipWithError("navigation failed");
    return;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0));
  // The base64 length of `bytes`, rounded up to whole groups of four: 1,048,576 bytes gives
  // (1,048,578 / 3) × 4 = 1,398,104 characters.
  const std::uint64_t length = (bytes + 2) / 3 * 4;
  // The trailing "; 0" makes the setup evaluation return a number, so building the string does not
  // send it back.
  if (!session.page->evaluate("globalThis.chunkText = 'A'.repeat(" + std::to_string(length) + "); 0")
           .exception.empty()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto outcome = session.page->evaluate("chunkText");
    // A result that is not a string counts as a failure, like an exception.
    if (!outcome.exception.empty() || !outcome.value.as_string()) {
      state.SkipWithError("evaluation failed");
      return;
    }
  }
  // Counts the raw chunk bytes, not the base64 length, so the rate lines up with the transfer
  // case's bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RawEvaluateChunkSizedString)
    ->Arg(1 << 10)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// A page whose one text node holds `bytes` bytes of mixed ASCII and two-byte UTF-8 text, hidden so that
// loading it does not lay out 64 MiB of text (the collector copies hidden elements all the same).
std::string large_text_page(std::uint64_t bytes) {
  // Each repeat is 30 ASCII bytes plus the two-byte é, 32 bytes in all. bytes / 32 drops any
  // remainder; both arguments divide exactly, e.g. 64 MiB gives 2,097,152 repeats.
  return "<!doctype html><html><head></head><body><p id=t hidden></p><script>"
         "document.getElementById('t').textContent = 'abcdefghijklmnopqrstuvwxyz0123\u00e9'.repeat(" +
         std::to_string(bytes / 32) + ");</script></body></html>";
}

void BM_ObserveFrameEndToEnd(benchmark::State& state) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0));
  Session session;
  if (!session.open(state)) return;
  session.server.serve("/large", large_text_page(bytes));
  // Opens a DevTools connection of its own on the session's io_context for the ChromiumPage.
  auto client = kestrane::testing::run_awaitable(session.io, CdpClient::connect(session.browser->websocket_url()));
  if (!client) {
    state.SkipWithError("connect failed");
    return;
  }
  page::PageOptions options;
  options.target_limits = {8, 16};
  options.resource_limits = {1 << 20, 8 << 20};
  // The end-to-end path observes through the in-page collector, so the page is created with it
  // installed.
  options.install_collector = true;
  auto created = kestrane::testing::run_awaitable(
      session.io, page::ChromiumPage::create_with_target_limits(*client, model::policy::BrowserEnvironment{}, options));
  if (!created) {
    kestrane::bench::skip_with_error(state, created.error().to_string());
    return;
  }
  std::unique_ptr<page::ChromiumPage> opened = std::move(created).value();
  // Waits for the load readiness mode, with a 120-second limit sized for the 64 MiB page.
  auto navigated = kestrane::testing::run_awaitable(
      session.io, opened->navigate(base::Url::parse(session.server.url("/large")).value(), std::chrono::seconds(120), 5,
                                   model::policy::ReadinessMode::Load));
  if (!navigated) {
    kestrane::bench::skip_with_error(state, navigated.error().to_string());
    return;
  }
  browser::CollectionBounds bounds;
  bounds.maximum_chunk_bytes = kChunkBytes;
  bounds.remaining_nodes = 100000;
  // A 1 GiB payload budget and a 100,000-node budget leave the largest page well inside the
  // bounds, so only the page's size limits the observation.
  bounds.remaining_payload_bytes = 1ull << 30;
  bounds.remaining_frames = 4;
  bounds.maximum_frame_depth = 4;
  const auto capture = model::CaptureId::generate(std::chrono::system_clock::now());
  std::uint64_t payload = 0;
  for (auto _ : state) {
    // Observes frame 1 on the page's own session, reusing the capture id and the bounds on every
    // iteration.
    auto observed = kestrane::testing::run_awaitable(
        session.io, page::observe_frame(*opened, opened->session_id(), model::FrameId{1}, capture, bounds,
                                        model::policy::ContentPolicy{}));
    if (!observed) {
      kestrane::bench::skip_with_error(state, observed.error().to_string());
      // Breaks instead of returning, so the page is still closed below.
      break;
    }
    payload = observed.value().payload_bytes;
  }
  (void)kestrane::testing::run_awaitable(session.io, page::ChromiumPage::close(std::move(opened)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
  // Reports the last observation's payload size next to the byte rate.
  state.counters["payload_bytes"] = static_cast<double>(payload);
}
// The arguments are page text sizes in bytes, 1,000,000 and 64 MiB.
BENCHMARK(BM_ObserveFrameEndToEnd)
    ->Arg(1000000)
    ->Arg(64ll << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace kestrane::chromium
