// The interception task against a scripted DevTools peer: pauses are fed into the page's interception
// route directly, and the peer records the terminal commands (and may hold back its replies).
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "chromium/page/interception.hpp"
#include "chromium/resources/observer.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::page {

using kestrane::testing::run_awaitable;

namespace {

namespace json = base::json;
using kestrane::testing::FakeDevToolsPeer;

using kestrane::testing::PeerFrame;

struct Command {
  std::uint64_t id = 0;
  std::string method;
  std::string request_id;
  std::string error_reason;
};

class InterceptionLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FakeDevToolsPeer::start().value();
    peer_->on_message([this](FakeDevToolsPeer& p, const PeerFrame& f) {
      auto message = json::parse(f.payload);
      if (!message) return;
      Command command;
      command.id = message.value()["id"].as_u64().value_or(0);
      command.method = FakeDevToolsPeer::method_of(f.payload);
      const json::Value& params = message.value()["params"];
      if (const auto* id = params["requestId"].as_string()) command.request_id = *id;
      if (const auto* reason = params["errorReason"].as_string()) command.error_reason = *reason;
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      if (command.method == "Fetch.continueRequest" && hold_continues_) return;
      if (reject_terminal_) {
        p.send_text(R"({"id":)" + std::to_string(command.id) +
                    R"(,"error":{"code":-32602,"message":"Invalid InterceptionId."}})");
        return;
      }
      p.send_text(FakeDevToolsPeer::empty_reply(command.id));
    });
    client_.emplace(run_awaitable(io_, CdpClient::connect(peer_->url())).value());
    channels_ = EventChannels::create(4096);
    resources_.emplace(
        resources::ObservedResources::start(io_.get_executor(), *client_, channels_, {1 << 20, 8 << 20}));
  }
  void TearDown() override {
    if (interception_) run_awaitable(io_, interception_->close());
    if (resources_) run_awaitable(io_, resources_->close());
    if (client_) (void)run_awaitable(io_, client_->close());
  }

  void start(model::policy::NetworkPolicy policy, const char* initial_url) {
    auto guard = browser::NetworkGuard::create(std::move(policy), base::Url::parse(initial_url).value());
    ASSERT_TRUE(guard);
    InterceptionSetup setup{*client_,
                            "S",
                            &channels_,
                            resources_->state(),
                            resources_->changed(),
                            std::move(guard).value(),
                            {},
                            base::Url::parse(initial_url).value(),
                            nullptr};
    interception_.emplace(NetworkInterception::start(io_.get_executor(), std::move(setup)));
  }

  // A request-stage pause; `document` marks a navigation request.
  void pause(const std::string& request_id, const std::string& url, const std::string& frame, bool document,
             std::optional<std::string> session = "S") {
    json::Object params{{"requestId", request_id},
                        {"request", json::Object{{"url", url}, {"method", "GET"}, {"headers", json::Object{}}}},
                        {"frameId", frame},
                        {"resourceType", document ? "Document" : "Image"}};
    ASSERT_TRUE(channels_.interception.send(test::make_event("Fetch.requestPaused", std::move(params), session), 256));
  }
  void send_raw(json::Value params) {
    ASSERT_TRUE(channels_.interception.send(test::make_event("Fetch.requestPaused", std::move(params), "S"), 64));
  }

  std::vector<Command> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::size_t count(std::string_view method) {
    std::size_t n = 0;
    for (const Command& c : commands()) n += c.method == method;
    return n;
  }
  // Drives the io_context until `done` holds; false after a generous bound.
  template <class F>
  bool until(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::optional<model::KestraneError> error(const std::string& frame, bool fallback) {
    return run_awaitable(io_, interception_->error(frame, fallback));
  }

  boost::asio::io_context io_;
  std::unique_ptr<FakeDevToolsPeer> peer_;
  std::optional<CdpClient> client_;
  EventChannels channels_;
  std::optional<resources::ObservedResources> resources_;
  std::optional<NetworkInterception> interception_;
  std::mutex mutex_;
  std::vector<Command> commands_;  // guarded by mutex_
  bool hold_continues_ = false;    // guarded by mutex_
  bool reject_terminal_ = false;   // guarded by mutex_
};

// 256 paused requests in flight (their answers unacknowledged) hold the 257th back, unanswered and
// unrefused, until one of them is answered; close then ends with every pause answered exactly once.
TEST_F(InterceptionLoop, TheTwoHundredFiftySeventhPauseWaitsForAFreeSlot) {
  {
    std::lock_guard lock(mutex_);
    hold_continues_ = true;
  }
  start(model::policy::NetworkPolicy::unrestricted(), "http://127.0.0.1/");
  for (int i = 0; i < 257; ++i) pause("r" + std::to_string(i), "http://127.0.0.1/" + std::to_string(i), "F", false);
  ASSERT_TRUE(until([&] { return count("Fetch.continueRequest") == 256; }));
  io_.restart();
  io_.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count("Fetch.continueRequest"), 256u);
  EXPECT_EQ(count("Fetch.failRequest"), 0u);
  for (const Command& c : commands()) EXPECT_NE(c.request_id, "r256");

  std::uint64_t first = 0;
  for (const Command& c : commands())
    if (c.request_id == "r0") first = c.id;
  peer_->send_text(FakeDevToolsPeer::empty_reply(first));
  ASSERT_TRUE(until([&] { return count("Fetch.continueRequest") == 257; }));
  EXPECT_EQ(commands().back().request_id, "r256");
  EXPECT_FALSE(error("F", true).has_value());

  std::vector<std::uint64_t> held;
  {
    std::lock_guard lock(mutex_);
    hold_continues_ = false;
    for (const Command& c : commands_)
      if (c.method == "Fetch.continueRequest" && c.id != first) held.push_back(c.id);
  }
  for (std::uint64_t id : held) peer_->send_text(FakeDevToolsPeer::empty_reply(id));
  run_awaitable(io_, interception_->close());
  interception_.reset();
  std::set<std::string> answered;
  for (const Command& c : commands()) EXPECT_TRUE(answered.insert(c.request_id).second) << c.request_id;
  EXPECT_EQ(answered.size(), 257u);
}

