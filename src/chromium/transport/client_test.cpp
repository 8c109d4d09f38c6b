/*
 * Tests CdpClient against an in-process fake DevTools peer, driving each awaitable to completion
 * on a test-owned io_context through run_awaitable or spawn_awaitable. A fixture starts a fresh
 * peer for each test and connects with optional TransportSettings. Peers script their answers
 * through on_message handlers that see each received frame. The checks cover exact frames and
 * upgrade requests, request id numbering, deadlines, pipelining, the ways a close or the peer can
 * end a connection with their error codes, handle lifetime, use from several threads, and connect
 * failures including TLS trust.
 */
#include "chromium/transport/client.hpp"

#include "async/race.hpp"
#include "async/semaphore.hpp"
#include "async/sleep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/json/writer.hpp"
#include "chromium/transport/router.hpp"
#include "chromium/transport/test_support.hpp"
#include "chromium/transport/typed_commands.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::chromium {

using kestrane::testing::run_awaitable;

using kestrane::testing::spawn_awaitable;
namespace {

namespace json = base::json;
using boost::asio::awaitable;
using kestrane::testing::FakeDevToolsPeer;

using kestrane::testing::FakePeerOptions;
using kestrane::testing::PeerFrame;

// A failed start is recorded as a non-fatal test failure before the result is unwrapped.
std::unique_ptr<FakeDevToolsPeer> start_peer(FakePeerOptions options = {}) {
  auto peer = FakeDevToolsPeer::start(options);
  EXPECT_TRUE(peer) << peer.error();
  return std::move(peer).value();
}

// Nothing runs the io_context in the background, so every client call in a fixture test goes
// through run_awaitable on it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { peer = start_peer(); }

  // Settings default to TransportSettings' own deadlines; tests pass shortened ones to reach
  // timeout paths quickly.
  CdpClient connect(TransportSettings settings = {}) {
    auto client = run_awaitable(io, CdpClient::connect_with(peer->url(), settings));
    EXPECT_TRUE(client) << client.error().to_string();
    return std::move(client).value();
  }
  // Sends the method with an empty params object and no session unless one is given; on a fresh
  // connection the client numbers requests from 1, as the frame checks below show.
  model::Result<json::Value> command(const CdpClient& client, std::string method,
                                     std::optional<std::string> session = {}) {
    return run_awaitable(io, client.command(std::move(method), json::Object{}, std::move(session)));
  }

  boost::asio::io_context io;
  std::unique_ptr<FakeDevToolsPeer> peer;
};

// The client can finish its handshake before the peer has recorded the connection; what the peer is
// told to send in that window must still arrive.
TEST(FakePeerTest, TextSentRightAfterConnectArrives) {
  // The window between the client's handshake and the peer recording the connection is narrow, so
  // 20 rounds are run to make hitting it likely.
  for (int round = 0; round < 20; ++round) {
    boost::asio::io_context io;
    auto peer = start_peer();
    auto client = run_awaitable(io, CdpClient::connect(peer->url()));
    ASSERT_TRUE(client);
    // The receiver is subscribed before the peer sends, so the event published under session S1
    // already has a subscriber to reach.
    PageEvents page = client.value().page_events("S1");
    CdpEventReceiver nav = page.channels().navigation.subscribe();
    peer->send_text(R"({"method":"Page.loadEventFired","sessionId":"S1","params":{}})");
    // The 10-second bound turns a lost event into a failed round rather than a hung test.
    auto event = run_awaitable(io, async::with_timeout(std::chrono::seconds(10), nav.recv()));
    ASSERT_TRUE(event) << "round " << round;
    ASSERT_TRUE(*event);
    EXPECT_EQ((*event)->method_name(), "Page.loadEventFired");
    EXPECT_TRUE(run_awaitable(io, client.value().close()));
  }
}

