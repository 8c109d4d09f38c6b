#include "testing/fake_devtools_peer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json/reader.hpp"

namespace kestrane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// One outbound step for a connection; payload is used only by text and binary.
struct Action {
  enum Kind { text, binary, close, drop } kind;
  std::string payload;
};

// Type-erased access to the current connection's WebSocket.
struct Connection {
  // Lets Impl hold a plain or a TLS WebSocket through one pointer.
  virtual ~Connection() = default;
  virtual void perform(Action action) = 0;
};

}  // namespace

// State shared by the test threads and the peer thread.
struct FakeDevToolsPeer::Impl {
  FakePeerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  // Guards frames, upgrades, close_received, disconnected and handler; changed is notified after
  // each change so waiters recheck.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<PeerFrame> frames;
  std::vector<std::string> upgrades;
  bool close_received = false;
  bool disconnected = false;
  Handler handler;
  std::shared_ptr<Connection> current;        // touched on the peer thread only
  std::deque<Action> early;                   // sent before the first connection exists (peer thread)
  // Kept only so these sockets stay open; the client then waits on an upgrade that never comes.
  std::vector<std::shared_ptr<void>> parked;  // sockets that are never answered

  // The frame is stored before the handler runs, and the handler is copied under the lock but
  // called outside it, so a handler that calls send_text, on_message or received does not block on
  // the non-recursive mutex.
  void record(PeerFrame frame, FakeDevToolsPeer& self) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      frames.push_back(frame);
      h = handler;
    }
    changed.notify_all();
    if (h) h(self, frame);
  }
};

namespace {

// Serializes writes: Beast allows one pending write per stream, so perform only queues, and next
// starts an action only after the previous one completes.
template <class WS>
struct WsConnection : Connection, std::enable_shared_from_this<WsConnection<WS>> {
  explicit WsConnection(std::unique_ptr<WS> w) : ws(std::move(w)) {}
  std::unique_ptr<WS> ws;
  std::deque<Action> queue;
  bool writing = false;

