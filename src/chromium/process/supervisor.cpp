#include "chromium/process/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/notify.hpp"
#include "async/race.hpp"
#include "base/posix/error.hpp"
#include "base/posix/process_group.hpp"
#include "base/posix/spawn_facilities.hpp"
#include "base/posix/unique_fd.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace kestrane::chromium::process {

namespace asio = boost::asio;
using boost::system::error_code;

std::string SupervisorError::description() const {
  if (os_error != 0) {
    return operation + ": " + base::posix::os_error_text(os_error);
  }
  return operation + ": " + detail;
}

SupervisorError SupervisorError::from_errno(std::string operation, int error) {
  return SupervisorError{std::move(operation), error, {}};
}

SupervisorError SupervisorError::other(std::string operation, std::string detail) {
  return SupervisorError{std::move(operation), 0, std::move(detail)};
}

std::string ExitStatus::describe() const {
  if (unknown) return "unknown exit status (reaped by the kernel: SIGCHLD is ignored)";
  return (exited ? "exit status " : "signal ") + std::to_string(code);
}

bool children_reaped_by_kernel() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

namespace {

constexpr std::size_t kMaxStderrLine = 65536;
// Only a host that embeds the engine meets this (the command line restores SIGCHLD at start), and the
// one such host is Python: its remedy is the example.
constexpr const char* kSigchldIgnored =
    "SIGCHLD is ignored in this process (SIG_IGN or SA_NOCLDWAIT), so the kernel would reap the browser's "
    "processes before Kestrane could supervise them: restore its default disposition, e.g. "
    "signal.signal(signal.SIGCHLD, signal.SIG_DFL)";
// How long the monitor keeps draining standard error after the leader exited (descendants may
// hold the pipe a little longer).
constexpr auto kStderrDrainGrace = std::chrono::seconds(2);

using base::posix::UniqueFd;

SupervisorError sigchld_refusal(std::string operation) {
  SupervisorError refused = SupervisorError::other(std::move(operation), kSigchldIgnored);
  refused.sigchld_ignored = true;
  return refused;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

SupervisorResult<std::pair<UniqueFd, UniqueFd>> make_pipe(const std::string& operation) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::err(SupervisorError::from_errno(operation, errno));
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

// waitid on a pidfd, retried on EINTR: 0, or the error.
int wait_on(int pidfd, siginfo_t& info, int options) {
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Whether a child we never reaped was reaped all the same: by the kernel, under a SIGCHLD ignored after
// it was spawned, or by a host that waits for any child. Its pid, and so its group id, may then be
// another process's.
bool reaped_elsewhere(int pidfd) {
  siginfo_t info{};
  return wait_on(pidfd, info, WEXITED | WNOHANG | WNOWAIT) == ECHILD;
}

// SIGKILL to an unreaped child, and to its group when `group` > 0 (the unreaped leader still holds the
// group id, so the group cannot be another's), then the child's reap.
void kill_and_reap(int pidfd, pid_t group) {
  if (group > 0 && !reaped_elsewhere(pidfd)) ::killpg(group, SIGKILL);
  (void)pidfd_send_signal(pidfd, SIGKILL);
  siginfo_t info{};
  (void)wait_on(pidfd, info, WEXITED);
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  status.exited = info.si_code == CLD_EXITED;
  status.code = info.si_status;
  return status;
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  UniqueFd pidfd_owner;  // kept for the blocking reap of a dropped child
  asio::posix::stream_descriptor pidfd;
  std::optional<asio::posix::stream_descriptor> stdout_pipe;
  std::optional<asio::posix::stream_descriptor> stderr_pipe;
  bool reaped = false;
  bool leads_group = false;

  Impl(const asio::any_io_executor& ex) : pidfd(ex) {}
  ~Impl() {
    if (!reaped && pidfd_owner.get() >= 0) kill_and_reap(pidfd_owner.get(), leads_group ? pid : -1);
  }

  // Reaps without waiting; nullopt while the child runs.
  SupervisorResult<std::optional<ExitStatus>> try_reap() {
    if (reaped) return base::err(SupervisorError::other("wait for process " + std::to_string(pid), "already reaped"));
    siginfo_t info{};
    if (int error = wait_on(pidfd_owner.get(), info, WEXITED | WNOHANG); error != 0) {
      return base::err(SupervisorError::from_errno("wait for process " + std::to_string(pid), error));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    reaped = true;
    return std::optional<ExitStatus>(status_from(info));
  }

  asio::awaitable<SupervisorResult<ExitStatus>> wait() {
    for (;;) {
      auto reaped_now = try_reap();
      if (!reaped_now) co_return base::err(std::move(reaped_now).error());
      if (*reaped_now) co_return **reaped_now;
      co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
  }
};

Child::Child(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return impl_->pid; }

SupervisorResult<Child> Child::spawn(const asio::any_io_executor& executor, const Command& command, bool new_group) {
  const std::string operation = "spawn " + command.program;
  // Checked before anything starts: such a child's exit could not be observed, and a dead group leader
  // could not hold its group id while the group is signalled.
  if (children_reaped_by_kernel()) return base::err(sigchld_refusal(operation));
  UniqueFd out_read, out_write, err_read, err_write;
  if (command.pipe_stdout) {
    KESTRANE_TRY_ASSIGN(auto p, make_pipe(operation));
    out_read = std::move(p.first);
    out_write = std::move(p.second);
  }
  if (command.stderr_line) {
    KESTRANE_TRY_ASSIGN(auto p, make_pipe(operation));
    err_read = std::move(p.first);
    err_write = std::move(p.second);
  }

  base::posix::SpawnFacilities f;
  int rc = command.stdin_descriptor >= 0 ? posix_spawn_file_actions_adddup2(&f.actions, command.stdin_descriptor, 0)
                                         : posix_spawn_file_actions_addopen(&f.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = command.pipe_stdout ? posix_spawn_file_actions_adddup2(&f.actions, out_write.get(), 1)
                             : posix_spawn_file_actions_addopen(&f.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = command.stderr_line ? posix_spawn_file_actions_adddup2(&f.actions, err_write.get(), 2)
                             : posix_spawn_file_actions_addopen(&f.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours leaks into the child (sockets, other browsers' pipes).
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&f.actions, 3);
  if (rc == 0) rc = f.reset_signals(new_group);
  if (rc != 0) return base::err(SupervisorError::from_errno(operation, rc));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const bool replaced = std::any_of(command.environment.begin(), command.environment.end(), [&](const auto& v) {
      return entry.size() > v.first.size() && entry.starts_with(v.first) && entry[v.first.size()] == '=';
    });
    if (!replaced) env_entries.emplace_back(entry);
  }
  for (const auto& [name, value] : command.environment) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, command.program.c_str(), &f.actions, &f.attr, argv.data(), envp.data());
  if (rc != 0) return base::err(SupervisorError::from_errno(operation, rc));
  out_write.reset();
  err_write.reset();

  auto impl = std::make_shared<Impl>(executor);
  impl->pid = pid;
  impl->leads_group = new_group;
  UniqueFd pidfd(pidfd_open(pid));
  if (pidfd.get() < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    impl->reaped = true;
    return base::err(SupervisorError::from_errno("observe process " + std::to_string(pid), e));
  }
  int dup_fd = ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) {
    int e = errno;
    impl->pidfd_owner = std::move(pidfd);
    return base::err(SupervisorError::from_errno("observe process " + std::to_string(pid), e));
  }
  impl->pidfd_owner = std::move(pidfd);
  // The descriptor object gets its own duplicate so that closing it never closes the owner's.
  impl->pidfd.assign(dup_fd);
  if (command.pipe_stdout) impl->stdout_pipe.emplace(executor, out_read.release());
  if (command.stderr_line) impl->stderr_pipe.emplace(executor, err_read.release());
  return Child(std::move(impl));
}

asio::awaitable<SupervisorResult<std::string>> Child::read_stdout(std::size_t max_bytes) {
  auto impl = impl_;
  if (!impl->stdout_pipe) {
    co_return base::err(SupervisorError::other("read process output", "standard output is not piped"));
  }
  std::string out;
  char buf[4096];
  while (out.size() < max_bytes) {
    std::size_t want = std::min(sizeof buf, max_bytes - out.size());
    error_code ec;
    std::size_t n = co_await impl->stdout_pipe->async_read_some(asio::buffer(buf, want),
                                                                asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return base::err(SupervisorError::from_errno("read process output", ec.value()));
  }
  co_return out;
}

SupervisorResult<void> Child::kill_group(int signal) {
  if (impl_->reaped || !impl_->leads_group) return kill(signal);
  if (::killpg(impl_->pid, signal) != 0 && errno != ESRCH) {
    return base::err(SupervisorError::from_errno("signal process group " + std::to_string(impl_->pid), errno));
  }
  return {};
}

asio::awaitable<SupervisorResult<ExitStatus>> Child::wait() {
  auto impl = impl_;
  co_return co_await impl->wait();
}

SupervisorResult<void> Child::kill(int signal) {
  if (impl_->reaped) return {};
  if (pidfd_send_signal(impl_->pidfd_owner.get(), signal) != 0 && errno != ESRCH) {
    return base::err(SupervisorError::from_errno("signal process " + std::to_string(impl_->pid), errno));
  }
  return {};
}

// ---- monitor ----

// The group leader stays unreaped (a zombie once it exited) until the group's owner releases the
// group: while it is unreaped its pid, and so the group id, cannot be given to another process, so
// a signal to the group can only reach the leader's own group. Every signal to the group is sent
// under `group_mutex` and only while the leader is unreaped; the reap takes the same mutex.
struct Monitor::State {
  std::mutex mutex;
  std::optional<MonitorResult> result;
  async::Notify finished;

  std::mutex group_mutex;
  pid_t pgid = -1;
  UniqueFd leader_pidfd;  // the leader's own: its reap goes through it
  bool released = false;  // the owner is done with the group: reap as soon as the leader exited
  bool reaped = false;
  std::optional<ExitStatus> reaped_status;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Only reached with the leader unreaped when its group was killed on release and the monitor did
  // not live to see it die: the id is still the leader's here.
  ~State() {
    if (!reaped && leader_pidfd) kill_and_reap(leader_pidfd.get(), pgid);
  }

  void complete(MonitorResult r) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(std::move(r));
    }
    finished.notify_waiters();
  }

  // killpg while the leader holds the id: 0 when sent, ESRCH once the leader is reaped, else the
  // error of the call.
  int signal_group(int signal) {
    std::lock_guard lock(group_mutex);
    if (!holds_group_id_locked()) return ESRCH;
    return ::killpg(pgid, signal) == 0 ? 0 : errno;
  }

  bool holds_group_id() {
    std::lock_guard lock(group_mutex);
    return holds_group_id_locked();
  }

  // The leader's exit status once it exited, without reaping it unless the group was released;
  // nullopt while it runs.
  std::optional<SupervisorResult<ExitStatus>> look_at_leader() {
    std::lock_guard lock(group_mutex);
    if (reaped) return reaped_status ? SupervisorResult<ExitStatus>(*reaped_status) : reaped_elsewhere_outcome();
    siginfo_t info{};
    if (int error = wait_on(leader_pidfd.get(), info, WEXITED | WNOHANG | WNOWAIT); error != 0) {
      if (error != ECHILD) {
        return base::err(SupervisorError::from_errno("wait for process " + std::to_string(pgid), error));
      }
      reaped = true;  // by someone else: the id is no longer the leader's
      return reaped_elsewhere_outcome();
    }
    if (info.si_pid == 0) return std::nullopt;
    reap_if_released_locked();
    return status_from(info);
  }

  void release() {
    std::lock_guard lock(group_mutex);
    released = true;
    reap_if_released_locked();
  }

 private:
  // The leader was reaped, not by us. The kernel does so at once while SIGCHLD is ignored: the leader
  // exited, with a status nobody can read. Anyone else took it from us.
  SupervisorResult<ExitStatus> reaped_elsewhere_outcome() const {
    if (children_reaped_by_kernel()) return ExitStatus{.unknown = true};
    return base::err(SupervisorError::from_errno("wait for process " + std::to_string(pgid), ECHILD));
  }

  bool holds_group_id_locked() {
    if (reaped || !leader_pidfd) return false;
    if (reaped_elsewhere(leader_pidfd.get())) reaped = true;
    return !reaped;
  }

  // Reaps an exited leader of a released group; nothing while it still runs.
  void reap_if_released_locked() {
    if (!released || reaped || !leader_pidfd) return;
    siginfo_t info{};
    if (wait_on(leader_pidfd.get(), info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
      reaped = true;
      reaped_status = status_from(info);
    }
  }
};

Monitor::Monitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool Monitor::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->result.has_value();
}

namespace {

asio::awaitable<MonitorResult> settled(std::shared_ptr<Monitor::State> state) {
  for (;;) {
    // Registered before looking: a result completed after the look wakes us.
    async::Notified ticket = state->finished.register_waiter();
    {
      std::lock_guard lock(state->mutex);
      if (state->result) co_return *state->result;
    }
    co_await ticket.wait();
  }
}

}  // namespace

asio::awaitable<std::optional<MonitorResult>> Monitor::wait_for(std::chrono::milliseconds timeout) const {
  auto waiting = settled(state_);
  co_return co_await async::with_timeout(timeout, std::move(waiting));
}

namespace {

// Runs on the monitor's strand, like the monitor itself.
struct Pump {
  bool finished = false;
  async::Notify done;
};

asio::awaitable<void> drained(std::shared_ptr<Pump> pump) {
  for (;;) {
    async::Notified ticket = pump->done.register_waiter();
    if (pump->finished) co_return;
    co_await ticket.wait();
  }
}

asio::awaitable<void> pump_stderr(std::shared_ptr<Child::Impl> child, std::shared_ptr<Pump> pump,
                                  std::function<void(std::string)> handler) {
  std::string line;
  bool skipping = false;  // the rest of an over-long line
  auto deliver = [&](std::string_view text) {
    try {
      handler(base::utf8_decode_lossy(text));
    } catch (...) {
      // A failing handler loses its line, never the pump.
    }
  };
  char buf[4096];
  for (;;) {
    error_code ec;
    std::size_t n =
        co_await child->stderr_pipe->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    for (std::size_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!skipping) deliver(line);
        line.clear();
        skipping = false;
      } else if (!skipping) {
        line.push_back(c);
        if (line.size() >= kMaxStderrLine) {
          deliver(line);
          line.clear();
          skipping = true;
        }
      }
    }
    if (ec) break;
  }
  if (!line.empty() && !skipping) deliver(line);
  pump->finished = true;
  pump->done.notify_waiters();
}

// The leader's exit status; the leader is reaped only once its group is released.
asio::awaitable<SupervisorResult<ExitStatus>> observe_exit(std::shared_ptr<Child::Impl> child,
                                                           std::shared_ptr<Monitor::State> state) {
  for (;;) {
    if (auto outcome = state->look_at_leader()) co_return std::move(*outcome);
    co_await child->pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
}

asio::awaitable<void> monitor_body(std::shared_ptr<Child::Impl> child, std::shared_ptr<Monitor::State> state,
                                   std::function<void(std::string)> handler) {
  auto strand = co_await asio::this_coro::executor;
  auto pump = std::make_shared<Pump>();
  if (child->stderr_pipe) {
    asio::co_spawn(strand, pump_stderr(child, pump, std::move(handler)), asio::detached);
  } else {
    pump->finished = true;
  }
  auto status = co_await observe_exit(child, state);
  if (!pump->finished) {
    auto draining = drained(pump);
    (void)co_await async::with_timeout(kStderrDrainGrace, std::move(draining));
  }
  if (!pump->finished) {
    error_code ec;
    child->stderr_pipe->cancel(ec);
  }
  state->complete(MonitorResult(std::move(status)));
}

}  // namespace

// ---- process group ----

ProcessGroup::ProcessGroup(pid_t pgid, GroupOptions options, std::shared_ptr<Monitor::State> leader,
                           base::posix::OrphanCleanup watcher)
    : pgid_(pgid), options_(std::move(options)), leader_(std::move(leader)), watcher_(std::move(watcher)) {}

ProcessGroup::ProcessGroup(ProcessGroup&& o) noexcept
    : pgid_(std::exchange(o.pgid_, -1)),
      options_(std::move(o.options_)),
      leader_(std::move(o.leader_)),
      watcher_(std::move(o.watcher_)),
      shut_down_(std::exchange(o.shut_down_, true)) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& o) noexcept {
  if (this != &o) {
    end();
    pgid_ = std::exchange(o.pgid_, -1);
    options_ = std::move(o.options_);
    leader_ = std::move(o.leader_);
    watcher_ = std::move(o.watcher_);
    shut_down_ = std::exchange(o.shut_down_, true);
  }
  return *this;
}

ProcessGroup::~ProcessGroup() { end(); }

void ProcessGroup::end() {
  if (leader_) {
    if (!shut_down_) (void)leader_->signal_group(SIGKILL);
    leader_->release();
  }
  // The group is killed or empty: the watcher may let go of an id that is about to be freed.
  watcher_.release();
}

bool GroupKiller::kill() const { return leader_ && leader_->signal_group(SIGKILL) == 0; }

std::vector<pid_t> ProcessGroup::live_members() const {
  // Once the leader is reaped the id may belong to another group.
  if (pgid_ <= 0 || !leader_ || !leader_->holds_group_id()) return {};
  return base::posix::process_group_live_members(pgid_);
}

SupervisorResult<void> ProcessGroup::signal(int sig) {
  if (pgid_ <= 0 || !leader_) return {};
  if (int error = leader_->signal_group(sig); error != 0 && error != ESRCH) {
    return base::err(SupervisorError::from_errno("signal process group " + std::to_string(pgid_), error));
  }
  return {};
}

namespace {

// Members are counted only while the leader holds the id (live_members() is empty otherwise).
asio::awaitable<bool> wait_group_empty(const ProcessGroup& group, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (group.live_members().empty()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(25));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<SupervisorResult<void>> ProcessGroup::shutdown() {
  if (shut_down_ || pgid_ <= 0 || !leader_) co_return SupervisorResult<void>();
  // A leader reaped by someone else no longer holds the id: what answers to it may be another group,
  // which is neither signalled nor waited for.
  if (!leader_->holds_group_id()) {
    shut_down_ = true;
    leader_->release();
    watcher_.release();
    co_return SupervisorResult<void>();
  }
  if (auto r = signal(SIGTERM); !r) co_return r;
  bool empty = co_await wait_group_empty(*this, options_.shutdown_timeout);
  if (!empty && options_.escalate_to_kill) {
    if (auto r = signal(SIGKILL); !r) co_return r;
    empty = co_await wait_group_empty(*this, std::chrono::milliseconds(1000));
  }
  if (!empty) {
    co_return base::err(
        SupervisorError::other("shut down process group " + std::to_string(pgid_), "members are still running"));
  }
  shut_down_ = true;
  leader_->release();
  watcher_.release();
  co_return SupervisorResult<void>();
}

SupervisorResult<SpawnedGroup> SpawnedGroup::spawn(const asio::any_io_executor& executor, Command command,
                                                   GroupOptions options) {
  command.pipe_stdout = false;
  if (children_reaped_by_kernel()) return base::err(sigchld_refusal("spawn " + command.program));
  // The watcher first: from the moment the group exists something outlives us to end it.
  base::posix::OrphanCleanup watcher;
  if (options.end_with_this_process) {
    auto started = base::posix::OrphanCleanup::start(options.orphan_cleanup);
    if (!started) return base::err(SupervisorError::from_errno("spawn process watcher", started.error()));
    watcher = std::move(*started);
  }
  options.orphan_cleanup.clear();
  KESTRANE_TRY_ASSIGN(Child child, Child::spawn(executor, command, true));
  pid_t pid = child.pid();
  watcher.watch_group(pid);
  auto state = std::make_shared<Monitor::State>();
  // The monitor task owns the process from here on; the reap is the state's, so that the group's
  // owner decides when the id may go.
  auto impl = child.impl_;
  state->pgid = pid;
  state->leader_pidfd = std::move(impl->pidfd_owner);
  asio::co_spawn(asio::make_strand(executor), monitor_body(impl, state, std::move(command.stderr_line)),
                 [state](std::exception_ptr e) {
                   if (!e) return;
                   std::string what = "monitor task ended abnormally";
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& se) {
                     what = se.code() == asio::error::operation_aborted
                                ? "monitor task was cancelled"
                                : "monitor task failed: " + std::string(se.what());
                   } catch (const std::exception& ex) {
                     what = std::string("monitor task failed: ") + ex.what();
                   } catch (...) {
                   }
                   state->complete(base::err(TaskFailure{what}));
                 });
  return SpawnedGroup{ProcessGroup(pid, std::move(options), state, std::move(watcher)), Monitor(state)};
}

}  // namespace kestrane::chromium::process
