#include "chromium/transport/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "async/semaphore.hpp"
#include "base/url/url.hpp"
#include "chromium/transport/oneshot.hpp"
#include "chromium/transport/router.hpp"
#include "chromium/transport/signal.hpp"

namespace kestrane::chromium {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace json = base::json;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace detail {

struct OutboundCommand {
  std::string method;
  std::optional<std::string> session_id;
  json::Value params;
  std::uint64_t id = 0;
  std::shared_ptr<OneshotSender<model::Result<base::json::Value>>> reply;
};
struct OutboundEncoded {
  std::string text;
  std::shared_ptr<OneshotSender<model::Result<void>>> written;
};
struct OutboundClose {};
using Outbound = std::variant<OutboundCommand, OutboundEncoded, OutboundClose>;

using OutboundChannel = asio::experimental::concurrent_channel<void(error_code, Outbound)>;

// Everything the transport task waits on wakes this one signal.
struct TaskWake {
  Signal signal;
};

struct Cancellations {
  std::mutex mutex;
  std::deque<std::uint64_t> ids;
  bool closed = false;
  std::shared_ptr<TaskWake> wake;

  void report(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      ids.push_back(id);
    }
    wake->signal.notify();
  }
  std::optional<std::uint64_t> take() {
    std::lock_guard lock(mutex);
    if (ids.empty()) return std::nullopt;
    std::uint64_t id = ids.front();
    ids.pop_front();
    return id;
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    ids.clear();
  }
};

// How the task ended: its result, or the text of an abnormal end (exception or cancellation).
struct JoinOutcome {
  std::optional<model::Result<void>> returned;
  std::string abnormal;
};

struct TaskHandle {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> cancel;
  std::shared_ptr<OneshotState<JoinOutcome>> joined;
  // Closes the socket so that a pending read or write ends too (runs on the strand).
  std::function<void()> abort;

  void request_cancel() const {
    asio::post(strand, [c = cancel, a = abort] {
      c->emit(asio::cancellation_type::terminal);
      if (a) a();
    });
  }
};

struct ClientInner {
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> owned_browser{false};
  std::shared_ptr<OutboundChannel> outbound;
  std::shared_ptr<Cancellations> cancellations;
  std::shared_ptr<TaskWake> wake;
  EventBus events;
  std::shared_ptr<async::Semaphore> proxy_connections;
  TransportSettings settings;
  std::mutex task_mutex;
  std::optional<TaskHandle> task;

  ~ClientInner() {
    std::optional<TaskHandle> handle;
    {
      std::lock_guard lock(task_mutex);
      handle.swap(task);
    }
    if (handle) handle->request_cancel();
  }
};

}  // namespace detail

namespace {

using detail::Outbound;
using detail::OutboundChannel;

std::string io_class(const error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return "ConnectionRefused";
  if (ec == e::connection_reset) return "ConnectionReset";
  if (ec == e::connection_aborted) return "ConnectionAborted";
  if (ec == e::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    return "UnexpectedEof";
  }
  if (ec == e::timed_out) return "TimedOut";
  if (ec == e::host_unreachable || ec == e::network_unreachable) return "HostUnreachable";
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data) return "NotFound";
  if (ec == e::broken_pipe) return "BrokenPipe";
  if (ec == e::address_in_use) return "AddrInUse";
  if (ec == e::invalid_argument) return "InvalidInput";
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
    return "InvalidData";
  }
  return "Other";
}

KestraneError connect_failure(std::string reason) {
  return cdp_error("kestrane.browser.cdp_connect", "failed to connect to the browser endpoint: " + reason);
}
KestraneError connect_io_failure(const error_code& ec) { return connect_failure("I/O error (" + io_class(ec) + ")"); }

std::string describe(const error_code& ec) { return ec.message(); }

template <class Rep, class Period>
asio::steady_timer::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
  auto now = asio::steady_timer::clock_type::now();
  auto room = asio::steady_timer::time_point::max() - now;
  if (d > room) return asio::steady_timer::time_point::max();
  return now + std::chrono::duration_cast<asio::steady_timer::duration>(d);
}

