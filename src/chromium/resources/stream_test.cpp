// The DevTools stream reader against a scripted peer: decoding, the byte limit, and one IO.close always.
#include "chromium/resources/stream.hpp"

#include <gtest/gtest.h>

#include "testing/chromium/scripted_peer.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::resources {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// The chunks delivered before the end, plus the error if the stream ended with one.
struct Collected {
  std::vector<std::string> chunks;
  std::optional<model::KestraneError> error;
};

// Drains the stream. An empty item is a clean end and an error item ends collection; otherwise the
// chunk's bytes are copied into a string.
awaitable<Collected> collect(browser::BodyStream& stream) {
  Collected out;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) {
      out.error = std::move(*item).error();
      break;
    }
    out.chunks.emplace_back(item->value().begin(), item->value().end());
  }
  co_return out;
}

// Each case scripts the IO.read replies in order. It then checks the delivered chunks, the error's
// leading text, and that IO.close was sent exactly once.
TEST(ResourceBodyStreamTest, ReadsDecodesLimitsAndClosesOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // IO.read results in order
    std::uint64_t limit;
    std::vector<std::string> chunks;
    std::string error;  // "code: message", or empty
  };
  const std::vector<Case> cases = {
      {"two base64 reads",
       {R"({"data":"YWJj","base64Encoded":true,"eof":false})", R"({"data":"ZGVm","base64Encoded":true,"eof":true})"},
       100,
       {"abc", "def"},
       ""},
      {"no data at eof", {R"({"eof":true})"}, 100, {}, ""},
      {"empty read goes on", {R"({"data":"","eof":false})", R"({"data":"x","eof":true})"}, 100, {"x"}, ""},
      {"text delivered as is", {R"({"data":"hé","base64Encoded":false,"eof":true})"}, 100, {"hé"}, ""},
      {"limit",
       {R"({"data":"YWJjZGVm","base64Encoded":true,"eof":false})",
        R"({"data":"Z2hpamts","base64Encoded":true,"eof":false})"},
       10,
       {"abcdef"},
       "kestrane.resource.limit: resource body exceeds the configured byte limit"},
      {"non-canonical base64",
       {R"({"data":"YR==","base64Encoded":true,"eof":true})"},
       100,
       {},
       "kestrane.resource.decode: browser resource stream contains invalid base64: "},
  };
  for (const Case& c : cases) {
    std::mutex m;
    std::deque<std::string> reads(c.reads.begin(), c.reads.end());
    // Every other method gets an empty object. Once the scripted reads run out, the peer reports
    // eof, so a reader that asks again still ends. The queue is only touched under the lock.
    test::ScriptedPeer peer([&](const std::string& method, const base::json::Value&) -> std::optional<std::string> {
      if (method != "IO.read") return "{}";
      std::lock_guard lock(m);
      if (reads.empty()) return R"({"eof":true})";
      std::string next = reads.front();
      reads.pop_front();
      return next;
    });
    asio::io_context io;
    CdpClient client = peer.connect(io);
    auto stream =
        resource_body_stream(io.get_executor(), client, std::string("S"), "h", c.limit, async::CancellationToken());
    Collected got = kestrane::testing::run_awaitable(io, collect(*stream));
    EXPECT_EQ(got.chunks, c.chunks) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << c.name << ": " << got.error->to_string();
    } else {
      ASSERT_TRUE(got.error) << c.name;
      // `rfind(prefix, 0) == 0` checks only the start of the text, because the decode error ends
      // with detail that the case leaves open.
      EXPECT_EQ(got.error->to_string().rfind(c.error, 0), 0u) << got.error->to_string();
    }
    // The first read delivers 6 bytes. The second would bring the total to 6 + 6 = 12 > 10, so it
    // fails before delivery, reporting attempted 12 against limit 10.
    if (std::string(c.name) == "limit") {
      EXPECT_EQ(*got.error->detail("attempted"), base::json::Value(12));
      EXPECT_EQ(*got.error->detail("limit"), base::json::Value(10));
    }
    // After the first IO.close, the context runs another 20 ms to show that no second close
    // follows.
    EXPECT_TRUE(test::run_until(io, [&] { return peer.count("IO.close") == 1; })) << c.name;
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(peer.count("IO.close"), 1u) << c.name;
    (void)kestrane::testing::run_awaitable(io, client.close());
  }
}

// The peer would feed chunks forever. Dropping the stream after one chunk must still close the
// handle and stop further reads.
TEST(ResourceBodyStreamTest, DroppingTheStreamClosesTheHandle) {
  test::ScriptedPeer peer([](const std::string& method, const base::json::Value&) -> std::optional<std::string> {
    if (method == "IO.read") return R"({"data":"YWJj","base64Encoded":true,"eof":false})";
    return "{}";
  });
  asio::io_context io;
  CdpClient client = peer.connect(io);
  auto stream = resource_body_stream(io.get_executor(), client, std::nullopt, "h", 1 << 20, async::CancellationToken());
  auto first = kestrane::testing::run_awaitable(io, stream->next());
  ASSERT_TRUE(first && *first);
  stream.reset();
  EXPECT_TRUE(test::run_until(io, [&] { return peer.count("IO.close") == 1; }));
  std::size_t reads = peer.count("IO.read");
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(peer.count("IO.read"), reads);  // reading stopped
}

// The read is never answered, so only cancellation can end it; the stream must end with the
// cancellation error and still close the handle.
TEST(ResourceBodyStreamTest, CancellationDuringAReadEndsWithItsError) {
  test::ScriptedPeer peer([](const std::string& method, const base::json::Value&) -> std::optional<std::string> {
    if (method == "IO.read") return std::nullopt;  // never answered
    return "{}";
  });
  asio::io_context io;
  CdpClient client = peer.connect(io);
  async::CancellationToken token;
  auto stream = resource_body_stream(io.get_executor(), client, std::nullopt, "h", 100, token);
  // Cancelling only once the first read is in flight makes sure it is the pending read that gets
  // interrupted.
  ASSERT_TRUE(test::run_until(io, [&] { return peer.count("IO.read") == 1; }));
  token.cancel();
  Collected got = kestrane::testing::run_awaitable(io, collect(*stream));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->to_string(), "kestrane.resource.stream: browser resource stream was cancelled");
  EXPECT_TRUE(test::run_until(io, [&] { return peer.count("IO.close") == 1; }));
}

}  // namespace
}  // namespace kestrane::chromium::resources
