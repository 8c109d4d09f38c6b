// A scripted HTTP/1.1 server on 127.0.0.1 for tests: static bodies, redirects, any status, slow and
// never-finishing responses, malformed raw replies, a request log and per-path hit counters.
//
// It listens on 127.0.0.1 only. "localhost" resolves to loopback too, so the same server serves a page
// on one host name with frames on the other: url("/frame", "localhost") (the Host header tells them
// apart in the log). Handlers run on the server's own thread (a slow handler delays every connection;
// never call stop() from one); everything else is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "testing/http_client.hpp"

namespace kestrane::testing {

struct HttpRequest {
  std::string method;
  std::string target;   // as sent, query included
  std::string path;     // the target up to "?"
  HttpHeaders headers;  // in order, names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// What the server sends for a route.
struct HttpReply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";  // empty: no Content-Type header
  std::string body;
  HttpHeaders headers;  // extra headers, sent as given

  std::chrono::milliseconds delay{0};        // before the status line is sent
  std::vector<std::string> chunks;           // non-empty: a chunked body made of these (body is ignored)
  std::chrono::milliseconds chunk_delay{0};  // before each chunk
  // Sends the head and what body there is (chunked), then holds the connection open without finishing
  // until the server stops.
  bool never_finish = false;
  // Sends nothing at all and holds the connection open until the server stops.
  bool never_respond = false;
  // Sent verbatim instead of a formatted response (after `delay`); the connection is closed after it.
  std::optional<std::string> raw;

  static HttpReply text(std::string body, std::string content_type = "text/html; charset=utf-8", int status = 200);
  static HttpReply redirect(std::string location, int status = 302);
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpServer();
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and starts serving on a background thread.
  base::Result<void, std::string> start();
  // Stops accepting, aborts open connections (never-finishing ones included) and joins the thread.
  // The log stays readable. Idempotent.
  void stop();

  std::uint16_t port() const;
  // "http://<host>:<port>"; `host` must resolve to loopback.
  std::string origin(std::string_view host = "127.0.0.1") const;
  // origin(host) + path (which starts with "/").
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Routes match the request's path (the target without its query); the last one set for a path wins.
  void serve(std::string path, HttpReply reply);
  void serve(std::string path, std::string body, std::string content_type = "text/html; charset=utf-8");
  void redirect(std::string path, std::string location, int status = 302);
  void handle(std::string path, Handler handler);
  // For paths without a route (default: 404 "not found").
  void handle_unrouted(Handler handler);

  // Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // Requests received for `path` (any query).
  std::size_t hits(std::string_view path) const;
  // Waits until `path` has had at least `count` requests; false if `timeout` passed first.
  bool wait_for_hits(std::string_view path, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_log();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrane::testing