// --- the transport task -------------------------------------------------------------------------

struct Incoming {
  InboundMessage message;
  error_code error;
};

struct Handoff {
  std::mutex mutex;
  std::optional<Incoming> item;
  detail::Signal consumed;
};

template <class WS>
struct Transport {
  std::unique_ptr<WS> ws;
  std::shared_ptr<OutboundChannel> outbound;
  std::shared_ptr<detail::Cancellations> cancellations;
  std::shared_ptr<detail::TaskWake> wake;
  EventPublisher publisher;
  TransportSettings settings;
  PendingTable pending;
  Handoff handoff;

  Transport(std::unique_ptr<WS> w, std::shared_ptr<OutboundChannel> o, std::shared_ptr<detail::Cancellations> c,
            std::shared_ptr<detail::TaskWake> k, EventPublisher p, TransportSettings s)
      : ws(std::move(w)),
        outbound(std::move(o)),
        cancellations(std::move(c)),
        wake(std::move(k)),
        publisher(std::move(p)),
        settings(s) {}
};

template <class WS>
awaitable<model::Result<void>> send_wire(WS& ws, const std::string& text, Duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline_after(timeout));
  ws.text(true);
  auto outcome = co_await (ws.async_write(asio::buffer(text), asio::as_tuple(use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(use_awaitable)));
  if (outcome.index() == 1) {
    co_return base::err(cdp_error("kestrane.browser.cdp_transport", "CDP WebSocket send exceeded its deadline"));
  }
  auto [ec, n] = std::get<0>(outcome);
  (void)n;
  if (ec) co_return base::err(websocket_error(describe(ec)));
  co_return model::Result<void>();
}

// A close frame with neither status code nor reason, written straight to the socket so that nothing
// waits for the browser's answering frame (the connection is released right after).
template <class WS>
awaitable<model::Result<void>> close_wire(WS& ws, Duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline_after(timeout));
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uint32_t mask = rng();
  std::array<unsigned char, 6> frame{0x88, 0x80, static_cast<unsigned char>(mask >> 24),
                                     static_cast<unsigned char>(mask >> 16), static_cast<unsigned char>(mask >> 8),
                                     static_cast<unsigned char>(mask)};
  auto outcome = co_await (asio::async_write(ws.next_layer(), asio::buffer(frame), asio::as_tuple(use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(use_awaitable)));
  if (outcome.index() == 1) {
    co_return base::err(cdp_error("kestrane.browser.cdp_close_timeout", "CDP WebSocket close exceeded its deadline"));
  }
  auto [ec, n] = std::get<0>(outcome);
  (void)n;
  if (ec) co_return base::err(websocket_error(describe(ec)));
  co_return model::Result<void>();
}

template <class WS>
awaitable<void> reader_loop(Transport<WS>& t) {
  while (true) {
    beast::flat_buffer buffer;
    buffer.reserve(131072);
    auto [ec, n] = co_await t.ws->async_read(buffer, asio::as_tuple(use_awaitable));
    (void)n;
    Incoming in;
    if (ec) {
      in.error = ec;
    } else {
      in.message.kind = t.ws->got_text() ? MessageKind::text : MessageKind::binary;
      in.message.payload = beast::buffers_to_string(buffer.data());
    }
    {
      std::lock_guard lock(t.handoff.mutex);
      t.handoff.item = std::move(in);
    }
    t.wake->signal.notify();
    // Reading resumes only once the task has handled this message.
    if (!co_await t.handoff.consumed.wait() || ec) break;
  }
  // Never completes by itself: the task ends it.
  detail::Signal never;
  co_await never.wait();
  throw boost::system::system_error(asio::error::operation_aborted);
}

// A cancelled task skips the end sequence: the write or close it was in ends with the cancellation's
// own error, which no waiting command may receive (their slots close and they report "closed").
awaitable<void> stop_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