TEST_F(ClientTest, FirstFrameAndUpgradeRequestAreExact) {
  CdpClient client = connect();
  // The peer's default reply decodes into a shape error that names the method, so the command
  // round trip succeeded and only the typed decode failed.
  auto version = run_awaitable(io, client.execute(GetVersionCommand{}, std::nullopt));
  ASSERT_FALSE(version);  // the peer's empty result lacks every key
  EXPECT_EQ(version.error().code, "kestrane.browser.cdp_shape");
  EXPECT_EQ(*version.error().detail("cdpMethod"), json::Value("Browser.getVersion"));
  ASSERT_TRUE(peer->wait_for_frames(1));
  // The first command carries id 1, serializes params as an empty object and has no sessionId key
  // when the session is nullopt.
  EXPECT_EQ(peer->received()[0].payload, R"({"id":1,"method":"Browser.getVersion","params":{}})");
  ASSERT_EQ(peer->upgrade_requests().size(), 1u);
  const std::string upgrade = peer->upgrade_requests()[0];
  // The request line must begin with the URL's path, the Host header must carry the peer's port,
  // and no User-Agent header may be sent.
  EXPECT_EQ(upgrade.rfind("GET /devtools/browser/fake\r\n", 0), 0u) << upgrade;
  EXPECT_EQ(upgrade.find("User-Agent"), std::string::npos) << upgrade;
  EXPECT_NE(upgrade.find("Host: 127.0.0.1:" + std::to_string(peer->port())), std::string::npos) << upgrade;
  EXPECT_FALSE(client.owned_browser());
  // Setting the flag on a copy and reading it on the original shows that clones share one
  // connection state.
  CdpClient clone = client;
  clone.set_owned_browser(true);
  EXPECT_TRUE(client.owned_browser());
  EXPECT_EQ(client.proxy_connections()->available_permits(), 32u);
  // After one command the next id is 2; debug_string prints that shared counter together with the
  // owned flag set through the clone.
  EXPECT_NE(client.debug_string().find("next_id: 2, owned_browser: true"), std::string::npos) << client.debug_string();
  EXPECT_TRUE(run_awaitable(io, client.close()));
}

TEST_F(ClientTest, RepliesErrorsAndSessions) {
  // Every command gets its id echoed back as result.echo, except Fail.me, which gets a CDP error
  // whose message text must not appear in the error's JSON.
  peer->on_message([](FakeDevToolsPeer& p, const PeerFrame& f) {
    auto id = FakeDevToolsPeer::id_of(f.payload).value();
    std::string method = FakeDevToolsPeer::method_of(f.payload);
    if (method == "Fail.me") {
      p.send_text(R"({"id":)" + std::to_string(id) + R"(,"error":{"code":-32000,"message":"secret text"}})");
    } else {
      p.send_text(R"({"id":)" + std::to_string(id) + R"(,"result":{"echo":)" + std::to_string(id) + "}}");
    }
  });
  CdpClient client = connect();
  auto ok = command(client, "Page.enable", std::string("S1"));
  ASSERT_TRUE(ok);
  // Page.enable went out as id 1, so its echo is 1.
  EXPECT_EQ(ok.value()["echo"].as_u64(), 1u);
  auto failed = command(client, "Fail.me");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "kestrane.browser.cdp_command");
  // Fail.me was the second command, id 2; the error keeps the request id and the browser's numeric
  // code as details.
  EXPECT_EQ(*failed.error().detail("cdpRequestId"), json::Value(2));
  EXPECT_EQ(*failed.error().detail("cdpCode"), json::Value(-32000));
  EXPECT_EQ(failed.error().to_json().find("secret"), std::string::npos);
  // The no-wait command still uses up id 3, and its error reply arrives with no one waiting for
  // it.
  ASSERT_TRUE(run_awaitable(io, client.command_no_wait("Fail.me", json::Object{}, std::nullopt)));
  ASSERT_TRUE(command(client, "After.noWait"));  // the ignored reply to id 3 disturbs nothing
  ASSERT_TRUE(peer->wait_for_frames(4));
  EXPECT_EQ(peer->received()[0].payload, R"({"id":1,"method":"Page.enable","params":{},"sessionId":"S1"})");
  // The fourth frame carries id 4: the ignored reply to id 3 left the numbering unchanged.
  EXPECT_EQ(peer->received()[3].payload, R"({"id":4,"method":"After.noWait","params":{}})");
  EXPECT_TRUE(run_awaitable(io, client.close()));
}

