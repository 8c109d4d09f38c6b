// The WebSocket of one DevTools connection, plain or over TLS, behind one small interface: the
// transport loop above it is compiled once, and Beast stays inside stream.cpp.
//
// Thread safety: owned by the transport task. At most one read and one write (a message or the close
// frame) are in flight at once, all started on the strand `open_stream` was given; `close_socket`
// runs on that strand too.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chromium/transport/endpoint.hpp"
#include "chromium/transport/router.hpp"
#include "model/result.hpp"

namespace kestrane::chromium {

class WireStream {
 public:
  virtual ~WireStream() = default;

  // The next whole message. A close frame from the browser comes back as a message of kind `close`;
  // the end of the stream fails with "kestrane.browser.cdp_closed", a message above kMaxMessageBytes
  // with `message_limit_error`, every other failure (invalid UTF-8 included) with `websocket_error`.
  virtual boost::asio::awaitable<model::Result<InboundMessage>> read() = 0;
  // One text message, written and flushed.
  virtual boost::asio::awaitable<model::Result<void>> write_text(const std::string& text) = 0;
  // A close frame with neither status code nor reason, written straight to the socket so that
  // nothing waits for the browser's answering frame.
  virtual boost::asio::awaitable<model::Result<void>> write_close_frame() = 0;
  // Ends a pending read or write at once.
  virtual void close_socket() = 0;
};

// Resolves the host, connects, runs the TLS handshake (for "wss") and the WebSocket handshake, all
// on `strand`, with no deadline of its own. Failures are "kestrane.browser.cdp_connect".
boost::asio::awaitable<model::Result<std::unique_ptr<WireStream>>> open_stream(const Endpoint& endpoint,
                                                                               boost::asio::any_io_executor strand);

}  // namespace kestrane::chromium
