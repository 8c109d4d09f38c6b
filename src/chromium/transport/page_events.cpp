/*
 * Maintains the route registry of one connection. EventBus::page_events creates a page's seven
 * channels and registers the page under a session id, and PageEvents adds or removes further
 * session ids. When EventPublisher is destroyed, it closes the registry and every live page's
 * channels. The registry holds only weak references, so a page lives as long as its PageEvents
 * clones, and the PageEventsState destructor prunes expired entries. Every registry change holds
 * RouteState::mutex, and once the registry is closed, a new page or registration closes its
 * channels at once.
 */
#include "chromium/transport/page_events.hpp"

namespace kestrane::chromium {

EventChannels EventChannels::create(std::uint64_t capacity) {
  // All seven channels share the same event-count capacity and the fixed per-inbox byte budget.
  return {EventSender::create(capacity, kEventChannelBytes), EventSender::create(capacity, kEventChannelBytes),
          EventSender::create(capacity, kEventChannelBytes), EventSender::create(capacity, kEventChannelBytes),
          EventSender::create(capacity, kEventChannelBytes), EventSender::create(capacity, kEventChannelBytes),
          EventSender::create(capacity, kEventChannelBytes)};
}

void EventChannels::close_all() const {
  navigation.close();
  offline.close();
  targets.close();
  interception.close();
  activity.close();
  resources.close();
  dialogs.close();
}

std::shared_ptr<PageEventsState> RouteState::lookup(std::string_view session_id) {
  std::lock_guard lock(mutex);
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return nullptr;
  // An entry whose page has already gone returns null, the same as a missing id.
  return it->second.lock();
}

PageEventsState::~PageEventsState() {
  std::lock_guard lock(routes->mutex);
  // The weak references to this object have expired by now; they are the expired entries, but an
  // expired entry of another page gone at the same time is equally dead, so dropping all is right.
  std::erase_if(routes->sessions, [](const auto& kv) { return kv.second.expired(); });
  std::erase_if(routes->pages, [](const auto& w) { return w.expired(); });
}

void PageEvents::register_session(std::string_view session_id) const {
  std::lock_guard lock(state_->routes->mutex);
  if (state_->routes->closed) {
    // Registering on a closed registry closes this page's channels instead, matching what
    // EventPublisher did to the pages it found.
    state_->channels.close_all();
    return;
  }
  auto& routes = state_->routes->sessions;
  auto it = routes.find(session_id);
  if (it != routes.end()) {
    // Re-registering an id moves it to this page, replacing whichever page held it.
    it->second = state_;
  } else {
    routes.emplace(std::string(session_id), state_);
  }
}

void PageEvents::unregister_session(std::string_view session_id) const {
  std::lock_guard lock(state_->routes->mutex);
  auto& routes = state_->routes->sessions;
  auto it = routes.find(session_id);
  if (it == routes.end()) return;
  // Identity, not contents: an id moved to another page stays there.
  if (!it->second.owner_before(state_) && !state_.owner_before(it->second)) routes.erase(it);
}

EventBus EventBus::create(std::uint64_t capacity) {
  return {EventSender::create(capacity, kEventChannelBytes), std::make_shared<RouteState>(), capacity};
}

PageEvents EventBus::page_events(std::string_view session_id) const {
  auto state = std::make_shared<PageEventsState>(EventChannels::create(capacity), routes);
  std::lock_guard lock(routes->mutex);
  if (routes->closed) {
    state->channels.close_all();
  } else {
    routes->pages.push_back(state);
    // insert_or_assign lets a new page take a session id over from an older page.
    routes->sessions.insert_or_assign(std::string(session_id), std::weak_ptr<PageEventsState>(state));
  }
  return PageEvents(std::move(state));
}

EventPublisher::~EventPublisher() {
  if (!routes_) return;  // moved from
  // kept lives outside the locked block, so its strong references are dropped only after the mutex
  // is released; a page whose last reference dies then runs a destructor that locks the same
  // mutex.
  std::vector<std::shared_ptr<PageEventsState>> kept;
  {
    std::lock_guard lock(routes_->mutex);
    // closed makes later page_events and register_session calls close their channels instead of
    // adding routes.
    routes_->closed = true;
    routes_->sessions.clear();
    for (auto& w : routes_->pages) {
      if (auto p = w.lock()) kept.push_back(std::move(p));
    }
    routes_->pages.clear();
  }
  all_.close();
  for (auto& page : kept) page->channels.close_all();
}

}  // namespace kestrane::chromium
