/*
 * Builds a reader-writer lock on a Semaphore of max_readers permits: a reader takes one permit and
 * a writer takes all of them, so a writer holds the lock alone while readers share it. Each guard
 * holds the permit it was given.
 */
#include "async/rwlock.hpp"

namespace kestrane::async {

namespace {

boost::asio::awaitable<SemaphorePermit> take(const Semaphore& permits, std::uint64_t n) {
  auto permit = co_await permits.acquire(n);
  // Never closed: acquisition ends with permits or an exception.
  co_return std::move(permit).value();
}

}  // namespace

// Only a guard from write or try_write holds max_readers permits.
bool RwLockGuard::exclusive() const { return permit_.count() == RwLock::max_readers; }

boost::asio::awaitable<RwLockGuard> RwLock::read() const {
  SemaphorePermit permit = co_await take(permits_, 1);
  co_return RwLockGuard(std::move(permit));
}

boost::asio::awaitable<RwLockGuard> RwLock::write() const {
  SemaphorePermit permit = co_await take(permits_, max_readers);
  co_return RwLockGuard(std::move(permit));
}

std::optional<RwLockGuard> RwLock::try_read() const {
  auto permit = permits_.try_acquire(1);
  if (!permit) return std::nullopt;
  return RwLockGuard(std::move(permit).value());
}

std::optional<RwLockGuard> RwLock::try_write() const {
  auto permit = permits_.try_acquire(max_readers);
  if (!permit) return std::nullopt;
  return RwLockGuard(std::move(permit).value());
}

}  // namespace kestrane::async
