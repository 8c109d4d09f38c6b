// The observer fed through a page's event channels, loads by reuse or browser fetch against a scripted
// DevTools peer, and the ordering of body tasks.
#include "chromium/resources/observer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "async/sleep.hpp"
#include "chromium/resources/tasks.hpp"
#include "testing/chromium/scripted_peer.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::resources {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using asio::awaitable;
using namespace std::chrono_literals;

// Test inputs are meant to be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Reads until the stream ends or returns its first error. Bytes read before the error are kept,
// and the error is handed back only when `error` is given.
awaitable<std::string> read_all(browser::BodyStream& stream, std::optional<model::KestraneError>* error = nullptr) {
  std::string out;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) {
      if (error) *error = std::move(*item).error();
      break;
    }
    out.append(item->value().begin(), item->value().end());
  }
  co_return out;
}

// The scripted peer answers `IO.read` from the `reads` queue, with eof once the queue is empty.
// "never" leaves a command unanswered, and unknown methods get "{}". The mutex guards both maps
// because tests change them between loads.
struct ObserverTest : ::testing::Test {
  std::mutex mutex;
  std::map<std::string, std::string> answers;  // method -> result
  std::deque<std::string> reads;
  test::ScriptedPeer peer{[this](const std::string& method, const json::Value&) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    if (method == "IO.read") {
      if (reads.empty()) return R"({"eof":true})";
      std::string next = reads.front();
      reads.pop_front();
      return next;
    }
    auto it = answers.find(method);
    if (it != answers.end() && it->second == "never") return std::nullopt;
    return it == answers.end() ? std::optional<std::string>("{}") : std::optional<std::string>(it->second);
  }};
  asio::io_context io;
  CdpClient client = peer.connect(io);
  EventChannels channels = EventChannels::create(1024);
  std::optional<ObservedResources> resources;

  void start(browser::ResourceObservationLimits limits = {1000, 10000}) {
    resources.emplace(ObservedResources::start(io.get_executor(), client, channels, limits));
  }
  void TearDown() override {
    // The observer is closed before the client it uses.
    if (resources) kestrane::testing::run_awaitable(io, resources->close());
    (void)kestrane::testing::run_awaitable(io, client.close());
  }
  // Sessions default to "S". Passing nullopt sends an event without a session, which the observer
  // skips.
  void event(std::string method, std::string params, std::optional<std::string> session = std::string("S")) {
    (void)channels.resources.send(chromium::test::make_event(std::move(method), parse(params), std::move(session)),
                                  100);
  }
  void settle() {
    // `run_for` leaves the context stopped, so each settle must restart it before giving the
    // observer 30 ms to handle queued events.
    io.restart();
    io.run_for(30ms);
  }
  // One request with its response, as the browser reports it.
  void exchange(std::string id, std::string url, std::string response_extra = "", std::string type = "Image") {
    event("Network.requestWillBeSent", R"({"requestId":")" + id + R"(","frameId":"F","request":{"url":")" + url +
                                           R"(","method":"GET","headers":{}}})");
    event("Network.responseReceived", R"({"requestId":")" + id + R"(","frameId":"F","type":")" + type +
                                          R"(","response":{"url":")" + url +
                                          R"(","status":200,"mimeType":"image/png")" + response_extra + "}}");
  }
  // Every load uses session "S", frame "F" and a fresh cancellation token.
  model::Result<browser::LoadedResource> load(std::string url, std::uint64_t limit = 1000) {
    return kestrane::testing::run_awaitable(
        io, load_resource_in_session(client, *resources, "S", "F", *base::Url::parse(url), limit,
                                     async::CancellationToken()));
  }
  std::string body(browser::LoadedResource& loaded, std::optional<model::KestraneError>* error = nullptr) {
    return kestrane::testing::run_awaitable(io, read_all(*loaded.body, error));
  }
};

