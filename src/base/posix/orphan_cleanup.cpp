#include "base/posix/orphan_cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/posix/process_group.hpp"
#include "base/posix/spawn_facilities.hpp"

extern char** environ;

namespace kestrane::base::posix {

namespace {

// Standard input: the group id to kill and its leader's start time, if any, then "done" once this
// process let the claims go. The group is killed only while its leader is that very process: once the
// leader is gone (reaped by the kernel under an ignored SIGCHLD, or by a host), its id may be another
// group's. The claims' descriptors are 3, 4, … in the order of the paths given as arguments. `-ef`
// compares the path with the held descriptor (device and inode): a path that was removed and made anew
// by someone else is left alone.
constexpr const char* kWatchScript =
    "trap '' HUP INT TERM PIPE\n"
    "PATH=/usr/bin:/bin\n"
    "started() { read -r s < \"/proc/$1/stat\" || return; set -- ${s##*)}; shift 19; echo \"$1\"; }\n"
    "pgid=\n"
    "while read -r word start; do\n"
    "  case $word in\n"
    "    done) exit 0;;\n"
    "    ''|*[!0-9]*) ;;\n"
    "    *) pgid=$word; leader=$start;;\n"
    "  esac\n"
    "done\n"
    "if [ -n \"$pgid\" ] && [ -n \"$leader\" ] && [ \"$(started \"$pgid\" 2>/dev/null)\" = \"$leader\" ]; then\n"
    "  kill -9 \"-$pgid\" 2>/dev/null\n"
    "  n=0\n"
    "  while kill -0 \"-$pgid\" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n"
    "fi\n"
    "fd=3\n"
    "for path do\n"
    "  [ \"$path\" -ef \"/proc/$$/fd/$fd\" ] && rm -rf -- \"$path\"\n"
    "  fd=$((fd+1))\n"
    "done\n"
    "exit 0\n";

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void send_line(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Watchers that were told "done" and exit by themselves: reaped without waiting, whenever a watcher is
// started or released, so that releasing one never waits for a process to end.
struct Released {
  std::mutex mutex;
  std::vector<UniqueFd> pidfds;

  void push_back(UniqueFd pidfd) {
    std::lock_guard lock(mutex);
    pidfds.push_back(std::move(pidfd));
  }
};

Released& released() {
  static Released* instance = new Released();  // outlives every thread that may release a watcher
  return *instance;
}

void reap_released() {
  Released& list = released();
  std::lock_guard lock(list.mutex);
  std::erase_if(list.pidfds, [](const UniqueFd& pidfd) {
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG)) != 0 && errno == EINTR) {
    }
    // ECHILD: the host reaped it, or the kernel did under an ignored SIGCHLD.
    return rc != 0 || info.si_pid != 0;
  });
}

}  // namespace

base::Result<OrphanCleanup, int> OrphanCleanup::start(std::span<const Claim> claims) {
  reap_released();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::err(errno);
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);

  // The claims become 3, 4, … in the watcher. Copies numbered above that range first, so that no dup2
  // overwrites a descriptor a later one still reads.
  const int first_free = 3 + static_cast<int>(claims.size());
  std::vector<UniqueFd> sources;
  sources.reserve(claims.size());
  for (const Claim& claim : claims) {
    UniqueFd copy(::fcntl(claim.fd, F_DUPFD_CLOEXEC, first_free));
    if (!copy) return base::err(errno);
    sources.push_back(std::move(copy));
  }
  UniqueFd input(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, first_free));
  if (!input) return base::err(errno);

  SpawnFacilities f;
  int rc = posix_spawn_file_actions_adddup2(&f.actions, input.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&f.actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&f.actions, 2, "/dev/null", O_WRONLY, 0);
  for (std::size_t i = 0; rc == 0 && i < sources.size(); ++i) {
    rc = posix_spawn_file_actions_adddup2(&f.actions, sources[i].get(), 3 + static_cast<int>(i));
  }
  // Nothing else of ours leaks into it (other browsers' pipes, sockets).
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&f.actions, first_free);
  // A group of its own: the terminal's signals to ours do not reach it.
  if (rc == 0) rc = f.reset_signals(true);
  if (rc != 0) return base::err(rc);

  std::vector<std::string> args = {"/bin/sh", "-c", kWatchScript, "kestrane-watch"};
  for (const Claim& claim : claims) args.push_back(claim.path);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, "/bin/sh", &f.actions, &f.attr, argv.data(), environ);
  if (rc != 0) return base::err(rc);
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    // Only a host that reaps every child can have taken it already; then there is nothing to end.
    const int error = errno;
    if (error != ESRCH) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return base::err(error);
  }
  return OrphanCleanup(std::move(pidfd), std::move(ours));
}

OrphanCleanup& OrphanCleanup::operator=(OrphanCleanup&& other) noexcept {
  if (this != &other) {
    release();
    pidfd_ = std::move(other.pidfd_);
    line_ = std::move(other.line_);
  }
  return *this;
}

void OrphanCleanup::watch_group(pid_t pgid) {
  if (line_) send_line(line_.get(), std::to_string(pgid) + " " + process_start_time(pgid) + "\n");
}

void OrphanCleanup::release() {
  if (!line_) return;
  // Queued before our end closes: the watcher reads "done" and exits without touching anything. It is
  // killed as well, for a watcher that cannot read (stopped along with what it watches, say) must not
  // outlive its release either; either way it removes nothing.
  send_line(line_.get(), "done\n");
  if (pidfd_) (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  line_.reset();
  if (pidfd_) released().push_back(std::move(pidfd_));
  reap_released();
}

}  // namespace kestrane::base::posix