TEST_F(ClientTest, DeadlinesAbandonCommands) {
  // A silent peer never replies, so both commands below can end only by their deadlines.
  peer->silent();
  CdpClient client = connect();
  auto slow = run_awaitable(
      io, client.command_with_timeout("Slow.one", json::Object{}, std::nullopt, std::chrono::milliseconds(50)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, "kestrane.browser.cdp_timeout");
  // Slow.one was id 1; the late reply sent below targets this abandoned id.
  EXPECT_EQ(slow.error().message, "CDP command `Slow.one` exceeded its deadline");
  EXPECT_EQ(*slow.error().detail("cdpRequestId"), json::Value(1));
  // A zero deadline also yields the timeout error.
  auto zero = run_awaitable(io, client.command_with_timeout("Zero", json::Object{}, std::nullopt, Duration::zero()));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, "kestrane.browser.cdp_timeout");
  // A late reply to an abandoned id reaches no one; the connection goes on.
  peer->send_text(FakeDevToolsPeer::empty_reply(1));
  // From here every frame gets an empty reply, so the next command shows whether the late reply to
  // id 1 disturbed the connection.
  peer->on_message([](FakeDevToolsPeer& p, const PeerFrame& f) {
    p.send_text(FakeDevToolsPeer::empty_reply(*FakeDevToolsPeer::id_of(f.payload)));
  });
  auto next = command(client, "Next");
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_TRUE(run_awaitable(io, client.close()));
}

// The peer answers a batch only once all of it has arrived: a client that waited for each reply
// before sending the next would stall. Replies come in order; the first failure in order wins.
TEST_F(ClientTest, PipelineSendsTheWholeBatchBeforeAnyReply) {
  // Nothing is answered until the count of received frames is a multiple of three; then the last
  // three are answered at once, so each batch of three gets replies only after all of it has
  // arrived.
  peer->on_message([](FakeDevToolsPeer& p, const PeerFrame&) {
    std::vector<PeerFrame> frames = p.received();
    if (frames.size() % 3 != 0) return;
    // Replies go out in frame order, with ids ascending within the batch.
    for (std::size_t i = frames.size() - 3; i < frames.size(); ++i) {
      auto id = FakeDevToolsPeer::id_of(frames[i].payload).value();
      if (FakeDevToolsPeer::method_of(frames[i].payload) == "Fail.me") {
        p.send_text(R"({"id":)" + std::to_string(id) + R"(,"error":{"code":-32000,"message":"no"}})");
      } else {
        p.send_text(R"({"id":)" + std::to_string(id) + R"(,"result":{"echo":)" + std::to_string(id) + "}}");
      }
    }
  });
  CdpClient client = connect();
  // Every batch is sent under session S1.
  auto batch = [&](std::vector<std::string> methods) {
    std::vector<PipelinedCommand> commands;
    for (auto& method : methods) commands.push_back(PipelinedCommand{method, json::Object{}});
    // A client that waited for each reply would end at the first command's deadline.
    return run_awaitable(io, client.pipeline(std::move(commands), "S1"));
  };
  auto ok = batch({"A.one", "B.two", "C.three"});
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_EQ(ok->size(), 3u);
  // The first batch used ids 1 to 3, so the i-th echo is i + 1.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ((*ok)[i]["echo"].as_u64(), i + 1);
  auto failed = batch({"D.four", "Fail.me", "F.six"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "kestrane.browser.cdp_command");
  // The second batch used ids 4, 5 and 6; Fail.me is id 5, and it is the reported error even
  // though F.six after it succeeded.
  EXPECT_EQ(*failed.error().detail("cdpRequestId"), json::Value(5));
  std::vector<PeerFrame> frames = peer->received();
  // Six frames show that the failing batch was still sent whole.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].payload, R"({"id":1,"method":"A.one","params":{},"sessionId":"S1"})");
  EXPECT_EQ(frames[5].payload, R"({"id":6,"method":"F.six","params":{},"sessionId":"S1"})");
  EXPECT_TRUE(run_awaitable(io, client.close()));
}

TEST_F(ClientTest, CloseEndsPendingCommandsAndTwiceReportsClosed) {
  // With no replies, the three commands stay pending until close ends them.
  peer->silent();
  CdpClient client = connect();
  std::vector<std::optional<model::Result<json::Value>>> outcomes(3);
  for (auto& slot : outcomes) {
    spawn_awaitable(io, client.command("Pending.x", json::Object{}, std::nullopt), slot);
  }
  // Runs the context in 5 ms slices until the peer holds all three frames, so every command is
  // already on the wire when close is called.
  while (peer->received().size() < 3) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  auto closed = run_awaitable(io, client.close());
  EXPECT_TRUE(closed) << closed.error().to_string();
  // The pending commands, ids 1 to 3 in spawn order, each end with closed and their own request
  // id.
  for (std::size_t i = 0; i < 3; ++i) {
    while (!outcomes[i]) io.run_one();
    ASSERT_FALSE(*outcomes[i]);
    EXPECT_EQ(outcomes[i]->error().code, "kestrane.browser.cdp_closed");
    EXPECT_EQ(*outcomes[i]->error().detail("cdpRequestId"), json::Value(i + 1));
  }
  // A second close on a closed connection reports closed rather than success.
  auto again = run_awaitable(io, client.close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "kestrane.browser.cdp_closed");
  auto after = command(client, "After");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "kestrane.browser.cdp_closed");
  // A command after close still draws a fresh id, 4, before failing.
  EXPECT_EQ(*after.error().detail("cdpRequestId"), json::Value(4));
  // Our close frame reached the peer, and nothing waited for its answer.
  EXPECT_TRUE(peer->wait_for_disconnect());
  EXPECT_TRUE(peer->close_frame_received());
}

