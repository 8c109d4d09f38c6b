// A minimal blocking HTTP/1.1 client for tests on 127.0.0.1: raw exchanges (to see framing and
// connection behaviour byte for byte) and a simple GET that decodes the response.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kestrane::testing {

struct RawExchange {
  std::string received;  // every byte the server sent
  bool closed = false;   // the server closed the connection (false: still open when `wait` ran out)
};

// Connects to 127.0.0.1:port, sends `request` verbatim and reads until the server closes the connection
// or `wait` has passed (then the connection is dropped). Errors: connect or send failures.
base::Result<RawExchange, std::string> raw_http_exchange(std::uint16_t port, std::string_view request,
                                                         std::chrono::milliseconds wait = std::chrono::seconds(10));

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (ASCII case-insensitive).
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// One client connection to 127.0.0.1, for tests that watch a response arrive piece by piece.
class HttpConnection {
 public:
  static base::Result<HttpConnection, std::string> open(std::uint16_t port);
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  ~HttpConnection();

  base::Result<void, std::string> send(std::string_view bytes);
  // Reads until what has been received contains `needle`; false if `wait` passed or the peer closed first.
  bool read_until(std::string_view needle, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Reads until the peer closes the connection; false if `wait` passed first.
  bool read_until_closed(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Reads what is available, waiting at most `wait` for something; false if nothing came or the peer closed.
  bool read_some(std::chrono::milliseconds wait);
  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}
  bool read_some_until(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in order, names as sent
  std::string body;     // chunked framing removed

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// Parses a complete response (status line, headers, body by Content-Length, chunked or to the end).
base::Result<HttpResponse, std::string> parse_http_response(std::string_view raw);

// GET `target` with "Connection: close" and the given Host header; the response must complete within `wait`.
base::Result<HttpResponse, std::string> http_get(std::uint16_t port, std::string_view target,
                                                 std::string_view host = "127.0.0.1",
                                                 std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace kestrane::testing
