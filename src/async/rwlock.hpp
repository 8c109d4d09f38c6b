// RwLock: many readers or one writer, served first come, first served.
//
// A waiting writer holds back readers that arrive after it (no writer starvation); readers
// queued together behind a writer proceed together once it leaves.
//   { auto r = co_await lock.read(); ... }   { auto w = co_await lock.write(); ... }
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/semaphore.hpp"

namespace kestrane::async {

class RwLockGuard {
 public:
  RwLockGuard(RwLockGuard&&) noexcept = default;
  RwLockGuard& operator=(RwLockGuard&&) noexcept = default;
  void unlock() { permit_.release(); }
  bool exclusive() const;

 private:
  friend class RwLock;
  explicit RwLockGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

class RwLock {
 public:
  // Readers at once; a writer takes all of them.
  static constexpr std::uint64_t max_readers = std::uint64_t{1} << 32;

  RwLock() : permits_(max_readers) {}

  // Both throw boost::system::system_error(operation_aborted) on per-operation cancellation.
  boost::asio::awaitable<RwLockGuard> read() const;
  boost::asio::awaitable<RwLockGuard> write() const;
  std::optional<RwLockGuard> try_read() const;
  std::optional<RwLockGuard> try_write() const;

 private:
  Semaphore permits_;
};

}  // namespace kestrane::async