  void perform(Action action) override {
    queue.push_back(std::move(action));
    if (!writing) next();
  }
  void next() {
    if (queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    // self keeps the connection alive until the completion runs; the action is shared so its
    // payload buffer outlives the write.
    auto self = this->shared_from_this();
    auto action = std::make_shared<Action>(std::move(queue.front()));
    queue.pop_front();
    switch (action->kind) {
      case Action::text:
      case Action::binary:
        ws->text(action->kind == Action::text);
        // Write and close errors are ignored so the queue keeps draining.
        ws->async_write(asio::buffer(action->payload), [self, action](error_code, std::size_t) { self->next(); });
        break;
      case Action::close: ws->async_close(websocket::close_code::normal, [self](error_code) { self->next(); }); break;
      // Closes the raw socket with no close frame and discards queued actions; writing is reset so
      // a later perform starts again.
      case Action::drop: {
        error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
        queue.clear();
        writing = false;
        break;
      }
    }
  }
};

// Method and target on the first line, then each header as "Name: value", all ending in CRLF; the
// HTTP version and body are left out.
std::string request_text(const http::request<http::string_body>& req) {
  std::string out = std::string(req.method_string()) + " " + std::string(req.target()) + "\r\n";
  for (const auto& field : req) out += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
  return out;
}

// Handles one connection from the HTTP upgrade request to the end of its reads; buffer holds any
// bytes already read from the stream.
template <class WS>
awaitable<void> serve_ws(FakeDevToolsPeer::Impl& impl, FakeDevToolsPeer& self, std::unique_ptr<WS> ws,
                         beast::flat_buffer buffer) {
  http::request<http::string_body> req;
  auto [rec, rn] = co_await http::async_read(ws->next_layer(), buffer, req, asio::as_tuple(use_awaitable));
  (void)rn;
  if (rec) co_return;
  {
    std::lock_guard lock(impl.mutex);
    impl.upgrades.push_back(request_text(req));
  }
  impl.changed.notify_all();
  // Refusal answers with the status as HTTP/1.1 and body "refused"; returning then destroys the
  // stream and closes the socket.
  if (impl.options.refuse_status != 0) {
    http::response<http::string_body> res{static_cast<http::status>(impl.options.refuse_status), 11};
    res.body() = "refused";
    res.prepare_payload();
    co_await http::async_write(ws->next_layer(), res, asio::as_tuple(use_awaitable));
    co_return;
  }
  // Zero removes Beast's limit on incoming message size.
  ws->read_message_max(0);
  auto [aec] = co_await ws->async_accept(req, asio::as_tuple(use_awaitable));
  if (aec) co_return;
  // Catches a close frame seen during a read, before the read itself fails with closed.
  ws->control_callback([&impl](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    {
      std::lock_guard lock(impl.mutex);
      impl.close_received = true;
    }
    impl.changed.notify_all();
  });
  auto conn = std::make_shared<WsConnection<WS>>(std::move(ws));
  // Each new connection replaces the previous one as the target of send_* and drop_connection.
  impl.current = conn;
  // The client may finish its handshake before this coroutine resumes; what a test sent meanwhile goes first.
  for (auto early = std::exchange(impl.early, {}); !early.empty(); early.pop_front()) {
    conn->perform(std::move(early.front()));
  }
  std::size_t count = 0;
  while (true) {
    // With stop_reading_after = 2, two messages are recorded and the coroutine then waits on a
    // timer set to the latest time point, so it only ends when io is stopped.
    if (impl.options.stop_reading_after && count >= *impl.options.stop_reading_after) {
      // Hold the connection open without reading.
      asio::steady_timer forever(impl.io, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::as_tuple(use_awaitable));
      co_return;
    }
    beast::flat_buffer data;
    auto [ec, n] = co_await conn->ws->async_read(data, asio::as_tuple(use_awaitable));
    (void)n;
    // Any read error ends the session; closed means a close handshake completed, anything else
    // counts only as a disconnect.
    if (ec) {
      {
        std::lock_guard lock(impl.mutex);
        if (ec == websocket::error::closed) impl.close_received = true;
        impl.disconnected = true;
      }
      impl.changed.notify_all();
      co_return;
    }
    ++count;
    // got_text tells whether the message arrived as text or as binary.
    impl.record(PeerFrame{conn->ws->got_text(), beast::buffers_to_string(data.data())}, self);
  }
}

// A failed TLS handshake is reported as a disconnect without an upgrade being recorded.
awaitable<void> serve_tls(FakeDevToolsPeer::Impl& impl, FakeDevToolsPeer& self,
                          std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws) {
  auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
  if (hec) {
    {
      std::lock_guard lock(impl.mutex);
      impl.disconnected = true;
    }
    impl.changed.notify_all();
    co_return;
  }
  co_await serve_ws(impl, self, std::move(ws), beast::flat_buffer());
}

// Loops until accept fails, which happens once the acceptor is closed or io is stopped.
awaitable<void> accept_loop(FakeDevToolsPeer::Impl& impl, FakeDevToolsPeer& self) {
  while (true) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    if (impl.options.never_answer) {
      impl.parked.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      continue;
    }
    {
      std::lock_guard lock(impl.mutex);
      // Reset per answered connection so wait_for_disconnect waits for this one; parked
      // connections leave it untouched.
      impl.disconnected = false;
    }
    if (impl.tls) {
      using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto ws = std::make_unique<WS>(beast::tcp_stream(std::move(socket)), *impl.tls);
      asio::co_spawn(impl.io, serve_tls(impl, self, std::move(ws)), asio::detached);
    } else {
      using WS = websocket::stream<beast::tcp_stream>;
      auto ws = std::make_unique<WS>(beast::tcp_stream(std::move(socket)));
      asio::co_spawn(impl.io, serve_ws(impl, self, std::move(ws), beast::flat_buffer()), asio::detached);
    }
  }
}

}  // namespace

FakeDevToolsPeer::FakeDevToolsPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Loads the certificate chain, then the key, stopping at the first error; then listens on port 0
// so the system picks a free port.
base::Result<std::unique_ptr<FakeDevToolsPeer>, std::string> FakeDevToolsPeer::start(FakePeerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (!options.tls_cert_file.empty()) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    error_code ec;
    impl->tls->use_certificate_chain_file(options.tls_cert_file, ec);
    if (!ec) impl->tls->use_private_key_file(options.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) return base::err("TLS identity: " + ec.message());
  }
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(64, ec);
  if (ec) return base::err("listen: " + ec.message());
  std::unique_ptr<FakeDevToolsPeer> peer(new FakeDevToolsPeer(std::move(impl)));
  FakeDevToolsPeer* self = peer.get();
  // Default responder: any message with a JSON id gets an empty result; messages with no id, or no
  // valid JSON, get nothing.
  self->impl_->handler = [](FakeDevToolsPeer& p, const PeerFrame& f) {
    if (auto id = id_of(f.payload)) p.send_text(empty_reply(*id));
  };
  // The accept loop is queued before the thread starts, so io.run has work and does not return at
  // once.
  asio::co_spawn(self->impl_->io, accept_loop(*self->impl_, *self), asio::detached);
  // self points into the heap object; the destructor joins this thread before that object goes
  // away.
  self->impl_->thread = std::thread([self] { self->impl_->io.run(); });
  return peer;
}

// Stopping io abandons pending coroutines and queued actions; join then waits for the handler in
// progress, if any, to return.
FakeDevToolsPeer::~FakeDevToolsPeer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Reads the port actually bound, since start binds port 0.
std::uint16_t FakeDevToolsPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeDevToolsPeer::url(const std::string& host) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(port()) +
         "/devtools/browser/fake";
}

