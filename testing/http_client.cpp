/*
 * Implements the blocking loopback test client: HttpConnection owns one TCP socket and accumulates
 * every byte it receives, and parse_http_response turns a complete byte string into status,
 * headers and a de-framed body. The internal exchange helper opens a connection, sends the request
 * and reads until a completion predicate accepts the bytes, the peer closes, or the deadline
 * passes. raw_http_exchange passes no predicate, so it always reads to close or timeout. http_get
 * passes response_complete, which reuses the parser to stop as soon as a framed response is whole.
 */
#include "testing/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <utility>

#include "base/ascii.hpp"

namespace kestrane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Strips only spaces and tabs from both ends, so a header line "Name:  v \t" yields the value "v".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A response is complete once its head is and its body is framed by Content-Length or chunking and
// fully there; without framing it ends when the connection does.
bool response_complete(std::string_view raw) {
  // The parser fails while the head or a framed body is still partial, so a successful parse
  // already means a chunked or Content-Length body is whole.
  auto parsed = parse_http_response(raw);
  if (!parsed) return false;
  if (auto encoding = parsed->header("Transfer-Encoding"); encoding && base::ascii_iequals(*encoding, "chunked")) {
    return true;
  }
  // Without either framing header the parse succeeds as soon as the head arrives, so false is
  // returned and the caller must wait for the close.
  return parsed->header("Content-Length").has_value();
}

}  // namespace

// Linear scan in header order, so with duplicates such as two "X-Twice" headers the first value is
// returned.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (base::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

namespace {

// `complete` tells when enough has arrived (servers may keep the connection open after a response).
base::Result<RawExchange, std::string> exchange(std::uint16_t port, std::string_view request,
                                                std::chrono::milliseconds wait,
                                                const std::function<bool(std::string_view)>& complete) {
  // The connection is a local, so its socket is closed when this function returns, whichever path
  // it takes.
  KESTRANE_TRY_ASSIGN(HttpConnection connection, HttpConnection::open(port));
  KESTRANE_TRY(connection.send(request));
  const auto deadline = Clock::now() + wait;
  // An empty predicate never reports completion, so the loop runs until read_some fails on close
  // or on the deadline.
  while (!(complete && complete(connection.received()))) {
    // The remaining time is recomputed each pass, so many small reads together still respect one
    // overall deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!connection.read_some(left)) break;
  }
  return RawExchange{connection.received(), connection.closed()};
}

}  // namespace

base::Result<HttpConnection, std::string> HttpConnection::open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::err(std::string("socket: ") + std::strerror(errno));
  // Wrapping the descriptor before connect means the destructor closes it on the connect-failure
  // return below.
  HttpConnection connection(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::err("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  return connection;
}

HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), received_(std::move(other.received_)), closed_(other.closed_) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    // Any socket already held is closed before taking over the other's, so assignment never leaks
    // a descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    received_ = std::move(other.received_);
    closed_ = other.closed_;
  }
  return *this;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void, std::string> HttpConnection::send(std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal, and the
    // loop resends the unsent tail after a partial write.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err(std::string("send: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

bool HttpConnection::read_some(std::chrono::milliseconds wait) { return read_some_until(Clock::now() + wait); }

bool HttpConnection::read_some_until(Clock::time_point deadline) {
  if (closed_) return false;
  for (;;) {
    // The poll timeout is recomputed from the fixed deadline each pass, so an EINTR retry or an
    // empty wakeup does not extend the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    // A zero return (timeout) also loops, and the next pass then sees no time left and returns
    // false.
    if (ready <= 0) continue;
    char buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    // recv returning 0 is an orderly close; any other error except EINTR or EAGAIN is treated as a
    // reset, and both mark the connection closed for good.
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      closed_ = true;  // end of stream or reset
      return false;
    }
  }
}

