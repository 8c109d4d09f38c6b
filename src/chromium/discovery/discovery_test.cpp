/*
 * Tests discovery with real shell scripts in temporary directories standing in for browsers. They
 * cover version parsing, probe successes and each failure, the killing of a timed-out probe's
 * process group, the load-based time limit, the identity cache, the PATH search, and full
 * discovery order with a fake managed listing. Some tests change process-wide state (PATH, the
 * working directory, the SIGCHLD disposition) and restore it afterwards.
 */
#include "chromium/discovery/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/posix/process_group.hpp"
#include "chromium/process/supervisor.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/sigchld.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::chromium {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kestrane::testing::run_async;

using model::BrowserProduct;
using model::BrowserSource;
using model::PortablePath;

// An executable shell script at dir/name.
std::string write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  // Parent directories are created, so names such as "bin/chromium" or "cwd/microsoft-edge" work.
  fs::path path = dir / name;
  fs::create_directories(path.parent_path());
  kestrane::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// A script printing exactly `output` (written to a data file next to it).
std::string write_printing_script(const fs::path& dir, const std::string& name, const std::string& output,
                                  int status = 0) {
  // The output is kept in a data file and printed with cat, so it can hold exactly the given
  // bytes: long runs of blanks or bytes that are not UTF-8. `status` sets the exit code.
  fs::create_directories((dir / name).parent_path());
  kestrane::testing::write_file(dir / (name + ".out"), output);
  return write_script(dir, name, "/bin/cat '" + (dir / (name + ".out")).string() + "'; exit " + std::to_string(status));
}

// Runs probe, which is cached, to completion and returns its result. A second call on an unchanged
// script that succeeded earlier may not run the script at all.
model::Result<model::BrowserInfo> run_probe(const std::string& path, BrowserSource source = BrowserSource::System) {
  std::optional<model::Result<model::BrowserInfo>> out;
  run_async([&]() -> asio::awaitable<void> { out.emplace(co_await probe(PortablePath(path), source)); });
  return std::move(*out);
}

// Sets PATH for its scope. On exit it restores the earlier value, or unsets PATH when there was
// none.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// "for Testing" is skipped because its words start with letters, and a tab counts as whitespace.
// Output with no word starting with a digit fails, and so does a lowercase product name.
TEST(ParseVersionOutputTest, Cases) {
  struct Case {
    std::string text;
    std::optional<BrowserProduct> product;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"Google Chrome 126.0.6478.126", BrowserProduct::Chrome, "126.0.6478.126"},
      {"Google Chrome for Testing 126.0.6478.126", BrowserProduct::Chrome, "126.0.6478.126"},
      {"Chromium 120.0.6099.0 built on Debian", BrowserProduct::Chromium, "120.0.6099.0"},
      {"Microsoft Edge 126.0.2592.87", BrowserProduct::Edge, "126.0.2592.87"},
      {"Chromium\t120a.1", BrowserProduct::Chromium, "120a.1"},
      {"Brave Browser 126.1.67", std::nullopt, ""},
      {"Chromium beta nightly", std::nullopt, ""},
      {"chromium 120.0", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_version_output(c.text);
    ASSERT_EQ(parsed.has_value(), c.product.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->product, *c.product) << c.text;
      EXPECT_EQ(parsed->version, c.version) << c.text;
    }
  }
}

