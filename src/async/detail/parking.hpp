// The waiting core every primitive shares: a lock, a FIFO of parked operations and one
// suspension point that honours per-operation cancellation.
//
// A parked operation completes on its own executor (never inline in the waker), so a
// coroutine running on a strand is never resumed on a foreign thread. Parked operations belong to
// the execution context they resume on, as Asio's own pending operations do: when that context
// shuts down, they are destroyed unresumed. Without this a task parked on a primitive it owns
// (through the state it waits on) would keep itself alive for good.
//
// Thread safety: every function may be called from any thread; a WaitList's queue is touched only
// under its `mutex`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kestrane::async::detail {

// How a parked operation ended. Primitives give `closed` their own meaning; `aborted` (per-operation
// cancellation) never leaves `park`, which throws instead.
enum class WakeStatus : std::uint8_t { ready, closed, aborted };

struct Waiter;

// Waiters to complete once the state's lock has been released.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();  // completes everything still held

  void add(Waiter* w, WakeStatus status) { items_.push_back({w, status}); }
  void complete_all();

 private:
  struct Item {
    Waiter* waiter;
    WakeStatus status;
  };
  std::vector<Item> items_;
};

// A lock and a FIFO of parked operations. Derived states add their own fields (guarded by `mutex`)
// and decide, under the lock, whether a waiter can go on without parking.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  virtual ~WaitList();

  std::mutex mutex;
  // The execution context this list was last registered with (see parking.cpp).
  std::atomic<void*> registered_with{nullptr};

  // Under `mutex`. Decides for a waiter about to park: a status ends the wait at once.
  virtual std::optional<WakeStatus> poll_locked(Waiter& w) = 0;
  // Under `mutex`, after `w` left the queue through cancellation (a fair queue may now serve others).
  virtual void on_cancel_locked(Waiter& w, Wakeups& wake);

  // Queue access, all under `mutex`.
  bool empty_locked() const { return head_ == nullptr; }
  Waiter* front_locked() const { return head_; }
  void push_back_locked(Waiter* w);
  void unlink_locked(Waiter* w);
  // Moves every queued waiter into `wake` with `status`.
  void wake_all_locked(Wakeups& wake, WakeStatus status);

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// What a waiter asks for; the meaning belongs to the primitive (permits, a notify epoch ...).
struct WaitRequest {
  std::uint64_t amount = 0;
  std::uint64_t ticket = 0;
};

struct Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
  WaitRequest request;
  struct Completion;
  std::unique_ptr<Completion> completion;

  ~Waiter();
};

// Parks the calling coroutine on `list` unless `poll_locked` ends the wait at once. Returns how the
// wait ended; a per-operation cancellation removes the waiter and throws
// boost::system::system_error(operation_aborted).
boost::asio::awaitable<WakeStatus> park(std::shared_ptr<WaitList> list, WaitRequest request);

// Throws the exception a cancelled wait reports.
[[noreturn]] void throw_aborted();

// Where a receive is about to take a value: resumes once through the caller's executor, then throws
// (taking nothing) if the operation was cancelled meanwhile. Completing in a later step than the one
// that started it lets a race on a strand decide its winner before anything is consumed.
boost::asio::awaitable<void> before_consuming();
// Throws (taking nothing) if the calling operation was cancelled.
boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace kestrane::async::detail