// An event without a session is dropped unanswered and the loop goes on; a pause without a request id
// fails every frame's navigation with the shape error and ends the loop.
TEST_F(InterceptionLoop, SessionlessEventsAreDroppedAndAMalformedPauseEndsTheLoop) {
  start(model::policy::NetworkPolicy::unrestricted(), "http://127.0.0.1/");
  pause("orphan", "http://127.0.0.1/orphan", "F", true, std::nullopt);
  pause("r1", "http://127.0.0.1/one", "F", true);
  ASSERT_TRUE(until([&] { return count("Fetch.continueRequest") == 1; }));
  for (const Command& c : commands()) EXPECT_NE(c.request_id, "orphan");
  EXPECT_FALSE(error("F", true).has_value());

  run_awaitable(io_, interception_->close());
  interception_.reset();

  for (const char* params : {R"({"request":{"url":"http://127.0.0.1/x"}})", R"({"requestId":7})", R"([1])"}) {
    SCOPED_TRACE(params);
    start(model::policy::NetworkPolicy::unrestricted(), "http://127.0.0.1/");
    send_raw(json::parse(params).value());
    ASSERT_TRUE(until([&] { return run_awaitable(io_, interception_->error("any-frame", false)).has_value(); }));
    auto failed = error("any-frame", false);
    EXPECT_EQ(failed->code.str(), "kestrane.browser.cdp_shape");
    EXPECT_EQ(failed->message, "Fetch.requestPaused omitted requestId");
    // The loop has ended: close does not wait for anything.
    run_awaitable(io_, interception_->close());
    interception_.reset();
  }
  EXPECT_EQ(commands().size(), 1u);
}

// Which recorded failure a navigation sees: the first blocking one of its frame; with the fallback, the
// last one recorded when none blocks it.
TEST_F(InterceptionLoop, NavigationsSeeTheirFramesFirstBlockingFailureAndTheFallbackTheLast) {
  start(model::policy::NetworkPolicy::standard(), "http://93.184.216.34/");
  const struct {
    const char* request_id;
    const char* url;
    const char* frame;
    bool document;
  } pauses[] = {
      {"doc-loopback", "http://127.0.0.1/a", "F1", true},
      {"doc-private", "http://10.0.0.1/b", "F1", true},  // same frame: the first failure is kept
      {"image-private", "http://10.0.0.2/c", "F2", false},
  };
  std::size_t answered = 0;
  for (const auto& p : pauses) {
    pause(p.request_id, p.url, p.frame, p.document);
    ++answered;
    ASSERT_TRUE(until([&] { return count("Fetch.failRequest") == answered; }));
  }
  for (const Command& c : commands()) EXPECT_EQ(c.error_reason, "BlockedByClient") << c.request_id;

  const struct {
    const char* frame;
    bool fallback;
    const char* address;  // null: nothing
  } lookups[] = {
      {"F1", false, "127.0.0.1"}, {"F1", true, "127.0.0.1"}, {"F2", false, nullptr},
      {"F2", true, "10.0.0.2"},   {"F3", false, nullptr},    {"F3", true, "10.0.0.2"},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(std::string(l.frame) + (l.fallback ? " with fallback" : ""));
    auto seen = error(l.frame, l.fallback);
    if (!l.address) {
      EXPECT_FALSE(seen.has_value());
      continue;
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->code.str(), "kestrane.navigation.address_blocked");
    EXPECT_EQ(json::Value(seen->details.at("address")), json::Value(l.address));
  }
}

// The browser refuses a terminal command for a request it dropped meanwhile (a replaced document's). A
// refused failure changes nothing (the request ends unanswered, as failing it asked); a refused continue
// is the capture's failure, seen by every navigation.
TEST_F(InterceptionLoop, ARefusedFailureOfADroppedRequestIsNoFailureButARefusedContinueIs) {
  {
    std::lock_guard lock(mutex_);
    reject_terminal_ = true;
  }
  start(model::policy::NetworkPolicy::standard(), "http://93.184.216.34/");
  pause("image-private", "http://10.0.0.2/c", "F2", false);
  ASSERT_TRUE(until([&] { return count("Fetch.failRequest") == 1; }));
  auto seen = error("F3", true);
  ASSERT_TRUE(until([&] {
    seen = error("F3", true);
    return seen.has_value();
  }));
  EXPECT_EQ(seen->code.str(), "kestrane.navigation.address_blocked") << seen->to_json();

  pause("image-public", "http://93.184.216.34/d", "F4", false);
  ASSERT_TRUE(until([&] { return count("Fetch.continueRequest") == 1; }));
  ASSERT_TRUE(until([&] {
    seen = error("F5", true);
    return seen.has_value() && seen->code.str() == "kestrane.browser.cdp_command";
  })) << seen->to_json();
}

}  // namespace
}  // namespace kestrane::chromium::page