TEST(ProbeTest, AcceptsRecentBrowsers) {
  kestrane::testing::TempDir dir;
  struct Case {
    std::string output;
    BrowserProduct product;
    std::string version;
  };
  // In the last case, "Chromium 130.0.1" is 16 bytes, plus 4080 blanks makes exactly 4096.
  const std::vector<Case> cases = {
      {"Chromium 126.0.6478.126 built on Debian GNU/Linux 12\n", BrowserProduct::Chromium, "126.0.6478.126"},
      {"  Google Chrome 120\n\n", BrowserProduct::Chrome, "120"},
      {"Microsoft Edge 121.0.1\n", BrowserProduct::Edge, "121.0.1"},
      // Exactly at the byte limit (trailing blanks are trimmed away).
      {"Chromium 130.0.1" + std::string(4096 - 16, ' '), BrowserProduct::Chromium, "130.0.1"},
  };
  // Each case gets its own script, so cached results of earlier cases cannot answer later ones.
  int n = 0;
  for (const auto& c : cases) {
    std::string path = write_printing_script(dir.path(), "browser" + std::to_string(n++), c.output);
    auto info = run_probe(path, BrowserSource::Explicit);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->product, c.product);
    EXPECT_EQ(info->version, c.version);
    EXPECT_EQ(info->source, BrowserSource::Explicit);
    EXPECT_EQ(info->executable_path, PortablePath(path));
    EXPECT_EQ(info->protocol_version, "1.3");
    EXPECT_FALSE(info->endpoint.has_value());
    EXPECT_FALSE(info->revision.has_value());
  }
}

TEST(ProbeTest, Failures) {
  kestrane::testing::TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    std::string name;
    std::string path;
    std::string code;
    std::string message;
  };
  // A regular file without the execute bit passes the regular-file check, so the spawn itself
  // fails with EACCES and the error is kestrane.browser.probe.
  std::string not_executable = (dir / "plain").string();
  kestrane::testing::write_file(not_executable, "Chromium 126.0\n");
  // "4097 bytes" is one byte over the limit, and endless output hits the same check. In the
  // Latin-1 case, "Chromium 126.0 " is 15 bytes, so the first bad byte is at offset 15. 4294967296
  // is one past the uint32 maximum, and major 119 is below 120.
  const std::vector<Case> cases = {
      {"missing", d + "/missing", "kestrane.browser.executable",
       "browser executable `" + d + "/missing` is unavailable"},
      {"directory", d, "kestrane.browser.executable", "browser executable `" + d + "` is unavailable"},
      {"not executable", not_executable, "kestrane.browser.probe",
       "browser version probe failed for `" + not_executable + "`: Permission denied (os error 13)"},
      {"exit status 1", write_printing_script(dir.path(), "fails", "Chromium 126.0.1\n", 1), "kestrane.browser.probe",
       "browser version probe failed for `" + d + "/fails`: version probe exited unsuccessfully"},
      {"4097 bytes", write_printing_script(dir.path(), "long", "Chromium 126.0.1" + std::string(4097 - 16, ' ')),
       "kestrane.browser.probe",
       "browser version probe failed for `" + d + "/long`: version probe output exceeds its byte limit"},
      {"endless output", write_script(dir.path(), "endless", "while :; do echo Chromium 126.0.1; done"),
       "kestrane.browser.probe",
       "browser version probe failed for `" + d + "/endless`: version probe output exceeds its byte limit"},
      {"not UTF-8", write_printing_script(dir.path(), "latin1", "Chromium 126.0 \xE9t\xE9\n"),
       "kestrane.browser.version",
       "browser version output is not UTF-8: ill-formed UTF-8 sequence of 1 byte at byte offset 15"},
      {"other product", write_printing_script(dir.path(), "other", "Firefox 126.0\n"), "kestrane.browser.version",
       "browser version output is unrecognized for `" + d + "/other`"},
      {"no version word", write_printing_script(dir.path(), "noversion", "Chromium dev build\n"),
       "kestrane.browser.version", "browser version output is unrecognized for `" + d + "/noversion`"},
      {"major not a number", write_printing_script(dir.path(), "badmajor", "Chromium 120a.1\n"),
       "kestrane.browser.version", "browser version `120a.1` has no numeric major version"},
      {"major overflows", write_printing_script(dir.path(), "hugemajor", "Chromium 4294967296.1\n"),
       "kestrane.browser.version", "browser version `4294967296.1` has no numeric major version"},
      {"too old", write_printing_script(dir.path(), "old", "Chromium 119.0.6045.0\n"), "kestrane.browser.incompatible",
       "browser major 119 is older than the minimum supported major 120"},
  };
  for (const auto& c : cases) {
    auto info = run_probe(c.path);
    ASSERT_FALSE(info.has_value()) << c.name;
    EXPECT_EQ(info.error().code, c.code) << c.name;
    EXPECT_EQ(info.error().message, c.message) << c.name;
    // Probe errors never carry details.
    EXPECT_TRUE(info.error().details.empty()) << c.name;
  }
}

