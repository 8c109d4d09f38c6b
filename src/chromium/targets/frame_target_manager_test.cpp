/*
 * Unit tests for the manager against a scripted DevTools peer, which answers every command with an
 * empty reply or, for methods listed in failing, with an error. Each test sends attach and detach
 * announcements by hand and drives the io_context until the peer has received a given total of
 * messages. It then checks the commands each session received, the state tables and the first
 * recorded error. The totals passed to drive_until_frames count messages across all sessions.
 */
#include "chromium/targets/frame_target_manager.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <boost/asio/io_context.hpp>

#include "base/json/reader.hpp"
#include "chromium/collector/collector_script.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium {

using kestrane::testing::run_awaitable;

namespace {

namespace json = base::json;
using kestrane::testing::FakeDevToolsPeer;

using kestrane::testing::PeerFrame;

std::string attached(const std::string& parent, const std::string& session, const std::string& target,
                     const std::string& type) {
  return R"({"method":"Target.attachedToTarget","sessionId":")" + parent + R"(","params":{"sessionId":")" + session +
         R"(","targetInfo":{"targetId":")" + target + R"(","type":")" + type +
         R"(","title":"","url":"http://a.test/","attached":true,"canAccessOpener":false},"waitingForDebugger":true}})";
}

std::string detached(const std::string& parent, const std::string& session) {
  return R"({"method":"Target.detachedFromTarget","sessionId":")" + parent + R"(","params":{"sessionId":")" + session +
         R"("}})";
}

class TargetManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = FakeDevToolsPeer::start().value();
    // Any method in failing gets a -32000 error reply; the set is read under mutex because tests
    // fill it from their own code.
    peer->on_message([this](FakeDevToolsPeer& p, const PeerFrame& f) {
      auto id = FakeDevToolsPeer::id_of(f.payload).value();
      std::string method = FakeDevToolsPeer::method_of(f.payload);
      bool fail;
      {
        std::lock_guard lock(mutex);
        fail = failing.count(method) != 0;
      }
      p.send_text(fail ? R"({"id":)" + std::to_string(id) + R"(,"error":{"code":-32000}})"
                       : FakeDevToolsPeer::empty_reply(id));
    });
    client.emplace(run_awaitable(io, CdpClient::connect(peer->url())).value());
    // Events for session PAGE feed the page's channels; PAGE is the parent of most announcements
    // here.
    page = client->page_events("PAGE");
  }
  void TearDown() override {
    if (manager) run_awaitable(io, manager->close());
  }

  void start(std::uint64_t frames = 10, std::uint64_t targets = 10, bool collector = true) {
    FrameTargetOptions options;
    options.maximum_frames = frames;
    options.maximum_targets = targets;
    options.install_collector = collector;
    options.collector_script = std::string(collector_script());
    manager.emplace(FrameTargetManager::start_with_limits(io.get_executor(), *client, page, options));
  }

  // Methods the peer received for `session` ("" for browser-level commands).
  std::vector<std::string> methods_for(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& f : peer->received()) {
      auto v = json::parse(f.payload).value();
      const auto* sid = v["sessionId"].as_string();
      if ((sid ? sid->str() : std::string()) == session) out.push_back(*v["method"].as_string());
    }
    return out;
  }
  // Runs the loop until `count` frames have reached the peer.
  void drive_until_frames(std::size_t count) {
    // Up to 4000 slices of 5 ms; the final 20 ms lets replies to the last commands be processed.
    for (int i = 0; i < 4000 && peer->received().size() < count; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }

  boost::asio::io_context io;
  std::unique_ptr<FakeDevToolsPeer> peer;
  std::optional<CdpClient> client;
  PageEvents page;
  std::optional<FrameTargetManager> manager;
  std::mutex mutex;
  std::set<std::string> failing;
};

TEST_F(TargetManagerTest, FrameIsConfiguredListedAndResumed) {
  start();
  // Before any announcement, even a bound of 0 succeeds with an empty list.
  EXPECT_TRUE(run_awaitable(io, manager->frames_bounded(0)).value().empty());
  peer->send_text(attached("PAGE", "F1", "T1", "iframe"));
  // 10 messages: the nine configuration commands with both scripts, plus the resume.
  drive_until_frames(10);
  EXPECT_EQ(methods_for("F1"),
            (std::vector<std::string>{"Page.enable", "Runtime.enable", "DOM.enable", "Log.enable", "Network.enable",
                                      "Page.setLifecycleEventsEnabled", "Page.addScriptToEvaluateOnNewDocument",
                                      "Page.addScriptToEvaluateOnNewDocument", "Target.setAutoAttach",
                                      "Runtime.runIfWaitingForDebugger"}));
  auto frames = run_awaitable(io, manager->frames());
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames.value().size(), 1u);
  EXPECT_EQ(frames.value()[0], (browser::AttachedFrame{"F1", "T1", "PAGE", "http://a.test/"}));
  // One frame against a bound of 0 fails with the frame limit error.
  auto bounded = run_awaitable(io, manager->frames_bounded(0));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().code, "kestrane.frame.limit");
  EXPECT_EQ(*bounded.error().detail("limit"), json::Value(0));

  // Child events now reach the page; a detach of the frame is recorded.
  CdpEventReceiver nav = page.channels().navigation.subscribe();
  peer->send_text(R"({"method":"Page.loadEventFired","sessionId":"F1","params":{}})");
  EXPECT_TRUE(run_awaitable(io, nav.recv()));
  // Detaching a managed document records kestrane.frame.detached, which then fails every later
  // frames call.
  peer->send_text(detached("PAGE", "F1"));
  for (int i = 0; i < 400 && !run_awaitable(io, manager->error()); ++i) io.run_for(std::chrono::milliseconds(5));
  auto after = run_awaitable(io, manager->frames());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "kestrane.frame.detached");
}

