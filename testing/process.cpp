#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/posix/process_group.hpp"

namespace kestrane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Browsers leave grandchildren (zygotes, renderers) that outlive their parent for a moment. As a
// subreaper this process inherits them and can reap them, instead of leaving zombies for init.
void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

std::string file_tail(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (text.size() > max_bytes) text.erase(0, text.size() - max_bytes);
  return text;
}

std::string read_proc_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

base::Result<ProcessGroup, std::string> ProcessGroup::spawn(const std::vector<std::string>& argv, int stdout_fd,
                                                            int stderr_fd) {
  if (argv.empty()) return base::err(std::string("spawn: empty argument list"));
  become_subreaper();

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return base::err(std::string("spawn: cannot open /dev/null: ") + std::strerror(errno));
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int exec_status[2];
  if (::pipe2(exec_status, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(null_fd);
    return base::err(std::string("spawn: pipe failed: ") + std::strerror(e));
  }
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(null_fd);
    ::close(exec_status[0]);
    ::close(exec_status[1]);
    return base::err(std::string("spawn: fork failed: ") + std::strerror(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent) ::_exit(127);
    int out = stdout_fd >= 0 ? stdout_fd : null_fd;
    int err = stderr_fd >= 0 ? stderr_fd : null_fd;
    if (::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (exec_status[1] != 3 && ::dup2(exec_status[1], 3) < 0) ::_exit(127);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    ::execv(args[0], args.data());
    int error = errno;
    (void)!::write(3, &error, sizeof error);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also in the parent, so the group exists before anyone signals it
  ::close(null_fd);
  ::close(exec_status[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(exec_status[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(exec_status[0]);
  ProcessGroup child(pid);
  if (n == static_cast<ssize_t>(sizeof error)) {
    child.terminate(std::chrono::milliseconds(0));
    return base::err("cannot execute " + argv[0] + ": " + std::strerror(error));
  }
  return child;
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : pid_(other.pid_), status_(other.status_), terminated_(other.terminated_) {
  other.pid_ = -1;
}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
  if (this != &other) {
    terminate();
    pid_ = other.pid_;
    status_ = other.status_;
    terminated_ = other.terminated_;
    other.pid_ = -1;
  }
  return *this;
}

ProcessGroup::~ProcessGroup() { terminate(); }

std::optional<int> ProcessGroup::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = status;
  return status_;
}

std::optional<int> ProcessGroup::wait_until(Clock::time_point deadline) {
  if (pid_ <= 0) return status_;
  int pidfd = pidfd_open(pid_);
  while (!poll()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status_;
}

void ProcessGroup::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || terminated_) return;
  terminated_ = true;
  // Once the leader is reaped and its group is empty, the id may be reused: never signal it then.
  if (poll() && base::posix::process_group_live_members(pid_).empty()) return;
  ::killpg(pid_, SIGTERM);
  wait_until(Clock::now() + grace);
  ::killpg(pid_, SIGKILL);
  wait_until(Clock::now() + std::chrono::seconds(10));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    while (::waitpid(-pid_, &status, WNOHANG) > 0) {
    }
    if (base::posix::process_group_live_members(pid_).empty() || Clock::now() >= deadline) break;
    ::killpg(pid_, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Members that exited since the last pass and were re-parented here are reaped too.
  int status = 0;
  while (::waitpid(-pid_, &status, WNOHANG) > 0) {
  }
}

}  // namespace kestrane::testing
