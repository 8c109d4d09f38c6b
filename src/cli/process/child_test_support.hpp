// Runs the built `kestrane` executable as a child for process-level tests: a chosen argument list
// and environment, standard input at end of file (or fed given bytes), standard output and error
// captured (error optionally on a pseudo-terminal), and the exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/request/request.hpp"

namespace kestrane::cli::test {

struct ChildOutcome {
  int exit_status = -1;  // the exit status, or minus the number of the signal that ended the child
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::map<std::string, std::string> env;  // the whole environment
  bool stderr_on_pty = false;
  bool close_stdin = false;   // descriptor 0 closed instead of at end of file
  std::string stdin_data;     // written to standard input, which then reaches its end
  bool close_stdout = false;  // descriptor 1 closed (the outcome's `out` stays empty)
  std::string working_directory;
  bool ignore_sigchld = false;  // the child starts with SIGCHLD ignored, as under `trap '' CHLD`
  // Called whenever standard error grows, with everything read so far; may signal the child.
  std::function<void(pid_t, const std::string&)> on_stderr;
  // Called at least every `poll_interval` while the child runs; may signal it.
  std::function<void(pid_t)> on_poll;
  std::chrono::milliseconds poll_interval{200};
  std::chrono::seconds timeout{120};
};

inline ChildOutcome run_kestrane(const std::vector<std::string>& args, const ChildOptions& options) {
  ChildOutcome outcome;
  int in[2], out[2], err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return outcome;
  }
  std::string pty_name;
  if (options.stderr_on_pty) {
    err[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (err[0] < 0 || ::grantpt(err[0]) != 0 || ::unlockpt(err[0]) != 0) {
      ADD_FAILURE() << "pty";
      return outcome;
    }
    pty_name = ::ptsname(err[0]);
  } else if (::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return outcome;
  }
  std::vector<std::string> argv_text = {KESTRANE_EXECUTABLE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int err_fd = err[1];
    if (options.stderr_on_pty) err_fd = ::open(pty_name.c_str(), O_RDWR | O_NOCTTY);
    if (options.close_stdin) {
      ::close(0);
    } else {
      ::dup2(in[0], 0);
    }
    if (options.close_stdout) {
      ::close(1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err_fd, 2);
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) ::_exit(126);
    if (options.ignore_sigchld) ::signal(SIGCHLD, SIG_IGN);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  int in_fd = -1;
  std::size_t fed = 0;
  if (options.stdin_data.empty()) {
    ::close(in[1]);  // standard input is at end of file
  } else {
    // A child that stops reading early must not end this process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    in_fd = in[1];
  }
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int ready = ::poll(fds, in_fd >= 0 ? 3 : 2, static_cast<int>(options.poll_interval.count()));
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in_fd, options.stdin_data.data() + fed, options.stdin_data.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) fed = options.stdin_data.size();  // the child stopped reading
      if (fed == options.stdin_data.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    if (options.on_poll) options.on_poll(pid);
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "kestrane did not finish in time; stderr so far: " << outcome.err;
      ::kill(-pid, SIGKILL);
      break;
    }
    if (ready <= 0) {
      // A pty reports no end of file while the slave may still be open: stop once the child is gone.
      if (options.stderr_on_pty && ::waitpid(pid, nullptr, WNOHANG | WNOWAIT) == pid) break;
      continue;
    }
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        outcome.out.append(buffer, static_cast<std::size_t>(n));
      } else {
        out_open = false;
      }
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(err[0], buffer, sizeof buffer);
      if (n > 0) {
        outcome.err.append(buffer, static_cast<std::size_t>(n));
        if (options.on_stderr) options.on_stderr(pid, outcome.err);
      } else {
        err_open = false;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ::close(err[0]);
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return outcome;
}

// The processes (other than zombies) whose command line mentions `text`: what is left of a browser
// whose profile lies under a test's own directory.
inline std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: a failed read is an empty command line.
    std::string args;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) args.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (args.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// The processes of `processes_mentioning` that are still there after a bounded wait. Chromium's zygotes
// lead process groups of their own, out of reach of the browser's group kill: they end by themselves once
// the browser is gone, which a loaded machine can delay past kestrane's exit.
inline std::vector<pid_t> processes_left_mentioning(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<pid_t> found = processes_mentioning(text);
  while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = processes_mentioning(text);
  }
  return found;
}

// PATH and HOME only, with the configuration and cache directories inside `home`; a sanitizer
// build's options pass through so the child uses the same suppressions.
inline std::map<std::string, std::string> clean_env(const std::string& home) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"HOME", home},
                                            {"XDG_CONFIG_HOME", home + "/config"},
                                            {"XDG_CACHE_HOME", home + "/cache"}};
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.emplace("TSAN_OPTIONS", tsan);
  return env;
}

// The text of a batch request with one job per URL: job N ("jobN") writes `output(N)`, replacing it when there;
// `extra` goes after the jobs, inside the request object.
inline std::string batch_request_json(const std::vector<std::string>& urls,
                                      const std::function<std::filesystem::path(std::size_t)>& output,
                                      std::string_view extra = "") {
  std::string text = R"({"schemaVersion":2,"jobs":[)";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto builder = model::request::CaptureRequest::builder(urls[i]);
    EXPECT_TRUE(builder);
    model::request::CaptureRequest request = std::move(builder->request());
    request.output =
        model::request::FileOutput{model::PortablePath(output(i).string()), model::policy::ConflictPolicy::Replace};
    if (i) text += ",";
    text += R"({"id":"job)" + std::to_string(i) + R"(","request":)" + request.to_json() + "}";
  }
  return text + "]" + std::string(extra) + "}";
}

}  // namespace kestrane::cli::test
