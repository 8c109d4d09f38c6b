#include "testing/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/posix/process_group.hpp"
#include "base/posix/unique_fd.hpp"
#include "testing/io_thread.hpp"

namespace kestrane::testing {

namespace asio = boost::asio;
namespace process = chromium::process;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds the waits of a shutdown that SIGKILL has not finished at once (a loaded machine).
constexpr auto kKillWait = std::chrono::seconds(10);

process::ExitStatus exit_status(const process::MonitorResult& result) {
  if (!result) throw std::runtime_error("process monitor: " + result.error().description);
  if (!*result) throw std::runtime_error((*result).error().description());
  return **result;
}

}  // namespace

struct ProcessGroup::State {
  // Declared first so that it goes last: the monitor task runs on it until the group is gone.
  IoThread io;
  std::optional<process::SpawnedGroup> spawned;
  std::optional<process::ExitStatus> status;
  bool stopped = false;
};

bool running_as_root() { return ::geteuid() == 0; }

std::vector<std::string> parent_death_prefix() { return {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"}; }

std::string read_proc_file(const std::string& path) {
  std::string out;
  base::posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<ProcessGroup, std::string> ProcessGroup::spawn(const std::vector<std::string>& argv,
                                                            SpawnOptions options) {
  if (argv.empty()) return base::err(std::string("spawn: empty argument list"));
  // The command runs behind a shell (for the output redirection) and setpriv, whose failures to
  // execute would only show as an exit status: check the program first.
  if (::access(argv[0].c_str(), X_OK) != 0) {
    return base::err("cannot execute " + argv[0] + ": " + std::strerror(errno));
  }
  process::Command command;
  command.program = "/bin/sh";
  const std::string out = options.stdout_file.empty() ? std::string("/dev/null") : options.stdout_file.string();
  command.args = {"-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", out};
  for (auto& part : parent_death_prefix()) command.args.push_back(std::move(part));
  command.args.insert(command.args.end(), argv.begin(), argv.end());
  command.stderr_line = std::move(options.stderr_line);
  const process::GroupOptions group_options{options.grace, true};

  become_subreaper();
  ProcessGroup child;
  child.state_ = std::make_unique<State>();
  State& state = *child.state_;
  // Spawned from the group's own thread: the parent-death signal follows that thread.
  auto spawned = state.io.run([&]() -> asio::awaitable<process::SupervisorResult<process::SpawnedGroup>> {
    co_return process::SpawnedGroup::spawn(co_await asio::this_coro::executor, std::move(command), group_options);
  });
  if (!spawned) return base::err(spawned.error().description());
  state.spawned.emplace(std::move(*spawned));
  return child;
}

ProcessGroup::ProcessGroup() = default;
ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept = default;

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
  if (this != &other) {
    terminate();
    state_ = std::move(other.state_);
  }
  return *this;
}

ProcessGroup::~ProcessGroup() { terminate(); }

pid_t ProcessGroup::pid() const { return state_ && state_->spawned ? state_->spawned->group.id() : -1; }

bool ProcessGroup::running() const {
  return state_ && state_->spawned && !state_->status && !state_->spawned->monitor.finished();
}

const process::ProcessGroup& ProcessGroup::group() const {
  if (!state_ || !state_->spawned) throw std::logic_error("ProcessGroup::group on an empty group");
  return state_->spawned->group;
}

std::optional<process::ExitStatus> ProcessGroup::poll() {
  if (!state_ || !state_->spawned || state_->status) return state_ ? state_->status : std::nullopt;
  if (!state_->spawned->monitor.finished()) return std::nullopt;
  return wait_until(Clock::now());
}

std::optional<process::ExitStatus> ProcessGroup::wait_until(Clock::time_point deadline) {
  if (!state_ || !state_->spawned || state_->status) return state_ ? state_->status : std::nullopt;
  const process::Monitor monitor = state_->spawned->monitor;
  std::optional<process::MonitorResult> outcome;
  if (monitor.finished()) {
    // Answers at once; the timeout only bounds a wait that cannot happen.
    outcome = state_->io.run([&] { return monitor.wait_for(std::chrono::seconds(1)); });
  } else {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    outcome = state_->io.run([&] { return monitor.wait_for(left); });
  }
  if (!outcome) return std::nullopt;
  state_->status = exit_status(*outcome);
  return state_->status;
}

void ProcessGroup::terminate() { stop(true); }
void ProcessGroup::kill() { stop(false); }

void ProcessGroup::stop(bool graceful) {
  if (!state_ || !state_->spawned || state_->stopped) return;
  state_->stopped = true;
  process::SpawnedGroup& spawned = *state_->spawned;
  state_->io.run([&] { return shut_down(spawned.group, spawned.monitor, graceful); });
}

void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

asio::awaitable<void> shut_down(process::ProcessGroup& group, process::Monitor monitor, bool graceful) {
  if (!graceful) (void)group.signal(SIGKILL);
  if (!co_await group.shutdown()) {
    // SIGKILL was sent and some member is still running: keep at it, bounded.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = Clock::now() + kKillWait;
    while (!group.live_members().empty() && Clock::now() < deadline) {
      (void)group.signal(SIGKILL);
      timer.expires_after(std::chrono::milliseconds(25));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Only once the monitor has reaped the leader (whose exit it reports) may anything else reap here.
  if (co_await monitor.wait_for(kKillWait)) {
    int status = 0;
    while (::waitpid(-group.id(), &status, WNOHANG) > 0) {
    }
  }
}

}  // namespace kestrane::testing