template <class WS>
awaitable<model::Result<void>> main_loop(Transport<WS>& t) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  model::Result<void> result;
  bool ended = false;
  while (!ended) {
    bool handled = false;
    const int start = static_cast<int>(rng() % 3);
    for (int step = 0; step < 3 && !handled && !ended; ++step) {
      switch ((start + step) % 3) {
        case 0: {  // an abandoned id
          if (auto id = t.cancellations->take()) {
            t.pending.erase(*id);
            handled = true;
          }
          break;
        }
        case 1: {  // an outbound item
          if (!t.outbound->is_open()) {
            result = co_await close_wire(*t.ws, t.settings.close_timeout);
            co_await stop_if_cancelled();
            ended = true;
            break;
          }
          Outbound item;
          bool got = t.outbound->try_receive([&](error_code ec, Outbound o) {
            if (!ec) item = std::move(o);
          });
          if (!got) break;
          handled = true;
          if (std::holds_alternative<detail::OutboundClose>(item)) {
            result = co_await close_wire(*t.ws, t.settings.close_timeout);
            co_await stop_if_cancelled();
            ended = true;
          } else if (auto* cmd = std::get_if<detail::OutboundCommand>(&item)) {
            if (cmd->reply->receiver_gone()) break;
            std::string text = encode_command(cmd->id, cmd->method, cmd->params, cmd->session_id);
            t.pending[cmd->id] = PendingCommand{cmd->method, cmd->reply};
            auto written = co_await send_wire(*t.ws, text, t.settings.write_timeout);
            co_await stop_if_cancelled();
            if (!written) {
              result = std::move(written);
              ended = true;
            }
          } else if (auto* enc = std::get_if<detail::OutboundEncoded>(&item)) {
            if (enc->written->receiver_gone()) break;
            auto written = co_await send_wire(*t.ws, enc->text, t.settings.write_timeout);
            co_await stop_if_cancelled();
            enc->written->send(written);
            if (!written) {
              result = std::move(written);
              ended = true;
            }
          }
          break;
        }
        case 2: {  // an incoming message
          std::optional<Incoming> in;
          {
            std::lock_guard lock(t.handoff.mutex);
            in.swap(t.handoff.item);
          }
          if (!in) break;
          handled = true;
          if (in->error) {
            const error_code& ec = in->error;
            if (ec == websocket::error::closed) {
              result = route_message(InboundMessage{MessageKind::close, {}}, t.pending, t.publisher);
            } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
              result = base::err(cdp_closed_error());
            } else {
              result = base::err(websocket_error(describe(ec)));
            }
            ended = true;
          } else {
            auto routed = route_message(in->message, t.pending, t.publisher);
            if (!routed) {
              result = std::move(routed);
              ended = true;
            }
          }
          t.handoff.consumed.notify();
          break;
        }
      }
    }
    if (!handled && !ended) {
      if (!co_await t.wake->signal.wait()) throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  // Every waiting command learns why the connection ended, in ascending id order.
  KestraneError waiting_error = result ? cdp_closed_error() : result.error();
  for (auto& [id, entry] : t.pending) {
    entry.reply->send(base::err(with_command_details(waiting_error, entry.method, id)));
  }
  t.pending.clear();
  co_return result;
}

void release_queues(OutboundChannel& outbound, detail::Cancellations& cancellations) {
  cancellations.close();
  // Queued items go with the queue: their slots close without an outcome.
  auto drain = [&] {
    while (outbound.try_receive([](error_code, Outbound) {})) {
    }
  };
  drain();
  outbound.close();
  drain();
}

template <class WS>
awaitable<model::Result<void>> run_transport(std::shared_ptr<Transport<WS>> t) {
  struct Release {
    explicit Release(Transport<WS>* p) : t(p) {}
    Release(const Release&) = delete;
    ~Release() { release_queues(*t->outbound, *t->cancellations); }
    Transport<WS>* t;
  };
  Release release(t.get());
  auto outcome = co_await (main_loop(*t) || reader_loop(*t));
  model::Result<void> result = std::move(std::get<0>(outcome));
  // Release the socket, then the publisher (the event bus closes), then the queues.
  {
    beast::error_code ignored;
    beast::get_lowest_layer(*t->ws).socket().close(ignored);
  }
  { EventPublisher gone = std::move(t->publisher); }
  co_return result;
}