// The connection ends by what the peer does; a waiting command gets the end's error.
TEST(ClientEnds, PeerActionsEndTheConnection) {
  // Each case is one peer action: a null code accepts either transport or closed, the message is
  // compared only when set, and the "limit" detail must equal limit when set and be absent
  // otherwise.
  struct Case {
    const char* name;
    std::function<void(FakeDevToolsPeer&)> act;
    const char* code;
    const char* message = nullptr;                      // checked when given
    std::optional<std::uint64_t> limit = std::nullopt;  // the "limit" detail, when there is one
  };
  // 97 << 20 is 101711872 bytes, above kMaxMessageBytes of 100663296 (96 << 20), so that case must
  // report the message limit.
  std::vector<Case> cases = {
      {"close frame", [](FakeDevToolsPeer& p) { p.send_close(); }, "kestrane.browser.cdp_closed"},
      {"binary non-UTF-8", [](FakeDevToolsPeer& p) { p.send_binary("\xc3\x28"); }, "kestrane.browser.cdp_decode"},
      {"text non-UTF-8", [](FakeDevToolsPeer& p) { p.send_text("\"\xc3\x28\""); }, "kestrane.browser.cdp_transport"},
      {"malformed JSON", [](FakeDevToolsPeer& p) { p.send_text("{\"id\":1} trailing"); },
       "kestrane.browser.cdp_decode"},
      {"oversized event",
       [](FakeDevToolsPeer& p) {
         // The padding alone is kEventByteLimit bytes, so its JSON wrapper pushes the whole event
         // over that limit.
         p.send_text(R"({"method":"Page.x","params":{"p":")" + std::string(kEventByteLimit, 'x') + "\"}}");
       },
       "kestrane.browser.cdp_event_limit", "browser event exceeds the CDP event byte limit", kEventByteLimit},
      // A limit, named as one, rather than a broken transport.
      {"message above 96 MiB", [](FakeDevToolsPeer& p) { p.send_text(std::string(97 << 20, ' ')); },
       "kestrane.browser.cdp_event_limit", "browser message exceeds the CDP WebSocket message limit of 100663296 bytes",
       kMaxMessageBytes},
      {"reset without close", [](FakeDevToolsPeer& p) { p.drop_connection(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto peer = start_peer();
    // The action fires when the peer receives the command, so the command is already waiting when
    // the connection ends; c is taken by reference and lives through the iteration.
    peer->on_message([&c](FakeDevToolsPeer& p, const PeerFrame&) { c.act(p); });
    auto client = run_awaitable(io, CdpClient::connect(peer->url()));
    ASSERT_TRUE(client);
    PageEvents page = client.value().page_events("S");
    // Subscribed before the end, so the receiver can show that an ending connection also closes
    // its event channels.
    CdpEventReceiver rx = page.channels().navigation.subscribe();
    // The peer's action ends the command; the long deadline only bounds a broken test (a 97 MiB
    // message takes over 30 s to arrive under ThreadSanitizer).
    auto outcome = run_awaitable(
        io, client.value().command_with_timeout("Wait.forever", json::Object{}, std::nullopt, std::chrono::minutes(5)));
    ASSERT_FALSE(outcome);
    if (c.code) {
      EXPECT_EQ(outcome.error().code, c.code) << outcome.error().to_string();
      if (c.message) {
        EXPECT_EQ(outcome.error().message, c.message);
      }
      const json::Value* limit = outcome.error().detail("limit");
      if (c.limit) {
        ASSERT_NE(limit, nullptr);
        EXPECT_EQ(*limit, json::Value(*c.limit));
      } else {
        EXPECT_EQ(limit, nullptr);
      }
    } else {
      EXPECT_TRUE(outcome.error().code == "kestrane.browser.cdp_transport" ||
                  outcome.error().code == "kestrane.browser.cdp_closed")
          << outcome.error().to_string();
    }
    // Whatever the cause, the error names the method of the waiting command.
    EXPECT_EQ(*outcome.error().detail("cdpMethod"), json::Value("Wait.forever"));
    auto read = run_awaitable(io, rx.recv());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, EventRecvError::Kind::closed);
    // After the peer has ended the connection, close reports closed rather than success.
    auto close = run_awaitable(io, client.value().close());
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().code, "kestrane.browser.cdp_closed");
  }
}

