// The guard proxy on raw loopback sockets: exact reply bytes, forwarding, tunnels, admission and close.
// The resolver is scripted and the connector sends every permitted address to a loopback origin.
#include "chromium/proxy/validating_proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/semaphore.hpp"
#include "async/sleep.hpp"
#include "chromium/proxy/connection.hpp"
#include "chromium/proxy/network.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::proxy {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Dereferences the parse result directly, so a malformed literal in a test is a bug in the test
// itself; the two trailing fields are left zero.
SocketAddress addr(std::string_view ip, std::uint16_t port) {
  return SocketAddress{*browser::IpAddress::parse(ip), port, 0, 0};
}

// Answers each host by exact lookup in `answers`. It records every name it is asked before doing
// anything else, so a test can show that the proxy never resolved at all, as it must not before a
// policy is set.
class ScriptedResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<SocketAddress>> answers;
  // Sleeps an hour, far past every deadline the tests set, so the proxy's resolve_deadline alone
  // decides how the request ends.
  bool hang = false;
  std::vector<std::string> asked;

  awaitable<base::Result<std::vector<SocketAddress>, std::string>> resolve(std::string host,
                                                                           std::uint16_t port) override {
    asked.push_back(host);
    if (hang) {
      co_await async::sleep_for(1h);
    }
    auto it = answers.find(host);
    // An unknown name is an error, which the proxy reports as a refusal with code
    // kestrane.navigation.dns (see the unknown.test cases).
    if (it == answers.end()) co_return base::err(std::string("no such host"));
    // Copies the stored answer so that rewriting the ports leaves the script unchanged for later
    // requests.
    std::vector<SocketAddress> out = it->second;
    for (auto& a : out) a.port = port;
    co_return out;
  }
};

// Records every attempt; sends it to the loopback origin unless told to refuse or to hang.
class SpyConnector final : public Connector {
 public:
  // Zero until a test that owns an Origin sets it; tests that never get past validation leave it
  // unset.
  std::uint16_t origin_port = 0;
  std::set<SocketAddress> refuse;
  std::set<SocketAddress> hang;
  // Records each address as it is requested, before any refusal or hang, so the counts include
  // failed attempts.
  std::vector<SocketAddress> attempts;

