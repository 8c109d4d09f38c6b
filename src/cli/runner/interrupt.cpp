/*
 * Turns SIGINT, SIGTERM and SIGHUP into pollable, awaitable interruptions. The first
 * SignalListener installs the handlers once. Each handler writes the signal number to a
 * non-blocking pipe, and a detached watcher thread reads it, records the last signal, bumps a
 * generation counter and wakes waiters. Listeners compare the generation against the value seen at
 * construction, and the listener count decides whether a handler may fall back to the default
 * action. ManualInterrupt keeps the same poll/changed contract over mutex-guarded state and its
 * own notifier.
 */
#include "cli/runner/interrupt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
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

// The index of each signal here is also its slot in Hub::previous.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = std::size(kSignals);

// Never destroyed: the handlers and the watcher thread may run until the process ends.
struct Hub {
  std::once_flag once;
  // Set by install on any setup failure and never cleared, so every later poll reports it.
  int error = 0;
  // Stays -1 until install has made the pipe.
  int write_fd = -1;
  std::atomic<int> listeners{0};
  std::atomic<int> last_signal{0};  // stored before the generation moves
  std::atomic<std::uint64_t> generation{0};
  async::Notify changed;
  struct sigaction previous[kSignalCount] {};
};

Hub& hub() {
  static Hub* instance = new Hub;
  return *instance;
}

int slot_of(int signal_number) {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal_number) return static_cast<int>(i);
  }
  return -1;
}

// Async-signal-safe: one write (or, with nobody listening and no host handler, the default action),
// then the previous handler.
void on_signal(int signal_number, siginfo_t* info, void* context) {
  const int saved = errno;
  Hub& h = hub();
  const int slot = slot_of(signal_number);
  if (slot < 0) return;
  const struct sigaction& previous = h.previous[slot];
  // With SA_SIGINFO any non-null function counts as a host handler. Otherwise ignore and default
  // are not handlers.
  const bool host_handler =
      (previous.sa_flags & SA_SIGINFO)
          ? previous.sa_sigaction != nullptr
          : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr;
  if (h.listeners.load() == 0 && !host_handler && previous.sa_handler == SIG_DFL) {
    // Nobody can clean up on this signal's behalf: end the process as the signal would have. It is
    // blocked while this handler runs and delivered with the default action on return.
    ::sigaction(signal_number, &previous, nullptr);
    ::raise(signal_number);
    errno = saved;
    return;
  }
  const char byte = static_cast<char>(signal_number);
  // If the pipe is full the write fails and the byte is lost. An unread byte is already there, so
  // the watcher still wakes.
  [[maybe_unused]] auto written = ::write(h.write_fd, &byte, 1);
  if (host_handler) {
    if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(signal_number, info, context);
    } else {
      previous.sa_handler(signal_number);
    }
  }
  errno = saved;
}

void watch(int read_fd) {
  Hub& h = hub();
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(read_fd, buffer, sizeof buffer);
    if (n > 0) {
      // Only the last byte of a read is kept, and the generation moves once per read. SIGINT then
      // SIGTERM read together give one step, with SIGTERM recorded.
      h.last_signal.store(static_cast<unsigned char>(buffer[n - 1]));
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
    pthread_setname_np(watcher.native_handle(), "kestrane-signal");
    watcher.detach();
  } catch (const std::system_error& e) {
    h.error = e.code().value();
    return;
  }
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  // SA_RESTART lets system calls interrupted by the handler resume instead of failing with EINTR.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    // A signal the host ignores (nohup's SIGHUP) stays ignored.
    if (::sigaction(kSignals[i], nullptr, &h.previous[i]) != 0) {
      h.error = errno;
      // On a failure here, signals already handled keep the new handler.
      return;
    }
    if (!(h.previous[i].sa_flags & SA_SIGINFO) && h.previous[i].sa_handler == SIG_IGN) continue;
    if (::sigaction(kSignals[i], &action, &h.previous[i]) != 0) {
      h.error = errno;
      return;
    }
  }
}

std::string error_text(int error_number) { return base::posix::os_error_text(error_number); }

}  // namespace

// Sources that do not track the signal report SIGINT.
int InterruptSource::signal_number() const { return SIGINT; }

std::string_view signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "";
}

int signal_from_name(std::string_view name) {
  for (int s : kSignals) {
    if (signal_name(s) == name) return s;
  }
  return 0;
}

SignalListener::SignalListener() {
  Hub& h = hub();
  // install runs at most once, even if it failed, so every listener shares its outcome.
  std::call_once(h.once, install);
  h.listeners.fetch_add(1);
  // Signals that arrived before this listener was made never count.
  baseline_ = h.generation.load();
}

SignalListener::~SignalListener() { hub().listeners.fetch_sub(1); }

std::optional<model::Result<void>> SignalListener::poll() {
  Hub& h = hub();
  // A setup failure is reported ahead of any recorded signal.
  if (h.error != 0) return model::Result<void>(base::err(signal_error(error_text(h.error))));
  if (h.generation.load() > baseline_) {
    // The signal is fixed at the first poll that sees a change, and later signals do not replace
    // it.
    if (signal_ == 0) signal_ = h.last_signal.load();
    return model::Result<void>();
  }
  return std::nullopt;
}

boost::asio::awaitable<void> SignalListener::changed() {
  Hub& h = hub();
  // Registering before polling keeps a notification that lands between the poll and the wait from
  // being missed.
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
  // A failure outranks a trigger when both were set.
  if (state_->failure) return model::Result<void>(base::err(signal_error(*state_->failure)));
  if (state_->triggered) return model::Result<void>();
  return std::nullopt;
}

boost::asio::awaitable<void> ManualInterrupt::changed() {
  // Holding its own reference keeps the state alive across the suspension.
  auto state = state_;
  auto ticket = state->changed.register_waiter();
  if (poll()) co_return;
  co_await ticket.wait();
}

}  // namespace kestrane::cli::runner