// The script writes its own pid, which the test then uses as the process group id. Its sleep of 60
// s outlasts even the 20 s maximum limit.
TEST(ProbeTest, TimeoutKillsTheProbeAndItsChildren) {
  kestrane::testing::TempDir dir;
  std::string pid_file = (dir / "pid").string();
  std::string path = write_script(dir.path(), "slow", "echo $$ > '" + pid_file + "'; echo Chromium 126.0.1; sleep 60");
  auto info = run_probe(path);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code, "kestrane.browser.probe_timeout");
  EXPECT_EQ(info.error().message, "browser version probe timed out for `" + path + "`");
  pid_t pgid = std::stoi(kestrane::testing::read_file(pid_file));
  // SIGKILL has been sent to the group; the sleep may take a moment to be gone (bounded wait).
  for (int i = 0; i < 400 && !base::posix::process_group_live_members(pgid).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(base::posix::process_group_live_members(pgid).empty());
}

TEST(ProbeTest, TimeLimitStretchesWithTheRunQueuePerCpu) {
  struct Case {
    double load;
    unsigned cpus;
    std::int64_t limit_ms;
  };
  // Load 8 on 8 CPUs is not above the CPU count, so the limit stays 5000. 16 on 8 gives 10000, and
  // 32 on 8 reaches exactly 20000. 3 on 2 gives 7500. NaN and 0 CPUs fall back to 5000.
  const std::vector<Case> cases = {
      {0.0, 8, 5000},   {8.0, 8, 5000},    {12.0, 8, 7500},
      {16.0, 8, 10000}, {32.0, 8, 20000},  {55.0, 8, 20000},
      {3.0, 2, 7500},   {1e300, 1, 20000}, {std::numeric_limits<double>::quiet_NaN(), 8, 5000},
      {50.0, 0, 5000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_probe_time_limit(c.load, c.cpus).count(), c.limit_ms) << c.load << " over " << c.cpus;
  }
}

// A success is reused while the executable keeps its identity; a failure is not reused, and a
// changed file is probed again.
TEST(ProbeTest, ReusesASuccessPerExecutableIdentity) {
  // The script appends a line to `runs` each time it runs and exits 1 until that file has more
  // than one line.
  kestrane::testing::TempDir dir;
  const std::string runs = (dir / "runs").string();
  // Fails on its first run only.
  const std::string path =
      write_script(dir.path(), "browser",
                   "echo run >> '" + runs + "'; [ $(wc -l < '" + runs + "') -gt 1 ] || exit 1; echo Chromium 126.0.1");
  // Counts the lines in `runs`, which is the number of times the script has run.
  auto count_runs = [&] {
    return std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(runs)), {}, '\n');
  };

  // The first run fails and is not cached. The second runs and succeeds, and the third is answered
  // from the cache, so the count stays at 2.
  EXPECT_FALSE(run_probe(path).has_value());
  auto second = run_probe(path, BrowserSource::Explicit);
  ASSERT_TRUE(second.has_value()) << second.error();
  auto third = run_probe(path, BrowserSource::System);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(count_runs(), 2);
  EXPECT_EQ(third->version, "126.0.1");
  EXPECT_EQ(third->source, BrowserSource::System);  // the caller's, not the first caller's
  EXPECT_EQ(third->executable_path, PortablePath(path));

  // Setting both times to a fixed past time changes the modification time, and with it the change
  // time, so the identity differs. The next probe runs the script (3) and the one after is cached
  // again.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};  // another modification time
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(run_probe(path).has_value());
  EXPECT_EQ(count_runs(), 3);
  ASSERT_TRUE(run_probe(path).has_value());
  EXPECT_EQ(count_runs(), 3);
}

