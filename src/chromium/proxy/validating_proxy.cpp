/*
 * Runs the guard proxy. start binds a loopback listener on a port the system picks, builds the
 * shared policy cell in the Pending state, and spawns run_proxy, which accepts connections, admits
 * each against a semaphore and two cancellation tokens, and spawns one task per connection that
 * either serves it or rejects it with a 403. `cancellation` ends the accept loop;
 * `traffic_cancellation` ends admission and, through child tokens, reaches connections already
 * running. The policy goes from Pending to Guarded through set_guard or ensure_standard_guard, and
 * deny_all sets DenyAll, which neither of those later replaces.
 */
#include "chromium/proxy/validating_proxy.hpp"

#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "async/task_set.hpp"
#include "chromium/proxy/connection.hpp"

namespace kestrane::chromium::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ValidatingProxy::Impl {
  // Matches the loopback address that start binds; `port` is filled in from the listener after
  // binding to port 0.
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::shared_ptr<ProxyShared> shared;
  async::CancellationToken cancellation;
  // Cancelled by deny_all, close and the destructor; each connection's token is a child of it.
  async::CancellationToken traffic_cancellation;
  std::optional<async::JoinHandle<void>> task;
};

namespace {

// admitted: serve the connection; refused: answer 403; dropped: close it with no response; stop:
// end the accept loop.
enum class AdmissionKind { admitted, refused, dropped, stop };

struct Admission {
  AdmissionKind kind = AdmissionKind::dropped;
  std::optional<async::SemaphorePermit> permit;
};

// Races the permit against the traffic token: a traffic cancellation gives refused, an empty
// acquire gives dropped, and otherwise the permit travels in the Admission.
asio::awaitable<Admission> wait_for_permit(async::CancellationToken traffic,
                                           std::shared_ptr<async::Semaphore> permits) {
  auto acquiring = permits->acquire();
  auto acquired = co_await async::race_cancel(traffic, std::move(acquiring));
  if (!acquired) co_return Admission{AdmissionKind::refused, std::nullopt};
  if (!*acquired) co_return Admission{AdmissionKind::dropped, std::nullopt};  // semaphore closed
  co_return Admission{AdmissionKind::admitted, std::move(*acquired).value()};
}

// Stop, then refusal after traffic stopped, then a permit within the admission wait, in that order.
asio::awaitable<Admission> admit(async::CancellationToken cancellation, async::CancellationToken traffic,
                                 std::shared_ptr<async::Semaphore> permits, std::chrono::nanoseconds wait) {
  // The checks run in order, so a stop outranks a refusal, and a connection arriving after traffic
  // stopped is refused without touching the semaphore.
  if (cancellation.is_cancelled()) co_return Admission{AdmissionKind::stop, std::nullopt};
  if (traffic.is_cancelled()) co_return Admission{AdmissionKind::refused, std::nullopt};
  auto waiting = async::with_timeout(wait, wait_for_permit(traffic, permits));
  auto outcome = co_await async::race_cancel(cancellation, std::move(waiting));
  if (!outcome) co_return Admission{AdmissionKind::stop, std::nullopt};
  if (!*outcome) co_return Admission{AdmissionKind::dropped, std::nullopt};
  // Otherwise wait_for_permit's Admission passes through unchanged, permit included.
  co_return std::move(**outcome);
}

// The Admission is a coroutine parameter, so its permit stays in the frame and is released only
// when this connection's task finishes.
asio::awaitable<void> connection_task(tcp::socket client, std::shared_ptr<ProxyShared> shared,
                                      async::CancellationToken token, Admission admission) {
  if (admission.kind == AdmissionKind::admitted) {
    auto outcome = co_await serve_connection(std::move(client), std::move(shared), std::move(token));
    (void)outcome;  // refusals and failures of one connection are not reported anywhere
  } else {
    co_await reject_connection(std::move(client), std::move(shared));
  }
}

struct Accepted {
  boost::system::error_code ec;
  std::optional<tcp::socket> socket;
};

asio::awaitable<Accepted> accept_one(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Accepted{ec, std::nullopt};
  boost::system::error_code ignored;
  // Failing to set no_delay is ignored; the accepted socket is still used.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return Accepted{ec, std::move(socket)};
}

asio::awaitable<void> run_proxy(tcp::acceptor acceptor, std::shared_ptr<ProxyShared> shared,
                                async::CancellationToken cancellation, async::CancellationToken traffic,
                                std::shared_ptr<async::Semaphore> permits, asio::any_io_executor executor) {
  async::TaskSet<void> tasks;
  for (;;) {
    // Before each accept, tasks that have already finished are joined so the set does not keep
    // growing.
    while (tasks.try_join_next()) {
    }
    auto accepting = accept_one(acceptor);
    auto accepted = co_await async::race_cancel(cancellation, std::move(accepting));
    // Either a stop or an accept error ends the whole loop; after a listener failure no more
    // connections are taken.
    if (!accepted || !accepted->socket) break;  // stopped, or the listener failed
    tcp::socket client = std::move(*accepted->socket);
    // Admission is awaited inline, so while one connection waits for a permit, no further
    // connection is accepted.
    Admission admission = co_await admit(cancellation, traffic, permits, shared->options.admission_wait);
    if (admission.kind == AdmissionKind::stop) break;
    if (admission.kind == AdmissionKind::dropped) continue;  // closed without a response
    // A child of the traffic token lets deny_all and close reach connections already in flight.
    tasks.spawn(executor, connection_task(std::move(client), shared, traffic.child(), std::move(admission)));
  }
  // Waits for the connection tasks to finish after the loop ends.
  co_await tasks.shutdown();
}

std::string guard_debug(const browser::NetworkGuard& guard) {
  std::ostringstream out;
  out << "Guarded { policy: " << model::policy::to_string(guard.policy().kind()) << ", initial_host: ";
  if (guard.initial_host())
    out << "Some(\"" << *guard.initial_host() << "\")";
  else
    out << "None";
  out << ", initial_loopback: " << (guard.initial_loopback() ? "true" : "false") << ", custom_networks: [";
  bool first = true;
  for (const auto& network : guard.custom_networks()) {
    out << (first ? "" : ", ") << network.address().to_string() << "/" << network.prefix();
    first = false;
  }
  out << "] }";
  return out.str();
}

}  // namespace

