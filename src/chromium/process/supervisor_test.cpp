#include "chromium/process/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/posix/process_group.hpp"
#include "base/posix/unique_fd.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/sigchld.hpp"

extern char** environ;

namespace kestrane::chromium::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrane::testing::run_async;

Command shell(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, false, {}, {}}; }

// Bounded wait for a condition that the code under test makes true (not a timing assertion).
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

TEST(ChildTest, ReadsStdoutUpToItsLimitAndReportsExitStatus) {
  struct Case {
    std::string script;
    std::size_t limit;
    std::string output;
    ExitStatus status;
  };
  const std::vector<Case> cases = {
      {"printf 'Chromium 120'", 4096, "Chromium 120", {true, 0}},
      {"printf 'abcdef'; exit 3", 4, "abcd", {true, 3}},
      {"kill -9 $$", 10, "", {false, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    run_async([&]() -> asio::awaitable<void> {
      auto command = shell(c.script);
      command.pipe_stdout = true;
      auto child = Child::spawn(co_await asio::this_coro::executor, command, false);
      EXPECT_TRUE(child.has_value());
      if (!child) co_return;
      auto out = co_await child->read_stdout(c.limit);
      EXPECT_TRUE(out.has_value());
      if (out) {
        EXPECT_EQ(*out, c.output);
      }
      auto status = co_await child->wait();
      EXPECT_TRUE(status.has_value());
      if (status) {
        EXPECT_EQ(status->exited, c.status.exited);
        EXPECT_EQ(status->code, c.status.code);
      }
    });
  }
}

TEST(ChildTest, EnvironmentEntriesReplaceOrExtendTheInheritedOne) {
  ::setenv("KESTRANE_SUPERVISOR_INHERITED", "kept", 1);
  ::setenv("KESTRANE_SUPERVISOR_REPLACED", "old", 1);
  run_async([&]() -> asio::awaitable<void> {
    // The replaced variable appears once, with its new value.
    auto command = shell(
        "printf '%s|%s|%s|' \"$KESTRANE_SUPERVISOR_INHERITED\" \"$KESTRANE_SUPERVISOR_REPLACED\" "
        "\"$KESTRANE_SUPERVISOR_ADDED\"; env | grep -c '^KESTRANE_SUPERVISOR_REPLACED='");
    command.pipe_stdout = true;
    command.environment = {{"KESTRANE_SUPERVISOR_REPLACED", "new"}, {"KESTRANE_SUPERVISOR_ADDED", "a=b"}};
    auto child = Child::spawn(co_await asio::this_coro::executor, command, false);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    auto out = co_await child->read_stdout(4096);
    EXPECT_EQ(out.value_or(""), "kept|new|a=b|1\n");
    (void)co_await child->wait();
  });
  ::unsetenv("KESTRANE_SUPERVISOR_INHERITED");
  ::unsetenv("KESTRANE_SUPERVISOR_REPLACED");
}

TEST(ChildTest, SpawnFailureCarriesTheOsError) {
  run_async([&]() -> asio::awaitable<void> {
    Command command{"/nonexistent/kestrane-program", {}, false, {}, {}};
    auto child = Child::spawn(co_await asio::this_coro::executor, command, false);
    EXPECT_FALSE(child.has_value());
    if (!child) {
      EXPECT_EQ(child.error().os_error, ENOENT);
      EXPECT_EQ(child.error().description(),
                "spawn /nonexistent/kestrane-program: No such file or directory (os error 2)");
    }
    co_return;
  });
}

// While the kernel reaps this process's children by itself, a child's exit could not be waited for and a
// dead leader could not hold its group id: nothing is started, and the host's disposition stays as it was.
// The check is made at each spawn, so a host that takes the default back can spawn again.
TEST(ChildTest, NothingIsSpawnedWhileTheKernelReapsChildren) {
  struct Case {
    const char* name;
    struct sigaction action;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"SIG_IGN", kestrane::testing::sigchld_ignored(), true},
      {"a handler with SA_NOCLDWAIT", kestrane::testing::sigchld_caught(SA_NOCLDWAIT | SA_RESTART), true},
      {"a handler without SA_NOCLDWAIT", kestrane::testing::sigchld_caught(SA_RESTART), false},
  };
  const std::string refusal =
      "SIGCHLD is ignored in this process (SIG_IGN or SA_NOCLDWAIT), so the kernel would reap the browser's "
      "processes before Kestrane could supervise them: restore its default disposition, e.g. "
      "signal.signal(signal.SIGCHLD, signal.SIG_DFL)";
  // Spawns `exit 3` alone and as a group leader (with and without its watcher): the statuses, or the failures.
  auto spawn_all = []() {
    std::vector<SupervisorResult<ExitStatus>> outcomes;
    run_async([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto child = Child::spawn(executor, shell("exit 3"), true);
      if (child) {
        auto status = co_await child->wait();
        outcomes.push_back(std::move(status));
      } else {
        outcomes.push_back(base::err(child.error()));
      }
      for (const bool watched : {true, false}) {
        GroupOptions options;
        options.end_with_this_process = watched;
        auto spawned = SpawnedGroup::spawn(executor, shell("exit 3"), options);
        if (!spawned) {
          outcomes.push_back(base::err(spawned.error()));
          continue;
        }
        auto result = co_await spawned->monitor.wait_for(20s);
        EXPECT_TRUE(result && *result);
        outcomes.push_back(result && *result ? result->value() : base::err(SupervisorError::other("monitor", "")));
        EXPECT_TRUE((co_await spawned->group.shutdown()).has_value());
      }
    });
    return outcomes;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      kestrane::testing::ScopedSigchld scoped(c.action);
      EXPECT_EQ(children_reaped_by_kernel(), c.refused);
      auto outcomes = spawn_all();
      ASSERT_EQ(outcomes.size(), 3u);
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i);
        if (c.refused) {
          ASSERT_FALSE(outcomes[i].has_value());
          EXPECT_TRUE(outcomes[i].error().sigchld_ignored);
          EXPECT_EQ(outcomes[i].error().description(), "spawn /bin/sh: " + refusal);
        } else {
          ASSERT_TRUE(outcomes[i].has_value()) << outcomes[i].error().description();
          EXPECT_EQ(outcomes[i]->describe(), "exit status 3");
        }
      }
      struct sigaction now {};
      ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, c.action.sa_handler);
      EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, c.action.sa_flags & SA_NOCLDWAIT);
    }
    ASSERT_FALSE(children_reaped_by_kernel());
    for (const auto& outcome : spawn_all()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().description();
      EXPECT_EQ(outcome->describe(), "exit status 3");
    }
  }
}