TEST(ClientEnds, PeerThatStopsReadingHitsTheSendDeadline) {
  boost::asio::io_context io;
  FakePeerOptions options;
  // The peer stops reading after zero frames, so a large send can never finish.
  options.stop_reading_after = 0;
  auto peer = start_peer(options);
  TransportSettings settings;
  settings.write_timeout = std::chrono::milliseconds(300);
  auto client = run_awaitable(io, CdpClient::connect_with(peer->url(), settings));
  ASSERT_TRUE(client);
  // A 64 MiB payload (64 << 20 bytes) is sent to a peer that reads nothing, so the 300 ms write
  // deadline ends it, naming request id 1.
  json::Value big = json::Object{{"blob", std::string(64 << 20, 'b')}};
  auto outcome = run_awaitable(io, client.value().command("Big.one", big, std::nullopt));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "kestrane.browser.cdp_transport");
  EXPECT_EQ(outcome.error().message, "CDP WebSocket send exceeded its deadline");
  EXPECT_EQ(*outcome.error().detail("cdpRequestId"), json::Value(1));
}

// A close that has to cancel the task (the queue is full behind a write that cannot finish) gives
// every waiting command, the one being written included, "closed" rather than the aborted write.
TEST(ClientEnds, CloseWithAFullQueueGivesEveryWaitingCommandClosed) {
  boost::asio::io_context io;
  FakePeerOptions options;
  options.stop_reading_after = 0;
  auto peer = start_peer(options);
  auto client = run_awaitable(io, CdpClient::connect(peer->url()));
  ASSERT_TRUE(client);
  json::Value big = json::Object{{"blob", std::string(64 << 20, 'b')}};
  // 1 + 256 + 4 = 261 commands: the stuck big write, enough queued commands to fill the outbound
  // capacity behind it, and four more beyond that.
  std::vector<std::optional<model::Result<json::Value>>> outcomes(1 + kOutboundCapacity + 4);
  spawn_awaitable(io, client.value().command("Big.one", big, std::nullopt), outcomes[0]);
  for (std::size_t i = 1; i < outcomes.size(); ++i) {
    spawn_awaitable(io, client.value().command("Queued.x", json::Object{}, std::nullopt), outcomes[i]);
  }
  io.restart();
  // 200 ms lets the big write start and the queue fill before close is asked for.
  io.run_for(std::chrono::milliseconds(200));
  // The close cannot complete within 200 ms, so it reports cdp_close_timeout; every one of the 261
  // waiters must still end with closed.
  auto closed = run_awaitable(io, client.value().close_with_timeout(std::chrono::milliseconds(200)));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "kestrane.browser.cdp_close_timeout");
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    while (!outcomes[i]) io.run_one();
    ASSERT_FALSE(*outcomes[i]);
    EXPECT_EQ(outcomes[i]->error().code, "kestrane.browser.cdp_closed")
        << i << ": " << outcomes[i]->error().to_string();
  }
}

// A runtime torn down while a connection is still open takes the transport task with it: nothing of
// the task outlives the context (the event bus it publishes to closes).
TEST(ClientEnds, ContextDestroyedWithAnOpenConnectionReleasesTheTask) {
  auto peer = start_peer();
  // The receiver and page are declared outside the block so they can be inspected after the
  // context is gone.
  CdpEventReceiver rx;
  PageEvents page;
  {
    boost::asio::io_context io;
    auto client = run_awaitable(io, CdpClient::connect(peer->url()));
    ASSERT_TRUE(client);
    page = client.value().page_events("S");
    rx = page.channels().navigation.subscribe();
    ASSERT_TRUE(run_awaitable(io, client.value().command("One", json::Object{}, std::nullopt)));
  }  // the client goes first, then the context, without running the cancellation
  // try_recv needs no running context, which is why it is used here instead of recv.
  TryRecv next = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<EventRecvError>(next));
  EXPECT_EQ(std::get<EventRecvError>(next).kind, EventRecvError::Kind::closed);
}

