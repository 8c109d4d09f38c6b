// Guard-proxy relay throughput on loopback: one 256 MiB response read directly from a local origin and
// through the proxy in the same run. The ratio proxy/direct is the figure (target: at least 0.7).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/semaphore.hpp"
#include "chromium/proxy/validating_proxy.hpp"

namespace {

using namespace kestrane;

// 256 MiB is exactly 256 of the Origin's 1 MiB chunks, so the send loop never writes a partial
// chunk and each body is 268,435,456 bytes.
constexpr std::size_t kBodyBytes = std::size_t{256} << 20;

// The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads the
// chosen port back into `port`.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// A write may accept fewer bytes than asked, so this loops until all `n` are sent; it returns
// false on an error or a zero-byte write, with the rest unsent.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Serves `connections` requests, each answered with the whole body, on its own thread.
class Origin {
 public:
  // The listener is open before the thread starts, so port() is usable once the constructor
  // returns; the thread then accepts exactly `connections` clients, one after another.
  explicit Origin(int connections) {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this, connections] {
      std::vector<char> chunk(1 << 20, 'x');
      for (int i = 0; i < connections; ++i) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char buffer[4096];
        // Only the request head is read, up to its blank line; it is never parsed, and EOF or an
        // error ends the wait early.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t r = ::read(fd, buffer, sizeof buffer);
          if (r <= 0) break;
          head.append(buffer, static_cast<std::size_t>(r));
        }
        // Content-Length lets a reader know where the body ends; the socket is still closed
        // afterwards, which is what ends fetch's read loop.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
        write_all(fd, reply.data(), reply.size());
        for (std::size_t sent = 0; sent < kBodyBytes; sent += chunk.size())
          if (!write_all(fd, chunk.data(), chunk.size())) break;
        ::close(fd);
      }
    });
  }
  // The join waits until all `connections` clients are served, so an iteration's Origin cannot go
  // away before both of its fetches are done.
  ~Origin() {
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sends the request and reads to the end; the bytes received.
std::size_t fetch(std::uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  write_all(fd, request.data(), request.size());
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  for (;;) {
    ssize_t r = ::read(fd, buffer.data(), buffer.size());
    if (r <= 0) break;
    total += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return total;
}

// One proxy serves every iteration; each iteration gets a fresh Origin on a new port and points
// the proxy's guard at that origin's URL.
void BM_ProxyRelayVersusDirect(benchmark::State& state) {
  async::Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .thread_name = "bench"});
  auto permits = std::make_shared<async::Semaphore>(32);
  auto started = runtime.block_on(chromium::proxy::ValidatingProxy::start(permits));
  if (!started || !started.value()) {
    state.SkipWithError("proxy did not start");
    return;
  }
  chromium::proxy::ValidatingProxy proxy = std::move(started.value()).value();
  double direct_seconds = 0, proxied_seconds = 0;
  std::size_t direct_bytes = 0, proxied_bytes = 0;
  for (auto _ : state) {
    // Two connections: one for the direct fetch and one for the proxy's upstream connection.
    Origin origin(2);
    std::string origin_url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    auto guard = browser::NetworkGuard::create(model::policy::NetworkPolicy::standard(), *base::Url::parse(origin_url));
    (void)runtime.block_on(proxy.set_guard(std::move(guard).value()));

    // The direct and proxied fetches run one after the other, so they never compete for the
    // loopback link or the origin thread.
    auto t0 = std::chrono::steady_clock::now();
    direct_bytes += fetch(origin.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto t1 = std::chrono::steady_clock::now();
    // The request line carries the absolute origin URL, the form a client uses when it talks to a
    // proxy.
    proxied_bytes += fetch(proxy.port(), "GET " + origin_url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto t2 = std::chrono::steady_clock::now();
    direct_seconds += std::chrono::duration<double>(t1 - t0).count();
    proxied_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  // Rates are bytes / seconds / 2^20; for example, 268,435,500 bytes in 0.5 s gives about 512
  // MiB/s.
  double direct_mbps = static_cast<double>(direct_bytes) / direct_seconds / (1 << 20);
  double proxied_mbps = static_cast<double>(proxied_bytes) / proxied_seconds / (1 << 20);
  state.counters["direct_MiBps"] = direct_mbps;
  state.counters["proxy_MiBps"] = proxied_mbps;
  state.counters["ratio"] = proxied_mbps / direct_mbps;
  (void)runtime.block_on(proxy.close());
}
BENCHMARK(BM_ProxyRelayVersusDirect)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
