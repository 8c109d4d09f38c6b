#include "chromium/transport/event_bus.hpp"

#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "chromium/transport/signal.hpp"

namespace kestrane::chromium {

std::string EventRecvError::text() const {
  if (kind == Kind::lagged) return "channel lagged by " + std::to_string(count);
  return "channel closed";
}

namespace detail {

class Inbox {
 public:
  void admit(CdpEvent event, std::uint64_t size, std::uint64_t max_events, std::uint64_t max_bytes) {
    {
      std::lock_guard lock(mutex_);
      while (!queue_.empty() && (queue_.size() >= max_events || size > room(max_bytes))) {
        bytes_ -= queue_.front().size;
        queue_.pop_front();
        count_drop();
      }
      if (max_events == 0 || size > max_bytes) {
        count_drop();
      } else {
        queue_.push_back({std::move(event), size});
        bytes_ += size;
      }
    }
    signal_.notify();
  }

  TryRecv try_recv() {
    std::lock_guard lock(mutex_);
    if (dropped_ != 0) {
      EventRecvError lag{EventRecvError::Kind::lagged, dropped_};
      dropped_ = 0;
      return lag;
    }
    if (!queue_.empty()) {
      Queued front = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= front.size;
      return std::move(front.event);
    }
    if (closed_) return EventRecvError{EventRecvError::Kind::closed, 0};
    return TryRecvEmpty{};
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    signal_.notify();
  }

  std::uint64_t pending_len() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (dropped_ != 0 ? 1 : 0);
  }

  Signal& signal() { return signal_; }

 private:
  struct Queued {
    CdpEvent event;
    std::uint64_t size;
  };
  std::uint64_t room(std::uint64_t max_bytes) const { return bytes_ > max_bytes ? 0 : max_bytes - bytes_; }
  void count_drop() {
    if (dropped_ != std::numeric_limits<std::uint64_t>::max()) ++dropped_;
  }

  mutable std::mutex mutex_;
  std::deque<Queued> queue_;
  std::uint64_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  Signal signal_;
};

class Subscribers {
 public:
  Subscribers(std::uint64_t max_events, std::uint64_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

  base::Result<std::uint64_t, CdpEvent> send(CdpEvent event, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    if (closed_) return base::err(std::move(event));
    std::uint64_t count = 0;
    for (auto it = receivers_.begin(); it != receivers_.end();) {
      if (auto inbox = it->lock()) {
        inbox->admit(event, size, max_events_, max_bytes_);
        ++count;
        ++it;
      } else {
        it = receivers_.erase(it);
      }
    }
    if (count == 0) return base::err(std::move(event));
    return count;
  }

  CdpEventReceiver subscribe() {
    auto inbox = std::make_shared<Inbox>();
    std::lock_guard lock(mutex_);
    if (closed_) {
      inbox->close();
    } else {
      std::erase_if(receivers_, [](const std::weak_ptr<Inbox>& w) { return w.expired(); });
      receivers_.push_back(inbox);
    }
    return CdpEventReceiver(std::move(inbox));
  }

  void close() {
    std::vector<std::weak_ptr<Inbox>> taken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      taken.swap(receivers_);
    }
    for (auto& w : taken) {
      if (auto inbox = w.lock()) inbox->close();
    }
  }

  std::uint64_t live() const {
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (auto& w : receivers_) n += w.expired() ? 0 : 1;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Inbox>> receivers_;
  bool closed_ = false;
  const std::uint64_t max_events_;
  const std::uint64_t max_bytes_;
};

}  // namespace detail

struct EventSender::Handle {
  explicit Handle(std::uint64_t e, std::uint64_t b) : subscribers(e, b) {}
  ~Handle() { subscribers.close(); }
  detail::Subscribers subscribers;
};

EventSender EventSender::create(std::uint64_t maximum_events, std::uint64_t maximum_bytes) {
  EventSender s;
  s.shared_ = std::make_shared<Handle>(maximum_events, maximum_bytes);
  return s;
}

base::Result<std::uint64_t, CdpEvent> EventSender::send(CdpEvent event, std::uint64_t size) const {
  return shared_->subscribers.send(std::move(event), size);
}
CdpEventReceiver EventSender::subscribe() const { return shared_->subscribers.subscribe(); }
void EventSender::close() const { shared_->subscribers.close(); }
std::uint64_t EventSender::live_receivers() const { return shared_->subscribers.live(); }

TryRecv CdpEventReceiver::try_recv() {
  if (!inbox_) return EventRecvError{};
  return inbox_->try_recv();
}

std::uint64_t CdpEventReceiver::pending_len() const { return inbox_ ? inbox_->pending_len() : 0; }

boost::asio::awaitable<base::Result<CdpEvent, EventRecvError>> CdpEventReceiver::recv() {
  if (!inbox_) co_return base::err(EventRecvError{});
  // The signal remembers a wake-up given between the look and the wait, so nothing is lost.
  while (true) {
    TryRecv item = inbox_->try_recv();
    if (auto* ev = std::get_if<CdpEvent>(&item)) co_return std::move(*ev);
    if (auto* e = std::get_if<EventRecvError>(&item)) co_return base::err(*e);
    if (!co_await inbox_->signal().wait()) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

}  // namespace kestrane::chromium
