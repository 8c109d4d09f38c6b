#include "cli/runner/interrupt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "async/notify.hpp"
#include "base/posix/error.hpp"

namespace kestrane::cli::runner {

model::KestraneError signal_error(std::string_view text) {
  return model::KestraneError("kestrane.runtime.signal", "failed to listen for interruption: " + std::string(text));
}

namespace {

// Never destroyed: the handler and the watcher thread may run until the process ends.
struct Hub {
  std::once_flag once;
  int error = 0;
  int write_fd = -1;
  std::atomic<std::uint64_t> generation{0};
  async::Notify changed;
  struct sigaction previous {};
};

Hub& hub() {
  static Hub* instance = new Hub;
  return *instance;
}

// Async-signal-safe: one write, then the previous handler.
void on_sigint(int signal_number, siginfo_t* info, void* context) {
  const int saved = errno;
  Hub& h = hub();
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(h.write_fd, &byte, 1);
  const struct sigaction& previous = h.previous;
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(signal_number, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal_number);
  }
  errno = saved;
}

void watch(int read_fd) {
  Hub& h = hub();
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(read_fd, buffer, sizeof buffer);
    if (n > 0) {
      h.generation.fetch_add(1);
      h.changed.notify_waiters();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void install() {
  Hub& h = hub();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    h.error = errno;
    return;
  }
  // A full pipe must not block the handler; one unread byte is enough to wake the watcher.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  h.write_fd = fds[1];
  try {
    std::thread watcher(watch, fds[0]);
    pthread_setname_np(watcher.native_handle(), "kestrane-sigint");
    watcher.detach();
  } catch (const std::system_error& e) {
    h.error = e.code().value();
    return;
  }
  struct sigaction action {};
  action.sa_sigaction = on_sigint;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, &h.previous) != 0) h.error = errno;
}

std::string error_text(int error_number) {
  return base::posix::os_error_text(error_number);
}

}  // namespace

std::optional<model::Result<void>> SigintListener::poll() {
  Hub& h = hub();
  if (!started_) {
    std::call_once(h.once, install);
    started_ = true;
    baseline_ = h.generation.load();
  }
  if (h.error != 0) return model::Result<void>(base::err(signal_error(error_text(h.error))));
  if (h.generation.load() > baseline_) return model::Result<void>();
  return std::nullopt;
}

boost::asio::awaitable<void> SigintListener::changed() {
  Hub& h = hub();
  auto ticket = h.changed.register_waiter();
  if (poll()) co_return;
  co_await ticket.wait();
}

struct ManualInterrupt::State {
  std::mutex mutex;
  bool triggered = false;
  std::optional<std::string> failure;
  async::Notify changed;
};

ManualInterrupt::ManualInterrupt() : state_(std::make_shared<State>()) {}
ManualInterrupt::~ManualInterrupt() = default;

void ManualInterrupt::trigger() {
  {
    std::lock_guard lock(state_->mutex);
    state_->triggered = true;
  }
  state_->changed.notify_waiters();
}

void ManualInterrupt::fail(std::string_view text) {
  {
    std::lock_guard lock(state_->mutex);
    state_->failure = std::string(text);
  }
  state_->changed.notify_waiters();
}

std::optional<model::Result<void>> ManualInterrupt::poll() {
  std::lock_guard lock(state_->mutex);
  if (state_->failure) return model::Result<void>(base::err(signal_error(*state_->failure)));
  if (state_->triggered) return model::Result<void>();
  return std::nullopt;
}

boost::asio::awaitable<void> ManualInterrupt::changed() {
  auto state = state_;
  auto ticket = state->changed.register_waiter();
  if (poll()) co_return;
  co_await ticket.wait();
}

}  // namespace kestrane::cli::runner