// --- connecting ---------------------------------------------------------------------------------

struct Target {
  bool tls = false;
  std::string host;       // host name or IP literal as written in the URL (brackets removed)
  std::string port;
  std::string host_header;
  std::string resource;   // path and query
};

model::Result<Target> parse_endpoint(const std::string& text) {
  auto parsed = base::Url::parse(text);
  if (!parsed) return base::err(connect_failure("WebSocket handshake failed"));
  const base::Url& url = parsed.value();
  Target t;
  if (url.scheme() == "ws") {
    t.tls = false;
  } else if (url.scheme() == "wss") {
    t.tls = true;
  } else {
    return base::err(connect_failure("endpoint URL was rejected"));
  }
  if (!url.has_host() || url.hostname().empty()) return base::err(connect_failure("endpoint URL was rejected"));
  t.host = url.hostname();
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = std::to_string(url.port_or_default().value_or(t.tls ? 443 : 80));
  // Only host and explicit port: credentials in the URL never reach the wire.
  t.host_header = url.host();
  t.resource = url.pathname() + url.search();
  if (t.resource.empty()) t.resource = "/";
  return t;
}

KestraneError handshake_failure(const error_code& ec, const websocket::response_type& response) {
  if (ec == websocket::error::upgrade_declined) {
    return connect_failure("HTTP " + std::to_string(response.result_int()));
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return connect_failure("WebSocket handshake violated the protocol");
  }
  if (ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category() &&
      ec != beast::http::error::end_of_stream) {
    return connect_failure("WebSocket handshake violated the protocol");
  }
  return connect_io_failure(ec);
}

template <class WS>
void configure(WS& ws) {
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(131072);
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Connected {
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
};

awaitable<model::Result<Connected>> open_socket(const Target& target, asio::strand<asio::any_io_executor> strand,
                                                std::shared_ptr<asio::ssl::context> tls) {
  tcp::resolver resolver(strand);
  auto [rec, results] = co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(use_awaitable));
  if (rec) co_return base::err(connect_io_failure(rec));
  if (results.empty()) co_return base::err(connect_io_failure(asio::error::invalid_argument));
  beast::tcp_stream stream(strand);
  auto [cec, ep] = co_await asio::async_connect(stream.socket(), results, asio::as_tuple(use_awaitable));
  (void)ep;
  if (cec) co_return base::err(connect_io_failure(cec));
  websocket::response_type response;
  Connected out;
  if (!target.tls) {
    auto ws = std::make_unique<PlainWs>(std::move(stream));
    configure(*ws);
    auto [hec] = co_await ws->async_handshake(response, target.host_header, target.resource,
                                              asio::as_tuple(use_awaitable));
    if (hec) co_return base::err(handshake_failure(hec, response));
    out.ws = std::move(ws);
    co_return out;
  }
  auto ws = std::make_unique<TlsWs>(std::move(stream), *tls);
  SSL* ssl = ws->next_layer().native_handle();
  error_code addr_ec;
  auto address = asio::ip::make_address(target.host, addr_ec);
  bool host_ok = true;
  if (addr_ec) {
    // A host name: sent as SNI and checked against the certificate's names.
    host_ok = SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 && SSL_set1_host(ssl, target.host.c_str()) == 1;
  } else {
    host_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str()) == 1;
  }
  if (!host_ok) co_return base::err(connect_failure("TLS handshake failed"));
  auto [tec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
  if (tec) co_return base::err(connect_io_failure(tec));
  configure(*ws);
  auto [hec] = co_await ws->async_handshake(response, target.host_header, target.resource,
                                            asio::as_tuple(use_awaitable));
  if (hec) co_return base::err(handshake_failure(hec, response));
  out.ws = std::move(ws);
  co_return out;
}