// The child must not inherit our descriptors, ignored signals or blocked signals.
TEST(ChildTest, ChildStartsWithCleanDescriptorsAndSignals) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  std::string output;
  run_async([&]() -> asio::awaitable<void> {
    auto command = shell(
        "test -e /proc/self/fd/57 && echo fd57=open || echo fd57=closed; grep -E '^Sig(Ign|Blk)' /proc/self/status");
    command.pipe_stdout = true;
    auto child = Child::spawn(co_await asio::this_coro::executor, command, false);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    auto out = co_await child->read_stdout(4096);
    if (out) output = *out;
    (void)co_await child->wait();
  });

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(57);
  EXPECT_NE(output.find("fd57=closed"), std::string::npos) << output;
  EXPECT_NE(output.find("SigBlk:\t0000000000000000"), std::string::npos) << output;
  // SIGPIPE is signal 13: bit 0x1000 of the ignored mask.
  auto ign = output.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << output;
  unsigned long long mask = std::stoull(output.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & 0x1000ULL, 0ULL) << output;
}

TEST(SupervisedGroupTest, MonitorDeliversStderrLinesAndTheOutcome) {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::optional<MonitorResult> result;
  run_async([&]() -> asio::awaitable<void> {
    auto command = shell("printf 'one\\ntwo\\r\\n\\n\\377bad\\nlast' >&2; exit 4");
    command.stderr_line = [&](std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    };
    auto spawned = SpawnedGroup::spawn(co_await asio::this_coro::executor, command, GroupOptions{});
    EXPECT_TRUE(spawned.has_value());
    if (!spawned) co_return;
    result = co_await spawned->monitor.wait_for(20s);
    EXPECT_TRUE(spawned->monitor.finished());
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  ASSERT_TRUE(result->value().has_value());
  EXPECT_EQ(result->value()->describe(), "exit status 4");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\r", "",
                                             "\xEF\xBF\xBD"
                                             "bad",
                                             "last"}));
}