TEST(ClientEnds, DroppingTheLastHandleCancelsTheTask) {
  boost::asio::io_context io;
  auto peer = start_peer();
  CdpEventReceiver rx;
  PageEvents page;
  {
    auto client = run_awaitable(io, CdpClient::connect(peer->url()));
    ASSERT_TRUE(client);
    page = client.value().page_events("S");
    rx = page.channels().targets.subscribe();
    ASSERT_TRUE(run_awaitable(io, client.value().command("One", json::Object{}, std::nullopt)));
  }
  // Running recv on the same context lets the cancelled task finish, after which the channel
  // reports closed.
  auto read = run_awaitable(io, rx.recv());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, EventRecvError::Kind::closed);
  // The peer sees the connection drop without a close frame: dropping the last handle cancels the
  // task rather than closing the connection.
  EXPECT_TRUE(peer->wait_for_disconnect());
  EXPECT_FALSE(peer->close_frame_received());
}

struct Tally {
  // Atomic because the four workers run on separate strands across four threads.
  std::atomic<int> replied{0}, closed{0}, other{0};
};

// The client is taken by value, so each worker holds its own clone for the coroutine's whole life.
awaitable<void> run_commands(CdpClient client, int count, Tally* tally) {
  for (int i = 0; i < count; ++i) {
    auto outcome = co_await client.command("Work.x", json::Object{}, std::nullopt);
    if (outcome) {
      ++tally->replied;
    } else if (outcome.error().code == "kestrane.browser.cdp_closed") {
      ++tally->closed;
    } else {
      ++tally->other;
    }
  }
}

awaitable<void> read_until_closed(CdpEventReceiver* rx) {
  for (;;) {
    auto next = co_await rx->recv();
    // Any other receive error is ignored and reading goes on; only closed ends the loop.
    if (!next && next.error().kind == EventRecvError::Kind::closed) co_return;
  }
}

// connect runs on one of the context's threads; the promise hands its result back to the test
// thread.
awaitable<void> connect_into(std::string url, std::promise<model::Result<CdpClient>>* out) {
  out->set_value(co_await CdpClient::connect(std::move(url)));
}

// The copy of the client keeps the connection alive until the close has run.
awaitable<void> close_after(CdpClient client, std::chrono::milliseconds delay) {
  co_await async::sleep_for(delay);
  (void)co_await client.close();
}

// Commands from several worker threads while the peer floods events and a close races them: every
// command ends with its reply or "closed", and the event reader ends with "closed".
TEST(ClientThreads, CommandsFromSeveralThreadsWhileEventsFloodAndCloseRaces) {
  auto peer = start_peer();
  // Four events go out before each reply, so events keep flowing while commands run.
  peer->on_message([](FakeDevToolsPeer& p, const PeerFrame& f) {
    for (int i = 0; i < 4; ++i) p.send_text(R"({"method":"Page.frameNavigated","sessionId":"S","params":{}})");
    if (auto id = FakeDevToolsPeer::id_of(f.payload)) p.send_text(FakeDevToolsPeer::empty_reply(*id));
  });
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  std::promise<model::Result<CdpClient>> connected;
  boost::asio::co_spawn(io, connect_into(peer->url(), &connected), boost::asio::detached);
  std::optional<CdpClient> client;
  {
    auto c = connected.get_future().get();
    ASSERT_TRUE(c);
    client.emplace(std::move(c).value());
  }
  PageEvents page = client->page_events("S");
  CdpEventReceiver rx = page.channels().navigation.subscribe();

  constexpr int kWorkers = 4;
  constexpr int kCommands = 50;
  Tally tally;
  std::vector<std::promise<void>> done(kWorkers + 2);
  // Each callback fulfils its own promise whatever the coroutine's outcome, an exception included.
  auto finished = [&done](std::size_t i) { return [&done, i](std::exception_ptr) { done[i].set_value(); }; };
  for (int w = 0; w < kWorkers; ++w) {
    // Each worker runs on its own strand and holds its own clone of the client.
    boost::asio::co_spawn(boost::asio::make_strand(io), run_commands(*client, kCommands, &tally), finished(w));
  }
  boost::asio::co_spawn(boost::asio::make_strand(io), read_until_closed(&rx), finished(kWorkers));
  boost::asio::co_spawn(boost::asio::make_strand(io), close_after(*client, std::chrono::milliseconds(20)),
                        finished(kWorkers + 1));
  // Waits for all six coroutines: four workers, the reader and the closer.
  for (auto& d : done) d.get_future().wait();
  // The last handle is dropped before the work guard is released, so run returns once the threads
  // have nothing left to do.
  client.reset();
  work.reset();
  for (auto& t : threads) t.join();
  // 4 × 50 = 200 commands, each ending either replied or closed.
  EXPECT_EQ(tally.replied + tally.closed, kWorkers * kCommands);
  EXPECT_EQ(tally.other, 0);
}

