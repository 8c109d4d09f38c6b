/*
 * Unit tests for the launch steps declared in browser_process.hpp, most of them with no real
 * browser. chromium_arguments is checked for its fixed order and for how it merges or drops a
 * caller's switches, and parse_active_port for complete, incomplete and malformed endpoint text.
 * ProfileDir is checked for permissions, initial contents, recursive removal, the TMPDIR length
 * bound and a failing random source. wait_for_endpoint is shown to read its file on the blocking
 * pool. start_browser_process is driven by a shell script that records its arguments and profile
 * path, covering failure cleanup, a leader that exits after forking, the executable check and the
 * returned endpoint.
 */
#include "chromium/launch/browser_process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/posix/process_group.hpp"
#include "testing/blocking_pool.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::chromium {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kestrane::testing::run_async;

using kestrane::testing::test_blocking_pool;

// These are the switches every launch starts with; with() appends the mode and caller switches,
// then the WebRTC policy and the URL, which it always puts last.
TEST(ChromiumArgumentsTest, FixedOrder) {
  const std::vector<std::string> fixed = {
      "--remote-debugging-address=127.0.0.1",
      "--remote-debugging-port=0",
      "--user-data-dir=/tmp/p",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-quic",
      "--disable-sync",
      "--disable-features=MediaRouter,Translate",
      "--enable-features=StrictOriginIsolation",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
  };
  auto with = [&](std::vector<std::string> middle) {
    std::vector<std::string> all = fixed;
    all.insert(all.end(), middle.begin(), middle.end());
    all.emplace_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
    all.emplace_back("about:blank");
    return all;
  };
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool headless;
    bool root;
    std::vector<std::string> expected;
  };
  // Headless adds --headless=new ahead of the caller's switches. A caller switch with the WebRTC
  // policy prefix and its '=' is dropped, while the bare switch without '=' is kept. As root,
  // --no-sandbox follows the caller's switches, just before the two final arguments.
  const std::vector<Case> cases = {
      {"headed", {}, false, false, with({})},
      {"headless", {}, true, false, with({"--headless=new"})},
      {"extra switches keep their order; a WebRTC policy is dropped",
       {"--b", "--force-webrtc-ip-handling-policy=default", "--a", "--force-webrtc-ip-handling-policy"},
       true,
       false,
       with({"--headless=new", "--b", "--a", "--force-webrtc-ip-handling-policy"})},
      {"root", {"--x"}, true, true, with({"--headless=new", "--x", "--no-sandbox"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chromium_arguments("/tmp/p", c.extra, c.headless, c.root), c.expected) << c.name;
  }
  // Chromium keeps only the last list of enabled features, so a caller's lists join the fixed one.
  std::vector<std::string> joined = with({"--headless=new", "--a"});
  const auto features = std::find(joined.begin(), joined.end(), "--enable-features=StrictOriginIsolation");
  ASSERT_NE(features, joined.end());
  *features = "--enable-features=StrictOriginIsolation,Foo,Bar,Baz";
  EXPECT_EQ(
      chromium_arguments("/tmp/p", {"--enable-features=Foo,Bar", "--a", "--enable-features=", "--enable-features=Baz"},
                         true, false),
      joined);
  // 17 fixed switches plus the policy and the URL make 19 for a headed, non-root launch with no
  // extra switches.
  EXPECT_EQ(chromium_arguments("/tmp/p", {}, false, false).size(), 19u);
}

TEST(ParseActivePortTest, Cases) {
  struct Case {
    std::string text;
    std::string endpoint;  // empty: incomplete
    std::string code;
    std::string message;
  };
  const std::string port_prefix = "Chromium published an invalid DevTools port: ";
  const std::vector<Case> cases = {
      {"9222\n/devtools/browser/abc", "ws://127.0.0.1:9222/devtools/browser/abc", "", ""},
      {"9222\r\n/devtools/browser/x\r\n", "ws://127.0.0.1:9222/devtools/browser/x", "", ""},
      {"+9222\n/devtools/browser/x\nignored\n", "ws://127.0.0.1:9222/devtools/browser/x", "", ""},
      {"9222\n//devtools//x", "ws://127.0.0.1:9222/devtools//x", "", ""},
      {"0\n\n", "ws://127.0.0.1:0/", "", ""},
      {"65535\nx", "ws://127.0.0.1:65535/x", "", ""},
      {"", "", "", ""},
      {"9222", "", "", ""},
      {"9222\n", "", "", ""},
      {" 9222\n/x", "", "kestrane.browser.devtools_port", port_prefix + "invalid digit found in string"},
      {"+\n/x", "", "kestrane.browser.devtools_port", port_prefix + "invalid digit found in string"},
      {"-1\n/x", "", "kestrane.browser.devtools_port", port_prefix + "invalid digit found in string"},
      {"70000\n/x", "", "kestrane.browser.devtools_port", port_prefix + "number too large to fit in target type"},
      {"99999999999999999999\n/x", "", "kestrane.browser.devtools_port",
       port_prefix + "number too large to fit in target type"},
      {"\n/devtools/browser/x", "", "kestrane.browser.devtools_port",
       port_prefix + "cannot parse integer from empty string"},
  };
  // An error case must fail with exactly its code and message; a success must hold no endpoint
  // when the text is incomplete, and otherwise the expected href.
  for (const auto& c : cases) {
    auto r = parse_active_port(c.text);
    if (!c.code.empty()) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().code, c.code) << c.text;
      EXPECT_EQ(r.error().message, c.message) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text;
    if (c.endpoint.empty()) {
      EXPECT_FALSE(r->has_value()) << c.text;
    } else {
      ASSERT_TRUE(r->has_value()) << c.text;
      EXPECT_EQ((*r)->href(), c.endpoint);
    }
  }
}