template <class WS>
void spawn_transport(detail::ClientInner& inner, std::unique_ptr<WS> ws, asio::strand<asio::any_io_executor> strand) {
  auto t = std::make_shared<Transport<WS>>(std::move(ws), inner.outbound, inner.cancellations, inner.wake,
                                           EventPublisher(inner.events.all, inner.events.routes), inner.settings);
  detail::TaskHandle handle{strand, std::make_shared<asio::cancellation_signal>(),
                            std::make_shared<detail::OneshotState<detail::JoinOutcome>>(), nullptr};
  handle.abort = [weak = std::weak_ptr<Transport<WS>>(t)] {
    if (auto alive = weak.lock()) {
      beast::error_code ignored;
      beast::get_lowest_layer(*alive->ws).socket().close(ignored);
    }
  };
  auto joined = std::make_shared<detail::OneshotSender<detail::JoinOutcome>>(handle.joined);
  asio::co_spawn(strand, run_transport(std::move(t)),
                 asio::bind_cancellation_slot(
                     handle.cancel->slot(),
                     // The handler keeps the cancellation signal alive as long as the task runs.
                     [joined, keep = handle.cancel](std::exception_ptr ex, model::Result<void> result) {
                       detail::JoinOutcome outcome;
                       if (ex) {
                         try {
                           std::rethrow_exception(ex);
                         } catch (const boost::system::system_error& e) {
                           outcome.abnormal = e.code() == asio::error::operation_aborted ? "task was cancelled"
                                                                                           : e.what();
                         } catch (const std::exception& e) {
                           outcome.abnormal = e.what();
                         } catch (...) {
                           outcome.abnormal = "unknown failure";
                         }
                       } else {
                         outcome.returned = std::move(result);
                       }
                       joined->send(std::move(outcome));
                     }));
  inner.task = std::move(handle);
}

}  // namespace

namespace {

// Not an aggregate: GCC 12 may destroy a braced aggregate local of a coroutine twice.
struct CancelOnDrop {
  CancelOnDrop(std::shared_ptr<detail::Cancellations> q, std::uint64_t i) : queue(std::move(q)), id(i) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  std::shared_ptr<detail::Cancellations> queue;
  std::uint64_t id;
  bool armed = true;
  ~CancelOnDrop() {
    if (armed) queue->report(id);
  }
};

awaitable<model::Result<base::json::Value>> queue_and_wait(detail::ClientInner& inner, Outbound& item,
                                                           detail::OneshotReceiver<model::Result<base::json::Value>>& reply, std::uint64_t id) {
  CancelOnDrop guard(inner.cancellations, id);
  auto [ec] = co_await inner.outbound->async_send(error_code{}, std::move(item), asio::as_tuple(use_awaitable));
  if (ec) {
    guard.armed = false;
    co_return base::err(cdp_closed_error());
  }
  inner.wake->signal.notify();
  auto outcome = co_await reply.receive();
  // A slot closed without an outcome leaves the guard armed: the id is reported as abandoned.
  if (!outcome) co_return base::err(cdp_closed_error());
  guard.armed = false;
  co_return std::move(*outcome);
}

awaitable<model::Result<void>> queue_and_ack(detail::ClientInner& inner, Outbound& item,
                                      detail::OneshotReceiver<model::Result<void>>& ack) {
  auto [ec] = co_await inner.outbound->async_send(error_code{}, std::move(item), asio::as_tuple(use_awaitable));
  if (ec) co_return base::err(cdp_closed_error());
  inner.wake->signal.notify();
  auto outcome = co_await ack.receive();
  if (!outcome) co_return base::err(cdp_closed_error());
  co_return std::move(*outcome);
}

awaitable<detail::JoinOutcome> join(std::shared_ptr<detail::OneshotState<detail::JoinOutcome>> state) {
  detail::OneshotReceiver<detail::JoinOutcome> rx(std::move(state));
  auto outcome = co_await rx.receive();
  if (!outcome) {
    detail::JoinOutcome lost;
    lost.abnormal = "task ended without an outcome";
    co_return lost;
  }
  co_return std::move(*outcome);
}

}  // namespace