TEST(ClientConnect, FailuresNameTheirReason) {
  boost::asio::io_context io;
  // A port where nothing listens.
  std::uint16_t free_port;
  {
    // Binding port 0 picks a free port; the acceptor closes at the end of the block, leaving a
    // port where nothing listens.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    free_port = a.local_endpoint().port();
  }
  FakePeerOptions refuse;
  refuse.refuse_status = 404;
  auto refusing = start_peer(refuse);
  FakePeerOptions mute;
  mute.never_answer = true;
  auto silent = start_peer(mute);
  struct Case {
    std::string url;
    const char* message;
  };
  // In order: parse_endpoint rejects the http scheme, unparsable text reports a handshake failure,
  // then a refused connection, an HTTP status from the refusing peer, and the deadline for a peer
  // that never answers.
  std::vector<Case> cases = {
      {"http://127.0.0.1:9222/json", "failed to connect to the browser endpoint: endpoint URL was rejected"},
      {"not a url", "failed to connect to the browser endpoint: WebSocket handshake failed"},
      {"ws://127.0.0.1:" + std::to_string(free_port) + "/x",
       "failed to connect to the browser endpoint: I/O error (ConnectionRefused)"},
      {refusing->url(), "failed to connect to the browser endpoint: HTTP 404"},
      {silent->url(), "browser endpoint connection exceeded its deadline"},
  };
  TransportSettings settings;
  // 200 ms keeps the never-answering case short.
  settings.connect_timeout = std::chrono::milliseconds(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = run_awaitable(io, CdpClient::connect_with(c.url, settings));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code, "kestrane.browser.cdp_connect");
    EXPECT_EQ(client.error().message, c.message);
  }
}

TEST(ClientConnect, TlsTrustsOnlyTheSystemStore) {
  kestrane::testing::TempDir dir;
  auto pki = kestrane::testing::make_test_pki(dir.path().string());
  ASSERT_TRUE(pki) << pki.error();
  FakePeerOptions options;
  options.tls_cert_file = pki.value().cert_file;
  options.tls_key_file = pki.value().key_file;
  auto peer = start_peer(options);
  boost::asio::io_context io;

  // The previous value is saved so that the variable can be put back once the untrusted attempt is
  // done.
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string saved_value = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", pki.value().ca_file.c_str(), 1);
  // Both a host name and an IP literal must pass verification against the test certificate.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto client = run_awaitable(io, CdpClient::connect(peer->url(host)));
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_TRUE(run_awaitable(io, client.value().command("Over.tls", json::Object{}, std::nullopt)));
    EXPECT_TRUE(run_awaitable(io, client.value().close()));
  }
  // Without the throwaway CA the certificate is untrusted.
  ::setenv("SSL_CERT_FILE", (dir.path() / "missing.pem").c_str(), 1);
  auto untrusted = run_awaitable(io, CdpClient::connect(peer->url("localhost")));
  // The variable is restored before the assertions, so a failing assertion cannot leave the
  // environment changed.
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_FALSE(untrusted);
  // Only the prefix is checked; the I/O error text inside the parentheses is not fixed.
  EXPECT_EQ(untrusted.error().message.rfind("failed to connect to the browser endpoint: I/O error (", 0), 0u)
      << untrusted.error().message;
}

}  // namespace
}  // namespace kestrane::chromium