  awaitable<base::Result<tcp::socket, std::string>> connect(SocketAddress address) override {
    attempts.push_back(address);
    // The proxy wraps this text as "I/O error (ConnectionRefused)" and gives the refusal the
    // reason "connection refused", as the connect_pinned test checks.
    if (refuse.count(address)) co_return base::err(std::string("ConnectionRefused"));
    // The tests that set `hang` also shorten connect_budget, so the proxy's budget, not this
    // sleep, ends the wait.
    if (hang.count(address)) co_await async::sleep_for(1h);
    tcp::socket socket(co_await asio::this_coro::executor);
    // Every permitted address, whatever its IP and port, reaches the same loopback origin; only
    // `attempts` shows which address the proxy chose.
    tcp::endpoint origin(asio::ip::address_v4::loopback(), origin_port);
    auto [ec] = co_await socket.async_connect(origin, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::err(io_error_kind(ec));
    co_return std::move(socket);
  }
};

// Uses plain use_awaitable, so a failed connect throws and fails the test, rather than returning
// an error code.
awaitable<tcp::socket> dial(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  co_return socket;
}

// Takes the bytes by value, so the coroutine frame owns the buffer for the whole asynchronous
// write.
awaitable<void> send(tcp::socket& socket, std::string bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

// Everything until the peer closes (or resets).
awaitable<std::string> read_to_end(tcp::socket& socket) {
  // An empty result means the peer closed without sending anything; the tests use this to show
  // that the proxy dropped a connection without replying.
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Appends before checking the error, so any bytes reported together with the final error are
    // kept.
    out.append(buffer.data(), n);
    if (ec) co_return out;
  }
}

awaitable<std::string> read_exactly(tcp::socket& socket, std::size_t n) {
  // Reads up to `n` bytes; if the peer closes early, the string shrinks to what arrived, so a
  // comparison fails on the real bytes and not on trailing NULs.
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(got);
  co_return out;
}

// A loopback origin that records the bytes of each connection's request.
struct Origin {
  // Constructed with an endpoint, the acceptor is already listening on a port the system chose.
  // Connections from the proxy wait in the backlog until serve_one accepts them.
  tcp::acceptor acceptor;
  // One entry per served connection, in the order they were accepted.
  std::vector<std::string> received;
  explicit Origin(asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Accepts one connection, reads until `until` has been seen plus `extra` bytes, answers `reply`.
  awaitable<tcp::socket> serve_one(std::string until, std::size_t extra, std::string reply, bool close = true) {
    // serve_one is lazy like any awaitable: nothing is accepted until the caller co_awaits it,
    // which the tests do after the proxy has already dialed.
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::string got;
    std::array<char, 4096> buffer;
    for (;;) {
      // Stops once `until` has appeared and at least `extra` bytes follow it. For example, with
      // "\r\n\r\n" and extra 4, it stops after the 4-byte POST body has arrived.
      auto at = got.find(until);
      if (at != std::string::npos && got.size() >= at + until.size() + extra) break;
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      got.append(buffer.data(), n);
      // Ends on any error, including the peer closing, so that partial bytes are still recorded.
      if (ec) break;
    }
    received.push_back(got);
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    // With close false, the origin's socket stays open and is returned, so tunnel tests can
    // half-close it or watch the proxy end it.
    if (close) socket.close();
    co_return socket;
  }
};

// The standard policy, with public.test as the initial URL; GuardTransitions checks that this host
// appears as the guard's initial_host. value() throws if the guard cannot be created.
browser::NetworkGuard standard_guard() {
  return browser::NetworkGuard::create(model::policy::NetworkPolicy::standard(),
                                       *base::Url::parse("https://public.test/"))
      .value();
}

// The proxy's own replies are compared byte for byte; each one carries Connection: close because
// the proxy serves only one request per connection.
const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Passes the fakes to the proxy through options(). The 32 permits match the per-browser-connection
// cap; a test that needs a smaller shared pool replaces `permits` before it calls start.
struct ProxyTest : ::testing::Test {
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
  std::shared_ptr<SpyConnector> connector = std::make_shared<SpyConnector>();
  std::shared_ptr<async::Semaphore> permits = std::make_shared<async::Semaphore>(32);

  void SetUp() override {
    // public.test has one public answer and is the host of standard_guard's initial URL.
    resolver->answers["public.test"] = {addr("93.184.216.34", 0)};
    // mixed.test mixes a public answer with a private one, which makes the whole set refused.
    resolver->answers["mixed.test"] = {addr("93.184.216.34", 0), addr("10.1.2.3", 0)};
    // two.test gives two public addresses in descending order, so tests can see more than one
    // connect attempt, made after validation has sorted them.
    resolver->answers["two.test"] = {addr("93.184.216.35", 0), addr("93.184.216.34", 0)};
  }

  // Injects the fakes and keeps the default 10-second waits; tests that need them shorter edit the
  // returned copy.
  ProxyOptions options() {
    ProxyOptions o;
    o.resolver = resolver;
    o.connector = connector;
    return o;
  }

  awaitable<ValidatingProxy> start(ProxyOptions o) {
    auto proxy = co_await ValidatingProxy::start(permits, std::move(o));
    // Reports the start error through gtest before unwrapping, so a failure names its cause.
    EXPECT_TRUE(proxy) << proxy.error();
    co_return std::move(proxy).value();
  }

