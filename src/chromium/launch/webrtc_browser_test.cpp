// WebRTC sends UDP past a context's proxy. The launch's IP-handling switch must keep a proxied page's
// peer connection from reaching a STUN server at all; the same page in a browser started without the
// switch shows that the probe does reach it there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "chromium/launch/chromium_process.hpp"
#include "chromium/page/chromium_page.hpp"
#include "testing/blocking_pool.hpp"
#include "testing/chromium.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium {
namespace {

namespace asio = boost::asio;
namespace json = base::json;

// Counts the datagrams that reach 127.0.0.1:port.
class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    timeval tick{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    reader_ = std::thread([this] {
      char buffer[2048];
      while (!stop_) {
        if (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++received_;
      }
    });
  }
  ~UdpListener() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int received() const { return received_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread reader_;
};

// A page in a context behind a proxy, as capture pages are, but without the page blocker: it gathers ICE
// candidates against the STUN server. The value says whether a connection object was made and how
// gathering ended.
// Waits for the end of gathering at most `wait_ms` inside the page; `keep_open` leaves the connection
// gathering afterwards.
asio::awaitable<model::Result<json::Value>> gather_candidates(CdpClient client, std::uint16_t stun_port,
                                                              int wait_ms = 15000, bool keep_open = false) {
  // Nothing listens on the proxy's port: TCP through it fails, which is all a refusing proxy does here.
  json::Value context = json::Object{{"proxyServer", "http://127.0.0.1:9"}, {"proxyBypassList", "<-loopback>"}};
  KESTRANE_CO_TRY_ASSIGN(json::Value created,
                         co_await client.command("Target.createBrowserContext", context, std::nullopt));
  json::Value create = json::Object{{"url", "about:blank"}, {"browserContextId", created["browserContextId"]}};
  KESTRANE_CO_TRY_ASSIGN(json::Value target, co_await client.command("Target.createTarget", create, std::nullopt));
  json::Value attach = json::Object{{"targetId", target["targetId"]}, {"flatten", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value attached, co_await client.command("Target.attachToTarget", attach, std::nullopt));
  const std::string session = *attached["sessionId"].as_string();
  const std::string script = R"JS((async () => {
    const pc = new RTCPeerConnection({ iceServers: [{ urls: "stun:127.0.0.1:)JS" +
                             std::to_string(stun_port) + R"JS(" }] });
    pc.createDataChannel("probe");
    const done = new Promise((resolve) => {
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") resolve(); };
      setTimeout(resolve, )JS" +
                             std::to_string(wait_ms) + R"JS();
    });
    await pc.setLocalDescription(await pc.createOffer());
    await done;
    const state = pc.iceGatheringState;
    if ()JS" + std::string(keep_open ? "false" : "true") +
                             R"JS() pc.close(); else globalThis.kept = pc;
    return { created: pc instanceof RTCPeerConnection, state };
  })())JS";
  json::Value evaluate = json::Object{{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value reply, co_await client.command("Runtime.evaluate", evaluate, session));
  co_return reply["result"]["value"];
}

// Polls (bounded) for a datagram that should come.
asio::awaitable<bool> datagram_arrives(const UdpListener& listener) {
  for (int i = 0; i < 600 && listener.received() == 0; ++i) co_await async::sleep_for(std::chrono::milliseconds(50));
  co_return listener.received() > 0;
}

// A capture page (guard proxy, blocker installed) whose script takes the constructor from a fresh
// about:blank frame must not reach the STUN server either.
TEST(WebRtcBrowserTest, ACapturePageCannotReachAUdpServiceThroughAFreshFrame) {
  UdpListener listener;
  ASSERT_NE(listener.port(), 0);
  testing::run_async([&]() -> asio::awaitable<void> {
    model::PortablePath executable(kestrane::testing::kChromiumExecutable);
    std::vector<std::string> extra;
    auto launched = co_await ChromiumProcess::launch(executable, extra, true, testing::test_blocking_pool());
    if (!launched) {
      ADD_FAILURE() << launched.error().to_string();
      co_return;
    }
    page::PageOptions options;
    options.target_limits = {4, 8};
    options.resource_limits = {1 << 20, 8 << 20};
    model::policy::BrowserEnvironment environment;
    CdpClient client = launched->client();
    auto created = co_await page::ChromiumPage::create_owned(std::move(client), std::move(environment), options);
    if (!created) ADD_FAILURE() << created.error().to_string();
    if (created) {
      const std::string script = R"JS((async () => {
        const frame = document.createElement("iframe");
        document.body.appendChild(frame);
        const Peer = frame.contentWindow.RTCPeerConnection;
        let pc;
        try { pc = new Peer({ iceServers: [{ urls: "stun:127.0.0.1:)JS" +
                                 std::to_string(listener.port()) + R"JS(" }] }); }
        catch (e) { return { created: false, error: e.name }; }
        pc.createDataChannel("probe");
        const done = new Promise((resolve) => {
          pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") resolve(); };
          setTimeout(resolve, 15000);
        });
        await pc.setLocalDescription(await pc.createOffer());
        await done;
        pc.close();
        return { created: true };
      })())JS";
      auto value = co_await created.value()->evaluate(script);
      if (!value) ADD_FAILURE() << value.error().to_string();
      // Blocked outright, or at least kept off UDP.
      if (value && value.value()["created"] == base::json::Value(true))
        ADD_FAILURE() << "a fresh frame built a peer connection";
      EXPECT_EQ(listener.received(), 0);
      auto page_closed = co_await page::ChromiumPage::close(std::move(created).value());
      EXPECT_TRUE(page_closed);
    }
    auto closed = co_await std::move(*launched).close();
    EXPECT_TRUE(closed) << (closed ? std::string() : closed.error().to_string());
  });
}