TEST(SupervisedGroupTest, WaitForGivesUpAtItsTimeout) {
  run_async([&]() -> asio::awaitable<void> {
    auto spawned = SpawnedGroup::spawn(co_await asio::this_coro::executor, shell("sleep 30"), GroupOptions{});
    EXPECT_TRUE(spawned.has_value());
    if (!spawned) co_return;
    auto result = co_await spawned->monitor.wait_for(50ms);
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(spawned->monitor.finished());
    EXPECT_TRUE(spawned->group.signal(SIGKILL).has_value());
    result = co_await spawned->monitor.wait_for(20s);
    EXPECT_TRUE(result.has_value());
  });
}

TEST(SupervisedGroupTest, ShutdownStopsEveryMember) {
  struct Case {
    const char* name;
    std::string script;
    bool escalate;
    bool succeeds;
  };
  // `trap '' TERM` is inherited by the sleeps: only SIGKILL ends them.
  const std::vector<Case> cases = {
      {"obeys SIGTERM", "sleep 30 & sleep 30 & wait", true, true},
      {"ignores SIGTERM, escalated", "trap '' TERM; sleep 30 & sleep 30 & wait", true, true},
      {"ignores SIGTERM, no escalation", "trap '' TERM; sleep 30 & sleep 30 & wait", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pgid = -1;
    run_async([&]() -> asio::awaitable<void> {
      GroupOptions options;
      options.shutdown_timeout = 200ms;
      options.escalate_to_kill = c.escalate;
      auto spawned = SpawnedGroup::spawn(co_await asio::this_coro::executor, shell(c.script), options);
      EXPECT_TRUE(spawned.has_value());
      if (!spawned) co_return;
      pgid = spawned->group.id();
      // Wait until both sleeps run (bounded).
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 400 && spawned->group.live_members().size() < 3; ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(spawned->group.live_members().size(), 3u);
      auto r = co_await spawned->group.shutdown();
      EXPECT_EQ(r.has_value(), c.succeeds);
      if (c.succeeds) {
        EXPECT_TRUE(spawned->group.live_members().empty());
        EXPECT_TRUE((co_await spawned->monitor.wait_for(20s)).has_value());
      }
    });
    // Whatever shutdown did, dropping the group killed what was left.
    EXPECT_TRUE(eventually([&] { return base::posix::process_group_live_members(pgid).empty(); }));
  }
}

// A leader that starts a child and exits: the child keeps the group alive, and no scan in between
// may report the group empty (a launch would take that for a browser that died).
TEST(SupervisedGroupTest, GroupWhoseLeaderForksAndExitsIsNeverSeenEmpty) {
  for (int run = 0; run < 10; ++run) {
    run_async([&]() -> asio::awaitable<void> {
      auto spawned = SpawnedGroup::spawn(co_await asio::this_coro::executor, shell("sleep 5 & exit 0"), GroupOptions{});
      EXPECT_TRUE(spawned.has_value());
      if (!spawned) co_return;
      int empty_scans = 0;
      const auto until = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < until) {
        if (spawned->group.live_members().empty()) ++empty_scans;
      }
      EXPECT_EQ(empty_scans, 0) << "run " << run;
      auto leader = co_await spawned->monitor.wait_for(5s);
      EXPECT_TRUE(leader.has_value());
      EXPECT_EQ(spawned->group.live_members().size(), 1U);  // the child
      auto shut = co_await spawned->group.shutdown();
      EXPECT_TRUE(shut.has_value());
      EXPECT_TRUE(spawned->group.live_members().empty());
    });
  }
}

