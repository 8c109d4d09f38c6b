/*
 * Pins the exact JSON that the session parameter builders produce and the frames that the command
 * wrappers put on the wire. Objects are compared as compact strings with keys in bytewise order,
 * so expected strings list keys alphabetically, not in insertion order. The fetch test runs both
 * flag values and checks that only the two leading request-stage patterns differ. The command test
 * connects a real client to a fake DevTools peer and reads the frames the peer received, in send
 * order.
 */
#include "chromium/targets/session_parameters.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/json/writer.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium {

using kestrane::testing::run_awaitable;

namespace {

namespace json = base::json;

// Bytewise key order makes these comparisons independent of the order in which the builders insert
// keys.
std::string wire(const json::Value& v) { return json::to_compact_string(v, json::KeyOrder::bytewise); }

TEST(SessionParameters, FixedObjects) {
  EXPECT_EQ(wire(auto_attach_parameters()),
            R"({"autoAttach":true,"filter":[{"exclude":false,"type":"page"},{"exclude":false,"type":"iframe"},)"
            R"({"exclude":false,"type":"worker"},{"exclude":false,"type":"service_worker"},)"
            R"({"exclude":false,"type":"shared_worker"}],"flatten":true,"waitForDebuggerOnStart":true})");
  EXPECT_EQ(wire(network_enable_parameters()), R"({"maxResourceBufferSize":524288,"maxTotalBufferSize":16777216})");
  EXPECT_EQ(wire(block_network_parameters()), R"({"urls":["http://*","https://*","ws://*","wss://*"]})");
}

TEST(SessionParameters, FetchPatternsDependOnlyInTheRequestStage) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all);
    json::Value p = fetch_enable_parameters(all);
    EXPECT_EQ(p["handleAuthRequests"], json::Value(false));
    const json::Array& patterns = *p["patterns"].as_array();
    ASSERT_EQ(patterns.size(), 12u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(patterns[i]["requestStage"], json::Value("Request"));
      // resourceType is present exactly when the flag is false, which is the documents-only case.
      EXPECT_EQ(patterns[i].get("resourceType") != nullptr, !all);
    }
    EXPECT_EQ(wire(patterns[2]), R"({"requestStage":"Response","resourceType":"Stylesheet","urlPattern":"http://*"})");
    EXPECT_EQ(wire(patterns[11]), R"({"requestStage":"Response","resourceType":"Other","urlPattern":"https://*"})");
    for (const auto& pattern : patterns) EXPECT_NE(pattern["resourceType"], json::Value("TextTrack"));
    // Building with the opposite flag and comparing from index 2 onward shows that the ten
    // response-stage patterns do not depend on the flag.
    json::Value other = fetch_enable_parameters(!all);
    const json::Array& other_patterns = *other["patterns"].as_array();
    EXPECT_EQ(wire(json::Array(patterns.begin() + 2, patterns.end())),
              wire(json::Array(other_patterns.begin() + 2, other_patterns.end())));
  }
}

TEST(SessionParameters, CommandsCarryTheirSessions) {
  auto peer = kestrane::testing::FakeDevToolsPeer::start().value();
  boost::asio::io_context io;
  auto client = run_awaitable(io, CdpClient::connect(peer->url())).value();
  ASSERT_TRUE(run_awaitable(io, close_target(client, "T1")));
  ASSERT_TRUE(run_awaitable(io, block_network(client, "S1")));
  ASSERT_TRUE(run_awaitable(io, enable_fetch(client, "S2", true)));
  // Waits for all three frames before reading them, so the indexing below sees a full list.
  ASSERT_TRUE(peer->wait_for_frames(3));
  auto frames = peer->received();
  // Ids start at 1 on a new client and rise by one per command. This browser-level frame has no
  // sessionId key.
  EXPECT_EQ(frames[0].payload, R"({"id":1,"method":"Target.closeTarget","params":{"targetId":"T1"}})");
  EXPECT_EQ(
      frames[1].payload,
      R"({"id":2,"method":"Network.setBlockedURLs","params":{"urls":["http://*","https://*","ws://*","wss://*"]},"sessionId":"S1"})");
  // Only the session id is checked here, because the fetch parameters are pinned by the test
  // above.
  EXPECT_NE(frames[2].payload.find(R"("sessionId":"S2")"), std::string::npos);
  EXPECT_TRUE(run_awaitable(io, client.close()));
}

}  // namespace
}  // namespace kestrane::chromium