void FakeDevToolsPeer::on_message(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// A null handler is skipped by record, so frames are still stored.
void FakeDevToolsPeer::silent() { on_message(nullptr); }

namespace {
// Moves the action onto the peer thread, the only thread that touches current and early.
void post_action(FakeDevToolsPeer::Impl& impl, Action action) {
  asio::post(impl.io, [&impl, action = std::move(action)]() mutable {
    if (impl.current) {
      impl.current->perform(std::move(action));
    } else {
      impl.early.push_back(std::move(action));
    }
  });
}
}  // namespace

void FakeDevToolsPeer::send_text(std::string text) { post_action(*impl_, Action{Action::text, std::move(text)}); }
void FakeDevToolsPeer::send_binary(std::string bytes) { post_action(*impl_, Action{Action::binary, std::move(bytes)}); }
void FakeDevToolsPeer::send_close() { post_action(*impl_, Action{Action::close, {}}); }
void FakeDevToolsPeer::drop_connection() { post_action(*impl_, Action{Action::drop, {}}); }

// Returns a copy, so the caller can read it while the peer keeps recording.
std::vector<PeerFrame> FakeDevToolsPeer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::vector<std::string> FakeDevToolsPeer::upgrade_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}

bool FakeDevToolsPeer::close_frame_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_received;
}

// Counts every frame since start, across connections, since frames are never cleared; false means
// the timeout passed first.
bool FakeDevToolsPeer::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->frames.size() >= count; });
}

bool FakeDevToolsPeer::wait_for_disconnect(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->disconnected; });
}

// Returns nullopt when the text is not JSON; otherwise whatever reading "id" as an unsigned number
// yields.
std::optional<std::uint64_t> FakeDevToolsPeer::id_of(const std::string& message) {
  auto v = base::json::parse(message);
  if (!v) return std::nullopt;
  return v.value()["id"].as_u64();
}

std::string FakeDevToolsPeer::method_of(const std::string& message) {
  auto v = base::json::parse(message);
  if (!v) return {};
  const auto* m = v.value()["method"].as_string();
  return m ? m->str() : std::string();
}

// For id 7 this gives {"id":7,"result":{}}.
std::string FakeDevToolsPeer::empty_reply(std::uint64_t id) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":{}}";
}

// --- test PKI ---------------------------------------------------------------------------------

namespace {

// Frees whatever was allocated, also when make_cert stops halfway; both free functions accept
// null.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// The context carries issuer and subject so extensions that refer to them can be built; the
// extension is appended last and freed here because X509_add_ext stores a copy.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// P-256 key, X.509 v3 (version field 2), valid from an hour ago for 30 days; with no issuer the
// certificate signs itself with its own key.
bool make_cert(KeyAndCert& out, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial,
               const std::string& alt_names = "DNS:localhost,IP:127.0.0.1") {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  if (!out.key || !out.cert) return false;
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400L * 30);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(signer));
  // The CA gets critical CA:TRUE and certificate and CRL signing; the leaf gets the subject
  // alternative names and serverAuth.
  if (ca) {
    if (!add_ext(out.cert, signer, NID_basic_constraints, "critical,CA:TRUE")) return false;
    if (!add_ext(out.cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign")) return false;
  } else {
    if (!add_ext(out.cert, signer, NID_subject_alt_name, alt_names.c_str())) return false;
    if (!add_ext(out.cert, signer, NID_ext_key_usage, "serverAuth")) return false;
  }
  return X509_sign(out.cert, issuer_key ? issuer_key : out.key, EVP_sha256()) > 0;
}

// Writes the certificate when one is given, otherwise the private key unencrypted; an existing
// file is truncated.
bool write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

}  // namespace

base::Result<TestPki, std::string> make_test_pki(const std::string& dir,
                                                 const std::vector<std::string>& extra_dns_names) {
  KeyAndCert ca, leaf;
  std::string alt_names = "DNS:localhost,IP:127.0.0.1";
  for (const auto& name : extra_dns_names) alt_names += ",DNS:" + name;
  if (!make_cert(ca, "Kestrane Test CA", nullptr, nullptr, true, 1))
    return base::err(std::string("CA creation failed"));
  if (!make_cert(leaf, "localhost", ca.cert, ca.key, false, 2, alt_names)) {
    return base::err(std::string("leaf creation failed"));
  }
  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  if (!write_pem(pki.ca_file, ca.cert, nullptr) || !write_pem(pki.cert_file, leaf.cert, nullptr) ||
      !write_pem(pki.key_file, nullptr, leaf.key)) {
    return base::err(std::string("writing PEM files failed"));
  }
  return pki;
}

}  // namespace kestrane::testing