TEST(SupervisedGroupTest, DroppingTheGroupKillsItsMembers) {
  pid_t pgid = -1;
  asio::io_context io;
  {
    auto spawned = SpawnedGroup::spawn(io.get_executor(), shell("sleep 30 & sleep 30 & wait"), GroupOptions{});
    ASSERT_TRUE(spawned.has_value());
    pgid = spawned->group.id();
    EXPECT_TRUE(eventually([&] { return base::posix::process_group_live_members(pgid).size() == 3; }));
  }
  io.run();  // the monitor reaps the leader
  EXPECT_TRUE(eventually([&] { return base::posix::process_group_live_members(pgid).empty(); }));
}

// ---- a group id handed to another process ----

constexpr const char* kLastPid = "/proc/sys/kernel/ns_last_pid";

// Orphans of a killed group come to this process, which reaps them so that their id is really freed.
struct Subreaper {
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
};

// A new session leader (so the leader of a group of the same id) whose pid is `pid`; -1 while the id
// is taken.
pid_t hand_out(pid_t pid) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::open(kLastPid, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const std::string last = std::to_string(pid - 1);
    const bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    if (!written) return -1;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const char* argv[] = {"sleep", "600", nullptr};
    pid_t got = -1;
    const int rc = ::posix_spawnp(&got, "sleep", nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    if (got == pid) return got;
    ::kill(got, SIGKILL);
    ::waitpid(got, nullptr, 0);
    if (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0) return -1;  // held
  }
  return -1;
}

