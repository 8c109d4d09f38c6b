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
  std::string received;   // every byte the server sent
  bool closed = false;    // the server closed the connection (false: still open when `wait` ran out)
};

// Connects to 127.0.0.1:port, sends `request` verbatim and reads until the server closes the connection
// or `wait` has passed (then the connection is dropped). Errors: connect or send failures.
base::Result<RawExchange, std::string> raw_http_exchange(std::uint16_t port, std::string_view request,
                                                         std::chrono::milliseconds wait = std::chrono::seconds(10));

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                           // chunked framing removed

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Parses a complete response (status line, headers, body by Content-Length, chunked or to the end).
base::Result<HttpResponse, std::string> parse_http_response(std::string_view raw);

// GET `target` with "Connection: close" and the given Host header; the response must complete within `wait`.
base::Result<HttpResponse, std::string> http_get(std::uint16_t port, std::string_view target,
                                                 std::string_view host = "127.0.0.1",
                                                 std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace kestrane::testing