TEST_F(ObserverTest, ServiceWorkerBodyIsStreamedAndReusedWithoutAFetch) {
  // The streamed body begins with this buffered data, and the later `dataReceived` chunk is
  // appended to it.
  answers["Network.streamResourceContent"] = R"({"bufferedData":"YWI="})";
  start();
  exchange("1", "http://h/img.png", R"(,"fromServiceWorker":true)");
  settle();
  event("Network.dataReceived", R"({"requestId":"1","data":"Y2Q="})");
  settle();
  event("Network.loadingFinished", R"({"requestId":"1"})");
  event("Other.event", "{}", std::nullopt);  // no session: ignored
  settle();
  // Exactly one stream command, for request 1.
  EXPECT_EQ(peer.count("Network.streamResourceContent"), 1u);

  // The fragment is ignored when matching the observed response.
  auto loaded = load("http://h/img.png#x");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->source, model::ResourceRetrievalSource::ObservedResponse);
  EXPECT_EQ(loaded->media_type, std::optional<std::string>("image/png"));
  EXPECT_EQ(loaded->length_hint, std::optional<std::uint64_t>(4));
  EXPECT_EQ(body(*loaded), "abcd");  // the buffered part first
  EXPECT_EQ(peer.count("Network.loadNetworkResource"), 0u);

  // Not from a service worker, or a document: no body task, nothing kept.
  exchange("2", "http://h/plain.png");
  exchange("3", "http://h/doc", R"(,"fromServiceWorker":true)", "Document");
  event("Network.loadingFinished", R"({"requestId":"2"})");
  event("Network.loadingFinished", R"({"requestId":"3"})");
  settle();
  EXPECT_EQ(peer.count("Network.streamResourceContent"), 1u);
  // Request 2 was not from a service worker, so its bytes were never kept. The load is refused
  // instead of falling back to a fetch.
  auto unavailable = load("http://h/plain.png");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message, "observed response bytes are unavailable for the rendered resource");
  EXPECT_EQ(*unavailable.error().detail("url"), json::Value("http://h/plain.png"));
  EXPECT_TRUE(unavailable.error().detail("urlSha256"));

  kestrane::testing::run_awaitable(io, resources->close());
  // A second close finds no handle and returns.
  kestrane::testing::run_awaitable(io, resources->close());
  // The lock is free because the observer has stopped; all three records stay.
  auto guard = resources->state()->mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(resources->state()->state.records.size(), 3u);  // still readable after close
}

TEST_F(ObserverTest, ServiceWorkerBodyFetchedWholeWhenNothingStreamed) {
  // Nothing is streamed for this request, so its body is fetched whole once loading finishes.
  answers["Network.getResponseBody"] = R"({"body":"aGVsbG8=","base64Encoded":true})";
  start({1000, 10000});
  exchange("1", "http://h/a.png", R"(,"fromServiceWorker":true)");
  settle();
  event("Network.loadingFinished", R"({"requestId":"1","encodedDataLength":5})");
  settle();
  auto loaded = load("http://h/a.png");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(body(*loaded), "hello");

  // Declared larger than the room left: refused without asking for the body.
  exchange("2", "http://h/b.png", R"(,"fromServiceWorker":true)");
  settle();
  // A declared 5000 bytes is more than the room left, so no second `getResponseBody` is sent and
  // the load fails with `attempted` 5000.
  event("Network.loadingFinished", R"({"requestId":"2","encodedDataLength":5000})");
  settle();
  EXPECT_EQ(peer.count("Network.getResponseBody"), 1u);
  auto refused = load("http://h/b.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.resource.limit");
  EXPECT_EQ(*refused.error().detail("attempted"), json::Value(5000));
}