// The profile must be named "kestrane-browser-" plus six characters, directly in the system
// temporary directory, beside a six-character TMPDIR that its "tmp" link names. The profile, that
// directory and Default must be 0700, and Default/Preferences must be 0600. Content written inside
// both directories, as a browser would write it, must not keep them from being removed when the
// ProfileDir leaves scope.
TEST(ProfileDirTest, PrivateAndRemovedWithItsContents) {
  fs::path path;
  fs::path temp;
  {
    auto profile = ProfileDir::create();
    ASSERT_TRUE(profile.has_value());
    path = profile->path();
    EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(path.filename().string().starts_with("kestrane-browser-"));
    // 17 characters of fixed prefix plus 6 random ones.
    EXPECT_EQ(path.filename().string().size(), 17u + 6u);
    // The browser's temporary directory lies beside the profile, which links to it.
    temp = profile->temp_dir();
    EXPECT_EQ(temp.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(temp.filename().string().size(), 6u);
    EXPECT_EQ(fs::read_symlink(path / "tmp"), temp);
    for (const fs::path& dir : {path, temp, path / "Default"}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // WebRTC is held to proxied transports by the profile's preference, there before the first launch.
    const fs::path preferences = path / "Default" / "Preferences";
    EXPECT_EQ(kestrane::testing::read_file(preferences),
              R"({"webrtc":{"ip_handling_policy":"disable_non_proxied_udp"}})");
    struct stat st {};
    ASSERT_EQ(::stat(preferences.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A nested cache directory, a cookie file and a subdirectory in the browser's TMPDIR make the
    // removal on scope exit a recursive one.
    fs::create_directories(path / "Default" / "Cache");
    kestrane::testing::write_file(path / "Default" / "Cookies", "secret");
    fs::create_directories(temp / "org.chromium.Chromium.x");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(temp));
}

// The browser's socket path, "<its TMPDIR>/org.chromium.Chromium.XXXXXX/SingletonSocket", must fit in
// 107 bytes: its temporary directory's name shrinks as TMPDIR grows, down to one character at 60 bytes.
TEST(ProfileDirTest, TheBrowsersTemporaryDirectoryKeepsItsSocketPathInBounds) {
  // TMPDIR is replaced for each case and restored at the end; every case directory is built under
  // a test directory to an exact byte length.
  kestrane::testing::TempDir home;
  const std::optional<std::string> previous =
      ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
  struct Case {
    std::size_t length;  // of TMPDIR
    std::size_t name;    // of the temporary directory's name; 0: refused
  };
  // The socket tail is 45 bytes, so the browser's TMPDIR may take 62, and after the joining slash
  // TMPDIR plus the name may take 61. At 55 that leaves a full 6-character name, at 56 only 5, at
  // 60 a single character, and 61 or more is refused.
  for (const Case& c : std::vector<Case>{{40, 6}, {55, 6}, {56, 5}, {60, 1}, {61, 0}, {150, 0}}) {
    const fs::path dir = kestrane::testing::make_directory_of_length(home.path(), c.length);
    ASSERT_EQ(dir.native().size(), c.length);
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto profile = ProfileDir::create();
    if (c.name == 0) {
      ASSERT_FALSE(profile.has_value()) << c.length;
      EXPECT_EQ(profile.error().code, "kestrane.browser.profile");
      EXPECT_EQ(profile.error().message, "failed to create an ephemeral browser profile: TMPDIR `" + dir.string() +
                                             "` is " + std::to_string(c.length) +
                                             " bytes long: the browser's socket path inside it would pass the "
                                             "107-byte limit of a Unix socket path; set TMPDIR to a directory of "
                                             "at most 60 bytes");
      // The refusal comes before any directory is made, so the too-long TMPDIR is still empty.
      EXPECT_TRUE(fs::is_empty(dir)) << c.length;
      continue;
    }
    ASSERT_TRUE(profile.has_value()) << c.length << ": " << profile.error();
    EXPECT_EQ(profile->temp_dir().parent_path(), dir);
    EXPECT_EQ(profile->temp_dir().filename().native().size(), c.name) << c.length;
    // For every accepted length, the browser's full socket path must stay within 107 bytes.
    EXPECT_LE(
        profile->temp_dir().native().size() + std::string_view("/org.chromium.Chromium.XXXXXX/SingletonSocket").size(),
        107u);
  }
  if (previous) {
    ::setenv("TMPDIR", previous->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// A random source that always fails with ENOSYS, so create must return that error instead of
// retrying.
ssize_t broken_random(void*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

TEST(ProfileDirTest, BrokenRandomSourceIsAnErrorNotALoop) {
  auto profile = ProfileDir::create(broken_random);
  ASSERT_FALSE(profile.has_value());
  EXPECT_EQ(profile.error().code, "kestrane.browser.profile");
  // The message must carry the operating system's text for the error together with its number.
  EXPECT_EQ(profile.error().message,
            "failed to create an ephemeral browser profile: Function not implemented (os error 38)");
}

// The endpoint file is read on the blocking pool: while the pool's only thread is busy the wait
// cannot finish, however ready the file is.
TEST(WaitForEndpointTest, ReadsTheFileOnTheBlockingPool) {
  // The file is already complete, and a sleeping process keeps the group alive, so only a busy
  // pool can keep the wait from finishing.
  kestrane::testing::TempDir dir;
  kestrane::testing::write_file(dir / "DevToolsActivePort", "4321\n/devtools/browser/x\n");
  asio::io_context io;
  process::Command sleeper{"/bin/sleep", {"30"}, false, {}, {}};
  auto spawned = process::SpawnedGroup::spawn(io.get_executor(), sleeper, process::GroupOptions{});
  ASSERT_TRUE(spawned.has_value());
  async::BlockingPool pool(1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> busy;
  auto hold = [gate, &busy] {
    busy.set_value();
    gate.wait();
  };
  // The pool's single thread is taken before the wait is spawned; waiting on busy proves the task
  // is running and blocked on the gate.
  auto held = pool.run(std::move(hold));  // queued at once
  busy.get_future().wait();

  std::optional<model::Result<base::Url>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await wait_for_endpoint(dir.path(), spawned->group, pool, std::chrono::seconds(20)));
      },
      asio::detached);
  // With the pool blocked, 200 ms of event-loop time must produce no result.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(out.has_value());
  // Opening the gate frees the thread; the loop then runs until the queued read completes and the
  // endpoint is parsed.
  open.set_value();
  while (!out) io.run_one();
  ASSERT_TRUE(out->has_value()) << out->error().message;
  EXPECT_EQ((*out)->href(), "ws://127.0.0.1:4321/devtools/browser/x");
  (void)spawned->group.signal(SIGKILL);
}

// A fake browser: records its arguments, reports its profile, then does `body`.
std::string fake_browser(const kestrane::testing::TempDir& dir, const std::string& body) {
  // The script writes each argument on its own line to "args" and keeps the last --user-data-dir
  // value as $profile. It saves that path to "profile", so a test can find the directory after the
  // launcher has removed it, and then runs `body` with $profile set.
  fs::path script = dir / "browser";
  kestrane::testing::write_file(
      script,
      "#!/bin/sh\n"
      "printf '%s\\n' \"$@\" > '" +
          (dir / "args").string() +
          "'\n"
          "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) profile=\"${a#--user-data-dir=}\";; esac; done\n"
          "echo \"$profile\" > '" +
          (dir / "profile").string() + "'\n" + body + "\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

// Runs on the caller's `io`, which must outlive the returned browser (its monitor and stderr reader use it).
model::Result<StartedBrowser> start(asio::io_context& io, const std::string& executable,
                                    std::chrono::milliseconds timeout = kEndpointTimeout) {
  const std::vector<std::string> extra = {"--extra"};
  // Runs start_browser_process to completion on `io`, with the shared test blocking pool and one
  // extra switch, and hands the whole result to the test.
  return kestrane::testing::run_awaitable(
      io, start_browser_process(model::PortablePath(executable), extra, true, test_blocking_pool(), timeout));
}

// Each failure must carry its code and message, include the kept stderr only where the script
// wrote some, and leave the profile removed.
TEST(StartBrowserProcessTest, FailuresCleanUp) {
  struct Case {
    const char* name;
    std::string body;
    std::string code;
    std::string message;
    std::string stderr_tail;  // expected "browserStderr", empty: none
  };
  // Stderr is kept in cleaned form: the profile path becomes <browser-profile>, an Authorization
  // value becomes <redacted> and a URL becomes <url>. A port line alone is incomplete, so the wait
  // continues until the group dies and reports an exit, which keeps the line written after the
  // pause.
  const std::vector<Case> cases = {
      {"exits at once with secrets on stderr",
       "echo \"opening $profile/Default\" >&2; echo 'Authorization: Bearer abc123' >&2; "
       "echo 'fetch http://user:pw@example.com/?token=x' >&2; exit 1",
       "kestrane.browser.launch", "Chromium exited during startup",
       "opening <browser-profile>/Default\nAuthorization: <redacted>\nfetch <url>"},
      {"never publishes the port", "exec sleep 30", "kestrane.browser.launch_timeout",
       "Chromium did not publish its DevTools endpoint", ""},
      {"publishes a bad port",
       "printf '70000\\n/devtools/browser/x\\n' > \"$profile/DevToolsActivePort\"; exec sleep 30",
       "kestrane.browser.devtools_port",
       "Chromium published an invalid DevTools port: number too large to fit in target type", ""},
      {"publishes the port only, then dies", "echo 9222 > \"$profile/DevToolsActivePort\"; sleep 0.2; echo bye >&2",
       "kestrane.browser.launch", "Chromium exited during startup", "bye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::testing::TempDir dir;
    asio::io_context io;
    // A 1 s endpoint timeout keeps the case that never publishes short; each case gets its own
    // io_context and directory.
    auto started = start(io, fake_browser(dir, c.body), std::chrono::milliseconds(1000));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().message, c.message);
    const auto* tail = started.error().detail("browserStderr");
    if (c.stderr_tail.empty()) {
      EXPECT_EQ(tail, nullptr);
    } else {
      ASSERT_NE(tail, nullptr);
      EXPECT_EQ(*tail->as_string(), c.stderr_tail);
    }
    // The recorded path ends with echo's newline, which is removed before checking that the
    // profile is gone.
    std::string profile = kestrane::testing::read_file(dir / "profile");
    profile.pop_back();
    EXPECT_FALSE(fs::exists(profile)) << profile;
  }
}

// Like the Debian wrapper and some launchers: the process started hands over to a child and exits.
// The group still lives, so the launch keeps waiting for the endpoint.
TEST(StartBrowserProcessTest, LeaderThatForksAndExitsIsNotADeadBrowser) {
  // Each of the three runs must succeed even though the script's own process exits at once and the
  // endpoint only appears 0.3 s later, written by its background child.
  for (int run = 0; run < 3; ++run) {
    kestrane::testing::TempDir dir;
    auto script =
        fake_browser(dir,
                     "( sleep 0.3; printf '4321\\n/devtools/browser/fake\\n' > \"$profile/DevToolsActivePort\"; "
                     "exec sleep 30 ) & exit 0");
    asio::io_context io;
    auto started = start(io, script);
    ASSERT_TRUE(started.has_value()) << "run " << run << ": " << started.error().message;
    EXPECT_EQ(started->endpoint.href(), "ws://127.0.0.1:4321/devtools/browser/fake");
  }
}

TEST(StartBrowserProcessTest, ExecutableMustBeARegularFile) {
  kestrane::testing::TempDir dir;
  // Both a missing path and a directory must fail the executable check, with the same code and a
  // message that quotes the path.
  for (const std::string& path : {(dir / "missing").string(), dir.path().string()}) {
    asio::io_context io;
    auto started = start(io, path);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, "kestrane.browser.executable");
    EXPECT_EQ(started.error().message, "browser executable `" + path + "` is unavailable");
  }
}

// End to end with the fake browser: the endpoint must come from the file. After the StartedBrowser
// is dropped, the profile must be gone, the script must have received exactly the list from
// chromium_arguments, and the process group must empty.
TEST(StartBrowserProcessTest, PassesTheArgumentsAndReturnsThePublishedEndpoint) {
  kestrane::testing::TempDir dir;
  auto script =
      fake_browser(dir, "printf '4321\\n/devtools/browser/fake\\n' > \"$profile/DevToolsActivePort\"; exec sleep 30");
  fs::path profile;
  pid_t pgid = -1;
  run_async([&]() -> asio::awaitable<void> {
    model::PortablePath path(script);
    std::vector<std::string> extra = {"--extra"};
    auto started = co_await start_browser_process(path, extra, true, test_blocking_pool());
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    EXPECT_EQ(started->endpoint.href(), "ws://127.0.0.1:4321/devtools/browser/fake");
    profile = started->profile.path();
    pgid = started->group.id();
    EXPECT_TRUE(fs::is_directory(profile));
  });
  // Dropped: the group is killed and the profile removed.
  EXPECT_FALSE(fs::exists(profile));
  std::string args = kestrane::testing::read_file(dir / "args");
  std::string expected;
  // The expectation is built after the run from the recorded profile path, with as_root taken from
  // the effective user id so it still holds when the tests run as root.
  for (const auto& a : chromium_arguments(profile.string(), {"--extra"}, true, ::geteuid() == 0)) expected += a + "\n";
  EXPECT_EQ(args, expected);
  // The group is polled up to 200 times, 25 ms apart (about 5 s), before it must have no live
  // member.
  for (int i = 0; i < 200 && !base::posix::process_group_live_members(pgid).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(base::posix::process_group_live_members(pgid).empty());
}

}  // namespace
}  // namespace kestrane::chromium
