#include "async/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "async/current.hpp"

namespace kestrane::async {

struct BlockingPool::Impl {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::unique_ptr<detail::BlockingJob>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::optional<boost::asio::any_io_executor> home;

  void work() {
    std::optional<CurrentExecutorScope> scope;
    if (home) scope.emplace(*home);
    for (;;) {
      std::unique_ptr<detail::BlockingJob> job;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      job->run();
    }
  }
};

namespace {
void name_thread(std::thread& t, const std::string& name) {
  // Linux allows 15 bytes.
  pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
}
}  // namespace

BlockingPool::BlockingPool(std::size_t threads, std::optional<boost::asio::any_io_executor> home, std::string name)
    : impl_(std::make_shared<Impl>()) {
  impl_->home = std::move(home);
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    // Each thread shares the state: a job that shuts down (or destroys) its own pool detaches its
    // thread, which still reads the state on its way out.
    impl_->threads.emplace_back([impl = impl_] { impl->work(); });
    name_thread(impl_->threads.back(), name + "-" + std::to_string(i));
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::unique_ptr<detail::BlockingJob> job) {
  {
    std::lock_guard lock(impl_->mutex);
    // Refused work is dropped here: its waiter sees the result slot close.
    if (impl_->stopping) return;
    impl_->queue.push_back(std::move(job));
  }
  impl_->ready.notify_one();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<detail::BlockingJob>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
    threads.swap(impl_->threads);  // a concurrent second call finds nothing to join
  }
  impl_->ready.notify_all();
  dropped.clear();  // their waiters hear about it now, not after running work ends
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // Work that shuts its own pool down cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

}  // namespace kestrane::async
