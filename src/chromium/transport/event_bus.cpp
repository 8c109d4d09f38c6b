/*
 * Implements the event fan-out. Every EventSender copy shares one Subscribers registry through a
 * Handle whose destructor closes it. Each subscribe adds a bounded inbox to the registry, and each
 * send offers the event to every inbox still read. Receivers wrap the receiving end of an inbox
 * and translate its errors into EventRecvError, with an empty inbox becoming TryRecvEmpty on the
 * non-waiting path. All registry access holds one mutex.
 */
#include "chromium/transport/event_bus.hpp"

#include <mutex>
#include <vector>

namespace kestrane::chromium {

std::string EventRecvError::text() const {
  if (kind == Kind::lagged) return "channel lagged by " + std::to_string(count);
  return "channel closed";
}

namespace {

EventRecvError from_inbox(const async::InboxRecvError& e) {
  // try_recv handles the empty case before calling this, so any inbox error other than lag maps to
  // closed.
  if (e.kind == async::InboxRecvError::Kind::lagged) return EventRecvError{EventRecvError::Kind::lagged, e.skipped};
  return EventRecvError{};
}

}  // namespace

namespace detail {

class Subscribers {
 public:
  Subscribers(std::uint64_t max_events, std::uint64_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

  base::Result<std::uint64_t, CdpEvent> send(const CdpEvent& event, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    if (closed_) return base::err(event);
    std::uint64_t count = 0;
    // Inboxes whose send fails are pruned in the same pass; count tallies only the inboxes that
    // accepted the event.
    std::erase_if(inboxes_, [&](const async::InboxSender<CdpEvent>& inbox) {
      if (!inbox.send(event, size)) return true;
      ++count;
      return false;
    });
    // Zero takers is reported like a closed channel, and the event is handed back to the caller.
    if (count == 0) return base::err(event);
    return count;
  }

  CdpEventReceiver subscribe() {
    // The inbox is built before the lock is taken, so its allocation stays outside the critical
    // section.
    auto [tx, rx] = async::make_inbox<CdpEvent>(max_events_, max_bytes_);
    std::lock_guard lock(mutex_);
    // Subscribing after close yields a receiver whose inbox is already closed, so its first
    // receive reports closed.
    if (closed_) {
      tx.close();
    } else {
      // Inboxes whose reader has gone are pruned here too, so a channel that sees no sends does
      // not keep them indefinitely.
      std::erase_if(inboxes_, [](const auto& inbox) { return !inbox.receiver_alive(); });
      inboxes_.push_back(std::move(tx));
    }
    return CdpEventReceiver(std::make_shared<async::InboxReceiver<CdpEvent>>(std::move(rx)));
  }

  void close() {
    // taken is declared before the lock guard, so it is destroyed after the mutex is released and
    // the inboxes close outside the lock.
    std::vector<async::InboxSender<CdpEvent>> taken;
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken.swap(inboxes_);
    // Dropping the only sender of each inbox closes it.
  }

  std::uint64_t live() const {
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (const auto& inbox : inboxes_) n += inbox.receiver_alive() ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<async::InboxSender<CdpEvent>> inboxes_;
  bool closed_ = false;
  const std::uint64_t max_events_;
  const std::uint64_t max_bytes_;
};

}  // namespace detail

struct EventSender::Handle {
  explicit Handle(std::uint64_t e, std::uint64_t b) : subscribers(e, b) {}
  // Runs when the last EventSender copy drops the shared Handle, which closes the channel without
  // an explicit close().
  ~Handle() { subscribers.close(); }
  detail::Subscribers subscribers;
};

EventSender EventSender::create(std::uint64_t maximum_events, std::uint64_t maximum_bytes) {
  EventSender s;
  s.shared_ = std::make_shared<Handle>(maximum_events, maximum_bytes);
  return s;
}

base::Result<std::uint64_t, CdpEvent> EventSender::send(CdpEvent event, std::uint64_t size) const {
  return shared_->subscribers.send(event, size);
}
CdpEventReceiver EventSender::subscribe() const { return shared_->subscribers.subscribe(); }
void EventSender::close() const { shared_->subscribers.close(); }
std::uint64_t EventSender::live_receivers() const { return shared_->subscribers.live(); }

TryRecv CdpEventReceiver::try_recv() {
  // A default-constructed receiver has no inbox and behaves as closed.
  if (!inbox_) return EventRecvError{};
  auto item = inbox_->try_receive();
  if (item) return std::move(item).value();
  if (item.error().kind == async::InboxRecvError::Kind::empty) return TryRecvEmpty{};
  return from_inbox(item.error());
}

std::uint64_t CdpEventReceiver::pending_len() const { return inbox_ ? inbox_->pending() : 0; }

boost::asio::awaitable<base::Result<CdpEvent, EventRecvError>> CdpEventReceiver::recv() {
  if (!inbox_) co_return base::err(EventRecvError{});
  auto item = co_await inbox_->receive();
  if (!item) co_return base::err(from_inbox(item.error()));
  co_return std::move(item).value();
}

}  // namespace kestrane::chromium
