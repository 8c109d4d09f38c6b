// Route registry of one connection: which CDP session ids feed which page's event channels.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chromium/transport/event_bus.hpp"

namespace kestrane::chromium {

// The seven channels of one page.
struct EventChannels {
  EventSender navigation;
  EventSender offline;
  EventSender targets;
  EventSender interception;
  EventSender activity;
  EventSender resources;
  EventSender dialogs;

  static EventChannels create(std::uint64_t capacity);
  void close_all() const;
};

class PageEventsState;

struct RouteState {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<PageEventsState>, std::less<>> sessions;
  std::vector<std::weak_ptr<PageEventsState>> pages;
  bool closed = false;

  // The page routed under `session_id`, if it still exists (strong reference taken under the lock).
  std::shared_ptr<PageEventsState> lookup(std::string_view session_id);
};

class PageEventsState {
 public:
  PageEventsState(EventChannels page_channels, std::shared_ptr<RouteState> route_state)
      : channels(std::move(page_channels)), routes(std::move(route_state)) {}
  ~PageEventsState();

  EventChannels channels;
  std::shared_ptr<RouteState> routes;
};

// A page's handle on its channels; cloning shares the page. When the last clone goes away its routes
// are removed and its channels close.
class PageEvents {
 public:
  PageEvents() = default;
  explicit PageEvents(std::shared_ptr<PageEventsState> state) : state_(std::move(state)) {}

  const EventChannels& channels() const { return state_->channels; }
  // Routes a further session's events (a child target) to this page.
  void register_session(std::string_view session_id) const;
  // Removes the route of `session_id` only when it designates this page.
  void unregister_session(std::string_view session_id) const;

  const std::shared_ptr<PageEventsState>& state() const { return state_; }

 private:
  std::shared_ptr<PageEventsState> state_;
};

// The connection-wide channel, the route registry and the channel capacity.
struct EventBus {
  EventSender all;
  std::shared_ptr<RouteState> routes;
  std::uint64_t capacity = 0;

  static EventBus create(std::uint64_t capacity);
  PageEvents page_events(std::string_view session_id) const;
};

// Held by the transport task; when it goes away the registry closes and every channel closes.
class EventPublisher {
 public:
  EventPublisher(EventSender all, std::shared_ptr<RouteState> routes)
      : all_(std::move(all)), routes_(std::move(routes)) {}
  EventPublisher(EventPublisher&&) = default;
  EventPublisher& operator=(EventPublisher&&) = default;
  ~EventPublisher();

  const EventSender& all() const { return all_; }
  RouteState& routes() const { return *routes_; }

 private:
  EventSender all_;
  std::shared_ptr<RouteState> routes_;
};

}  // namespace kestrane::chromium