TEST_F(ObserverTest, PendingResponseIsAwaitedWithinTheSettleWait) {
  start();
  // A short settle wait keeps the test fast.
  resources->set_settle_wait(300ms);
  exchange("1", "http://h/slow.css", "", "Stylesheet");
  settle();
  // Stream it by hand as the interception would, finish it 100 ms into the wait.
  {
    auto guard = resources->state()->mutex.try_lock();
    ASSERT_TRUE(guard);
    // The stream is begun by hand so the record stays pending until `loadingFinished` arrives.
    ASSERT_TRUE(begin_observed_stream(resources->state()->state, request_key("S", "1")));
    Bytes css{'p', '{', '}'};
    append_observed_bytes_at(resources->state()->state, request_key("S", "1"), css, false);
  }
  asio::steady_timer timer(io, 100ms);
  // Fires during the load's wait; the completion wakes it before 300 ms of quiet passes.
  timer.async_wait([&](auto) { event("Network.loadingFinished", R"({"requestId":"1"})"); });
  auto loaded = load("http://h/slow.css");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(body(*loaded), "p{}");

  // Never finishing: the wait ends with its own error.
  exchange("2", "http://h/never.css?token=secret", "", "Stylesheet");
  settle();
  auto started = std::chrono::steady_clock::now();
  auto unsettled = load("http://h/never.css?token=secret");
  ASSERT_FALSE(unsettled);
  // No change happens, so the load gives up only after the whole quiet window.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(unsettled.error().message, "observed response did not settle before resource loading");
  // The error's URL detail has the query value redacted.
  EXPECT_EQ(*unsettled.error().detail("url"), json::Value("http://h/never.css?token=%3Credacted%3E"));

  // A failed response has settled: refused at once, not after the wait.
  exchange("3", "http://h/failed.css", "", "Stylesheet");
  // A failed load counts as settled, so the load answers without waiting.
  event("Network.loadingFailed", R"({"requestId":"3"})");
  settle();
  started = std::chrono::steady_clock::now();
  auto failed = load("http://h/failed.css");
  ASSERT_FALSE(failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(failed.error().message, "observed response bytes are unavailable for the rendered resource");
}

TEST_F(ObserverTest, UnobservedOrDecodeFailureFallsBackToABrowserFetch) {
  answers["Network.loadNetworkResource"] =
      R"({"resource":{"success":true,"httpStatusCode":203,"stream":"H","encodedDataLength":6,
          "headers":{"content-type":"text/css; charset=utf-8","Content-Type":"x/y"}}})";
  reads = {R"({"data":"Ym9keSE=","base64Encoded":true,"eof":true})"};
  start();
  // Undecodable data stores "kestrane.resource.decode" as the state error. That code is not final
  // for `load_resource_in_session`, so it fetches instead.
  event("Network.dataReceived", R"({"requestId":"9","data":"not base64!"})");
  settle();
  auto loaded = load("http://h/style.css");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->source, model::ResourceRetrievalSource::BrowserContextFetch);
  EXPECT_EQ(loaded->status, 203);
  // Of the two content-type headers, the first one's media type is used.
  EXPECT_EQ(loaded->media_type, std::optional<std::string>("text/css"));
  EXPECT_EQ(loaded->length_hint, std::optional<std::uint64_t>(6));
  EXPECT_EQ(body(*loaded), "body!");
  {
    auto guard = resources->state()->mutex.try_lock();
    ASSERT_TRUE(guard && resources->state()->state.error);
    EXPECT_EQ(resources->state()->state.error->code, "kestrane.resource.decode");
  }

  struct Case {
    std::string result;
    std::uint64_t limit;
    std::string error;
  };
  // Each reply shape maps to its own code and message, and every error carries the URL digest.
  const std::vector<Case> cases = {
      {R"({})", 100, "kestrane.resource.protocol_shape: resource response has no result record"},
      {R"({"resource":{}})", 100, "kestrane.resource.load: browser resource load failed"},
      {R"({"resource":{"success":false,"netErrorName":"net::ERR_ABORTED"}})", 100,
       "kestrane.resource.load: net::ERR_ABORTED"},
      {R"({"resource":{"success":true}})", 100,
       "kestrane.resource.stream: browser resource load returned no body stream"},
      {R"({"resource":{"success":true,"stream":"H","encodedDataLength":60}})", 40,
       "kestrane.resource.limit: declared resource body length exceeds the configured byte limit"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mutex);
      answers["Network.loadNetworkResource"] = c.result;
    }
    std::size_t closes = peer.count("IO.close");
    auto failed = load("http://h/x.css", c.limit);
    ASSERT_FALSE(failed) << c.result;
    EXPECT_EQ(failed.error().to_string(), c.error);
    EXPECT_TRUE(failed.error().detail("urlSha256"));
    if (c.limit == 40) {
      // Only the over-limit case opens a stream, and that stream handle is closed before failing.
      EXPECT_EQ(peer.count("IO.close"), closes + 1);
    }
  }

  // Stream errors carry the URL too. The declared length passes against the caller's limit even
  // above the per-response budget.
  {
    std::lock_guard lock(mutex);
    answers["Network.loadNetworkResource"] = R"({"resource":{"success":true,"stream":"H","encodedDataLength":60}})";
    reads = {R"({"data":"0123456789","eof":false})", R"({"data":"0123456789","eof":false})"};
  }
  auto streamed = load("http://h/big.css", 15);
  // The declared 60 bytes exceed the limit of 15, so the load fails before any read.
  ASSERT_FALSE(streamed);  // 60 > 15 declared
  {
    std::lock_guard lock(mutex);
    reads = {R"({"data":"0123456789","eof":false})", R"({"data":"0123456789","eof":false})"};
  }
  auto big = load("http://h/big.css", 100);
  ASSERT_TRUE(big);
  std::optional<model::KestraneError> error;
  {
    std::lock_guard lock(mutex);
    reads = {R"({"data":"0123456789","eof":false})", R"({"data":"0123456789","eof":false})",
             R"({"data":"0123456789","eof":true})"};
  }
  // The third chunk ends the stream, giving 30 bytes in all, which is within the limit of 100.
  EXPECT_EQ(body(*big, &error).size(), 30u);
  EXPECT_FALSE(error);
}

