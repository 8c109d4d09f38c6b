// Semaphore: counting, fair (first come, first served) and closable.
//
// Waiters are served strictly in arrival order: one asking for many permits holds back later
// askers until it is served. Closing fails every waiting and later acquisition with
// AcquireError::closed; permits already held still return on release. Permits release on
// destruction.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace kestrane::async {

namespace detail {
class SemaphoreState;
}

enum class AcquireError : std::uint8_t { closed };
enum class TryAcquireError : std::uint8_t { closed, no_permits };

class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::uint64_t count() const { return count_; }
  // Gives the permits back now (later calls do nothing).
  void release();
  // Drops the permits without returning them: the semaphore shrinks.
  void forget() { count_ = 0; }

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::uint64_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::uint64_t count_;
};

class Semaphore {
 public:
  explicit Semaphore(std::uint64_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits in arrival order for `n` permits. Throws boost::system::system_error(operation_aborted)
  // on per-operation cancellation (the waiter leaves the queue; nobody loses a permit).
  boost::asio::awaitable<base::Result<SemaphorePermit, AcquireError>> acquire(std::uint64_t n = 1) const;
  // Never jumps the queue: fails with no_permits while anyone waits.
  base::Result<SemaphorePermit, TryAcquireError> try_acquire(std::uint64_t n = 1) const;

  void add_permits(std::uint64_t n) const;
  void close() const;
  bool is_closed() const;
  // Permits neither held nor handed to a waiter.
  std::uint64_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace kestrane::async
