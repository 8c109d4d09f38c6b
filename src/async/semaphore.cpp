/*
 * Implements the fair counting semaphore on a shared wait list. SemaphoreState keeps the free
 * count and the closed flag under the list's mutex, and each waiter parks with the number of
 * permits it wants. poll_locked grants a request at once only when nobody is queued ahead.
 * Otherwise release or a cancellation walks the queue from the head and hands permits out in
 * order. Permits hold the state through a shared pointer, so they can return their count even
 * after the Semaphore itself is gone.
 */
#include "async/semaphore.hpp"

#include "async/detail/parking.hpp"

namespace kestrane::async {

namespace detail {

class SemaphoreState final : public WaitList {
 public:
  explicit SemaphoreState(std::uint64_t permits) : available(permits) {}

  std::optional<WakeStatus> poll_locked(Waiter& w) override {
    if (closed) return WakeStatus::closed;
    // The empty_locked check keeps arrival order: a newcomer cannot take free permits while an
    // earlier waiter is queued, even if its own request would fit.
    if (empty_locked() && available >= w.request.amount) {
      available -= w.request.amount;
      return WakeStatus::ready;
    }
    return std::nullopt;
  }

  // The head may have held back smaller requests behind it.
  void on_cancel_locked(Waiter&, Wakeups& wake) override { serve_locked(wake); }

  void release(std::uint64_t n) {
    Wakeups wake;
    // wake is declared before the lock, so it is destroyed only after the mutex has been unlocked.
    std::lock_guard lock(mutex);
    available += n;
    serve_locked(wake);
  }

  // Serves strictly from the head and stops at the first request larger than the free count. With
  // 1 free and a queue asking for 2 then 1, nobody is woken. Each served waiter has its permits
  // subtracted and is unlinked before it is woken.
  void serve_locked(Wakeups& wake) {
    while (Waiter* head = front_locked()) {
      if (head->request.amount > available) break;
      available -= head->request.amount;
      unlink_locked(head);
      wake.add(head, WakeStatus::ready);
    }
  }

  std::uint64_t available;
  bool closed = false;
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(other.count_) {
  // Zeroing the source's count makes its destructor return nothing, so the permits go back exactly
  // once.
  other.count_ = 0;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Returns whatever this permit held before it takes over the other's.
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  // A moved-from or forgotten permit has a count of 0 and returns nothing.
  if (count_ > 0 && state_) state_->release(count_);
  count_ = 0;
}

Semaphore::Semaphore(std::uint64_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
Semaphore::~Semaphore() = default;

boost::asio::awaitable<base::Result<SemaphorePermit, AcquireError>> Semaphore::acquire(std::uint64_t n) const {
  detail::WaitRequest request;
  request.amount = n;
  detail::WakeStatus status = co_await detail::park(state_, request);
  if (status == detail::WakeStatus::closed) co_return base::err(AcquireError::closed);
  co_return SemaphorePermit(state_, n);
}

base::Result<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::uint64_t n) const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return base::err(TryAcquireError::closed);
  // Same fairness rule as poll_locked: refuses while anyone waits, even when n permits are free.
  if (!state_->empty_locked() || state_->available < n) return base::err(TryAcquireError::no_permits);
  state_->available -= n;
  return SemaphorePermit(state_, n);
}

// Goes through release, so queued waiters are served right away.
void Semaphore::add_permits(std::uint64_t n) const { state_->release(n); }

void Semaphore::close() const {
  detail::Wakeups wake;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  // available is left untouched, so permits still held return normally after close.
  state_->wake_all_locked(wake, detail::WakeStatus::closed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::uint64_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace kestrane::async
