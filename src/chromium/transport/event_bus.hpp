// Fan-out of DevTools events into bounded inboxes, one per subscriber.
//
//   EventSender channel = EventSender::create(16384, kEventChannelBytes);
//   CdpEventReceiver rx = channel.subscribe();
//   channel.send(event, size);                    // never waits for a reader
//   auto next = co_await rx.recv();               // event, or Lagged{n} / Closed
//
// A full inbox evicts its oldest events and reports how many were lost before anything else.
//
// Thread safety: senders and receivers may be used from any thread; one receive per receiver at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/inbox.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace kestrane::chromium {

inline constexpr std::uint64_t kEventChannelBytes = 134217728;  // 128 MiB of message text per inbox
inline constexpr std::uint64_t kEventInboxCapacity = 16384;

// One routed event; its parts are shared by every inbox it reaches.
struct CdpEvent {
  std::shared_ptr<const std::string> method;
  std::shared_ptr<const base::json::Value> params;
  std::shared_ptr<const std::string> session_id;  // null when the event carried none

  const std::string& method_name() const { return *method; }
  const base::json::Value& params_value() const { return *params; }
};

struct EventRecvError {
  enum class Kind { lagged, closed };
  Kind kind = Kind::closed;
  std::uint64_t count = 0;  // events lost, for lagged
  // "channel lagged by 3", "channel closed"
  std::string text() const;
  friend bool operator==(const EventRecvError&, const EventRecvError&) = default;
};

namespace detail {
class Subscribers;
}  // namespace detail

// Immediate take from an inbox.
struct TryRecvEmpty {};
using TryRecv = std::variant<CdpEvent, EventRecvError, TryRecvEmpty>;

class CdpEventReceiver {
 public:
  CdpEventReceiver() = default;
  explicit CdpEventReceiver(std::shared_ptr<async::InboxReceiver<CdpEvent>> inbox) : inbox_(std::move(inbox)) {}

  // The next event, or a lag report, or closed once the inbox is closed and drained. Abandoning a
  // pending receive loses nothing.
  boost::asio::awaitable<base::Result<CdpEvent, EventRecvError>> recv();
  TryRecv try_recv();
  // Queue length, plus one while a lag report is pending.
  std::uint64_t pending_len() const;

 private:
  std::shared_ptr<async::InboxReceiver<CdpEvent>> inbox_;
};

class EventSender {
 public:
  static EventSender create(std::uint64_t maximum_events, std::uint64_t maximum_bytes);

  // Number of inboxes that took the event, or the event given back when the channel is closed or has
  // no live inbox.
  base::Result<std::uint64_t, CdpEvent> send(CdpEvent event, std::uint64_t size) const;
  CdpEventReceiver subscribe() const;
  void close() const;
  std::uint64_t live_receivers() const;

 private:
  // Closes the channel when the last sender handle goes away.
  struct Handle;
  std::shared_ptr<Handle> shared_;
};

}  // namespace kestrane::chromium