// A page of a proxied context in a launched browser, without the page blocker, gathers no candidate and
// sends nothing to the STUN server: the profile's WebRTC preference holds (the launch switch alone does
// not in headless Chromium 156).
TEST(WebRtcBrowserTest, TheLaunchedBrowserKeepsPeerConnectionsOffUdp) {
  UdpListener launched_listener;
  ASSERT_NE(launched_listener.port(), 0);
  testing::run_async([&]() -> asio::awaitable<void> {
    model::PortablePath executable(kestrane::testing::kChromiumExecutable);
    std::vector<std::string> extra;
    auto launched = co_await ChromiumProcess::launch(executable, extra, true, testing::test_blocking_pool());
    if (!launched) {
      ADD_FAILURE() << launched.error().to_string();
      co_return;
    }
    auto gathered = co_await gather_candidates(launched->client(), launched_listener.port());
    if (!gathered) ADD_FAILURE() << gathered.error().to_string();
    if (gathered) {
      EXPECT_EQ(gathered.value()["created"], json::Value(true));
      // Gathering ran to its end, so any STUN request would already have been sent.
      EXPECT_EQ(gathered.value()["state"], json::Value("complete"));
    }
    EXPECT_EQ(launched_listener.received(), 0);
    auto closed = co_await std::move(*launched).close();
    EXPECT_TRUE(closed) << (closed ? std::string() : closed.error().to_string());
  });

  // The control: a browser launched without them does send to the STUN server from the same page.
  UdpListener control_listener;
  kestrane::testing::ChromiumOptions stock;
  stock.stock = true;
  auto control = kestrane::testing::Chromium::launch(stock);
  ASSERT_TRUE(control) << control.error();
  testing::run_async([&]() -> asio::awaitable<void> {
    auto client = co_await CdpClient::connect(control.value()->websocket_url());
    if (!client) {
      ADD_FAILURE() << client.error().to_string();
      co_return;
    }
    // Its gathering never ends (the listener does not answer): only the datagrams matter.
    auto gathered = co_await gather_candidates(client.value(), control_listener.port(), 1000, true);
    if (!gathered) ADD_FAILURE() << gathered.error().to_string();
    EXPECT_TRUE(co_await datagram_arrives(control_listener));
    (void)co_await client.value().close();
  });
}

}  // namespace
}  // namespace kestrane::chromium