awaitable<model::Result<CdpClient>> CdpClient::connect(std::string url) {
  TransportSettings settings;
  co_return co_await connect_with(std::move(url), settings);
}

awaitable<model::Result<CdpClient>> CdpClient::connect_with(std::string url, TransportSettings settings) {
  auto target = parse_endpoint(url);
  if (!target) co_return base::err(std::move(target).error());
  auto exec = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(exec);
  std::shared_ptr<asio::ssl::context> tls;
  if (target.value().tls) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // The system trust store ($SSL_CERT_FILE / $SSL_CERT_DIR are honoured by OpenSSL).
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
  }
  asio::steady_timer timer(exec);
  timer.expires_at(deadline_after(settings.connect_timeout));
  const Target& endpoint = target.value();
  auto outcome = co_await (open_socket(endpoint, strand, tls) || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (outcome.index() == 1) {
    co_return base::err(cdp_error("kestrane.browser.cdp_connect", "browser endpoint connection exceeded its deadline"));
  }
  auto connected = std::move(std::get<0>(outcome));
  if (!connected) co_return base::err(std::move(connected).error());

  auto inner = std::make_shared<detail::ClientInner>();
  inner->settings = settings;
  inner->wake = std::make_shared<detail::TaskWake>();
  inner->outbound = std::make_shared<OutboundChannel>(exec, kOutboundCapacity);
  inner->cancellations = std::make_shared<detail::Cancellations>();
  inner->cancellations->wake = inner->wake;
  inner->events = EventBus::create(kEventInboxCapacity);
  inner->proxy_connections = std::make_shared<async::Semaphore>(kProxyConnectionPermits);
  auto& ws = connected.value().ws;
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws)) {
    spawn_transport(*inner, std::move(*plain), strand);
  } else {
    spawn_transport(*inner, std::move(std::get<std::unique_ptr<TlsWs>>(ws)), strand);
  }
  co_return CdpClient(std::move(inner));
}

awaitable<model::Result<void>> CdpClient::close() const {
  co_return co_await close_with_timeout(inner_->settings.close_call_timeout);
}

