#include "async/mutex.hpp"

namespace kestrane::async {

boost::asio::awaitable<MutexGuard> Mutex::lock() const {
  auto permit = co_await permits_.acquire(1);
  // The semaphore is never closed, so acquisition only ends with a permit or an exception.
  co_return MutexGuard(std::move(permit).value());
}

std::optional<MutexGuard> Mutex::try_lock() const {
  auto permit = permits_.try_acquire(1);
  if (!permit) return std::nullopt;
  return MutexGuard(std::move(permit).value());
}

}  // namespace kestrane::async
