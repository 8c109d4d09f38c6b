// Child-process supervision: spawn with posix_spawn, observe exit through a pidfd, pump standard
// error line by line, signal and shut down a whole process group.
//
//   auto spawned = SupervisedGroup::spawn(executor, command, GroupOptions{});
//   ...  co_await spawned->monitor.wait_for(5s);
//   co_await spawned->group.shutdown();
//
// Awaiting coroutines must run on a strand (or a single-threaded executor): completion is
// delivered by posting to the awaiting coroutine's executor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/posix/orphan_cleanup.hpp"
#include "base/result.hpp"

namespace kestrane::chromium::process {

// A failure of the supervisor itself (not of the child).
struct SupervisorError {
  std::string operation;  // "spawn /usr/bin/x", "signal process group 123", ...
  int os_error = 0;       // 0 when the failure has no error number
  std::string detail;     // used when os_error is 0
  // The spawn was refused because the kernel reaps this process's children itself (see
  // children_reaped_by_kernel); `detail` says so and names the remedy.
  bool sigchld_ignored = false;

  // "{operation}: {strerror} (os error N)" or "{operation}: {detail}"
  std::string description() const;
  static SupervisorError from_errno(std::string operation, int error);
  static SupervisorError other(std::string operation, std::string detail);
};

// Whether this process lets the kernel reap its children as they exit: SIGCHLD set to SIG_IGN, or
// SA_NOCLDWAIT set (an ignored SIGCHLD survives exec, so a host may hand it down unawares). Then no
// child could be waited for, nor kept as a zombie to hold its group id, so Child::spawn refuses to
// start one. Read afresh on every call: the host may change its disposition at any time.
bool children_reaped_by_kernel();

template <class T>
using SupervisorResult = base::Result<T, SupervisorError>;

// How the child ended, from waitid.
struct ExitStatus {
  bool exited = false;  // normal exit (else killed by a signal)
  int code = 0;         // exit status or signal number
  // The kernel reaped it before it could be waited for (SIGCHLD became ignored after it was spawned):
  // it exited, how is not known.
  bool unknown = false;

  bool success() const { return exited && code == 0; }
  // "exit status 3" or "signal 9"
  std::string describe() const;
};

struct Command {
  std::string program;
  std::vector<std::string> args;  // not including the program
  // Standard output: a pipe readable through Child::read_stdout, else /dev/null.
  bool pipe_stdout = false;
  // Each standard-error line (without its line feed, lossily decoded as UTF-8); empty: /dev/null.
  std::function<void(std::string)> stderr_line;
  // Variables set in the child's environment (replacing the inherited value); the rest is inherited.
  std::vector<std::pair<std::string, std::string>> environment;
  // Standard input: this descriptor when >= 0 (the caller keeps its own copy), else /dev/null.
  int stdin_descriptor = -1;
};

// One spawned process. Standard input is /dev/null; descriptors other than 0 to 2 are closed in the
// child; SIGPIPE and the signal mask are reset. Dropping a child that was not reaped kills it (and
// its group when it leads one) and reaps it.
class Child {
 public:
  // `new_group`: the child leads a new process group (its pid is the group id). Refused, with
  // `sigchld_ignored` set, while children_reaped_by_kernel().
  static SupervisorResult<Child> spawn(const boost::asio::any_io_executor& executor, const Command& command,
                                       bool new_group);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const;

  // Reads standard output to its end, at most `max_bytes` bytes (stops there). Fails when stdout
  // was not piped. Throws operation_aborted on cancellation.
  boost::asio::awaitable<SupervisorResult<std::string>> read_stdout(std::size_t max_bytes);
  // Waits for the child to exit and reaps it. Throws operation_aborted on cancellation.
  boost::asio::awaitable<SupervisorResult<ExitStatus>> wait();
  // Sends `signal` to the child (nothing once reaped).
  SupervisorResult<void> kill(int signal);
  // Sends `signal` to the child's whole group when it leads one and is not reaped, else as kill.
  SupervisorResult<void> kill_group(int signal);

  struct Impl;