std::string debug_string(const ProxyPolicy& policy) {
  if (std::holds_alternative<PolicyPending>(policy)) return "Pending";
  if (std::holds_alternative<PolicyDenyAll>(policy)) return "DenyAll";
  return guard_debug(std::get<PolicyGuarded>(policy).guard);
}

ValidatingProxy::ValidatingProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ValidatingProxy::ValidatingProxy(ValidatingProxy&&) noexcept = default;
ValidatingProxy& ValidatingProxy::operator=(ValidatingProxy&& other) noexcept {
  if (this != &other) {
    // Assigning over a live proxy first destroys it, which cancels its tokens and aborts its task,
    // and then takes over the other's Impl.
    this->~ValidatingProxy();
    new (this) ValidatingProxy(std::move(other));
  }
  return *this;
}

ValidatingProxy::~ValidatingProxy() {
  // A moved-from proxy has no Impl and nothing to stop.
  if (!impl_) return;
  // Cancels and aborts without waiting; close is the way to wait for the accept loop to end.
  impl_->traffic_cancellation.cancel();
  impl_->cancellation.cancel();
  if (impl_->task) impl_->task->abort();
}

asio::awaitable<model::Result<ValidatingProxy>> ValidatingProxy::start(std::shared_ptr<async::Semaphore> permits,
                                                                       ProxyOptions options) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is read back from local_endpoint below.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return base::err(proxy_error("failed to bind the network guard: " + ec.message()));
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return base::err(proxy_error("failed to read the network guard address: " + ec.message()));

  auto impl = std::make_unique<Impl>();
  impl->port = local.port();
  impl->shared = std::make_shared<ProxyShared>();
  impl->shared->policy = PolicyPending{};
  impl->shared->resolver = options.resolver ? options.resolver : std::make_shared<SystemResolver>();
  impl->shared->connector = options.connector ? options.connector : std::make_shared<TcpConnector>();
  impl->shared->options = std::move(options);
  impl->task.emplace(async::spawn(executor, run_proxy(std::move(acceptor), impl->shared, impl->cancellation,
                                                      impl->traffic_cancellation, std::move(permits), executor)));
  co_return ValidatingProxy(std::move(impl));
}