TEST_F(TargetManagerTest, PopupsOthersAndLimits) {
  start(/*frames=*/1, /*targets=*/2, /*collector=*/false);
  peer->send_text(attached("PAGE", "P1", "TP", "page"));
  peer->send_text(attached("PAGE", "F1", "T1", "iframe"));
  peer->send_text(attached("PAGE", "F2", "T2", "iframe"));   // over the frame limit
  peer->send_text(attached("PAGE", "W1", "TW", "worker"));   // still within the target limit
  peer->send_text(attached("PAGE", "W2", "TW2", "worker"));  // over the target limit
  // 17 = 1 popup close + 9 for F1 without the collector + 1 close for F2 + 5 for W1 + 1 close for
  // W2.
  drive_until_frames(1 + 9 + 1 + 5 + 1);
  EXPECT_EQ(methods_for(""),
            (std::vector<std::string>{"Target.closeTarget", "Target.closeTarget", "Target.closeTarget"}));
  EXPECT_TRUE(methods_for("P1").empty());
  EXPECT_TRUE(methods_for("F2").empty());
  EXPECT_EQ(methods_for("F1").size(), 9u);  // one script only without the collector
  EXPECT_EQ(methods_for("W1"), (std::vector<std::string>{"Runtime.enable", "Network.enable", "Runtime.evaluate",
                                                         "Target.setAutoAttach", "Runtime.runIfWaitingForDebugger"}));
  TargetState st = manager->state_snapshot();
  // P1 was never managed and F2 and W2 were refused, so only F1 and W1 remain.
  EXPECT_EQ(st.managed.size(), 2u);
  EXPECT_EQ(st.frames.size(), 1u);
  // F2's frame limit was recorded first; W2's target-count error came later and was dropped.
  ASSERT_TRUE(st.error);
  EXPECT_EQ(st.error->code, "kestrane.frame.limit");
  EXPECT_EQ(st.error->message, "frame count exceeds the configured limit");
  EXPECT_EQ(*st.error->detail("limit"), json::Value(1));
}

// A target announced again is held to both limits like a new one: at the limit it is closed, and
// the listed entry stays as it was.
TEST_F(TargetManagerTest, ReannouncementAtTheLimitIsClosed) {
  struct Case {
    std::uint64_t frames, targets;
    const char* message;
  };
  for (const Case& c : {Case{5, 1, "browser target count exceeds the configured limit"},
                        Case{1, 5, "frame count exceeds the configured limit"}}) {
    SCOPED_TRACE(c.message);
    // The second case starts over on a fresh connection, so the first case's recorded error and
    // peer log do not carry over.
    if (manager) {  // a fresh connection for the second case
      TearDown();
      manager.reset();
      SetUp();
    }
    start(c.frames, c.targets, /*collector=*/false);
    peer->send_text(attached("PAGE", "F1", "T1", "iframe"));
    drive_until_frames(9);
    ASSERT_FALSE(manager->state_snapshot().error);
    // Same session and target again: managed already holds 1 entry, so with targets 1 the
    // target-count check refuses it, and with frames 1 the frame check does.
    peer->send_text(attached("PAGE", "F1", "T1", "iframe"));
    drive_until_frames(10);
    EXPECT_EQ(methods_for(""), (std::vector<std::string>{"Target.closeTarget"}));
    // Only the first announcement configured F1; the refusal sent only a close at browser level.
    EXPECT_EQ(methods_for("F1").size(), 9u);  // configured once
    TargetState st = manager->state_snapshot();
    EXPECT_EQ(st.managed.size(), 1u);
    EXPECT_EQ(st.frames.size(), 1u);
    ASSERT_TRUE(st.error);
    EXPECT_EQ(st.error->code, "kestrane.frame.limit");
    EXPECT_EQ(st.error->message, c.message);
    EXPECT_EQ(*st.error->detail("limit"), json::Value(1));
  }
}