awaitable<model::Result<void>> CdpClient::close_with_timeout(Duration timeout) const {
  auto inner = inner_;
  auto exec = co_await asio::this_coro::executor;
  std::optional<KestraneError> send_error;
  bool send_timed_out = false;
  {
    asio::steady_timer timer(exec);
    timer.expires_at(deadline_after(timeout));
    Outbound item = detail::OutboundClose{};
    auto sent = co_await (inner->outbound->async_send(error_code{}, std::move(item), asio::as_tuple(use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(use_awaitable)));
    if (sent.index() == 1) {
      send_error = cdp_error("kestrane.browser.cdp_close_timeout", "CDP transport shutdown exceeded its deadline");
      send_timed_out = true;
    } else if (std::get<0>(std::get<0>(sent))) {
      send_error = cdp_closed_error();
    } else {
      inner->wake->signal.notify();
    }
  }
  std::optional<detail::TaskHandle> handle;
  {
    std::lock_guard lock(inner->task_mutex);
    handle.swap(inner->task);
  }
  if (!handle) {
    if (send_error) co_return base::err(std::move(*send_error));
    co_return model::Result<void>();
  }
  if (send_timed_out) {
    handle->request_cancel();
    co_await join(handle->joined);
    co_return base::err(std::move(*send_error));
  }
  model::Result<void> outcome;
  asio::steady_timer timer(exec);
  timer.expires_at(deadline_after(timeout));
  auto ended = co_await (join(handle->joined) || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (ended.index() == 1) {
    handle->request_cancel();
    co_await join(handle->joined);
    outcome = base::err(cdp_error("kestrane.browser.cdp_close_timeout", "CDP transport task did not stop"));
  } else {
    detail::JoinOutcome& joined = std::get<0>(ended);
    if (joined.returned) {
      outcome = std::move(*joined.returned);
    } else {
      outcome = base::err(cdp_task_error(joined.abnormal));
    }
  }
  if (send_error) co_return base::err(std::move(*send_error));
  co_return outcome;
}

awaitable<model::Result<json::Value>> CdpClient::command(std::string method, json::Value params,
                                                         std::optional<std::string> session_id) const {
  co_return co_await command_with_timeout(std::move(method), std::move(params), std::move(session_id),
                                          kDefaultCommandTimeout);
}

awaitable<model::Result<json::Value>> CdpClient::command_with_timeout(std::string method, json::Value params,
                                                                      std::optional<std::string> session_id,
                                                                      Duration timeout) const {
  auto inner = inner_;
  const std::uint64_t id = inner->next_id.fetch_add(1);
  auto [tx, rx] = detail::make_oneshot<model::Result<base::json::Value>>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline_after(timeout));
  Outbound item = detail::OutboundCommand{method, std::move(session_id), std::move(params), id, std::move(tx)};
  auto outcome = co_await (queue_and_wait(*inner, item, rx, id) || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (outcome.index() == 1) {
    co_return base::err(with_command_details(
        cdp_error("kestrane.browser.cdp_timeout", "CDP command `" + diagnostic_method(method) + "` exceeded its deadline"),
        method, id));
  }
  model::Result<base::json::Value> result = std::move(std::get<0>(outcome));
  if (!result) co_return base::err(with_command_details(std::move(result).error(), method, id));
  co_return std::move(result).value();
}

awaitable<model::Result<void>> CdpClient::command_no_wait(std::string method, json::Value params,
                                                          std::optional<std::string> session_id) const {
  auto inner = inner_;
  const std::uint64_t id = inner->next_id.fetch_add(1);
  // Encoded here so the transport task only writes.
  std::string text = encode_command(id, method, params, session_id);
  auto [tx, rx] = detail::make_oneshot<model::Result<void>>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline_after(inner->settings.no_wait_timeout));
  Outbound item = detail::OutboundEncoded{std::move(text), std::move(tx)};
  auto outcome = co_await (queue_and_ack(*inner, item, rx) || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (outcome.index() == 1) {
    co_return base::err(with_command_details(
        cdp_error("kestrane.browser.cdp_timeout",
                  "CDP command `" + diagnostic_method(method) + "` could not be sent before its deadline"),
        method, id));
  }
  model::Result<void> result = std::move(std::get<0>(outcome));
  if (!result) co_return base::err(with_command_details(std::move(result).error(), method, id));
  co_return model::Result<void>();
}

PageEvents CdpClient::page_events(std::string_view session_id) const { return inner_->events.page_events(session_id); }

bool CdpClient::owned_browser() const { return inner_->owned_browser.load(); }
void CdpClient::set_owned_browser(bool owned) const { inner_->owned_browser.store(owned); }
std::shared_ptr<async::Semaphore> CdpClient::proxy_connections() const { return inner_->proxy_connections; }

std::string CdpClient::debug_string() const {
  std::ostringstream out;
  bool task;
  {
    std::lock_guard lock(inner_->task_mutex);
    task = inner_->task.has_value();
  }
  out << "CdpClient { inner: ClientInner { next_id: " << inner_->next_id.load()
      << ", owned_browser: " << (inner_->owned_browser.load() ? "true" : "false")
      << ", outbound: Sender { capacity: " << kOutboundCapacity << " }, cancellations: UnboundedSender"
      << ", events: EventBus { capacity: " << inner_->events.capacity << " }"
      << ", proxy_connections: Semaphore { permits: " << inner_->proxy_connections->available_permits() << " }"
      << ", task: " << (task ? "Some(JoinHandle)" : "None") << " } }";
  return out.str();
}

KestraneError CdpClient::shape_error(std::string_view method, std::string_view reader_text) {
  return cdp_error("kestrane.browser.cdp_shape",
                   "failed to decode CDP response `" + diagnostic_method(method) + "`: " + std::string(reader_text))
      .with_detail("cdpMethod", std::string(method));
}

}  // namespace kestrane::chromium
