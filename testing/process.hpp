// Child processes for tests, started, watched and killed through the product's supervisor: each runs
// as the leader of its own process group, so that everything it starts (a browser's zygotes,
// renderers, utilities) is signalled together. As in the product, a member that has exited (a
// zombie) is no longer part of the group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "chromium/process/supervisor.hpp"

namespace kestrane::testing {

// True when running with effective user id 0 (Chromium then needs --no-sandbox).
bool running_as_root();

// Prefix that makes a command die with SIGKILL when the thread that spawned it ends, so a test process
// that crashes leaves nothing running (posix_spawn cannot set a parent-death signal itself).
std::vector<std::string> parent_death_prefix();

struct SpawnOptions {
  // Standard output goes to this file (created or truncated); empty: /dev/null.
  std::filesystem::path stdout_file;
  // Each standard-error line, on the group's own thread; empty: /dev/null.
  std::function<void(std::string)> stderr_line;
  // How long `terminate` waits after SIGTERM before it sends SIGKILL.
  std::chrono::milliseconds grace{3000};
};

// A child started as the leader of a new process group, with standard input from /dev/null. It gets
// SIGKILL when this object's thread ends, that is when the object goes or the test process dies.
// Destruction terminates the group.
// Thread safety: one thread at a time; the stderr handler runs on the group's own thread.
class ProcessGroup {
 public:
  static base::Result<ProcessGroup, std::string> spawn(const std::vector<std::string>& argv, SpawnOptions options = {});

  ProcessGroup();
  ProcessGroup(ProcessGroup&& other) noexcept;
  ProcessGroup& operator=(ProcessGroup&& other) noexcept;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup();

  pid_t pid() const;  // also the process group id
  bool running() const;
  // The product's group, for product code that watches one (it must not be shut down through it).
  const chromium::process::ProcessGroup& group() const;

  // How the leader ended, once it has been reaped; nullopt while it runs. A failure of the
  // supervisor's monitor throws std::runtime_error.
  std::optional<chromium::process::ExitStatus> poll();
  // Waits for the leader until `deadline`; nullopt on timeout.
  std::optional<chromium::process::ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);

  // SIGTERM to the group, SIGKILL after the grace, then waits (bounded) until no member is left and
  // the leader is reaped. Idempotent.
  void terminate();
  // As terminate, without the grace.
  void kill();

  struct State;

 private:
  void stop(bool graceful);
  std::unique_ptr<State> state_;
};

// Makes this process the reaper of its orphaned descendants (once): a browser's zygotes outlive it for
// a moment, and are reaped here instead of being left to init.
void become_subreaper();

// Shuts `group` down (SIGTERM unless not `graceful`, SIGKILL after the group's grace, then SIGKILL until
// no member is left, bounded), waits (bounded) for `monitor` to reap the leader, then reaps members
// that were re-parented to this process. Runs on the group's executor.
boost::asio::awaitable<void> shut_down(chromium::process::ProcessGroup& group, chromium::process::Monitor monitor,
                                       bool graceful = true);

// A /proc file's bytes; "" once its process has gone (an iostream read throws ESRCH then).
std::string read_proc_file(const std::string& path);

}  // namespace kestrane::testing