// PATH is "a", an empty entry, the relative "cwd", and "b". google-chrome is first found in a,
// where it duplicates a fixed path. a/chromium is a directory, so b/chromium is the hit.
// microsoft-edge exists only through the relative entry, and "absent" exists nowhere.
TEST(SystemCandidatePathsTest, FixedPathsThenFirstPathHitPerName) {
  kestrane::testing::TempDir dir;
  std::string a = (dir / "a").string(), b = (dir / "b").string();
  write_script(dir / "a", "google-chrome", "exit 0");
  write_script(dir / "b", "google-chrome", "exit 0");
  write_script(dir / "b", "chromium", "exit 0");
  fs::create_directories(dir / "a" / "chromium");  // a directory is not a hit
  write_script(dir.path(), "cwd/microsoft-edge", "exit 0");

  // The empty and the relative entry would find ./microsoft-edge; they are ignored.
  ScopedPath path(a + "::cwd:" + b);
  std::error_code ec;
  auto old_cwd = fs::current_path();
  // With the working directory set to dir, the relative entry would resolve to dir/cwd if it were
  // used.
  fs::current_path(dir.path());

  // The third fixed path is missing from the expected output, because it compares equal to the
  // first as a PortablePath despite its doubled and trailing slashes.
  SystemLocations locations{{"/nonexistent/chrome", a + "/google-chrome", "/nonexistent//chrome/"},
                            {"google-chrome", "chromium", "microsoft-edge", "absent"}};
  auto paths = system_candidate_paths(locations);
  fs::current_path(old_cwd);

  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.str());
  EXPECT_EQ(texts, (std::vector<std::string>{"/nonexistent/chrome", a + "/google-chrome", b + "/chromium"}));
}

// Records each cache directory it is asked about, and answers every call with the same fixed
// result.
class FakeManaged : public InstalledManagedBrowsers {
 public:
  explicit FakeManaged(model::Result<std::vector<model::BrowserInfo>> answer) : answer_(std::move(answer)) {}
  asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> installed(const PortablePath& cache) override {
    calls.push_back(cache.str());
    co_return answer_;
  }
  std::vector<std::string> calls;

 private:
  model::Result<std::vector<model::BrowserInfo>> answer_;
};

model::BrowserInfo managed_info(const std::string& path, const std::string& revision) {
  model::BrowserInfo info;
  info.product = BrowserProduct::Chrome;
  info.version = "126.0.6478.126";
  info.source = BrowserSource::Managed;
  info.executable_path = PortablePath(path);
  info.revision = revision;
  info.protocol_version = "1.3";
  return info;
}

// The discovery result, plus its candidates flattened to "source:path" strings and its errors to
// codes for easy comparison.
struct Discovered {
  std::vector<std::string> candidates;  // "source:path"
  std::vector<std::string> errors;      // codes
  DiscoveryResult result;
};

Discovered run_discover(const ChromiumDiscovery& discovery, InstalledManagedBrowsers* managed) {
  Discovered out;
  run_async([&]() -> asio::awaitable<void> { out.result = co_await discovery.discover(managed); });
  for (const auto& c : out.result.candidates) {
    out.candidates.push_back(std::string(model::to_string(c.browser.source)) + ":" + c.browser.executable_path->str());
  }
  for (const auto& e : out.result.errors) out.errors.push_back(e.code.str());
  return out;
}