TEST_F(ObserverTest, BodyTasksAreBoundedAtSixtyFour) {
  // Stream commands never get an answer, so every spawned body task stays running.
  answers["Network.streamResourceContent"] = "never";
  start();
  for (int i = 0; i < 65; ++i)
    exchange(std::to_string(i), "http://h/" + std::to_string(i) + ".png", R"(,"fromServiceWorker":true)");
  // 64 tasks start; the 65th request, id "64", finds the set full.
  ASSERT_TRUE(test::run_until(io, [&] { return peer.count("Network.streamResourceContent") == 64; }));
  settle();
  EXPECT_EQ(peer.count("Network.streamResourceContent"), 64u);
  auto guard = resources->state()->mutex.try_lock();
  ASSERT_TRUE(guard);
  const ObservedResponse& last = resources->state()->state.records.at(request_key("S", "64"));
  // The overflow record is marked unavailable without a pending stream, while the first request
  // still streams.
  EXPECT_TRUE(std::holds_alternative<BodyUnavailable>(last.body));
  EXPECT_FALSE(last.stream_pending);
  EXPECT_TRUE(resources->state()->state.records.at(request_key("S", "0")).stream_pending);
}

TEST_F(ObserverTest, EventLagIsRecordedAndFailsLoads) {
  // A capacity of 2 cannot hold the 12 events sent before the observer runs, so the receiver lags.
  channels = EventChannels::create(2);
  start();
  for (int i = 0; i < 6; ++i) exchange(std::to_string(i), "http://h/" + std::to_string(i));
  settle();
  auto lagged = load("http://h/0");
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().code, "kestrane.browser.cdp_event_lag");
  EXPECT_EQ(lagged.error().message.rfind("observed resource event stream failed: channel lagged by ", 0), 0u);
  // The stored error is returned as is, with no URL detail, and the lag code stops any fallback
  // fetch.
  EXPECT_FALSE(lagged.error().detail("url"));
  EXPECT_EQ(peer.count("Network.loadNetworkResource"), 0u);
}

awaitable<model::Result<void>> finishes_at_once() { co_return model::Result<void>(); }

// An event and a finished body task that are ready at the same moment are both handed over: the side
// that loses the wait has already taken its item, and dropping it once lost a "loadingFinished".
TEST(ObserverWakeTest, EventAndFinishedTaskReadyTogetherAreBothKept) {
  asio::io_context io;
  EventChannels channels = EventChannels::create(16);
  CdpEventReceiver receiver = channels.resources.subscribe();
  OrderedBodyTasks tasks(io.get_executor());
  tasks.spawn(request_key("S", "1"), finishes_at_once());
  // Polling lets the first task finish before the event is sent, so both sides are ready together.
  io.poll();
  (void)channels.resources.send(
      chromium::test::make_event("Network.loadingFinished", parse(R"({"requestId":"1"})"), std::string("S")), 100);
  // Both the event and the finished task come back in one wake.
  ObserverWake wake = kestrane::testing::run_awaitable(io, receive_or_reap(receiver, tasks));
  ASSERT_TRUE(wake.received);
  ASSERT_TRUE(*wake.received);
  EXPECT_EQ(wake.received->value().method_name(), "Network.loadingFinished");
  ASSERT_TRUE(wake.reaped);
  EXPECT_TRUE(*wake.reaped);

  // Only one ready: the other side is cancelled without taking anything.
  tasks.spawn(request_key("S", "2"), finishes_at_once());
  io.restart();
  io.poll();
  // Only the task is ready, so no event is taken. The next receive still gets the event that is
  // sent later.
  ObserverWake alone = kestrane::testing::run_awaitable(io, receive_or_reap(receiver, tasks));
  EXPECT_FALSE(alone.received);
  EXPECT_TRUE(alone.reaped);
  (void)channels.resources.send(chromium::test::make_event("Network.dataReceived", parse("{}"), std::string("S")), 100);
  ObserverWake next = kestrane::testing::run_awaitable(io, receive_or_reap(receiver, tasks));
  ASSERT_TRUE(next.received);
  EXPECT_EQ(next.received->value().method_name(), "Network.dataReceived");
}

