/*
 * Converts between the proxy's SocketAddress and Asio TCP endpoints, and supplies the product
 * resolver and connector. SystemResolver::resolve starts an asynchronous Asio lookup whose
 * completion handler sends its outcome through a one-shot channel, and the calling coroutine waits
 * on the receiving end; each resolved endpoint becomes a SocketAddress through from_endpoint.
 * TcpConnector::connect goes the other way through to_endpoint, connects, and names a failure's
 * kind with io_error_kind. Each call builds its own resolver or socket on the calling coroutine's
 * executor, so calls share no state.
 */
#include "chromium/proxy/network.hpp"

// GCC 12 reports a false free-nonheap-object in the inlined destructor of the one-shot slot below.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/oneshot.hpp"

namespace kestrane::chromium::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string to_string(const SocketAddress& address) {
  // IPv4 is printed bare, while IPv6 goes in brackets so the port's colon stays apart from the
  // address's own colons, e.g. "[::1]:443".
  if (address.ip.is_v4()) return address.ip.to_string() + ":" + std::to_string(address.port);
  return "[" + address.ip.to_string() + "]:" + std::to_string(address.port);
}

tcp::endpoint to_endpoint(const SocketAddress& address) {
  // IPv4 is rebuilt from its 32-bit value; IPv6 copies the 16 bytes and passes `scope` as the
  // scope id, so a link-local address keeps its interface.
  if (address.ip.is_v4()) return {asio::ip::address_v4(address.ip.v4_value()), address.port};
  asio::ip::address_v6::bytes_type bytes;
  std::copy(address.ip.bytes().begin(), address.ip.bytes().end(), bytes.begin());
  return {asio::ip::address_v6(bytes, address.scope), address.port};
}

SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
  SocketAddress out;
  out.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    out.ip = browser::IpAddress::v4(endpoint.address().to_v4().to_uint());
  } else {
    auto v6 = endpoint.address().to_v6();
    std::array<std::uint8_t, 16> bytes{};
    auto raw = v6.to_bytes();
    std::copy(raw.begin(), raw.end(), bytes.begin());
    out.ip = browser::IpAddress::v6(bytes);
    // The scope id is narrowed to the 32-bit `scope` field, which to_endpoint later hands back as
    // the scope id.
    out.scope = static_cast<std::uint32_t>(v6.scope_id());
  }
  return out;
}

namespace {

using ResolveOutcome = base::Result<std::vector<SocketAddress>, std::string>;

// Starts the lookup on Asio's resolver thread; the returned receiver is what a caller waits on.
async::OneshotReceiver<ResolveOutcome> start_lookup(const std::shared_ptr<tcp::resolver>& resolver,
                                                    const std::string& host, std::uint16_t port) {
  // The sender moves into the completion handler and the receiver goes back to the caller, so the
  // lookup's outcome passes from the handler to whoever awaits.
  auto [sender, receiver] = async::make_oneshot<ResolveOutcome>();
  // numeric_service makes Asio read the port as a decimal number, so it never looks up a service
  // name.
  resolver->async_resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service,
                          [resolver, slot = std::move(sender)](const boost::system::error_code& ec,
                                                               tcp::resolver::results_type results) mutable {
                            if (ec) {
                              (void)slot.send(ResolveOutcome(base::err(ec.message())));
                              return;
                            }
                            std::vector<SocketAddress> out;
                            for (const auto& entry : results) out.push_back(from_endpoint(entry.endpoint()));
                            (void)slot.send(ResolveOutcome(std::move(out)));
                          });
  return std::move(receiver);
}

}  // namespace

asio::awaitable<base::Result<std::vector<SocketAddress>, std::string>> SystemResolver::resolve(std::string host,
                                                                                               std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  async::OneshotReceiver<ResolveOutcome> receiver = start_lookup(resolver, host, port);
  try {
    auto received = co_await receiver.receive();
    // An empty receive means the sender was dropped without sending, which is reported as
    // "resolver stopped".
    if (!received) co_return base::err(std::string("resolver stopped"));
    co_return std::move(received).value();
  } catch (...) {
    resolver->cancel();
    throw;
  }
}

asio::awaitable<base::Result<tcp::socket, std::string>> TcpConnector::connect(SocketAddress address) {
  tcp::socket socket(co_await asio::this_coro::executor);
  tcp::endpoint endpoint = to_endpoint(address);
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // An aborted connect is rethrown rather than reported as a kind, so cancellation propagates
    // instead of looking like a failed connection.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return base::err(io_error_kind(ec));
  }
  boost::system::error_code ignored;
  // Failing to set no_delay is ignored; the connected socket is still returned.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

std::string io_error_kind(const boost::system::error_code& ec) {
  // Only system-category errno values are mapped to names; an error from any other category yields
  // "Other".
  if (ec.category() != boost::system::system_category() && ec.category() != asio::error::get_system_category())
    return "Other";
  switch (ec.value()) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ETIMEDOUT: return "TimedOut";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EADDRINUSE: return "AddrInUse";
    // EACCES and EPERM both map to "PermissionDenied".
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENETDOWN: return "NetworkDown";
    case EINVAL: return "InvalidInput";
    default: return "Other";
  }
}

}  // namespace kestrane::chromium::proxy
