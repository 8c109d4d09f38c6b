// Mutex: an asynchronous lock with first-come, first-served hand-off.
//
// Unlocking hands the lock straight to the oldest waiter, so a task that unlocks and relocks at
// once queues behind it. Hold it across awaits only when the protected state needs it.
//   auto guard = co_await mutex.lock();
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/semaphore.hpp"

namespace kestrane::async {

class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;
  // Unlocks now (later calls do nothing).
  void unlock() { permit_.release(); }

 private:
  friend class Mutex;
  explicit MutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

class Mutex {
 public:
  Mutex() : permits_(1) {}

  // Throws boost::system::system_error(operation_aborted) on per-operation cancellation.
  boost::asio::awaitable<MutexGuard> lock() const;
  // Fails while the lock is held or anyone waits for it.
  std::optional<MutexGuard> try_lock() const;

 private:
  Semaphore permits_;
};

}  // namespace kestrane::async