const std::string& ValidatingProxy::host() const { return impl_->host; }
std::uint16_t ValidatingProxy::port() const { return impl_->port; }
std::string ValidatingProxy::address_text() const { return impl_->host + ":" + std::to_string(impl_->port); }

asio::awaitable<void> ValidatingProxy::set_guard(browser::NetworkGuard guard) const {
  auto shared = impl_->shared;
  auto write = co_await shared->lock.write();
  // Once deny_all has run, this does nothing, so a guard can never reopen a proxy that denies
  // everything.
  if (!std::holds_alternative<PolicyDenyAll>(shared->policy)) shared->policy = PolicyGuarded{std::move(guard)};
}

asio::awaitable<model::Result<void>> ValidatingProxy::ensure_standard_guard(const base::Url& url) const {
  auto shared = impl_->shared;
  auto write = co_await shared->lock.write();
  // Only Pending is replaced, so a guard set earlier or DenyAll stays. If create fails, its error
  // is returned and the policy stays Pending.
  if (!std::holds_alternative<PolicyPending>(shared->policy)) co_return model::Result<void>();
  auto guard = browser::NetworkGuard::create(model::policy::NetworkPolicy::standard(), url);
  if (!guard) co_return base::err(std::move(guard).error());
  shared->policy = PolicyGuarded{std::move(guard).value()};
  co_return model::Result<void>();
}

asio::awaitable<void> ValidatingProxy::deny_all() const {
  auto shared = impl_->shared;
  {
    // The block releases the write lock before traffic is cancelled, and the policy is already
    // DenyAll by then.
    auto write = co_await shared->lock.write();
    shared->policy = PolicyDenyAll{};
  }
  impl_->traffic_cancellation.cancel();
}

asio::awaitable<void> ValidatingProxy::close() {
  if (!impl_) co_return;
  impl_->traffic_cancellation.cancel();
  impl_->cancellation.cancel();
  // Moving the handle out and resetting it leaves nothing for a second close or the destructor to
  // abort.
  std::optional<async::JoinHandle<void>> task = std::move(impl_->task);
  impl_->task.reset();
  if (task) {
    auto joined = co_await task->join();
    (void)joined;  // a failed accept loop has nothing left to report
  }
}

asio::awaitable<ProxyPolicy> ValidatingProxy::policy() const {
  auto shared = impl_->shared;
  auto read = co_await shared->lock.read();
  co_return shared->policy;
}

std::vector<std::optional<std::string>> ValidatingProxy::take_denied_attempts() const {
  std::lock_guard lock(impl_->shared->denied_mutex);
  return std::exchange(impl_->shared->denied, {});
}

std::optional<ProxyRefusal> ValidatingProxy::refusal_for(const base::Url& url) const {
  // The browser tunnels every https (and wss) request and forwards plain http ones.
  const bool tunnel = url.scheme() == "https" || url.scheme() == "wss";
  return impl_->shared->refusal(refusal_key(url, tunnel));
}

std::string ValidatingProxy::debug_string() const {
  std::string policy = "<locked>";
  // try_read keeps debug_string from waiting; while a writer holds the lock it shows "<locked>".
  if (auto read = impl_->shared->lock.try_read()) policy = proxy::debug_string(impl_->shared->policy);
  return "ValidatingProxy { address: " + address_text() + ", policy: " + policy +
         ", cancellation: " + (impl_->cancellation.is_cancelled() ? "cancelled" : "active") +
         ", traffic_cancellation: " + (impl_->traffic_cancellation.is_cancelled() ? "cancelled" : "active") +
         ", task: " + (impl_->task ? "Some" : "None") + " }";
}

}  // namespace kestrane::chromium::proxy