TEST(OrderedBodyTasksTest, SameKeyRunsInOrderEvenAfterAPanic) {
  asio::io_context io;
  auto cell = std::make_shared<ResourceStateCell>(browser::ResourceObservationLimits{10, 10});
  auto changed = std::make_shared<async::Notify>();
  kestrane::testing::run_awaitable(io, [&]() -> awaitable<void> {
    OrderedBodyTasks tasks(co_await asio::this_coro::executor);
    std::vector<std::string> log;
    RequestKey key = request_key("S", "1");
    auto first = [&]() -> awaitable<model::Result<void>> {
      co_await async::sleep_for(30ms);
      log.push_back("first");
      // The first task sleeps and then throws; the second task, under the same key, must not run
      // before it.
      throw std::runtime_error("boom");
    };
    auto second = [&]() -> awaitable<model::Result<void>> {
      log.push_back("second");
      co_return model::Result<void>();
    };
    tasks.spawn(key, first());
    tasks.spawn(key, second());
    auto a = co_await tasks.join_next();
    // The exception comes out as an error result, not as a thrown exception.
    EXPECT_TRUE(a && !*a);  // the panic
    BodyTaskResult finished = tasks.finish(std::move(*a));
    // The queued second task still holds the key's tail.
    EXPECT_TRUE(tasks.has_tail(key));
    // A panic ends the observer loop (false) and stores "kestrane.browser.resource_task".
    EXPECT_FALSE(co_await handle_body_task_completion(cell, changed, std::move(finished)));
    auto b = co_await tasks.join_next();
    EXPECT_TRUE(b && *b);
    (void)tasks.finish(std::move(*b));
    // After the last task for the key finishes, the key has no tail.
    EXPECT_FALSE(tasks.has_tail(key));
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(cell->state.error->code, "kestrane.browser.resource_task");
    EXPECT_EQ(cell->state.error->message.rfind("resource body task failed: ", 0), 0u);
  }());
}

TEST(ResourceUrlTest, ErrorsCarryTheRedactedUrlAndTheDigestOfTheExactText) {
  auto url = *base::Url::parse("https://h/a?access_token=s3cret");
  // The nested source error must be redacted as well.
  model::KestraneError inner("kestrane.resource.load", "inner " + url.href());
  auto error = with_resource_url(model::KestraneError("kestrane.resource.load", "failed " + url.href())
                                     .with_detail("where", json::Array{json::Value(url.href())})
                                     .with_source(inner),
                                 url);
  EXPECT_EQ(error.message, "failed https://h/a?access_token=%3Credacted%3E");
  EXPECT_EQ(error.source->message, "inner https://h/a?access_token=%3Credacted%3E");
  EXPECT_EQ(*error.detail("where"), json::Value(json::Array{json::Value("https://h/a?access_token=%3Credacted%3E")}));
  EXPECT_EQ(*error.detail("url"), json::Value("https://h/a?access_token=%3Credacted%3E"));
  // The digest is taken over the exact URL text, secret included, while "url" carries only the
  // redacted form.
  EXPECT_EQ(*error.detail("urlSha256"),
            json::Value(base::sha256_hex(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(url.href().data()), url.href().size()))));
}

}  // namespace
}  // namespace kestrane::chromium::resources