  template <class F>
  void run(F body) {
    // Hands the coroutine body to testing::run_async, which drives it.
    testing::run_async(std::move(body));
  }
};

TEST_F(ProxyTest, RefusesEveryRequestBeforeAPolicyWithExactBytes) {
  run([&]() -> awaitable<void> {
    ValidatingProxy proxy = co_await start(options());
    EXPECT_EQ(proxy.host(), "127.0.0.1");
    EXPECT_NE(proxy.port(), 0);
    tcp::socket client = co_await dial(proxy.port());
    co_await send(client, "GET http://public.test/ HTTP/1.1\r\nHost: public.test\r\n\r\n");
    EXPECT_EQ(co_await read_to_end(client), k403);
    // No resolution and no connect attempt happen while the policy is Pending.
    EXPECT_TRUE(resolver->asked.empty());
    EXPECT_TRUE(connector->attempts.empty());
    EXPECT_EQ(debug_string(co_await proxy.policy()), "Pending");
    co_await proxy.close();
  });
}

TEST_F(ProxyTest, ForwardsInOriginFormWithConnectionHeadersReplaced) {
  run([&]() -> awaitable<void> {
    Origin origin(co_await asio::this_coro::executor);
    connector->origin_port = origin.port();
    ValidatingProxy proxy = co_await start(options());
    co_await proxy.set_guard(standard_guard());
    tcp::socket client = co_await dial(proxy.port());
    // The userinfo and the fragment are dropped, and the absolute target becomes origin form
    // "/a?b". Proxy-Connection and connection are removed whatever their case, X-Kept and
    // Content-Length stay in place, and Connection: close is appended before the body.
    co_await send(
        client,
        "POST http://user:pw@public.test/a?b#frag HTTP/1.1\r\nHost: public.test\r\n"
        "Proxy-Connection: keep-alive\r\nconnection: keep-alive\r\nX-Kept: 1\r\nContent-Length: 4\r\n\r\nbody");
    // Started after the client has sent its request; the proxy's upstream connect already sits in
    // the origin's backlog.
    auto served = origin.serve_one("\r\n\r\n", 4, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    tcp::socket upstream = co_await std::move(served);
    EXPECT_EQ(co_await read_to_end(client), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(
        origin.received.at(0),
        "POST /a?b HTTP/1.1\r\nHost: public.test\r\nX-Kept: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    EXPECT_EQ(connector->attempts.size(), 1u);
    // No port is given for http, so the validated address uses 80.
    EXPECT_EQ(connector->attempts.at(0), addr("93.184.216.34", 80));
    co_await proxy.close();
  });
}

TEST(ProxyRequestTest, OriginFormRewrites) {
  struct Case {
    std::string head;
    std::string expected;
  };
  // The second case shows that an empty path becomes "/". The third shows that a padded "
  // Connection " name is still removed, that lines with an empty name or no colon pass through
  // verbatim, and that bytes after the head ("rest") follow the rewritten head.
  const std::vector<Case> cases = {
      {"GET http://h/a?b#f HTTP/1.1\r\nhost: h\r\nproxy-connection: x\r\nCONNECTION: y\r\n\r\n",
       "GET /a?b HTTP/1.1\r\nhost: h\r\nConnection: close\r\n\r\n"},
      {"GET http://h HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"GET http://h/?x HTTP/1.1\r\n Connection : a\r\n: empty name\r\nno colon\r\n\r\nrest",
       "GET /?x HTTP/1.1\r\n: empty name\r\nno colon\r\nConnection: close\r\n\r\nrest"},
  };
  for (const Case& c : cases) {
    auto request = parse_request_head(c.head);
    ASSERT_TRUE(request) << c.head;
    EXPECT_EQ(request->origin_form(), c.expected) << c.head;
  }
}

TEST(ProxyRequestTest, HeadAndDestinationErrors) {
  struct Case {
    std::string head;
    std::string message;  // empty: parses
  };
  // The version must be HTTP/1.0 or HTTP/1.1 in exact case and present. A fourth field, a missing
  // target or method, or a request line that is not UTF-8 each give their own message, all under
  // code kestrane.navigation.proxy.
  const std::vector<Case> heads = {
      {"GET http://h/ HTTP/2.0\r\n\r\n", "proxy request used an unsupported HTTP version"},
      {"GET http://h/ HTTP/1.1 extra\r\n\r\n", "proxy request line has unexpected fields"},
      {"GET http://h/ http/1.1\r\n\r\n", "proxy request used an unsupported HTTP version"},
      {"GET http://h/\r\n\r\n", "proxy request used an unsupported HTTP version"},
      {"GET\r\n\r\n", "proxy request omitted its destination"},
      {"  \r\n\r\n", "proxy request omitted its method"},
      {"GET\xc2\xa0http://h/\xe3\x80\x80HTTP/1.1\r\n\r\n", ""},  // Unicode spaces separate tokens
      {"GET http://h/\xff HTTP/1.1\r\n\r\n", "proxy request line is not UTF-8"},
  };
  for (const Case& c : heads) {
    auto request = parse_request_head(c.head);
    if (c.message.empty()) {
      EXPECT_TRUE(request) << c.head;
    } else {
      ASSERT_FALSE(request) << c.head;
      EXPECT_EQ(request.error().message, c.message);
      EXPECT_EQ(request.error().code, "kestrane.navigation.proxy");
    }
  }

  struct Dest {
    std::string method, target;
    std::string expected;  // href, or the error message prefix
    bool ok;
  };
  // CONNECT matches in any case and its authority becomes an https URL, defaulting to port 443 and
  // accepting bracketed IPv6. Port 99999 is out of range. A relative target or a non-http scheme
  // cannot name a destination for a plain request.
  const std::vector<Dest> dests = {
      {"connect", "host.test:8443", "https://host.test:8443/", true},
      {"CONNECT", "host.test", "https://host.test/", true},
      {"CONNECT", "[::1]:8443", "https://[::1]:8443/", true},
      {"GET", "ftp://host.test/", "proxy request scheme is blocked", false},
      {"GET", "/path", "proxy request destination is invalid: ", false},
      {"CONNECT", "host.test:99999", "proxy tunnel destination is invalid: ", false},
  };
  for (const Dest& d : dests) {
    ProxyRequest request{d.method, d.target, "HTTP/1.1", "\r\n"};
    auto url = request.destination();
    if (d.ok) {
      ASSERT_TRUE(url) << d.target;
      EXPECT_EQ(url->href(), d.expected);
      // Expects 8443 when the target names it, and otherwise the https default of 443.
      EXPECT_EQ(url->port_or_default(), d.target.find("8443") != std::string::npos ? 8443 : 443);
    } else {
      ASSERT_FALSE(url) << d.target;
      // rfind with position 0 succeeds only at index 0, so this checks that the message starts
      // with the expected prefix.
      EXPECT_EQ(url.error().message.rfind(d.expected, 0), 0u) << url.error().message;
    }
  }
}

TEST_F(ProxyTest, HeadLimitIs65536Bytes) {
  run([&]() -> awaitable<void> {
    ValidatingProxy proxy = co_await start(options());
    // Checks the boundary: 65536 bytes still reach the policy check, and 65537 do not.
    for (std::size_t total : {std::size_t{65536}, std::size_t{65537}}) {
      std::string head = "GET http://public.test/ HTTP/1.1\r\nX-Fill: ";
      // Fills X-Fill so that the head is exactly `total` bytes long; the 4 reserved bytes are the
      // final "\r\n\r\n".
      head.append(total - head.size() - 4, 'a');
      head += "\r\n\r\n";
      EXPECT_EQ(head.size(), total);
      tcp::socket client = co_await dial(proxy.port());
      co_await send(client, head);
      // Within the limit the head reaches the policy check (403); one byte more is refused (400).
      EXPECT_EQ(co_await read_to_end(client), total == 65536 ? k403 : k400);
    }
    co_await proxy.close();
  });
}

// The head never reaches its blank line, so the proxy waits out the 100ms head_deadline and then
// answers 400.
TEST_F(ProxyTest, UnfinishedHeadIsRefusedAtItsDeadline) {
  run([&]() -> awaitable<void> {
    ProxyOptions o = options();
    o.head_deadline = 100ms;
    ValidatingProxy proxy = co_await start(o);
    tcp::socket client = co_await dial(proxy.port());
    co_await send(client, "GET http://public.test/ HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(co_await read_to_end(client), k400);
    co_await proxy.close();
  });
}

TEST_F(ProxyTest, UnusableDestinationsCloseWithoutReply) {
  run([&]() -> awaitable<void> {
    ValidatingProxy proxy = co_await start(options());
    co_await proxy.set_guard(standard_guard());
    // In order: a blocked scheme, a relative target, a mixed public/private answer through CONNECT
    // and through GET, a literal private IP, and an unresolvable host. Each ends with a close and
    // no bytes.
    for (std::string head :
         {"GET ftp://public.test/ HTTP/1.1\r\n\r\n", "GET /path HTTP/1.1\r\nHost: public.test\r\n\r\n",
          "CONNECT mixed.test:443 HTTP/1.1\r\n\r\n", "GET http://mixed.test/ HTTP/1.1\r\n\r\n",
          "GET http://10.0.0.1/ HTTP/1.1\r\n\r\n", "CONNECT unknown.test:443 HTTP/1.1\r\n\r\n"}) {
      tcp::socket client = co_await dial(proxy.port());
      co_await send(client, head);
      EXPECT_EQ(co_await read_to_end(client), "") << head;
    }
    // A private answer among public ones refuses the request before any connect.
    EXPECT_TRUE(connector->attempts.empty());
    co_await proxy.close();
  });
}

// A lowercase connect is accepted. Bytes that arrive behind the CONNECT head, before the tunnel is
// established, are discarded rather than forwarded.
TEST_F(ProxyTest, TunnelsAfterValidationAndDropsEarlyBytes) {
  run([&]() -> awaitable<void> {
    Origin origin(co_await asio::this_coro::executor);
    connector->origin_port = origin.port();
    ValidatingProxy proxy = co_await start(options());
    co_await proxy.set_guard(standard_guard());
    tcp::socket client = co_await dial(proxy.port());
    co_await send(client, "connect public.test:8443 HTTP/1.1\r\nHost: public.test:8443\r\n\r\nEARLY");
    EXPECT_EQ(co_await read_exactly(client, kTunnelEstablished.size()), kTunnelEstablished);
    co_await send(client, "hello|");
    auto served = origin.serve_one("|", 0, "world", false);
    tcp::socket upstream = co_await std::move(served);
    EXPECT_EQ(origin.received.at(0), "hello|");  // "EARLY" was not forwarded
    EXPECT_EQ(co_await read_exactly(client, 5), "world");
    EXPECT_EQ(connector->attempts.size(), 1u);
    // The tunnel keeps its requested port, 8443, on the validated address.
    EXPECT_EQ(connector->attempts.at(0), addr("93.184.216.34", 8443));
    // Half-close travels through: the origin's end reaches the client, which may still send.
    upstream.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(client), "");
    co_await proxy.close();
  });
}

// Calls connect_pinned directly, with a bare ProxyShared that holds only the connector and the
// options it uses, and tries the addresses in the order given.
TEST_F(ProxyTest, ConnectTriesValidatedAddressesInOrderWithinOneBudget) {
  run([&]() -> awaitable<void> {
    Origin origin(co_await asio::this_coro::executor);
    connector->origin_port = origin.port();
    ProxyShared shared;
    shared.connector = connector;
    shared.options.connect_budget = 200ms;
    const std::vector<SocketAddress> two = {addr("93.184.216.34", 443), addr("93.184.216.35", 443)};

    connector->refuse = {addr("93.184.216.34", 443)};
    auto first_refused = co_await connect_pinned(shared, two);
    EXPECT_TRUE(first_refused);
    // The first address was refused, so the last attempt, the second address, is the one that
    // succeeded.
    EXPECT_EQ(connector->attempts.back(), addr("93.184.216.35", 443));

    connector->refuse.insert(addr("93.184.216.35", 443));
    auto both = co_await connect_pinned(shared, two);
    EXPECT_FALSE(both);
    // When every address fails, the error carries the last connector failure, and the reason is
    // the short form the proxy records.
    EXPECT_EQ(both.error().error.message, "failed to connect to a validated address: I/O error (ConnectionRefused)");
    EXPECT_EQ(both.error().reason, "connection refused");

    connector->attempts.clear();
    connector->refuse.clear();
    connector->hang = {addr("93.184.216.34", 443)};
    // The first address hangs through the whole 200ms budget. The budget covers all addresses
    // together, not each one, so no time is left for the second.
    auto slow = co_await connect_pinned(shared, two);
    EXPECT_FALSE(slow);
    EXPECT_EQ(slow.error().error.message, "failed to connect to a validated address: connection deadline elapsed");
    EXPECT_EQ(slow.error().reason, "connection timed out");
    EXPECT_EQ(connector->attempts.size(), 1u);  // the second address is never tried
  });
}

TEST_F(ProxyTest, ValidationSortsDeduplicatesAndRefusesOnAnyForbiddenAddress) {
  auto guard = standard_guard();
  auto url = *base::Url::parse("https://public.test/");
  auto sorted =
      validate_resolved_addresses(guard, url,
                                  {addr("2606:2800:220:1::1", 443), addr("93.184.216.35", 443),
                                   addr("93.184.216.34", 443), addr("93.184.216.35", 443), addr("93.184.216.34", 80)});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<SocketAddress>{addr("93.184.216.34", 80), addr("93.184.216.34", 443),
                                                 addr("93.184.216.35", 443), addr("2606:2800:220:1::1", 443)}));
  // A single loopback address among public ones refuses the whole set with address_blocked.
  auto refused = validate_resolved_addresses(guard, url, {addr("93.184.216.34", 443), addr("127.0.0.1", 443)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.navigation.address_blocked");
  // An empty answer is a DNS failure rather than a policy refusal.
  auto empty = validate_resolved_addresses(guard, url, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "kestrane.navigation.dns");
  EXPECT_EQ(empty.error().message, "network host resolved to no addresses");
}

TEST_F(ProxyTest, UnreachableDestinationGets502) {
  run([&]() -> awaitable<void> {
    // Both two.test addresses are refused at port 80, so the proxy tries each one in turn and then
    // answers 502 itself.
    connector->refuse = {addr("93.184.216.34", 80), addr("93.184.216.35", 80)};
    ValidatingProxy proxy = co_await start(options());
    co_await proxy.set_guard(standard_guard());
    tcp::socket client = co_await dial(proxy.port());
    co_await send(client, "GET http://two.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_to_end(client), k502);
    EXPECT_EQ(connector->attempts.size(), 2u);
    co_await proxy.close();
  });
}

// Plain requests are remembered by their URL without the fragment. Tunnels are remembered by host
// and port, so any scheme or path at that port matches; for example, wss defaults to 443.
TEST_F(ProxyTest, RemembersWhyEachDestinationWasNotCarriedUntilItIsReached) {
  run([&]() -> awaitable<void> {
    Origin origin(co_await asio::this_coro::executor);
    connector->origin_port = origin.port();
    connector->refuse = {addr("93.184.216.34", 80)};
    connector->hang = {addr("93.184.216.35", 443), addr("93.184.216.34", 443)};
    ProxyOptions o = options();
    o.connect_budget = 100ms;
    ValidatingProxy proxy = co_await start(std::move(o));
    co_await proxy.set_guard(standard_guard());
    auto url = [](std::string_view text) { return *base::Url::parse(text); };
    // Nothing is recorded before any request has been refused.
    EXPECT_FALSE(proxy.refusal_for(url("http://public.test/a")));

    struct Case {
      std::string head;
      std::string reply;
      std::string asked;  // the URL whose refusal is looked up
      std::string code;
      std::string reason;  // empty: the error's own message
    };
    const std::vector<Case> cases = {
        {"GET http://public.test/a HTTP/1.1\r\n\r\n", k502, "http://public.test/a#top", "kestrane.navigation.proxy",
         "connection refused"},
        {"CONNECT two.test:443 HTTP/1.1\r\n\r\n", k502, "https://two.test/any/path", "kestrane.navigation.proxy",
         "connection timed out"},
        {"CONNECT mixed.test:443 HTTP/1.1\r\n\r\n", "", "wss://mixed.test/socket",
         "kestrane.navigation.address_blocked", ""},
        {"GET http://unknown.test/ HTTP/1.1\r\n\r\n", "", "http://unknown.test/", "kestrane.navigation.dns", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.head);
      tcp::socket client = co_await dial(proxy.port());
      co_await send(client, c.head);
      EXPECT_EQ(co_await read_to_end(client), c.reply);
      auto refusal = proxy.refusal_for(url(c.asked));
      EXPECT_TRUE(refusal);
      if (!refusal) continue;
      EXPECT_EQ(refusal->error.code, c.code);
      EXPECT_EQ(refusal->reason, c.reason.empty() ? refusal->error.message : c.reason);
    }
    // Other requests to the same host are other destinations; a tunnel covers its host and port.
    EXPECT_FALSE(proxy.refusal_for(url("http://public.test/b")));
    EXPECT_FALSE(proxy.refusal_for(url("https://public.test/a")));
    EXPECT_FALSE(proxy.refusal_for(url("https://two.test:8443/")));

    // Reached later, the destination has nothing to explain any more.
    connector->refuse.clear();
    tcp::socket again = co_await dial(proxy.port());
    co_await send(again, "GET http://public.test/a HTTP/1.1\r\n\r\n");
    // Unlike k502, this reply has no Connection: close, so matching it proves that the bytes came
    // from the origin. A destination reached this way clears its record even though the origin's
    // status is an error.
    const std::string origins_own_502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    auto served = origin.serve_one("\r\n\r\n", 0, origins_own_502);
    co_await std::move(served);
    EXPECT_EQ(co_await read_to_end(again), origins_own_502);
    EXPECT_FALSE(proxy.refusal_for(url("http://public.test/a")));
    co_await proxy.close();
  });
}

// After deny_all, the open tunnel is cut, and a later set_guard leaves DenyAll in place. A new
// request gets 403 and its destination is recorded for take_denied_attempts, which empties that
// record. The connector count stays at the tunnel's single attempt.
TEST_F(ProxyTest, DenyAllRefusesNewConnectionsAndCutsOpenTunnels) {
  run([&]() -> awaitable<void> {
    Origin origin(co_await asio::this_coro::executor);
    connector->origin_port = origin.port();
    ValidatingProxy proxy = co_await start(options());
    co_await proxy.set_guard(standard_guard());
    tcp::socket tunnel = co_await dial(proxy.port());
    co_await send(tunnel, "CONNECT public.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_exactly(tunnel, kTunnelEstablished.size()), kTunnelEstablished);
    co_await send(tunnel, "x");
    auto served = origin.serve_one("x", 0, "", false);
    tcp::socket upstream = co_await std::move(served);

    co_await proxy.deny_all();
    EXPECT_EQ(co_await read_to_end(tunnel), "");  // cut
    co_await proxy.set_guard(standard_guard());   // DenyAll is final
    EXPECT_EQ(debug_string(co_await proxy.policy()), "DenyAll");

    tcp::socket later = co_await dial(proxy.port());
    co_await send(later, "GET http://public.test/x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_to_end(later), k403);
    auto denied = proxy.take_denied_attempts();
    EXPECT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied.at(0), std::optional<std::string>("http://public.test/x"));
    EXPECT_EQ(connector->attempts.size(), 1u);
    co_await proxy.close();
  });
}

TEST_F(ProxyTest, GuardTransitions) {
  run([&]() -> awaitable<void> {
    ValidatingProxy proxy = co_await start(options());
    // The first call installs a guard for first.test. The second also succeeds but changes
    // nothing, as the debug string below shows.
    EXPECT_TRUE(co_await proxy.ensure_standard_guard(*base::Url::parse("http://first.test/")));
    EXPECT_TRUE(co_await proxy.ensure_standard_guard(*base::Url::parse("http://second.test/")));
    EXPECT_EQ(debug_string(co_await proxy.policy()),
              "Guarded { policy: standard, initial_host: Some(\"first.test\"), initial_loopback: false, "
              "custom_networks: [] }");
    // set_guard replaces an existing Guarded policy, here with public.test as the initial host.
    co_await proxy.set_guard(standard_guard());
    auto policy = co_await proxy.policy();
    EXPECT_EQ(std::get<PolicyGuarded>(policy).guard.initial_host(), std::optional<std::string>("public.test"));
    EXPECT_NE(proxy.debug_string().find("ValidatingProxy { address: 127.0.0.1:"), std::string::npos);
    co_await proxy.close();
    // A second close returns at once.
    co_await proxy.close();
  });
}

TEST_F(ProxyTest, AdmissionWaitsForASharedPermitThenDropsTheConnection) {
  run([&]() -> awaitable<void> {
    // a and b share this single permit, the way proxies share the permits of one browser
    // connection.
    permits = std::make_shared<async::Semaphore>(1);
    ProxyOptions o = options();
    o.admission_wait = 150ms;
    ValidatingProxy a = co_await start(o);
    ValidatingProxy b = co_await start(o);  // shares the one permit
    co_await b.set_guard(standard_guard());

    // a's accept loop takes the permit as soon as this connection arrives, before any request
    // bytes; the 20ms pause lets that happen before b's connection.
    tcp::socket holder = co_await dial(a.port());  // holds the permit while it sends nothing
    co_await async::sleep_for(20ms);
    auto started = async::Clock::now();
    tcp::socket waiter = co_await dial(b.port());
    co_await send(waiter, "GET http://public.test/ HTTP/1.1\r\n\r\n");
    // b waits admission_wait, 150ms, for a permit and then drops the connection with no bytes
    // sent.
    EXPECT_EQ(co_await read_to_end(waiter), "");  // closed without a response
    EXPECT_GE(async::Clock::now() - started, 150ms);

    co_await send(holder, "GET http://public.test/ HTTP/1.1\r\n\r\n");
    // Answering the holder ends its connection task and gives the permit back.
    EXPECT_EQ(co_await read_to_end(holder), k403);  // `a` has no policy
    // The permit is back: `b` serves again (its destination is refused as unreachable here).
    connector->refuse = {addr("93.184.216.34", 80)};
    tcp::socket next = co_await dial(b.port());
    co_await send(next, "GET http://public.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_to_end(next), k502);
    EXPECT_EQ(permits->available_permits(), 1u);
    co_await a.close();
    co_await b.close();
  });
}

// The resolver never answers, so the proxy gives up at the 100ms resolve_deadline, closes without
// a reply, returns its permit and never connects.
TEST_F(ProxyTest, HangingResolutionGivesItsPermitBackAtTheDeadline) {
  run([&]() -> awaitable<void> {
    permits = std::make_shared<async::Semaphore>(1);
    resolver->hang = true;
    ProxyOptions o = options();
    o.resolve_deadline = 100ms;
    ValidatingProxy proxy = co_await start(o);
    co_await proxy.set_guard(standard_guard());
    tcp::socket client = co_await dial(proxy.port());
    co_await send(client, "GET http://public.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_to_end(client), "");
    // Gives the connection task time to release its permit after the client has seen the close.
    co_await async::sleep_for(10ms);
    EXPECT_EQ(permits->available_permits(), 1u);
    EXPECT_TRUE(connector->attempts.empty());
    co_await proxy.close();
  });
}

TEST_F(ProxyTest, CloseEndsOpenConnectionsBeforeReturning) {
  run([&]() -> awaitable<void> {
    Origin origin(co_await asio::this_coro::executor);
    connector->origin_port = origin.port();
    ValidatingProxy proxy = co_await start(options());
    co_await proxy.set_guard(standard_guard());
    tcp::socket tunnel = co_await dial(proxy.port());
    co_await send(tunnel, "CONNECT public.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_exactly(tunnel, kTunnelEstablished.size()), kTunnelEstablished);
    // The idle connection holds a permit while it reads its head, and so does the tunnel, leaving
    // 30 of 32.
    tcp::socket idle = co_await dial(proxy.port());  // still reading its head
    co_await send(tunnel, "x");
    auto served = origin.serve_one("x", 0, "", false);
    tcp::socket upstream = co_await std::move(served);
    EXPECT_EQ(permits->available_permits(), 30u);

    // close waits for every connection task, so by the time it returns all permits are back and
    // every socket the proxy held has ended.
    co_await proxy.close();
    EXPECT_EQ(permits->available_permits(), 32u);  // every connection task has ended
    EXPECT_EQ(co_await read_to_end(tunnel), "");
    EXPECT_EQ(co_await read_to_end(upstream), "");
    EXPECT_EQ(co_await read_to_end(idle), "");
    tcp::socket refused(co_await asio::this_coro::executor);
    auto [ec] = co_await refused.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy.port()),
                                               asio::as_tuple(asio::use_awaitable));
    // The listener is closed too, so a fresh connect to the old port fails.
    EXPECT_TRUE(ec);  // the port is closed
  });
}

}  // namespace
}  // namespace kestrane::chromium::proxy
