// The resource observer's throughput over a page of 10,000 resources (events/s), and reuse lookups
// over full request and response maps.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "base/json/reader.hpp"
#include "chromium/resources/observer.hpp"
#include "chromium/resources/reuse.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/run_awaitable.hpp"

using kestrane::testing::run_awaitable;

namespace {

using namespace kestrane;
using namespace kestrane::chromium;
namespace json = base::json;

// Each resource yields three events, so one pass feeds 30,000 events.
constexpr int kResources = 10000;

// For every id the events go request, response, loadingFinished, all on session "S" and frame "F",
// so the last id's loadingFinished is the final event.
std::vector<CdpEvent> page_events() {
  std::vector<CdpEvent> events;
  for (int i = 0; i < kResources; ++i) {
    std::string id = std::to_string(i);
    std::string url = "https://example.test/assets/" + id + ".css?v=1";
    events.push_back(
        test::make_event("Network.requestWillBeSent",
                         json::parse(R"({"requestId":")" + id + R"(","frameId":"F","request":{"url":")" + url +
                                     R"(","method":"GET","headers":{"Accept":"text/css","User-Agent":"bench"}}})")
                             .value(),
                         std::string("S")));
    events.push_back(test::make_event(
        "Network.responseReceived",
        json::parse(R"({"requestId":")" + id + R"(","frameId":"F","type":"Stylesheet","response":{"url":")" + url +
                    R"(","status":200,"mimeType":"text/css"}})")
            .value(),
        std::string("S")));
    events.push_back(test::make_event("Network.loadingFinished",
                                      json::parse(R"({"requestId":")" + id + R"(","encodedDataLength":100})").value(),
                                      std::string("S")));
  }
  return events;
}

void BM_ObserverThroughput(benchmark::State& state) {
  auto peer = kestrane::testing::FakeDevToolsPeer::start().value();
  boost::asio::io_context io;
  CdpClient client = run_awaitable(io, CdpClient::connect(peer->url())).value();
  const std::vector<CdpEvent> events = page_events();
  std::uint64_t handled = 0;
  for (auto _ : state) {
    // The capacity of 30,016 holds every event, so all sends can finish before the observer has
    // handled any.
    EventChannels channels = EventChannels::create(events.size() + 16);
    auto resources = resources::ObservedResources::start(io.get_executor(), client, channels, {1 << 20, 64 << 20});
    // The observer only runs while `io` runs, so this loop just queues events; all the measured
    // handling happens in the polling loop below.
    for (const CdpEvent& e : events) (void)channels.resources.send(e, 200);
    // `io` runs in 1 ms slices; between slices the shared state is checked only if its lock is
    // free, so the check never blocks the observer.
    for (;;) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
      auto guard = resources.state()->mutex.try_lock();
      if (!guard) continue;
      const auto& records = resources.state()->state.records;
      auto last = records.find(resources::request_key("S", std::to_string(kResources - 1)));
      if (last != records.end() && last->second.finished) break;  // events are handled in order
    }
    // The count adds the events sent, 30,000 per pass, once the last one is known to be handled.
    handled += events.size();
    // The observer is closed before the next pass builds fresh channels and a fresh observer.
    run_awaitable(io, resources.close());
  }
  // kIsRate divides the count by the elapsed time, which gives events per second.
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
  (void)run_awaitable(io, client.close());
}
BENCHMARK(BM_ObserverThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// Setup stores 20,000 completed requests (with a 64-byte body and a 200 response) and 20,000
// still-open ones, so the lookup searches full maps; only select_reusable_response is timed.
void BM_ReuseLookupFullMaps(benchmark::State& state) {
  resources::ObservedResourceState page({1 << 20, std::uint64_t{1} << 40});
  for (int i = 0; i < 20000; ++i) {
    std::string id = std::to_string(i);
    json::Value request = json::parse(R"({"frameId":"F","request":{"url":"https://example.test/r/)" + id +
                                      R"(.png","method":"GET","headers":{"Accept":"image/*"}}})")
                              .value();
    resources::observe_request_id(page, "S", "done" + id, request, true);
    resources::begin_observed_stream(page, resources::request_key("S", "done" + id));
    std::vector<std::uint8_t> body(64, 'x');
    resources::append_observed_bytes_at(page, resources::request_key("S", "done" + id), body, false);
    resources::record_response(page, "S", "done" + id,
                               json::parse(R"({"frameId":"F","response":{"url":"https://example.test/r/)" + id +
                                           R"(.png","status":200,"mimeType":"image/png"}})")
                                   .value());
    resources::update_observed_completion(page, "S", json::parse(R"({"requestId":"done)" + id + "\"}").value(), true);
    // The open requests use /p/ paths, so they add entries but can never match the /r/ URL looked
    // up below.
    resources::observe_request_id(
        page, "S", "open" + id,
        json::parse(R"({"frameId":"F","request":{"url":"https://example.test/p/)" + id + R"(.png","method":"GET"}})")
            .value(),
        true);
  }
  // This URL equals the response URL stored for "done12345", so every lookup is for an entry that
  // exists.
  auto url = *base::Url::parse("https://example.test/r/12345.png");
  for (auto _ : state) {
    auto selection = resources::select_reusable_response(page, "S", "F", url);
    benchmark::DoNotOptimize(selection);
  }
  state.counters["lookups_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReuseLookupFullMaps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
