// Child processes for tests: each runs in its own process group so that everything it starts
// (a browser's zygotes, renderers, utilities) can be signalled and reaped together.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kestrane::testing {

// True when running with effective user id 0 (Chromium then needs --no-sandbox).
bool running_as_root();

// A child started as the leader of a new process group. Standard input is /dev/null; standard output
// and error go to the given descriptors (-1: /dev/null). The child gets SIGKILL if the thread that
// started it dies, so a crashing test does not leave it behind. Destruction terminates the group.
class ProcessGroup {
 public:
  static base::Result<ProcessGroup, std::string> spawn(const std::vector<std::string>& argv, int stdout_fd = -1,
                                                       int stderr_fd = -1);

  ProcessGroup() = default;
  ProcessGroup(ProcessGroup&& other) noexcept;
  ProcessGroup& operator=(ProcessGroup&& other) noexcept;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup();

  pid_t pid() const { return pid_; }  // also the process group id
  bool running() const { return pid_ > 0 && !status_; }

  // The leader's wait status once it has exited (reaps it); nullopt while it runs.
  std::optional<int> poll();
  // Waits for the leader until `deadline`; nullopt on timeout.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);

  // SIGTERM to the group, SIGKILL after `grace`, then reaps the leader and every member that was
  // re-parented to this process, until no member of the group is left (bounded). Idempotent.
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  explicit ProcessGroup(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  std::optional<int> status_;
  bool terminated_ = false;
};

// Describes a wait status for messages: "exit status 3", "signal 9".
std::string describe_wait_status(int status);

// The last `max_bytes` of a file (for error messages quoting a log); empty if unreadable.
std::string file_tail(const std::string& path, std::size_t max_bytes = 4000);

// A /proc file's bytes; "" once its process has gone (an iostream read throws ESRCH then).
std::string read_proc_file(const std::string& path);

}  // namespace kestrane::testing
