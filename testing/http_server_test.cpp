/*
 * Exercises the test HTTP server through the test HTTP client. A fixture starts a fresh server for
 * each test; each test scripts routes, drives them with http_get, raw exchanges or hand-held
 * connections, and checks the bytes on the wire together with the server's request log and hit
 * counters. The last test checks start and stop ordering on servers outside the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/http_client.hpp"
#include "testing/http_server.hpp"

namespace kestrane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = server.start();
    // A failed start ends the test here, before any request is attempted.
    ASSERT_TRUE(started) << started.error();
  }

  HttpResponse get(std::string_view target, std::string_view host = "127.0.0.1") {
    auto response = http_get(server.port(), target, host);
    EXPECT_TRUE(response) << response.error();
    // On failure an empty response is returned, so later expectations report mismatched fields
    // instead of touching an error result.
    return response ? *response : HttpResponse{};
  }

  HttpServer server;
};

TEST_F(HttpServerTest, ServesScriptedRoutes) {
  HttpReply unavailable = HttpReply::text("busy", "text/plain", 503);
  unavailable.headers = {{"Retry-After", "5"}, {"X-Twice", "a"}, {"X-Twice", "b"}};
  HttpReply slow = HttpReply::text("slow");
  slow.delay = std::chrono::milliseconds(50);
  HttpReply typed = HttpReply::text("{}", "text/plain");
  // The lowercase name still counts as a Content-Type, so the "text/plain" given to text() is not
  // sent.
  typed.headers = {{"content-type", "application/json"}};  // an explicit header replaces content_type
  server.serve("/page", "<p>hi</p>");
  server.serve("/unavailable", unavailable);
  server.serve("/slow", slow);
  server.serve("/typed", typed);
  server.handle("/throws", [](const HttpRequest&) -> HttpReply { throw std::runtime_error("boom"); });
  server.redirect("/moved", "/page", 301);
  server.redirect("/elsewhere", server.url("/page", "localhost"));

  struct Case {
    const char* target;
    int status;
    const char* body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // "<p>hi</p>" is 9 bytes, which is why the page expects "Content-Length: 9".
  const Case cases[] = {
      {"/page", 200, "<p>hi</p>", {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "9"}}},
      {"/page?x=1", 200, "<p>hi</p>", {}},  // routes match the path, whatever the query
      {"/unavailable", 503, "busy", {{"Retry-After", "5"}, {"Content-Type", "text/plain"}}},
      {"/slow", 200, "slow", {}},
      {"/typed", 200, "{}", {{"Content-Type", "application/json"}}},
      {"/moved", 301, "", {{"Location", "/page"}}},
      {"/elsewhere", 302, "", {{"Location", "http://localhost:" + std::to_string(server.port()) + "/page"}}},
      {"/nothing-here", 404, "not found", {}},
      {"/throws", 500, "handler failed: boom", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = get(c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(response.header(name), value) << name;
  }
  // Each header is wrapped in a one-element list so find_header's case-insensitive comparison
  // counts matches by name.
  auto count = [](const HttpResponse& response, std::string_view name) {
    return std::count_if(response.headers.begin(), response.headers.end(),
                         [&](const auto& h) { return find_header({h}, name).has_value(); });
  };
  // Duplicate extra headers are both sent, and the Content-Type override leaves exactly one
  // Content-Type.
  EXPECT_EQ(count(get("/unavailable"), "X-Twice"), 2);
  EXPECT_EQ(count(get("/typed"), "Content-Type"), 1);
}

TEST_F(HttpServerTest, LogsRequestsAndCountsHitsPerPath) {
  server.handle("/echo", [](const HttpRequest& request) {
    return HttpReply::text(request.method + " " + request.target + " " + request.header("X-Probe").value_or("-") + " " +
                           request.body);
  });
  // A raw exchange is used so the POST body and custom headers go out exactly as written.
  auto exchange = raw_http_exchange(server.port(),
                                    "POST /echo?a=b HTTP/1.1\r\nHost: localhost:1\r\nX-Probe: yes\r\n"
                                    "Content-Length: 4\r\nConnection: close\r\n\r\ndata");
  ASSERT_TRUE(exchange) << exchange.error();
  EXPECT_THAT(exchange->received, HasSubstr("\r\n\r\nPOST /echo?a=b yes data"));
  get("/echo");
  server.handle_unrouted([](const HttpRequest& request) { return HttpReply::text(request.path, "text/plain", 410); });
  EXPECT_EQ(get("/other").status, 410);

  // "/echo" was hit by the POST and by the GET, and the unrouted "/other" is counted too.
  EXPECT_EQ(server.hits("/echo"), 2u);
  EXPECT_EQ(server.hits("/other"), 1u);
  EXPECT_EQ(server.hits("/never"), 0u);
  // Zero timeout works because the count is already 2 when the wait starts.
  EXPECT_TRUE(server.wait_for_hits("/echo", 2, std::chrono::milliseconds(0)));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/echo?a=b");
  EXPECT_EQ(log[0].path, "/echo");
  EXPECT_EQ(log[0].body, "data");
  // Header lookups ignore case, so "host" finds the "Host" header sent by the client.
  EXPECT_EQ(log[0].header("host"), "localhost:1");
  EXPECT_EQ(log[0].header("x-probe"), "yes");
  EXPECT_EQ(log[2].path, "/other");

  server.clear_log();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.hits("/echo"), 0u);
}

TEST_F(HttpServerTest, CountsConcurrentClientsExactly) {
  server.serve("/n", "n");
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([this] {
      // Eight threads of 25 requests each should give exactly 200 logged hits if counting is not
      // lost under concurrency.
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(http_get(server.port(), "/n"));
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(server.hits("/n"), 200u);
  EXPECT_EQ(server.requests().size(), 200u);
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  server.serve("/a", "first");
  server.serve("/b", "second");
  // All three requests go out in one write, so the server must split them from its shared buffer;
  // only the last one asks for close.
  auto exchange = raw_http_exchange(server.port(),
                                    "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "HEAD /b HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(exchange) << exchange.error();
  // The final "Connection: close" request makes the server shut down, so the exchange ends by
  // close rather than timeout.
  EXPECT_TRUE(exchange->closed);
  const auto& raw = exchange->received;
  EXPECT_THAT(raw, HasSubstr("Content-Length: 5\r\n\r\nfirstHTTP/1.1 200 OK\r\n"));
  // The HEAD answer announces the length and sends no body: the next response follows its head directly.
  EXPECT_THAT(raw, HasSubstr("Content-Length: 6\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(raw, ::testing::EndsWith("Connection: close\r\n\r\nsecond"));
}

TEST_F(HttpServerTest, StreamsChunksAndRawReplies) {
  HttpReply chunked;
  // The empty middle chunk is skipped by the server, so the decoded body is "one two".
  chunked.chunks = {"one ", "", "two"};
  chunked.chunk_delay = std::chrono::milliseconds(20);
  HttpReply raw;
  // This reply claims 10 body bytes but sends 5, so it is read raw instead of through http_get,
  // whose parser would reject it as incomplete.
  raw.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort";
  server.serve("/chunked", chunked);
  server.serve("/raw", raw);

  auto response = get("/chunked");
  EXPECT_EQ(response.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(response.body, "one two");

  auto exchange = raw_http_exchange(server.port(), "GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(exchange) << exchange.error();
  EXPECT_TRUE(exchange->closed);
  EXPECT_EQ(exchange->received, *raw.raw);
}

TEST_F(HttpServerTest, HangingResponsesStayOpenUntilStop) {
  HttpReply unfinished = HttpReply::text("partial");
  unfinished.never_finish = true;
  HttpReply silent;
  silent.never_respond = true;
  server.serve("/unfinished", unfinished);
  server.serve("/silent", silent);

  auto first = HttpConnection::open(server.port());
  auto second = HttpConnection::open(server.port());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->send("GET /unfinished HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(second->send("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The body goes out as the chunk "7\r\npartial\r\n", so seeing its trailing CRLF means the head
  // and the whole chunk arrived.
  ASSERT_TRUE(first->read_until("partial\r\n"));
  // Waiting for the hit ensures the silent request was logged before the server stops.
  ASSERT_TRUE(server.wait_for_hits("/silent", 1));

  server.stop();
  EXPECT_TRUE(first->read_until_closed());
  EXPECT_TRUE(second->read_until_closed());
  EXPECT_THAT(first->received(), HasSubstr("Transfer-Encoding: chunked\r\n"));
  // No terminating zero-size chunk was ever sent, so the response stayed unfinished until stop.
  EXPECT_THAT(first->received(), Not(HasSubstr("0\r\n\r\n")));
  EXPECT_EQ(second->received(), "");
  EXPECT_EQ(server.hits("/unfinished"), 1u);  // the log outlives the server
  server.stop();                              // idempotent
  // After stop, either connecting or the GET itself is expected to fail.
  EXPECT_FALSE(HttpConnection::open(server.port()) && http_get(server.port(), "/unfinished"));
}

TEST(HttpServerLifecycleTest, StartsOnceAndStopsWithoutStarting) {
  HttpServer never_started;
  // Stopping a server that never started must return without error.
  never_started.stop();
  HttpServer server;
  ASSERT_TRUE(server.start());
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.url("/x", "localhost"), "http://localhost:" + std::to_string(server.port()) + "/x");
  // A second start is refused while the first is still running.
  EXPECT_FALSE(server.start());
}

}  // namespace
}  // namespace kestrane::testing
