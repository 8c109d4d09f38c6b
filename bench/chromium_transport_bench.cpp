// Command round-trip latency and event fan-out throughput of the DevTools transport against the
// scripted fake peer on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "chromium/transport/client.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium {

using kestrane::testing::run_awaitable;

namespace {

namespace json = base::json;

void BM_CommandRoundTrip(benchmark::State& state) {
  auto peer = kestrane::testing::FakeDevToolsPeer::start().value();
  boost::asio::io_context io;
  auto client = run_awaitable(io, CdpClient::connect(peer->url())).value();
  for (auto _ : state) {
    auto reply = run_awaitable(io, client.command("Bench.echo", json::Object{}, std::string("S")));
    if (!reply) state.SkipWithError("command failed");
  }
  (void)run_awaitable(io, client.close());
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

// One burst of events from the peer fanned out to `readers` inboxes of a page's channels.
void BM_EventFanOut(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const int burst = 2000;
  auto peer = kestrane::testing::FakeDevToolsPeer::start().value();
  std::string event = R"({"method":"Network.loadingFinished","sessionId":"S","params":{"requestId":"1"}})";
  peer->on_message([&](kestrane::testing::FakeDevToolsPeer& p, const kestrane::testing::PeerFrame& f) {
    for (int i = 0; i < burst; ++i) p.send_text(event);
    p.send_text(
        kestrane::testing::FakeDevToolsPeer::empty_reply(*kestrane::testing::FakeDevToolsPeer::id_of(f.payload)));
  });
  boost::asio::io_context io;
  auto client = run_awaitable(io, CdpClient::connect(peer->url())).value();
  PageEvents page = client.page_events("S");
  std::vector<CdpEventReceiver> inboxes;
  for (int i = 0; i < readers; ++i) {
    inboxes.push_back(page.channels().activity.subscribe());
    inboxes.push_back(page.channels().resources.subscribe());
  }
  for (auto _ : state) {
    // The reply follows the burst on the wire, so every event has been routed when it arrives.
    auto reply = run_awaitable(io, client.command("Bench.burst", json::Object{}, std::nullopt));
    if (!reply) state.SkipWithError("command failed");
    for (auto& rx : inboxes) {
      while (!std::holds_alternative<TryRecvEmpty>(rx.try_recv())) {
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
  (void)run_awaitable(io, client.close());
}
BENCHMARK(BM_EventFanOut)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace kestrane::chromium
