// The guard proxy's two ways out to the network: name resolution and outbound TCP connection.
// The product uses the operating system's resolver and a plain TCP connect; tests inject their own
// so that no test ever reaches anything but loopback.
//
// Thread safety: implementations are shared by every connection of a proxy and are called from any
// runtime thread at once; the product implementations keep no state between calls.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "browser/network/ip_address.hpp"

namespace kestrane::chromium::proxy {

// One resolved destination. Ordered as the proxy tries them: every IPv4 address before every IPv6
// address, then by address, port, flow information and scope.
struct SocketAddress {
  browser::IpAddress ip;
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;
  std::uint32_t scope = 0;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "127.0.0.1:80", "[::1]:443"
std::string to_string(const SocketAddress& address);
boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address);
SocketAddress from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` (a domain name) with `port`, or the resolver's error text. Abandoning the
  // wait (per-operation cancellation) must end it promptly.
  virtual boost::asio::awaitable<base::Result<std::vector<SocketAddress>, std::string>> resolve(std::string host,
                                                                                                std::uint16_t port) = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // A stream connected to exactly `address`, or the name of the failure's kind ("ConnectionRefused").
  // Cancelling the wait abandons the attempt.
  virtual boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket, std::string>> connect(
      SocketAddress address) = 0;
};

// getaddrinfo through Asio's resolver service.
class SystemResolver final : public Resolver {
 public:
  boost::asio::awaitable<base::Result<std::vector<SocketAddress>, std::string>> resolve(std::string host,
                                                                                        std::uint16_t port) override;
};

class TcpConnector final : public Connector {
 public:
  boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket, std::string>> connect(
      SocketAddress address) override;
};

// The kind name of a connection failure, as the proxy's 502 message spells it.
std::string io_error_kind(const boost::system::error_code& ec);

}  // namespace kestrane::chromium::proxy