bool HttpConnection::read_until(std::string_view needle, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::size_t searched = 0;
  for (;;) {
    // The search restarts needle.size() bytes before the old end, so a needle split across two
    // reads is still found; for example, with 100 bytes already searched and a 9-byte needle it
    // resumes at offset 91.
    auto from = searched >= needle.size() ? searched - needle.size() : 0;
    if (received_.find(needle, from) != std::string::npos) return true;
    searched = received_.size();
    if (!read_some_until(deadline)) return false;
  }
}

bool HttpConnection::read_until_closed(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  // Reads until closed or until the shared deadline passes; the result distinguishes the two cases
  // through closed_.
  while (read_some_until(deadline)) {
  }
  return closed_;
}

base::Result<RawExchange, std::string> raw_http_exchange(std::uint16_t port, std::string_view request,
                                                         std::chrono::milliseconds wait) {
  return exchange(port, request, wait, nullptr);
}

base::Result<HttpResponse, std::string> parse_http_response(std::string_view raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return base::err(std::string("incomplete response head"));
  std::string_view head = raw.substr(0, head_end);
  std::string_view rest = raw.substr(head_end + 4);

  HttpResponse response;
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // The status code must sit right after the 9-character version prefix; "HTTP/1.1 404 Not Found"
  // yields 404, and a short or non-numeric code is rejected.
  if (status_line.substr(0, 9) != "HTTP/1.1 " && status_line.substr(0, 9) != "HTTP/1.0 ") {
    return base::err("bad status line: " + std::string(status_line));
  }
  auto code = status_line.substr(9, 3);
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), response.status);
  if (ec != std::errc() || ptr != code.data() + code.size()) {
    return base::err("bad status line: " + std::string(status_line));
  }
  // line_end still points at the end of the status line, so each pass skips past the previous
  // CRLF; a head with only a status line has no headers.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return base::err("bad header line: " + std::string(line));
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }

  auto encoding = response.header("Transfer-Encoding");
  if (encoding && base::ascii_iequals(*encoding, "chunked")) {
    for (;;) {
      auto size_end = rest.find("\r\n");
      if (size_end == std::string_view::npos) return base::err(std::string("incomplete chunked body"));
      std::size_t size = 0;
      // The size ends at a chunk extension or at CR and is read as hexadecimal, so "1a;x\r\n"
      // gives 26.
      auto size_text = rest.substr(0, rest.find_first_of(";\r"));
      auto [p, e] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (e != std::errc() || p != size_text.data() + size_text.size()) {
        return base::err("bad chunk size: " + std::string(size_text));
      }
      rest.remove_prefix(size_end + 2);
      // The zero-size chunk ends the body; any trailer after it is not examined.
      if (size == 0) break;
      // Each chunk's data must be followed by CRLF; otherwise the body counts as incomplete.
      if (rest.size() < size + 2 || rest.substr(size, 2) != "\r\n") {
        return base::err(std::string("incomplete chunked body"));
      }
      response.body.append(rest.substr(0, size));
      rest.remove_prefix(size + 2);
    }
  } else if (auto length = response.header("Content-Length")) {
    std::size_t size = 0;
    auto [p, e] = std::from_chars(length->data(), length->data() + length->size(), size);
    if (e != std::errc() || p != length->data() + length->size()) return base::err("bad Content-Length: " + *length);
    if (rest.size() < size) return base::err(std::string("incomplete body"));
    // Bytes beyond Content-Length, such as a pipelined next response, are left out of the body.
    response.body = std::string(rest.substr(0, size));
  } else {
    response.body = std::string(rest);
  }
  return response;
}

base::Result<HttpResponse, std::string> http_get(std::uint16_t port, std::string_view target, std::string_view host,
                                                 std::chrono::milliseconds wait) {
  std::string request =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n";
  KESTRANE_TRY_ASSIGN(RawExchange got, exchange(port, request, wait, response_complete));
  // Either the response framed itself completely or the server closed the connection; a timeout
  // with a partial, still-open response is an error.
  if (!got.closed && !response_complete(got.received)) {
    return base::err("GET " + std::string(target) + ": the response did not complete");
  }
  return parse_http_response(got.received);
}

}  // namespace kestrane::testing