// A group whose members all died at once (as under the out-of-memory killer), with every member but
// the leader reaped: the id is free as soon as the leader is reaped.
asio::awaitable<std::optional<SpawnedGroup>> group_killed_from_outside() {
  auto spawned =
      SpawnedGroup::spawn(co_await asio::this_coro::executor, shell("sleep 60 & sleep 60 & wait"), GroupOptions{});
  EXPECT_TRUE(spawned.has_value());
  if (!spawned) co_return std::nullopt;
  const pid_t pgid = spawned->group.id();
  std::vector<pid_t> members;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 400 && (members = spawned->group.live_members()).size() < 3; ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  EXPECT_EQ(members.size(), 3u);
  EXPECT_EQ(::killpg(pgid, SIGKILL), 0);
  EXPECT_TRUE((co_await spawned->monitor.wait_for(20s)).has_value());
  for (pid_t member : members) {
    if (member == pgid) continue;
    // Handed to this process once its parent, the leader, is dead.
    for (int i = 0; i < 400 && ::waitpid(member, nullptr, WNOHANG) != member; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_return std::move(*spawned);
}

bool alive_after_a_while(pid_t pid) {
  std::this_thread::sleep_for(300ms);  // a signal already sent has landed by now
  return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

// Root only: the kernel hands out a chosen id through ns_last_pid.
TEST(SupervisedGroupTest, AGroupIdGivenToAnotherProcessIsNeverSignalled) {
  if (::geteuid() != 0 || ::access(kLastPid, W_OK) != 0) GTEST_SKIP() << "handing out a chosen id needs root";
  Subreaper subreaper;
  for (const bool shut_down : {true, false}) {
    SCOPED_TRACE(shut_down ? "shut down" : "dropped");
    pid_t holder = -1;
    run_async([&]() -> asio::awaitable<void> {
      auto spawned = co_await group_killed_from_outside();
      if (!spawned) co_return;
      const pid_t pgid = spawned->group.id();
      // Until the group is let go, its dead leader keeps the id.
      holder = hand_out(pgid);
      EXPECT_EQ(holder, -1) << "the id was freed while the group was held";
      GroupKiller killer = spawned->group.killer();
      if (shut_down) {
        EXPECT_TRUE((co_await spawned->group.shutdown()).has_value());
      } else {
        spawned.reset();
      }
      if (holder < 0) holder = hand_out(pgid);
      EXPECT_EQ(holder, pgid) << "the id was not freed";
      // Nothing that is left of the group reaches the new holder of the id.
      EXPECT_FALSE(killer.kill());
      if (spawned) {
        EXPECT_TRUE(spawned->group.live_members().empty());
        EXPECT_TRUE(spawned->group.signal(SIGTERM).has_value());
        EXPECT_TRUE((co_await spawned->group.shutdown()).has_value());
      }
    });
    if (holder <= 0) continue;
    EXPECT_TRUE(alive_after_a_while(holder));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
}

// ---- a leader reaped by someone else ----

// Hang guard for something the test has set in motion.
template <class F>
bool within_a_minute(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// "SigPnd:\t…" and "ShdPnd:\t…" of /proc/PID/status: the signals waiting for the process.
std::vector<std::string> pending_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::vector<std::string> pending;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) pending.push_back(line);
  }
  return pending;
}

// The leader is reaped behind the monitor's back: by the kernel, once SIGCHLD became ignored after the
// spawn, or by a host that waits for its children itself. The id is no longer the leader's to hold, so
// nothing is sent to it again. The group keeps a member here, stopped so that a signal sent to it would
// stay pending where the test can see it.
TEST(SupervisedGroupTest, ALeaderReapedElsewhereIsNeverSignalledAgain) {
  for (const bool by_kernel : {true, false}) {
    SCOPED_TRACE(by_kernel ? "reaped by the kernel" : "reaped by the host");
    Subreaper subreaper;  // the member comes to us when its leader goes
    std::optional<kestrane::testing::ScopedSigchld> ignored;
    pid_t member = -1;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::posix::UniqueFd read_end(fds[0]);
    base::posix::UniqueFd write_end(fds[1]);
    run_async([&]() -> asio::awaitable<void> {
      auto command = shell("sleep 600 & read x");
      command.stdin_descriptor = read_end.get();
      auto spawned = SpawnedGroup::spawn(co_await asio::this_coro::executor, command, GroupOptions{});
      EXPECT_TRUE(spawned.has_value());
      if (!spawned) co_return;
      read_end.reset();
      const pid_t leader = spawned->group.id();
      std::vector<pid_t> members;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 2400 && (members = spawned->group.live_members()).size() < 2; ++i) {
        timer.expires_after(25ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(members.size(), 2u);
      for (pid_t pid : members) {
        if (pid != leader) member = pid;
      }
      if (member <= 0) co_return;

      if (by_kernel) ignored.emplace(kestrane::testing::sigchld_ignored());
      write_end.reset();  // `read` ends, and so does the leader
      if (!by_kernel) {
        // No co_await before this reap: the monitor cannot look at the leader in between.
        int status = 0;
        EXPECT_TRUE(within_a_minute([&] { return ::waitpid(leader, &status, WNOHANG) == leader; }));
        EXPECT_TRUE(WIFEXITED(status));
      }
      auto result = co_await spawned->monitor.wait_for(60s);
      EXPECT_TRUE(result && *result);
      if (!result || !*result) co_return;
      const SupervisorResult<ExitStatus>& outcome = result->value();
      if (by_kernel) {
        EXPECT_TRUE(outcome.has_value());
        if (outcome) {
          EXPECT_TRUE(outcome->unknown);
          EXPECT_FALSE(outcome->success());
          EXPECT_EQ(outcome->describe(), "unknown exit status (reaped by the kernel: SIGCHLD is ignored)");
        }
      } else {
        EXPECT_FALSE(outcome.has_value());
        if (!outcome) {
          EXPECT_EQ(outcome.error().os_error, ECHILD);
          EXPECT_EQ(outcome.error().description(),
                    "wait for process " + std::to_string(leader) + ": No child processes (os error 10)");
        }
      }

      EXPECT_EQ(::kill(member, SIGSTOP), 0);
      EXPECT_TRUE(within_a_minute([&] { return process_state(member) == 'T'; }));
      EXPECT_TRUE(spawned->group.live_members().empty());
      EXPECT_TRUE(spawned->group.signal(SIGTERM).has_value());
      EXPECT_FALSE(spawned->group.killer().kill());
      EXPECT_TRUE((co_await spawned->group.shutdown()).has_value());
      // The member is still in the group, and nothing was sent to it.
      EXPECT_EQ(base::posix::process_group_live_members(leader), std::vector<pid_t>{member});
      EXPECT_EQ(pending_signals(member),
                (std::vector<std::string>{"SigPnd:\t0000000000000000", "ShdPnd:\t0000000000000000"}));
    });
    ignored.reset();
    if (member > 0) {
      ::kill(member, SIGKILL);
      ::waitpid(member, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace kestrane::chromium::process