// The fixed paths give good (126), a missing file, and old (100, below the minimum). The only PATH
// entry finds chromium (127). The managed listing returns a revision-200 build and the same good
// path.
TEST(DiscoverTest, OrderPoliciesAndDeduplication) {
  kestrane::testing::TempDir dir;
  const std::string d = dir.path().string();
  std::string good = write_printing_script(dir.path(), "good", "Chromium 126.0.1\n");
  std::string old = write_printing_script(dir.path(), "old", "Chromium 100.0.1\n");
  std::string other = write_printing_script(dir.path(), "bin/chromium", "Chromium 127.0.1\n");
  ScopedPath path(d + "/bin");
  SystemLocations system{{good, d + "/missing", old}, {"chromium"}};

  struct Case {
    const char* name;
    std::optional<std::string> explicit_path;
    model::BrowserSourcePolicy policy;
    bool managed_fails;
    std::vector<std::string> candidates;
    std::vector<std::string> errors;
  };
  // In the first case "//good" equals good as a PortablePath, so good's managed and system entries
  // are skipped. In the second, the old explicit path is rejected but marked seen, so the system
  // step does not report it a second time. A failing managed listing puts its error first, and
  // discovery goes on.
  const std::vector<Case> cases = {
      {"auto: explicit, managed, system; seen paths skipped",
       d + "//good",
       model::BrowserSourcePolicy::Auto,
       false,
       {"explicit:" + d + "//good", "managed:/managed/chrome-200", "system:" + other},
       {"kestrane.browser.executable", "kestrane.browser.incompatible"}},
      {"an explicit path that fails still blocks its later probes",
       old,
       model::BrowserSourcePolicy::Auto,
       false,
       {"managed:/managed/chrome-200", "managed:" + good, "system:" + other},
       {"kestrane.browser.incompatible", "kestrane.browser.executable"}},
      {"managed policy lists no system browser",
       std::nullopt,
       model::BrowserSourcePolicy::Managed,
       false,
       {"managed:/managed/chrome-200", "managed:" + good},
       {}},
      {"system policy lists no managed build",
       std::nullopt,
       model::BrowserSourcePolicy::System,
       false,
       {"system:" + good, "system:" + other},
       {"kestrane.browser.executable", "kestrane.browser.incompatible"}},
      {"a failing managed listing is an error, not the end",
       std::nullopt,
       model::BrowserSourcePolicy::Auto,
       true,
       {"system:" + good, "system:" + other},
       {"kestrane.browser.install", "kestrane.browser.executable", "kestrane.browser.incompatible"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Result<std::vector<model::BrowserInfo>> answer =
        c.managed_fails ? model::Result<std::vector<model::BrowserInfo>>(
                              base::err(model::KestraneError("kestrane.browser.install", "broken")))
                        : model::Result<std::vector<model::BrowserInfo>>(std::vector<model::BrowserInfo>{
                              managed_info("/managed/chrome-200", "200"), managed_info(good, "100")});
    FakeManaged managed(std::move(answer));
    ChromiumDiscovery discovery;
    if (c.explicit_path) discovery.explicit_path = PortablePath(*c.explicit_path);
    discovery.managed_cache = PortablePath("/cache");
    discovery.source_policy = c.policy;
    discovery.system_locations = system;
    auto out = run_discover(discovery, &managed);
    EXPECT_EQ(out.candidates, c.candidates);
    EXPECT_EQ(out.errors, c.errors);
    // The managed listing is asked for exactly once, except under the System policy.
    EXPECT_EQ(managed.calls.size(), c.policy == model::BrowserSourcePolicy::System ? 0u : 1u);

    const auto& candidates = out.result.candidates;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(candidates[i].state,
                i == 0 ? model::BrowserCandidateState::Selected : model::BrowserCandidateState::Compatible);
      EXPECT_EQ(candidates[i].priority, i);
      EXPECT_EQ(candidates[i].reason_code, "kestrane.browser.compatible");
      EXPECT_EQ(candidates[i].active_leases, 0u);
    }
    ASSERT_EQ(out.result.selected.has_value(), !candidates.empty());
    if (!candidates.empty()) {
      EXPECT_EQ(*out.result.selected, candidates.front().browser);
    }

    // Stopping at the first candidate selects the same browser after the same probes and errors.
    std::vector<std::string> probed;
    // Records every path the prober is given, to show where discover_first stopped.
    Prober recording = [&probed](PortablePath p, BrowserSource source) {
      probed.push_back(p.str());
      return probe(std::move(p), source);
    };
    std::optional<DiscoveryResult> first;
    run_async(
        [&]() -> asio::awaitable<void> { first.emplace(co_await discovery.discover_first(&managed, recording)); });
    EXPECT_EQ(first->selected, out.result.selected);
    EXPECT_EQ(first->candidates.size(), candidates.empty() ? 0u : 1u);
    std::vector<std::string> first_errors;
    for (const auto& e : first->errors) first_errors.push_back(e.code.str());
    // discover_first's errors must be a prefix of the full run's errors: the same failures, in the
    // same order, up to the stopping point.
    ASSERT_LE(first_errors.size(), out.errors.size());
    EXPECT_TRUE(std::equal(first_errors.begin(), first_errors.end(), out.errors.begin()));
    // Managed builds are never sent through the prober. For any other selection, the prober's last
    // path must be the selected one, because discovery stops right after it.
    if (first->selected && first->selected->source != BrowserSource::Managed) {
      ASSERT_FALSE(probed.empty());
      EXPECT_EQ(probed.back(), first->selected->executable_path->str());
    }
  }
}

// While this process may spawn nothing, the first probe that would spawn ends discovery with the one
// error that says why (not a failed probe of that browser); nothing of it is remembered.
TEST(DiscoverTest, ARefusedSpawnEndsDiscoveryWithItsCause) {
  kestrane::testing::TempDir dir;
  const std::string d = dir.path().string();
  std::string good = write_printing_script(dir.path(), "good", "Chromium 126.0.1\n");
  std::string other = write_printing_script(dir.path(), "other", "Chromium 127.0.1\n");
  ChromiumDiscovery discovery;
  // The missing path fails the regular-file check before any spawn. good is the first path that
  // would spawn, and other would come after it.
  discovery.system_locations = SystemLocations{{d + "/missing", good, other}, {}};
  {
    kestrane::testing::ScopedSigchld ignored(kestrane::testing::sigchld_ignored());
    auto out = run_discover(discovery, nullptr);
    EXPECT_TRUE(out.candidates.empty());
    // The containment error from good ends discovery, so other is never probed.
    EXPECT_EQ(out.errors, (std::vector<std::string>{"kestrane.browser.executable", "kestrane.browser.containment"}));
    EXPECT_FALSE(out.result.selected.has_value());
    ASSERT_NE(out.result.spawn_refusal(), nullptr);
    EXPECT_EQ(out.result.spawn_refusal()->message,
              "SIGCHLD is ignored in this process (SIG_IGN or SA_NOCLDWAIT), so the kernel would reap the browser's "
              "processes before Kestrane could supervise them: restore its default disposition, e.g. "
              "signal.signal(signal.SIGCHLD, signal.SIG_DFL)");
    EXPECT_FALSE(out.result.spawn_refusal()->retryable);
  }
  // With SIGCHLD restored, both browsers pass, so nothing from the refused run was cached.
  auto out = run_discover(discovery, nullptr);
  EXPECT_EQ(out.candidates, (std::vector<std::string>{"system:" + good, "system:" + other}));
  EXPECT_EQ(out.result.spawn_refusal(), nullptr);
}

TEST(DiscoverTest, NothingFoundSelectsNothing) {
  ChromiumDiscovery discovery;
  // One nonexistent fixed path, no PATH names and no managed lister, so the only outcome is one
  // executable error.
  discovery.system_locations = SystemLocations{{"/nonexistent/chromium"}, {}};
  auto out = run_discover(discovery, nullptr);
  EXPECT_TRUE(out.candidates.empty());
  EXPECT_EQ(out.errors, std::vector<std::string>{"kestrane.browser.executable"});
  EXPECT_FALSE(out.result.selected.has_value());
}

}  // namespace
}  // namespace kestrane::chromium