 private:
  friend struct SpawnedGroup;
  explicit Child(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// What a monitor task ends with: the task's own failure, or the supervisor's outcome.
struct TaskFailure {
  std::string description;
};
using MonitorResult = base::Result<SupervisorResult<ExitStatus>, TaskFailure>;

// Handle of the monitor task of a supervised group leader: it drains standard error and waits
// for the leader's exit. Copies share the task.
class Monitor {
 public:
  struct State;
  explicit Monitor(std::shared_ptr<State> state);

  bool finished() const;
  // The result once finished; nullopt when `timeout` passes first. Throws operation_aborted on
  // cancellation of the awaiting operation.
  boost::asio::awaitable<std::optional<MonitorResult>> wait_for(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

struct GroupOptions {
  // A constructor, not an aggregate: callers write GroupOptions{timeout, escalate} and the fields
  // below keep their defaults.
  explicit GroupOptions(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000), bool escalate = true)
      : shutdown_timeout(timeout), escalate_to_kill(escalate) {}

  std::chrono::milliseconds shutdown_timeout{5000};
  bool escalate_to_kill = true;
  // The group must not outlive this process, however it ends (SIGKILL, a crash): a watcher
  // (base/posix/orphan_cleanup.hpp) kills it should this process end without letting the group go,
  // waits for it to empty (at most 5 s) and then removes the `orphan_cleanup` claims, which it holds
  // until then. PR_SET_PDEATHSIG cannot do this: it reaches one process, not the group, and fires when
  // the spawning thread ends.
  bool end_with_this_process = true;
  // Their descriptors are read only while the group is spawned.
  std::vector<base::posix::OrphanCleanup::Claim> orphan_cleanup;
};

// Kills a group at once, from any thread, while its leader is not reaped (its id cannot have been
// given to another process then); afterwards it does nothing. Copies share the leader's state.
class GroupKiller {
 public:
  explicit GroupKiller(std::shared_ptr<Monitor::State> leader) : leader_(std::move(leader)) {}
  // SIGKILL to the group; true when it was sent.
  bool kill() const;

 private:
  std::shared_ptr<Monitor::State> leader_;
};

// A process group led by a spawned child. The leader is reaped only once the group is released (by
// a successful shutdown, or by dropping the group), so until then the group id is the leader's and
// no other process can get it; after that the group is never signalled or scanned again. Dropping a
// group that was not shut down sends SIGKILL to its remaining members first.
class ProcessGroup {
 public:
  ProcessGroup(ProcessGroup&&) noexcept;
  ProcessGroup& operator=(ProcessGroup&&) noexcept;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup();

  pid_t id() const { return pgid_; }
  const GroupOptions& options() const { return options_; }
  // Empty once the group is released.
  std::vector<pid_t> live_members() const;
  // Sends `signal` to every member; a group without members, or one released, is not an error.
  SupervisorResult<void> signal(int signal);
  // SIGTERM, a wait of at most the shutdown timeout for every member to exit, then SIGKILL to what
  // remains when escalation is on. After it the group is not signalled again.
  boost::asio::awaitable<SupervisorResult<void>> shutdown();
  // A handle that may kill the group while the group's owner is busy elsewhere (such as in shutdown).
  GroupKiller killer() const { return GroupKiller(leader_); }

 private:
  friend struct SpawnedGroup;
  ProcessGroup(pid_t pgid, GroupOptions options, std::shared_ptr<Monitor::State> leader,
               base::posix::OrphanCleanup watcher);
  // Kills what is left (when not shut down) and releases the watcher.
  void end();

  pid_t pgid_ = -1;
  GroupOptions options_;
  std::shared_ptr<Monitor::State> leader_;
  base::posix::OrphanCleanup watcher_;
  bool shut_down_ = false;
};

struct SpawnedGroup {
  ProcessGroup group;
  Monitor monitor;

  // Spawns `command` as the leader of a new process group and starts its monitor task on
  // `executor`. Standard output goes to /dev/null (pipe_stdout is ignored).
  static SupervisorResult<SpawnedGroup> spawn(const boost::asio::any_io_executor& executor, Command command,
                                              GroupOptions options);
};

}  // namespace kestrane::chromium::process