TEST_F(TargetManagerTest, FailedConfigurationClosesAndRemovesTheTarget) {
  {
    std::lock_guard lock(mutex);
    failing.insert("DOM.enable");
  }
  start();
  peer->send_text(attached("PAGE", "F1", "T1", "iframe"));
  drive_until_frames(4);
  // Configuration stops at the failing DOM.enable, so no resume is sent and the frame is closed
  // and removed from both tables.
  EXPECT_EQ(methods_for("F1"), (std::vector<std::string>{"Page.enable", "Runtime.enable", "DOM.enable"}));
  EXPECT_EQ(methods_for(""), (std::vector<std::string>{"Target.closeTarget"}));
  TargetState st = manager->state_snapshot();
  EXPECT_TRUE(st.frames.empty());
  EXPECT_TRUE(st.managed.empty());
  ASSERT_TRUE(st.error);
  // The recorded error is the failed command's error, passed through unchanged.
  EXPECT_EQ(st.error->code, "kestrane.browser.cdp_command");
}

TEST_F(TargetManagerTest, PolicyReachesManagedSessionsOnceAndLaterTargets) {
  start();
  peer->send_text(attached("PAGE", "F1", "T1", "iframe"));
  peer->send_text(attached("PAGE", "W1", "TW", "worker"));
  // 15 = 10 for F1 with the collector + 5 for W1.
  drive_until_frames(10 + 5);
  ASSERT_TRUE(run_awaitable(io, manager->apply_policy(PolicyChange::enable_fetch(false))));
  // Fetch is already enabled, so this is a no-op and the stored intercept flag stays false, as
  // checked below.
  ASSERT_TRUE(run_awaitable(io, manager->apply_policy(PolicyChange::enable_fetch(true))));  // already in force
  ASSERT_TRUE(run_awaitable(io, manager->apply_policy(PolicyChange::block_network())));
  ASSERT_TRUE(run_awaitable(io, manager->apply_policy(PolicyChange::block_network())));
  EXPECT_FALSE(manager->policy_snapshot().intercept_subresource_requests);
  auto f1 = methods_for("F1");
  ASSERT_FALSE(f1.empty());
  EXPECT_EQ(f1.back(), "Network.setBlockedURLs");
  // Fetch.enable reached F1 once; W1, a worker, gets only the network block.
  EXPECT_EQ(std::count(f1.begin(), f1.end(), "Fetch.enable"), 1);
  EXPECT_EQ(methods_for("W1"),
            (std::vector<std::string>{"Runtime.enable", "Network.enable", "Runtime.evaluate", "Target.setAutoAttach",
                                      "Runtime.runIfWaitingForDebugger", "Network.setBlockedURLs"}));
  std::size_t before = peer->received().size();
  // F2 is announced under F1 and configured with the stored policy, so both policy commands come
  // after auto-attach and just before the resume.
  peer->send_text(attached("F1", "F2", "T2", "iframe"));
  // 12 = 9 configuration commands with the collector + Fetch.enable + Network.setBlockedURLs + the
  // resume.
  drive_until_frames(before + 12);
  auto f2 = methods_for("F2");
  ASSERT_GE(f2.size(), 3u);
  EXPECT_EQ(f2[f2.size() - 3], "Fetch.enable");
  EXPECT_EQ(f2[f2.size() - 2], "Network.setBlockedURLs");
  EXPECT_EQ(f2.back(), "Runtime.runIfWaitingForDebugger");
  auto frames = run_awaitable(io, manager->frames());
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames.value().size(), 2u);
  // Frames are listed in target-id order, T1 then T2, so the second entry is F2 with parent F1.
  EXPECT_EQ(frames.value()[1].parent_session_id, "F1");
}

TEST_F(TargetManagerTest, BadAnnouncementIsRecordedAndLeftPaused) {
  start();
  // targetInfo has no url, so decoding fails and the event is recorded as a shape error.
  peer->send_text(
      R"({"method":"Target.attachedToTarget","sessionId":"PAGE","params":{"sessionId":"F1",)"
      R"("targetInfo":{"targetId":"T1","type":"iframe","title":"","attached":true,"canAccessOpener":false},)"
      R"("waitingForDebugger":true}})");
  // An unrelated method is ignored and records nothing.
  peer->send_text(R"({"method":"Page.somethingElse","sessionId":"PAGE","params":{}})");
  for (int i = 0; i < 400 && !run_awaitable(io, manager->error()); ++i) io.run_for(std::chrono::milliseconds(5));
  auto error = run_awaitable(io, manager->error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "kestrane.browser.cdp_shape");
  EXPECT_EQ(*error->detail("cdpMethod"), json::Value("Target.attachedToTarget"));
  // No command is sent for the undecodable target, so it stays paused.
  EXPECT_TRUE(methods_for("F1").empty());
  // The second close finds no task handle and returns after cancelling again.
  run_awaitable(io, manager->close());
  run_awaitable(io, manager->close());
}

}  // namespace
}  // namespace kestrane::chromium
