// The built executable against real browsers: the doctor, browser list and remove over the system
// Chromium and a managed cache, and a hostile remote browser's version text.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/posix/owner_mark.hpp"
#include "base/posix/unique_fd.hpp"
#include "chromium/managed/catalog.hpp"
#include "chromium/managed/leases.hpp"
#include "chromium/managed/metadata.hpp"
#include "cli/process/child_test_support.hpp"
#include "model/request/request.hpp"
#include "model/schedule/resume.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::cli::test {
namespace {

namespace fs = std::filesystem;

class ProcessBrowserTest : public ::testing::Test {
 protected:
  // Each call builds fresh options from child_options(), then applies `extra_env`. A caller's
  // TMPDIR therefore replaces the fixture's default for that one run only.
  ChildOutcome run(std::vector<std::string> args, std::function<void(pid_t, const std::string&)> on_stderr = {},
                   std::map<std::string, std::string> extra_env = {}) {
    ChildOptions options = child_options();
    // Overrides come after the defaults, so a value here always wins over the same name set by
    // child_options().
    for (auto& [name, value] : extra_env) options.env[name] = value;
    options.on_stderr = std::move(on_stderr);
    return run_kestrane(args, options);
  }
  // Returns the base options for every child. Tests that need a poll hook, stdin data or an
  // ignored SIGCHLD start from these and call run_kestrane themselves.
  ChildOptions child_options() {
    ChildOptions options;
    // The environment comes from clean_env with this test's own home path, so runs share no state
    // with the user's home.
    options.env = clean_env(home_.path().string());
    // The browser's profile goes to a directory of this test's own, where leftovers can be seen.
    fs::create_directories(temp_dir());
    options.env["TMPDIR"] = temp_dir().string();
    // The child runs inside the home directory. Relative paths given to it, such as `page.html` or
    // a TMPDIR of `missing`, resolve there.
    options.working_directory = home_.path().string();
    // Only a guard against a hang: a run with a browser on a loaded machine can take minutes.
    options.timeout = std::chrono::minutes(5);
    return options;
  }

  // A managed build of the catalog's revision that passes its installation check: a script that
  // reports the catalog's version, and the installation metadata.
  std::string install_fake_managed_build() {
    // The managed cache sits under the test's home, at home/browsers, and is passed to each
    // command with --cache-dir.
    const std::string cache = (home_.path() / "browsers").string();
    // Copies the built-in catalog's entry for the default revision. The dereference and value()
    // expect that revision to be listed in the catalog.
    chromium::managed::CatalogEntry entry =
        *chromium::managed::Catalog::builtin().entry_for_revision(chromium::managed::kDefaultRevision).value();
    const fs::path directory = fs::path(chromium::managed::entry_directory(cache, entry.revision));
    // The executable's path inside the entry may have subdirectories, so its parent is created
    // first.
    fs::create_directories(directory / fs::path(entry.executable).parent_path());
    const fs::path executable = directory / entry.executable;
    // The script prints the catalog's own version string, so a version probe of this build reads
    // exactly what the catalog expects for the revision.
    std::ofstream(executable) << "#!/bin/sh\necho 'Google Chrome for Testing " << entry.version << "'\n";
    // The script needs execute permission: owner_all gives the owner read, write and execute, with
    // nothing for others.
    fs::permissions(executable, fs::perms::owner_all);
    ::chmod(cache.c_str(), 0700);
    // Writes the installation metadata beside the build. ForceRemovesAPresentButBrokenInstallation
    // later deletes kestrane-browser.json from this directory to make the same installation fail
    // its check.
    auto written = chromium::managed::write_metadata(directory.string(), entry, chromium::managed::kCatalogVersion);
    // A failed write is reported with its error text, but the cache path is still returned.
    EXPECT_TRUE(written) << written.error().to_string();
    return cache;
  }

  // The default TMPDIR of every child. Browser processes and leftovers are looked for by this
  // path, so anything found there belongs to this test.
  fs::path temp_dir() const { return home_.path() / "tmp"; }

  // A fresh temporary home per test, which serves as HOME source, working directory and parent of
  // every path the tests create.
  kestrane::testing::TempDir home_;
};

TEST_F(ProcessBrowserTest, DoctorWithTheSystemChromium) {
  // With --quiet and --color always, the checks below compare raw bytes. A color code placed
  // before the report's first words would make starts_with fail.
  ChildOutcome human = run({"doctor", "--browser-path", "/usr/bin/chromium", "--quiet", "--color", "always"});
  ASSERT_EQ(human.exit_status, 0) << human.err << human.out;
  EXPECT_TRUE(human.out.starts_with("ready: true\nbrowser: Chromium ")) << human.out;
  // Only the collector line's prefix is fixed; the list after `missing=` is left free.
  EXPECT_NE(human.out.find("\ncollector: compatible=true host=1.5 missing="), std::string::npos) << human.out;
  EXPECT_EQ(human.err, "");

  ChildOutcome json = run({"doctor", "--browser-path", "/usr/bin/chromium", "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"schemaVersion\":2,\"ready\":true,")) << json.out;
  // The JSON report is one line: the first newline found is the last byte of stdout.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
}

// An ignored SIGCHLD survives exec: the command takes the default back, so its browsers are probed,
// launched and waited for as usual.
TEST_F(ProcessBrowserTest, DoctorIsReadyWhenTheParentIgnoresSigchld) {
  ChildOptions options = child_options();
  // The child starts with SIGCHLD set to ignored. The command must still get exit status 0 and a
  // ready report.
  options.ignore_sigchld = true;
  ChildOutcome json = run_kestrane({"doctor", "--browser-path", "/usr/bin/chromium", "--json"}, options);
  ASSERT_EQ(json.exit_status, 0) << json.err << json.out;
  EXPECT_TRUE(json.out.starts_with("{\"schemaVersion\":2,\"ready\":true,")) << json.out;
  EXPECT_EQ(json.err, "");
}

TEST_F(ProcessBrowserTest, DoctorWithoutAUsableBrowserWritesTheReportThenFails) {
  // A browser path that does not exist under the test's home, so no browser can be found or
  // launched.
  ChildOutcome human = run({"doctor", "--browser-path", (home_.path() / "no-such-chrome").string()});
  // The report is still written in full to stdout; only the exit status (1) and the one-line error
  // on stderr mark the failure.
  EXPECT_EQ(human.exit_status, 1);
  EXPECT_TRUE(human.out.starts_with("ready: false\n")) << human.out;
  EXPECT_EQ(human.err, "error: kestrane.browser.unavailable: Kestrane doctor found no ready browser configuration\n");

  ChildOutcome json = run({"doctor", "--browser-path", (home_.path() / "no-such-chrome").string(), "--json"});
  EXPECT_EQ(json.exit_status, 1);
  EXPECT_TRUE(json.out.starts_with("{\"schemaVersion\":2,\"ready\":false,")) << json.out;
  // In JSON mode the error goes to stderr as a JSON object starting with its code, not as an
  // `error:` line.
  EXPECT_TRUE(json.err.starts_with("{\"code\":\"kestrane.browser.unavailable\",")) << json.err;
}

TEST_F(ProcessBrowserTest, HostileRemoteVersionTextIsEscapedInTheDoctorReport) {
  // A local peer that speaks the DevTools protocol. value() expects the peer to start.
  auto peer = kestrane::testing::FakeDevToolsPeer::start().value();
  // Frames without an id are ignored. Browser.getVersion gets a product string holding control
  // characters; every other command gets an empty result.
  peer->on_message([](kestrane::testing::FakeDevToolsPeer& p, const kestrane::testing::PeerFrame& f) {
    auto id = kestrane::testing::FakeDevToolsPeer::id_of(f.payload);
    if (!id) return;
    if (kestrane::testing::FakeDevToolsPeer::method_of(f.payload) == "Browser.getVersion") {
      p.send_text(
          "{\"id\":" + std::to_string(*id) +
          ",\"result\":{\"protocolVersion\":\"1.3\",\"product\":\"Chrome/120.0\\u001b]0;owned\\u0007\\u009b2J\","
          "\"revision\":\"@1\",\"userAgent\":\"x\",\"jsVersion\":\"1\"}}");
    } else {
      p.send_text(kestrane::testing::FakeDevToolsPeer::empty_reply(*id));
    }
  });
  ChildOutcome r = run({"doctor", "--cdp-url", peer->url()});
  EXPECT_NE(r.out.find("browser: Chrome 120.0\\x1b]0;owned\\x07\\u{9b}2J (Remote)\n"), std::string::npos) << r.out;
  // Neither the raw ESC byte nor the two-byte UTF-8 encoding of U+009B may appear anywhere in
  // stdout.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST_F(ProcessBrowserTest, BrowserListAndRemoveOfAManagedBuild) {
  // The cache holds one valid managed build of the default revision, so install, list and remove
  // work without a download.
  const std::string cache = install_fake_managed_build();
  const std::string revision(chromium::managed::kDefaultRevision);

  // Installing the revision already there and valid downloads nothing.
  ChildOutcome installed = run({"browser", "install", "--cache-dir", cache});
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  // Both the implicit revision (no --revision) and an explicit one report the same installed
  // revision.
  EXPECT_EQ(installed.out, "installed managed Chromium revision " + revision + "\n");
  ChildOutcome installed_json = run({"browser", "install", "--revision", revision, "--cache-dir", cache, "--json"});
  ASSERT_EQ(installed_json.exit_status, 0) << installed_json.err;
  EXPECT_TRUE(installed_json.out.starts_with("{\"schemaVersion\":2,\"action\":\"install\",\"browser\":{"))
      << installed_json.out;
  // The JSON result closes with the revision and the cache directory exactly as given on the
  // command line.
  EXPECT_TRUE(installed_json.out.ends_with("\"revision\":\"" + revision + "\",\"cacheDir\":\"" + cache + "\"}\n"))
      << installed_json.out;

  ChildOutcome listed = run({"browser", "list", "--cache-dir", cache});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  // The managed build is listed first and marked as selected. Only the major version's prefix is
  // checked.
  EXPECT_TRUE(listed.out.starts_with("Selected Chrome 151.")) << listed.out;
  EXPECT_NE(listed.out.find("\nCompatible Chromium "), std::string::npos) << listed.out;
  // The system Chromium appears in the same list as a compatible candidate.
  EXPECT_NE(listed.out.find(" /usr/bin/chromium\n"), std::string::npos) << listed.out;

  {
    // Another holder's lease blocks the removal and leaves the build in place.
    auto lease = chromium::managed::create_lease(cache, revision);
    // The lease counts as active while it exists. The test relies on it ending with this block,
    // since the forced removal after the block succeeds.
    ASSERT_TRUE(lease);
    ChildOutcome json = run({"browser", "list", "--cache-dir", cache, "--json"});
    // The listing reports the selected build with exactly one active lease, the one held above.
    EXPECT_NE(json.out.find("\"state\":\"selected\",\"reasonCode\":\"kestrane.browser.compatible\",\"priority\":0,"
                            "\"activeLeases\":1}"),
              std::string::npos)
        << json.out;
    // Without --force, a selected build is refused before any lease is looked at.
    ChildOutcome unforced = run({"browser", "remove", revision, "--cache-dir", cache});
    EXPECT_EQ(unforced.exit_status, 1);
    EXPECT_EQ(unforced.err, "error: kestrane.browser.active: managed browser revision `" + revision +
                                "` is selected and requires `--force` for removal\n");
    // With --force the selection check is passed, but the active lease still blocks removal, with
    // exit status 1.
    ChildOutcome leased = run({"browser", "remove", revision, "--cache-dir", cache, "--force"});
    EXPECT_EQ(leased.exit_status, 1);
    EXPECT_EQ(leased.err, "error: kestrane.browser.active: managed browser revision `" + revision +
                              "` has 1 active cross-process leases\n");
    // Both refusals leave the revision's directory in place.
    EXPECT_TRUE(fs::exists(chromium::managed::entry_directory(cache, revision)));
  }

  // With the lease gone, a forced removal succeeds.
  ChildOutcome removed = run({"browser", "remove", revision, "--cache-dir", cache, "--force"});
  ASSERT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed managed Chromium revision " + revision + "\n");
  // Nothing is left behind: no entry directory (named `chromium-…`) and no
  // `.kestrane-browser-trash-` directory remain in the cache.
  for (const auto& entry : fs::directory_iterator(cache)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("chromium-")) << entry.path();
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrane-browser-trash-")) << entry.path();
  }
  // Removing the revision again fails with exit status 1 and the install error code, reported as
  // JSON on stderr.
  ChildOutcome again = run({"browser", "remove", revision, "--cache-dir", cache, "--json"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_TRUE(again.err.starts_with("{\"code\":\"kestrane.browser.install\",\"message\":\"managed browser revision `" +
                                    revision + "` is not installed\""))
      << again.err;
}

TEST_F(ProcessBrowserTest, ForceRemovesAPresentButBrokenInstallation) {
  const std::string cache = install_fake_managed_build();
  const std::string revision(chromium::managed::kDefaultRevision);
  // Deleting the metadata file leaves the build present but failing its installation check.
  fs::remove(fs::path(chromium::managed::entry_directory(cache, revision)) / "kestrane-browser.json");
  // Without --force, the broken installation is refused with an install error.
  ChildOutcome refused = run({"browser", "remove", revision, "--cache-dir", cache});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(refused.err.starts_with("error: kestrane.browser.install: ")) << refused.err;
  // With --force, even a broken installation is removed, directory and all.
  ChildOutcome removed = run({"browser", "remove", revision, "--cache-dir", cache, "--force"});
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(chromium::managed::entry_directory(cache, revision)));
}

// The system Chromium named outright: discovery's version probe can time out on a loaded machine.
constexpr const char* kBrowserPath = "--browser-path";
// Passed with kBrowserPath in most capture tests, so no browser discovery runs.
constexpr const char* kChromium = "/usr/bin/chromium";

// Adds a local HTTP server to the base fixture. The server has a page with a stylesheet and a path
// that never answers, which the tests use to hold a capture mid-way.
class CaptureProcessTest : public ProcessBrowserTest {
 protected:
  void SetUp() override {
    // The page links a stylesheet, so a capture has at least one resource to collect. `captured
    // page` is the text the tests look for in outputs.
    server_.serve("/", "<!doctype html><title>t</title><link rel=stylesheet href=/s.css><p class=x>captured page</p>");
    server_.serve("/s.css", ".x{color:red}", "text/css");
    kestrane::testing::HttpReply stalled;
    // A request to /stall is accepted but never answered. This keeps a capture running until a
    // signal arrives.
    stalled.never_respond = true;
    server_.serve("/stall", stalled);
    // The server must be up before any test asks for its URLs.
    ASSERT_TRUE(server_.start());
  }
  // Names in `directory` that a capture may leave behind while staging.
  static std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(directory)) out.push_back(e.path().filename().string());
    // Sorted, so comparisons with expected name lists do not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Processes of a browser this test's kestrane started.
  std::vector<pid_t> browser_processes() const {
    // Matches processes whose command line names a profile under the default TMPDIR. Tests that
    // set another TMPDIR search by their own prefix instead.
    return processes_mentioning("--user-data-dir=" + temp_dir().string());
  }
  kestrane::testing::HttpServer server_;
};

TEST_F(CaptureProcessTest, CapturesAPageToAFileAndToStdout) {
  const fs::path out_dir = home_.path() / "out";
  fs::create_directories(out_dir);
  ChildOutcome file = run({"capture", server_.url("/"), "-o", (out_dir / "page.html").string()});
  ASSERT_EQ(file.exit_status, 0) << file.err;
  // stdout carries only the output path and a newline; progress goes to stderr.
  EXPECT_EQ(file.out, (out_dir / "page.html").string() + "\n");
  // stderr begins with the captured URL, and a later line reports offline verification.
  EXPECT_TRUE(file.err.starts_with("capture: " + server_.url("/") + "\n")) << file.err;
  EXPECT_NE(file.err.find("\nverified: Offline, "), std::string::npos) << file.err;
  // After success the output directory holds only the final file, with no staging file beside it.
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"page.html"});
  std::ifstream in(out_dir / "page.html");
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("captured page"), std::string::npos);

  // `-o -` sends the HTML to stdout, and --quiet leaves stderr empty.
  ChildOutcome piped = run({"capture", server_.url("/"), "-o", "-", "--quiet"});
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_NE(piped.out.find("captured page"), std::string::npos);
  EXPECT_EQ(piped.err, "");

  ChildOutcome json = run({"capture", server_.url("/"), "-o", (out_dir / "again.html").string(), "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"schemaVersion\":2,")) << json.out;
  // The JSON result is a single line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
  EXPECT_EQ(json.err, "");
}

// Chromium's singleton socket lies under its TMPDIR and must fit a Unix socket path: the browser's own
// temporary directory is kept short, so any TMPDIR of up to 60 bytes works; a longer one is refused
// before a browser starts, naming TMPDIR and the limit.
TEST_F(CaptureProcessTest, ALongTemporaryDirectoryCapturesAndOneTooLongIsNamed) {
  // A directory of `length` bytes under this test's home.
  auto temporary_directory = [&](std::size_t length) {
    // Builds a directory whose path is exactly `length` bytes long. The check confirms the length
    // before the directory is used.
    const fs::path dir = kestrane::testing::make_directory_of_length(home_.path() / "t", length);
    EXPECT_EQ(dir.native().size(), length);
    return dir.string();
  };
  const fs::path out = home_.path() / "page.html";

  // 60 bytes is the longest TMPDIR the limit allows.
  const std::string sixty = temporary_directory(60);
  ChildOutcome captured = run({"capture", server_.url("/"), "-o", out.string(), "--quiet", kBrowserPath, kChromium}, {},
                              {{"TMPDIR", sixty}});
  ASSERT_EQ(captured.exit_status, 0) << captured.err;
  EXPECT_NE(kestrane::testing::read_file(out).find("captured page"), std::string::npos);
  // A successful capture leaves nothing behind in its TMPDIR.
  EXPECT_EQ(entries(sixty), std::vector<std::string>{});

  // 150 bytes is well over the 60-byte limit.
  const std::string too_long = temporary_directory(150);
  // The message gives the measured length (150), the socket path limit (107) and the largest
  // accepted TMPDIR (60).
  const std::string message = "failed to create an ephemeral browser profile: TMPDIR `" + too_long +
                              "` is 150 bytes long: the browser's socket path inside it would pass the 107-byte "
                              "limit of a Unix socket path; set TMPDIR to a directory of at most 60 bytes";
  ChildOutcome refused =
      run({"capture", server_.url("/"), "-o", (home_.path() / "other.html").string(), kBrowserPath, kChromium}, {},
          {{"TMPDIR", too_long}});
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_NE(refused.err.find("kestrane.browser.profile: " + message + "\n"), std::string::npos) << refused.err;
  // The refusal comes before anything is created: the directory stays empty and no output file
  // appears.
  EXPECT_EQ(entries(too_long), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home_.path() / "other.html"));

  // The doctor names the same cause, not a missing browser.
  ChildOutcome doctor = run({"doctor", kBrowserPath, kChromium}, {}, {{"TMPDIR", too_long}});
  EXPECT_NE(doctor.exit_status, 0);
  EXPECT_NE((doctor.out + doctor.err).find(message), std::string::npos) << doctor.out << doctor.err;
  // The doctor must not suggest installing a browser when the real cause is TMPDIR.
  EXPECT_EQ((doctor.out + doctor.err).find("browser install"), std::string::npos) << doctor.out << doctor.err;
}

TEST_F(CaptureProcessTest, InterruptionsRollBackCloseTheBrowserAndExitWith128PlusTheSignal) {
  struct Case {
    int signal;
    int status;
    bool json;
  };
  // A control-C; `timeout`, a CI cancel or a service manager; a closed terminal.
  for (const Case c :
       {Case{SIGINT, 130, false}, Case{SIGTERM, 143, false}, Case{SIGTERM, 143, true}, Case{SIGHUP, 129, false}}) {
    SCOPED_TRACE(std::string(::strsignal(c.signal)) + (c.json ? " --json" : ""));
    // The same output directory is used in every case, so each case also checks that the one
    // before it rolled back completely.
    const fs::path out_dir = home_.path() / "out";
    fs::create_directories(out_dir);
    std::vector<std::string> args = {
        "capture", server_.url("/stall"), "-o", (out_dir / "page.html").string(), kBrowserPath, kChromium};
    if (c.json) args.push_back("--json");
    // Set once the signal is sent, so each case delivers exactly one signal.
    bool sent = false;
    ChildOptions options = child_options();
    // Mid-capture: the output is staged and the browser runs (the stalled page never answers).
    options.on_poll = [&](pid_t pid) {
      // Both conditions must hold: a staged output file exists and a browser of this test is
      // running.
      if (sent || entries(out_dir).empty() || browser_processes().empty()) return;
      sent = true;
      ::kill(pid, c.signal);
    };
    ChildOutcome r = run_kestrane(args, options);
    // If the capture ended before both conditions held, the case fails here rather than passing
    // without an interruption.
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    if (c.json) {
      EXPECT_TRUE(
          r.err.starts_with("{\"code\":\"kestrane.runtime.interrupted\",\"message\":\"capture was interrupted\","))
          << r.err;
      // Only the SIGTERM case uses --json, so the details name SIGTERM.
      EXPECT_NE(r.err.find("\"details\":{\"signal\":\"SIGTERM\"}"), std::string::npos) << r.err;
    } else {
      // In human mode a notice comes first, and the error line is the last thing on stderr.
      EXPECT_NE(r.err.find("\ninterrupt: cancelling capture and rolling back output\n"), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with("error: kestrane.runtime.interrupted: capture was interrupted\n")) << r.err;
    }
    // An interrupted run prints nothing on stdout, not even a partial result.
    EXPECT_EQ(r.out, "");
    // Output rolled back, profile removed, no browser process left.
    EXPECT_EQ(entries(out_dir), std::vector<std::string>{});
    // The browser's profile under TMPDIR is gone, and no process naming that TMPDIR is left.
    EXPECT_EQ(entries(temp_dir()), std::vector<std::string>{});
    EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});
  }
}

// A leftover that looks like a profile or a staging file, marked as a killed Kestrane process would
// have left it (the mark's lock is gone with the descriptor) or not marked at all.
void plant(const fs::path& path, bool directory, bool marked) {
  if (directory) {
    // A directory gets a `Default` subdirectory, giving it the shape of a browser profile.
    fs::create_directories(path / "Default");
  } else {
    std::ofstream(path) << "partial";
  }
  // The descriptor is opened read-only, which works for both files and directories. It closes when
  // the function returns, so a marked leftover looks abandoned.
  base::posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  if (marked) {
    // A planted leftover is marked only when `marked` is set; unmarked ones are never claimed.
    ASSERT_TRUE(base::posix::mark_owned(fd.get()));
  }
}

TEST_F(CaptureProcessTest, KilledOutrightTheBrowserDiesWithItAndTheNextRunSweepsWhatIsProvablyOurs) {
  const fs::path out_dir = home_.path() / "out";
  fs::create_directories(out_dir);
  bool sent = false;
  ChildOptions options = child_options();
  options.on_poll = [&](pid_t pid) {
    if (sent || entries(out_dir).empty() || browser_processes().empty()) return;
    sent = true;
    ::kill(pid, SIGKILL);  // kestrane alone, not its process group
  };
  ChildOutcome killed = run_kestrane(
      {"capture", server_.url("/stall"), "-o", (out_dir / "page.html").string(), kBrowserPath, kChromium}, options);
  ASSERT_TRUE(sent) << killed.err;
  // A negative exit status means the child ended by that signal rather than exiting.
  EXPECT_EQ(killed.exit_status, -SIGKILL);
  // No process of that browser is left, and its profile and the killed writer's staging file went with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!processes_mentioning(temp_dir().string()).empty() || !entries(temp_dir()).empty() ||
          !entries(out_dir).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(processes_mentioning(temp_dir().string()), std::vector<pid_t>{});
  EXPECT_EQ(entries(temp_dir()), std::vector<std::string>{});
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{});

  // Leftovers with the names this system uses, some provably ours and abandoned, some not.
  // An abandoned profile's temporary directory goes with it; one whose maker may live, or that lies
  // elsewhere, stays.
  plant(temp_dir() / "kestrane-browser-Ab12Cd", true, true);
  plant(temp_dir() / "Qr90St", true, true);
  // A profile's `tmp` symlink ties it to its temporary directory; the sweep follows this link.
  fs::create_directory_symlink(temp_dir() / "Qr90St", temp_dir() / "kestrane-browser-Ab12Cd" / "tmp");
  // An unmarked profile: it and its linked directory Uv12Wx must stay.
  plant(temp_dir() / "kestrane-browser-Ef34Gh", true, false);
  plant(temp_dir() / "Uv12Wx", true, true);
  fs::create_directory_symlink(temp_dir() / "Uv12Wx", temp_dir() / "kestrane-browser-Ef34Gh" / "tmp");
  // A marked profile whose tmp link points outside TMPDIR, to Cd56Ef in the output directory. The
  // profile goes, but Cd56Ef stays.
  plant(temp_dir() / "kestrane-browser-Yz34Ab", true, true);
  plant(out_dir / "Cd56Ef", true, true);
  fs::create_directory_symlink(out_dir / "Cd56Ef", temp_dir() / "kestrane-browser-Yz34Ab" / "tmp");
  // A marked staging file is expected to be removed; the unmarked one after it must survive.
  plant(out_dir / ".other.html.kestrane-Ij56Kl", false, true);
  plant(out_dir / ".notes.txt.kestrane-Mn78Op", false, false);
  ChildOutcome next =
      run({"capture", server_.url("/"), "-o", (out_dir / "page.html").string(), "--quiet", kBrowserPath, kChromium});
  ASSERT_EQ(next.exit_status, 0) << next.err;
  // Expected result in the output directory: the unmarked staging file, the out-of-TMPDIR
  // temporary directory and the new capture.
  EXPECT_EQ(entries(out_dir), (std::vector<std::string>{".notes.txt.kestrane-Mn78Op", "Cd56Ef", "page.html"}));
  // Only the unmarked profile and its temporary directory remain in TMPDIR.
  EXPECT_EQ(entries(temp_dir()), (std::vector<std::string>{"Uv12Wx", "kestrane-browser-Ef34Gh"}));
}

// A killed run's cleanup removes only what is still that run's: until it has ended, the killed run's
// directories stay claimed, so a run started meanwhile takes another name or, when none is free, fails
// naming TMPDIR, and never loses its own directories. A run started after the cleanup captures, and
// TMPDIR ends as it was.
TEST_F(CaptureProcessTest, AKilledRunsCleanupNeverRemovesWhatAnotherRunMade) {
  kestrane::testing::HttpReply slow = kestrane::testing::HttpReply::text("<!doctype html><p>slow page");
  // A 3 s delay keeps the next run's browser alive long enough to overlap any cleanup still going
  // on.
  slow.delay = std::chrono::seconds(3);
  server_.serve("/slow", slow);
  const std::string sixty = kestrane::testing::make_directory_of_length(home_.path() / "t", 60).string();
  // Under 60 bytes the browser's temporary directory has a name of one letter or digit: all but the
  // last are someone else's, so the killed run's takes that one.
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> planted;
  // 61 of the 62 one-character names are taken, leaving only `z` free. The killed run must take
  // `z`.
  for (char c : alphabet.substr(0, alphabet.size() - 1)) {
    planted.emplace_back(1, c);
    fs::create_directory(fs::path(sixty) / planted.back());
  }
  // Lists the browser profiles currently in the 60-byte TMPDIR.
  auto profiles = [&] {
    std::vector<std::string> found;
    for (const std::string& name : entries(sixty)) {
      if (name.starts_with("kestrane-browser-")) found.push_back(name);
    }
    return found;
  };

  ChildOptions options = child_options();
  options.env["TMPDIR"] = sixty;
  // A 10 ms poll catches the browser soon after it starts.
  options.poll_interval = std::chrono::milliseconds(10);
  std::vector<std::string> killed_profiles;
  options.on_poll = [&](pid_t pid) {
    // The child is killed at the first poll that sees its browser, after recording which profile
    // it made.
    if (!killed_profiles.empty() || processes_mentioning("--user-data-dir=" + sixty).empty()) return;
    killed_profiles = profiles();
    ::kill(pid, SIGKILL);  // kestrane alone: its watcher cleans up after it
  };
  ChildOutcome killed = run_kestrane(
      {"capture", server_.url("/stall"), "-o", (home_.path() / "killed.html").string(), kBrowserPath, kChromium},
      options);
  ASSERT_EQ(killed.exit_status, -SIGKILL) << killed.err;
  // Exactly one profile existed at the kill: the killed run's.
  ASSERT_EQ(killed_profiles.size(), 1U);

  // At once, while the killed run's cleanup may still be at work.
  bool lost = false;
  // Watches every profile other than the killed run's. If its tmp link dangles while its browser
  // still runs, the cleanup removed another run's directory.
  options.on_poll = [&](pid_t) {
    for (const std::string& profile : profiles()) {
      if (profile == killed_profiles[0]) continue;
      const fs::path link = fs::path(sixty) / profile / "tmp";
      std::error_code ec;
      // The run itself removes its temporary directory before its profile, once its browser is gone.
      if (fs::is_symlink(link, ec) && !fs::exists(link, ec) &&
          !processes_mentioning("--user-data-dir=" + (fs::path(sixty) / profile).string()).empty()) {
        // Recorded rather than asserted so polling goes on; it is checked after the run.
        lost = true;
      }
    }
  };
  const fs::path next_out = home_.path() / "next.html";
  ChildOutcome next = run_kestrane(
      {"capture", server_.url("/slow"), "-o", next_out.string(), "--quiet", kBrowserPath, kChromium}, options);
  EXPECT_FALSE(lost) << "the browser's temporary directory vanished while it ran";
  // Both outcomes are accepted: capture when a name was free, or the `too many temporary files`
  // failure when the killed run's names were still claimed.
  if (next.exit_status == 0) {
    EXPECT_NE(kestrane::testing::read_file(next_out).find("slow page"), std::string::npos);
  } else {
    EXPECT_NE(next.err.find("error: kestrane.browser.profile: failed to create an ephemeral browser profile: too "
                            "many temporary files exist in TMPDIR `" +
                            sixty + "`"),
              std::string::npos)
        << next.err;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits up to 60 s for every browser to exit and for TMPDIR to hold only the planted names.
  while ((!processes_mentioning(sixty).empty() || entries(sixty) != planted) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Cleanup of both runs leaves exactly the 61 planted directories.
  EXPECT_EQ(entries(sixty), planted);
  const fs::path after_out = home_.path() / "after.html";
  ChildOutcome after = run({"capture", server_.url("/"), "-o", after_out.string(), "--quiet", kBrowserPath, kChromium},
                           {}, {{"TMPDIR", sixty}});
  ASSERT_EQ(after.exit_status, 0) << after.err;
  EXPECT_NE(kestrane::testing::read_file(after_out).find("captured page"), std::string::npos);
  // A run after the cleanup also leaves TMPDIR as it was.
  EXPECT_EQ(entries(sixty), planted);
}

// A run killed while it collects a page's resources leaves none of them: its content store, profile and
// staging file are removed by its watchers.
TEST_F(CaptureProcessTest, ARunKilledWhileItCollectsResourcesLeavesNothing) {
  std::string gallery = "<!doctype html><title>gallery</title><h1>Gallery</h1>";
  // 400 images, each requested separately, so collecting the page takes a while.
  for (int i = 0; i < 400; ++i) gallery += "<img width=8 height=8 src=/img/" + std::to_string(i) + ".png>";
  server_.serve("/gallery", gallery);
  server_.handle_unrouted([](const kestrane::testing::HttpRequest& request) {
    // Distinct bodies, each a little late, so that collection lasts.
    kestrane::testing::HttpReply image =
        kestrane::testing::HttpReply::text(request.target + std::string(4096, 'x'), "image/png");
    image.delay = std::chrono::milliseconds(20);
    return image;
  });
  const fs::path out_dir = home_.path() / "out";
  fs::create_directories(out_dir);
  // True once any content store under TMPDIR holds at least 10 entries, meaning collection is
  // under way.
  auto stored = [&] {
    for (const std::string& name : entries(temp_dir())) {
      if (!name.starts_with("kestrane-content-")) continue;
      std::error_code ec;
      fs::directory_iterator it(temp_dir() / name, ec);
      // Entries are counted by iterator distance. An error, such as the directory vanishing
      // mid-scan, counts as not ready.
      if (!ec && std::distance(it, fs::directory_iterator()) >= 10) return true;
    }
    return false;
  };
  bool sent = false;
  ChildOptions options = child_options();
  options.poll_interval = std::chrono::milliseconds(10);
  options.on_poll = [&](pid_t pid) {
    // The kill waits for stored resources, not just a running browser, so the content store exists
    // when the child dies.
    if (sent || !stored()) return;
    sent = true;
    ::kill(pid, SIGKILL);
  };
  ChildOutcome killed = run_kestrane(
      {"capture", server_.url("/gallery"), "-o", (out_dir / "gallery.html").string(), kBrowserPath, kChromium},
      options);
  ASSERT_TRUE(sent) << killed.err;
  EXPECT_EQ(killed.exit_status, -SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits up to 60 s for TMPDIR and the output directory both to empty.
  while ((!entries(temp_dir()).empty() || !entries(out_dir).empty()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(entries(temp_dir()), std::vector<std::string>{});
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{});
}

// What is wrong with TMPDIR is named, with its value and the remedy; an empty one means /tmp.
TEST_F(CaptureProcessTest, TemporaryDirectoryProblemsNameTmpdir) {
  const fs::path file = home_.path() / "a-file";
  std::ofstream(file) << "x";
  // A 60-byte directory filled with all 62 one-character names, so every name is taken.
  const std::string full = kestrane::testing::make_directory_of_length(home_.path() / "t", 60).string();
  for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) {
    fs::create_directory(fs::path(full) / std::string(1, c));
  }
  // Appended to the messages for a missing TMPDIR or one that is not a directory.
  const std::string remedy = "; set TMPDIR to a directory you can write to";
  struct Case {
    std::string tmpdir;
    std::string message;  // after "failed to create an ephemeral browser profile: "
  };
  // Absolute path of a directory that is never created.
  const std::string missing = (home_.path() / "missing").string();
  for (const Case& c : {
           Case{missing, "TMPDIR `" + missing + "` does not exist" + remedy},
           Case{"missing", "TMPDIR `missing` (`" + missing + "`) does not exist" + remedy},
           Case{file.string(), "TMPDIR `" + file.string() + "` is not a directory" + remedy},
           Case{full, "too many temporary files exist in TMPDIR `" + full +
                          "`: every name tried was taken; remove the ones no longer needed or set TMPDIR to another "
                          "directory"},
       }) {
    SCOPED_TRACE(c.tmpdir);
    ChildOutcome r =
        run({"capture", server_.url("/"), "-o", "-", "--quiet", kBrowserPath, kChromium}, {}, {{"TMPDIR", c.tmpdir}});
    // Each problem fails with exit status 1 and exactly one error line.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err,
              "error: kestrane.browser.profile: failed to create an ephemeral browser profile: " + c.message + "\n");
  }
  // An empty TMPDIR is not an error: the capture runs and writes the page to stdout.
  ChildOutcome empty =
      run({"capture", server_.url("/"), "-o", "-", "--quiet", kBrowserPath, kChromium}, {}, {{"TMPDIR", ""}});
  EXPECT_EQ(empty.exit_status, 0) << empty.err;
  EXPECT_NE(empty.out.find("captured page"), std::string::npos);
}

TEST_F(CaptureProcessTest, FileRootsOfAConfigurationProfileApply) {
  const fs::path site = home_.path() / "site";
  fs::create_directories(site);
  std::ofstream(site / "page.html") << "<!doctype html><title>f</title><p>file page</p>";
  // The file is found without --config, so the child's environment must lead its configuration
  // search to home/config.
  fs::create_directories(home_.path() / "config" / "kestrane");
  std::ofstream(home_.path() / "config" / "kestrane" / "config.toml")
      << "[profile.files]\nallowed_file_roots = [\"" << site.string() << "\"]\nverification = \"static\"\n";
  const std::string url = "file://" + (site / "page.html").string();
  const fs::path out_dir = home_.path() / "out";
  fs::create_directories(out_dir);

  // The profile chosen by the flag and by the variable gives the capture its root.
  ChildOutcome by_flag = run(
      {"capture", url, "-o", (out_dir / "a.html").string(), "--profile", "files", "--quiet", kBrowserPath, kChromium});
  ASSERT_EQ(by_flag.exit_status, 0) << by_flag.err;
  std::ifstream in(out_dir / "a.html");
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("file page"), std::string::npos);
  ChildOutcome by_variable =
      run({"capture", url, "-o", (out_dir / "b.html").string(), "--quiet", kBrowserPath, kChromium}, {},
          {{"KESTRANE_PROFILE", "files"}});
  EXPECT_EQ(by_variable.exit_status, 0) << by_variable.err;

  // Without a profile that names a root the request is still refused.
  ChildOutcome none = run({"capture", url, "-o", (out_dir / "c.html").string()});
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_EQ(none.err,
            "error: kestrane.input.file_root: file capture requires at least one allowed root\n"
            "hint: allowed file roots are set by `allowed_file_roots = [\"/some/dir\"]` in a [profile.NAME] table of "
            "the configuration file ($XDG_CONFIG_HOME/kestrane/config.toml, ~/.config/kestrane/config.toml or "
            "--config PATH), selected with --profile NAME or `default_profile = \"NAME\"`\n");
}

TEST_F(CaptureProcessTest, ErrorsNameWhatWentWrong) {
  // A chain longer than Chromium follows ends with the browser's limit, said as such.
  server_.handle_unrouted([this](const kestrane::testing::HttpRequest& request) {
    // Every request outside /hop/ gets a plain-text 404.
    if (!request.target.starts_with("/hop/")) return kestrane::testing::HttpReply::text("missing", "text/plain", 404);
    // The hop number starts after the 5-character `/hop/` prefix. Each hop redirects to the next
    // number, so the chain never ends.
    const int n = std::stoi(request.target.substr(5));
    return kestrane::testing::HttpReply::redirect(server_.url("/hop/" + std::to_string(n + 1)));
  });
  ChildOutcome redirects = run({"capture", server_.url("/hop/0"), "-o", (home_.path() / "hops.html").string(), "--json",
                                kBrowserPath, kChromium});
  // The browser stops following at its limit of 20 redirects, and the error names that limit.
  EXPECT_EQ(redirects.exit_status, 1) << redirects.err;
  EXPECT_TRUE(
      redirects.err.starts_with("{\"code\":\"kestrane.navigation.redirect_limit\",\"message\":\"navigation "
                                "exceeded the browser's own limit of 20 redirects\",\"stage\":\"navigation\","
                                "\"retryable\":false,"))
      << redirects.err;

  // An existing output is named in the details.
  const fs::path existing = home_.path() / "existing.html";
  std::ofstream(existing) << "keep";
  // The output already exists, so the capture is refused with exit status 2, before any browser is
  // named or started.
  ChildOutcome exists = run({"capture", server_.url("/"), "-o", existing.string(), "--json"});
  EXPECT_EQ(exists.exit_status, 2) << exists.err;
  EXPECT_TRUE(exists.err.starts_with("{\"code\":\"kestrane.output.exists\",\"message\":\"output already exists\","))
      << exists.err;
  // The JSON error's details carry the existing path exactly.
  EXPECT_NE(exists.err.find("\"details\":{\"path\":\"" + existing.string() + "\"}"), std::string::npos) << exists.err;
}

TEST_F(CaptureProcessTest, AServerThatNeverAnswersIsANavigationFailure) {
  // The browser's navigation command waits at most 30 s; the capture's own deadline is later.
  ChildOutcome r =
      run({"capture", server_.url("/stall"), "-o", "-", "--timeout", "90s", "--quiet", kBrowserPath, kChromium});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  // Although --timeout allows 90 s, the failure comes from the browser's 30000 ms navigation wait.
  EXPECT_EQ(r.err, "error: kestrane.navigation.failed: navigation failed: no response within 30000 ms\n");
}

TEST_F(CaptureProcessTest, HostileRemoteVersionIsEscapedInTheBrowserLine) {
  // Enough of a browser to open a page: every other command gets one result that carries every id a
  // page's set-up reads; the capture fails later, after the browser line.
  auto peer = kestrane::testing::FakeDevToolsPeer::start().value();
  // Every frame with an id gets a reply. A session id found in the request is copied into the
  // reply so it reaches the right session.
  peer->on_message([](kestrane::testing::FakeDevToolsPeer& p, const kestrane::testing::PeerFrame& f) {
    auto id = kestrane::testing::FakeDevToolsPeer::id_of(f.payload);
    if (!id) return;
    const std::string method = kestrane::testing::FakeDevToolsPeer::method_of(f.payload);
    std::string session;
    // 13 is the length of `"sessionId":"`, so `at` lands on the first character of the id value.
    if (auto at = f.payload.find("\"sessionId\":\""); at != std::string::npos) {
      at += 13;
      session = ",\"sessionId\":\"" + f.payload.substr(at, f.payload.find('"', at) - at) + "\"";
    }
    if (method == "Browser.getVersion") {
      p.send_text(
          "{\"id\":" + std::to_string(*id) +
          ",\"result\":{\"protocolVersion\":\"1.3\",\"product\":\"Chrome/120.0\\u001b]0;owned\\u0007\\u009b2J\","
          "\"revision\":\"@1\",\"userAgent\":\"x\",\"jsVersion\":\"1\"}}");
    } else {
      // One reply serves every other command: it carries a context, target, session, identifier
      // and an undefined evaluation result.
      p.send_text("{\"id\":" + std::to_string(*id) + session +
                  ",\"result\":{\"browserContextId\":\"C1\",\"targetId\":\"T1\",\"sessionId\":\"S1\","
                  "\"identifier\":\"1\",\"result\":{\"type\":\"undefined\"}}}");
    }
  });
  // Static verification, unrestricted network policy and a 20 s timeout keep the run from needing
  // any more from the fake peer.
  ChildOutcome r = run({"capture", server_.url("/"), "-o", "-", "--cdp-url", peer->url(), "--verification", "static",
                        "--network-policy", "unrestricted", "--timeout", "20s"});
  EXPECT_NE(r.exit_status, 0);
  // The browser line is printed to stderr, with the version text escaped as in the doctor report.
  EXPECT_NE(r.err.find("\nbrowser: Chrome 120.0\\x1b]0;owned\\x07\\u{9b}2J (Remote)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

// Adds a captured artifact and a way to interrupt artifact commands once their browser is running.
class ArtifactCommandProcessTest : public CaptureProcessTest {
 protected:
  // A real capture to verify and export (statically verified, so no browser leftovers to tell apart).
  std::string captured() {
    const std::string page = (home_.path() / "page.html").string();
    // Writes home/page.html. Tests may name it relative to the working directory.
    ChildOutcome r = run({"capture", server_.url("/"), "-o", page, "--quiet", kBrowserPath, kChromium});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return page;
  }
  // Sends `signal_number` once a browser of this test runs; reports whether it was sent.
  ChildOutcome interrupt_when_the_browser_runs(std::vector<std::string> args, bool& sent) {
    ChildOptions options = child_options();
    options.poll_interval = std::chrono::milliseconds(10);
    // SIGINT is sent at the first poll (every 10 ms) that finds a browser under the default
    // TMPDIR. `sent` is reported back to the caller.
    options.on_poll = [&](pid_t pid) {
      if (sent || browser_processes().empty()) return;
      sent = true;
      ::kill(pid, SIGINT);
    };
    return run_kestrane(args, options);
  }
};

TEST_F(ArtifactCommandProcessTest, VerifyOfflineAndExportARealCapture) {
  const std::string page = captured();
  // `page.html` is relative and resolves in the child's working directory, home.
  ChildOutcome human = run({"artifact", "verify", "page.html", kBrowserPath, kChromium});
  ASSERT_EQ(human.exit_status, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with("verified Offline artifact page.html (")) << human.out;
  EXPECT_TRUE(human.out.ends_with(" network requests\n")) << human.out;
  EXPECT_EQ(human.err, "");
  ChildOptions piped = child_options();
  std::ifstream in(page, std::ios::binary);
  // The artifact's bytes go to the child's stdin; `-` below reads them from there.
  piped.stdin_data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ChildOutcome json = run_kestrane({"artifact", "verify", "-", kBrowserPath, kChromium, "--json"}, piped);
  ASSERT_EQ(json.exit_status, 0) << json.err;
  // The reported byte count must equal the number of bytes piped in.
  EXPECT_TRUE(json.out.starts_with("{\"schemaVersion\":2,\"format\":\"html\",\"method\":\"offline\",\"bytes\":" +
                                   std::to_string(piped.stdin_data.size()) + ","))
      << json.out;
  const std::string out_dir = (home_.path() / "exports").string();
  ChildOutcome exported =
      run({"artifact", "export", page, "-o", out_dir, "--format", "zip", "--format", "mhtml", kBrowserPath, kChromium});
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  // Each requested format gets one file named after the source, in the order the formats were
  // given.
  EXPECT_EQ(exported.out, out_dir + "/page.zip\n" + out_dir + "/page.mhtml\n");
  ChildOutcome again = run({"artifact", "export", page, "-o", out_dir, "--format", "self-extracting-html",
                            "--base-name", "Other Name", "--json", kBrowserPath, kChromium});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("{\"schemaVersion\":2,\"sourceArtifactSha256\":\"")) << again.out;
  // The base name `Other Name` becomes `other-name`, and the self-extracting format writes
  // `.compressed.html`.
  EXPECT_NE(again.out.find("\"artifacts\":[{\"format\":\"self-extracting-html\",\"path\":\"" + out_dir +
                           "/other-name.compressed.html\""),
            std::string::npos)
      << again.out;
  // MHTML is verified without a browser path, by a method specific to the format.
  ChildOutcome mhtml = run({"artifact", "verify", out_dir + "/page.mhtml", "--format", "mhtml", "--json"});
  ASSERT_EQ(mhtml.exit_status, 0) << mhtml.err;
  EXPECT_TRUE(mhtml.out.starts_with("{\"schemaVersion\":2,\"format\":\"mhtml\",\"method\":\"format-specific\","))
      << mhtml.out;
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});
}

TEST_F(ArtifactCommandProcessTest, DeadlinesAndInterruptionsCloseTheBrowserAndInstallNothing) {
  const std::string page = captured();
  // A 1 ms deadline always passes before verification can finish.
  ChildOutcome late = run({"artifact", "verify", page, "--timeout", "1ms", kBrowserPath, kChromium});
  EXPECT_EQ(late.exit_status, 1);
  EXPECT_EQ(late.err, "error: kestrane.runtime.timeout: artifact verification exceeded its deadline\n");
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});

  bool sent = false;
  // Interrupted verification exits with 130 (128 plus SIGINT), and no browser is left.
  ChildOutcome verify = interrupt_when_the_browser_runs({"artifact", "verify", page, kBrowserPath, kChromium}, sent);
  ASSERT_TRUE(sent) << verify.err;
  EXPECT_EQ(verify.exit_status, 130) << verify.err;
  EXPECT_EQ(verify.out, "");
  EXPECT_EQ(verify.err, "error: kestrane.runtime.interrupted: artifact verification was interrupted\n");
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});

  const fs::path out_dir = home_.path() / "exports";
  const std::vector<std::string> export_args = {"artifact", "export", page,         "-o",     out_dir.string(),
                                                "--format", "zip",    kBrowserPath, kChromium};
  sent = false;
  ChildOutcome exported = interrupt_when_the_browser_runs(export_args, sent);
  ASSERT_TRUE(sent) << exported.err;
  EXPECT_EQ(exported.exit_status, 130) << exported.err;
  EXPECT_EQ(exported.out, "");
  EXPECT_EQ(exported.err, "error: kestrane.runtime.interrupted: artifact export was interrupted\n");
  // An interrupted export leaves the output directory absent or empty.
  EXPECT_TRUE(!fs::exists(out_dir) || entries(out_dir).empty());
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});
  EXPECT_EQ(entries(temp_dir()), std::vector<std::string>{});

  // Run again, the export completes.
  ChildOutcome rerun = run(export_args);
  ASSERT_EQ(rerun.exit_status, 0) << rerun.err;
  // The rerun writes the one zip file and nothing else.
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"page.zip"});
}

// Killed outright while its copy of the artifact is loaded offline: the copy outlives the process until
// the next verification's staging sweeps it.
TEST_F(ArtifactCommandProcessTest, ACopyLeftByAKilledVerificationIsSweptByTheNextRun) {
  const std::string page = captured();
  // Lists the verification copies in the default TMPDIR.
  auto copies = [&] {
    std::vector<std::string> out;
    for (const std::string& name : entries(temp_dir())) {
      if (name.starts_with("kestrane-verify-")) out.push_back(name);
    }
    return out;
  };
  bool sent = false;
  ChildOptions options = child_options();
  options.poll_interval = std::chrono::milliseconds(10);
  options.on_poll = [&](pid_t pid) {
    // The kill waits for both a browser and a copy, so a copy exists when the child dies.
    if (sent || browser_processes().empty() || copies().empty()) return;
    sent = true;
    ::kill(pid, SIGKILL);
  };
  ChildOutcome killed = run_kestrane({"artifact", "verify", page, kBrowserPath, kChromium}, options);
  ASSERT_TRUE(sent) << killed.err;
  EXPECT_EQ(killed.exit_status, -SIGKILL);
  // The copy survives the kill: exactly one is left.
  EXPECT_EQ(copies().size(), 1U);

  ChildOutcome next = run({"artifact", "verify", page, kBrowserPath, kChromium});
  ASSERT_EQ(next.exit_status, 0) << next.err;
  // The next verification succeeds and leaves no copies, including the old one.
  EXPECT_EQ(copies(), std::vector<std::string>{});
}

// Adds pages, links for crawls, error pages and two gated paths that hold a capture until
// gate_open_ is set.
class SchedulingProcessTest : public CaptureProcessTest {
 protected:
  void SetUp() override {
    CaptureProcessTest::SetUp();
    fs::create_directories(out_dir());
    // Plain pages for batches, each with its path in its text.
    for (const char* path : {"/p1", "/p2", "/c/1", "/c/2", "/c/3"}) {
      server_.serve(path, std::string("<!doctype html><title>t</title><p>page ") + path + "</p>");
    }
    // The crawl seed links two plain pages and the gated page.
    server_.serve("/c/", "<!doctype html><title>seed</title><a href=/c/1>1</a><a href=/c/2>2</a><a href=/c/gate>g</a>");
    server_.serve("/site/", "<!doctype html><title>s</title><a href=/c/1>1</a><a href=/site/a>a</a>");
    // /site/a links another page, a broken one, a 404 page and a page on another origin that must
    // not be followed.
    server_.serve("/site/a",
                  "<!doctype html><title>a</title><a href=/c/2>2</a><a href=/broken>b</a><a href=/missing>m</a>"
                  "<a href=http://localhost:9/elsewhere>other origin</a>");
    // The server's own error page: captured as it is, and named in the crawl's summary.
    server_.serve("/missing", kestrane::testing::HttpReply::text("<!doctype html><title>404</title><p>no such page</p>",
                                                                 "text/html; charset=utf-8", 404));
    // An error status without a body: the browser's navigation fails.
    kestrane::testing::HttpReply broken;
    broken.status = 500;
    server_.serve("/broken", broken);
    // Holds its visitors until opened: the head at once, then the body a piece every 2 s for ten minutes,
    // so the browser's own 30 s wait for a response never ends a held page, however loaded the machine.
    for (const char* path : {"/gate", "/c/gate"}) {
      // Each request reads gate_open_ at the moment it is served, so opening the gate affects only
      // later requests.
      server_.handle(path, [this](const kestrane::testing::HttpRequest&) {
        if (!gate_open_) {
          kestrane::testing::HttpReply held;
          held.chunks.push_back("<!doctype html><title>g</title><p>held");
          // 300 chunks: the opening one plus 299 filler pieces. At 2 s per piece, that comes to
          // about 10 minutes.
          held.chunks.resize(300, " .");
          held.chunk_delay = std::chrono::seconds(2);
          return held;
        }
        return kestrane::testing::HttpReply::text("<!doctype html><title>g</title><p>through the gate</p>");
      });
    }
  }

  // A batch request of one job per path, each written to the output directory (replaced when there).
  std::string batch_request(const std::vector<std::string>& paths, std::string_view extra = "") {
    std::vector<std::string> urls;
    for (const std::string& path : paths) urls.push_back(server_.url(path));
    // Job i writes out/job{i}.html, so the first job's output is job0.html.
    return batch_request_json(
        urls, [this](std::size_t i) { return out_dir() / ("job" + std::to_string(i) + ".html"); }, extra);
  }
  std::string write_request(const std::string& text) {
    const fs::path path = home_.path() / "request.json";
    // trunc replaces any earlier request text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }
  fs::path out_dir() const { return home_.path() / "out"; }

  // Jobs the manifest at `path` records as succeeded (0 while it is absent or unreadable).
  static std::size_t recorded_successes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parses with the resume manifest reader. Missing, partial or invalid text fails to parse and
    // counts as 0.
    auto manifest = model::schedule::resume_manifest_from_json(text);
    if (!manifest) return 0;
    std::size_t n = 0;
    // The bool comparison adds 1 for each succeeded job and 0 for others.
    for (const auto& [id, record] : manifest->jobs) n += record.status == model::schedule::ResumeJobStatus::Succeeded;
    return n;
  }

  // Sends SIGINT once `ready` holds (checked at every poll); reports whether it was sent.
  ChildOutcome interrupt_when(std::vector<std::string> args, std::function<bool()> ready, bool& sent) {
    ChildOptions options = child_options();
    options.poll_interval = std::chrono::milliseconds(10);
    // Polls every 10 ms and sends SIGINT once, at the first poll where `ready` holds.
    options.on_poll = [&](pid_t pid) {
      if (sent || !ready()) return;
      sent = true;
      ::kill(pid, SIGINT);
    };
    return run_kestrane(args, options);
  }

  // Atomic because it is written by the test thread and read by the server's request handlers.
  std::atomic<bool> gate_open_{false};
};

TEST_F(SchedulingProcessTest, SummariesAndJsonComeFirstAndFailedCapturesFailTheCommand) {
  // job0 is /p1, job1 is /broken (500 with no body), job2 is /p2.
  const std::string request = write_request(batch_request({"/p1", "/broken", "/p2"}));
  ChildOutcome failed = run({"batch", request, "--quiet", kBrowserPath, kChromium});
  EXPECT_EQ(failed.exit_status, 1) << failed.err;
  // The counts, then one line naming each failed job, its page and its error.
  EXPECT_TRUE(failed.out.starts_with("2 succeeded, 1 failed, 0 resumed\nfailed: `job1` " + server_.url("/broken") +
                                     ": kestrane.navigation.failed: "))
      << failed.out;
  EXPECT_EQ(failed.err, "error: kestrane.scheduler.failed: 1 batch captures failed\n");
  // A failed job does not stop the others: both good pages are written.
  EXPECT_TRUE(fs::exists(out_dir() / "job0.html") && fs::exists(out_dir() / "job2.html"));

  ChildOptions piped = child_options();
  // Appended to the request's JSON: concurrency of one and no resume manifest.
  piped.stdin_data = batch_request({"/p1"}, R"(,"concurrency":1,"resume":null)");
  ChildOutcome json = run_kestrane({"batch", "-", "--json", kBrowserPath, kChromium}, piped);
  EXPECT_EQ(json.exit_status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with(R"({"schemaVersion":2,"planSha256":")")) << json.out;
  EXPECT_NE(json.out.find(R"("outcomes":[{"status":"succeeded","id":"job0",)"), std::string::npos) << json.out;
  EXPECT_TRUE(json.out.ends_with(R"(],"succeeded":1,"failed":0,"resumed":0})"
                                 "\n"))
      << json.out;
  EXPECT_EQ(json.err, "");

  // The defaults reach every page within 3 links of the seed; the other origin is not followed.
  ChildOutcome crawl =
      run({"crawl", server_.url("/site/"), "-o", (home_.path() / "site").string(), "--quiet", kBrowserPath, kChromium});
  EXPECT_EQ(crawl.exit_status, 1) << crawl.err;
  EXPECT_TRUE(crawl.out.starts_with("5 pages succeeded, 1 failed, 0 resumed\nfailed: " + server_.url("/broken") +
                                    ": kestrane.navigation.failed: "))
      << crawl.out;
  // The 404 page ends the summary as a warning rather than a failure.
  EXPECT_TRUE(crawl.out.ends_with("\nwarning: " + server_.url("/missing") +
                                  ": kestrane.navigation.status: the main document returned HTTP status 404\n"))
      << crawl.out;
  EXPECT_EQ(crawl.err, "error: kestrane.scheduler.failed: 1 crawl captures failed\n");
  // The other-origin link was never requested from the test server.
  EXPECT_EQ(server_.hits("/elsewhere"), 0u);

  // With --max-depth 1, only /site/ and its two links (/c/1 and /site/a) are captured: 3 successes
  // and none failed.
  ChildOutcome shallow = run({"crawl", server_.url("/site/"), "-o", (home_.path() / "shallow").string(), "--max-depth",
                              "1", "--json", kBrowserPath, kChromium});
  EXPECT_EQ(shallow.exit_status, 0) << shallow.err;
  EXPECT_TRUE(shallow.out.starts_with(R"({"schemaVersion":2,"planSha256":")")) << shallow.out;
  EXPECT_NE(shallow.out.find(R"("outcomes":[{"url":")" + server_.url("/site/") +
                             R"(","depth":0,"ordinal":0,"capture":{"status":"succeeded",)"),
            std::string::npos)
      << shallow.out;
  EXPECT_TRUE(shallow.out.ends_with(R"(],"succeeded":3,"failed":0,"resumed":0})"
                                    "\n"))
      << shallow.out;
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});
}

TEST_F(SchedulingProcessTest, InterruptedRunsCloseTheBrowserAndResumeWithoutRecapturing) {
  // A batch: two pages, then one held at the gate.
  const fs::path batch_manifest = home_.path() / "batch.manifest.json";
  // Concurrency one makes the order fixed: /p1, /p2, then /gate.
  const std::string request = write_request(batch_request(
      {"/p1", "/p2", "/gate"}, R"(,"concurrency":1,"resume":{"manifest":")" + batch_manifest.string() + R"("})"));
  const std::vector<std::string> batch_args = {"batch", request, kBrowserPath, kChromium};
  std::vector<std::string> batch_json = batch_args;
  batch_json.push_back("--json");  // a run that was not interrupted shows its outcomes
  bool sent = false;
  // The interrupt comes once the gate has been hit and both earlier jobs are recorded as
  // succeeded.
  ChildOutcome batch = interrupt_when(
      batch_json, [&] { return server_.hits("/gate") > 0 && recorded_successes(batch_manifest) == 2; }, sent);
  ASSERT_TRUE(sent) << batch.err << batch.out;
  EXPECT_EQ(batch.exit_status, 130) << batch.err;
  // An interrupted run prints no outcomes on stdout, even with --json.
  EXPECT_EQ(batch.out, "");
  EXPECT_TRUE(
      batch.err.starts_with(R"({"code":"kestrane.runtime.interrupted","message":"batch capture was interrupted",)"))
      << batch.err;
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});
  EXPECT_EQ(entries(temp_dir()), std::vector<std::string>{});

  // A crawl: the seed and two of its links, then the third held at the gate.
  const fs::path crawl_manifest = home_.path() / "crawl.manifest.json";
  const std::vector<std::string> crawl_args = {"crawl",
                                               server_.url("/c/"),
                                               "-o",
                                               (home_.path() / "crawl").string(),
                                               "--concurrency",
                                               "1",
                                               "--resume",
                                               crawl_manifest.string(),
                                               kBrowserPath,
                                               kChromium};
  std::vector<std::string> crawl_json = crawl_args;
  crawl_json.push_back("--json");
  sent = false;
  // Interrupted after the seed, /c/1 and /c/2 are recorded and the gate is being loaded.
  ChildOutcome crawl = interrupt_when(
      crawl_json, [&] { return server_.hits("/c/gate") > 0 && recorded_successes(crawl_manifest) == 3; }, sent);
  ASSERT_TRUE(sent) << crawl.err << crawl.out << "\nmanifest successes: " << recorded_successes(crawl_manifest)
                    << ", gate hits: " << server_.hits("/c/gate");
  EXPECT_EQ(crawl.exit_status, 130) << crawl.err;
  EXPECT_EQ(crawl.out, "");
  EXPECT_TRUE(crawl.err.starts_with(R"({"code":"kestrane.runtime.interrupted","message":"crawl was interrupted",)"))
      << crawl.err;
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});
  EXPECT_EQ(entries(temp_dir()), std::vector<std::string>{});

  // Run again with the gate open: only what the manifests did not record as succeeded is captured.
  gate_open_ = true;
  // Hit counts before the reruns. The pages recorded as succeeded must not be requested again.
  const std::size_t before[] = {server_.hits("/p1"), server_.hits("/p2"), server_.hits("/c/"), server_.hits("/c/1"),
                                server_.hits("/c/2")};
  ChildOutcome batch_again = run(batch_args);
  EXPECT_EQ(batch_again.exit_status, 0) << batch_again.err;
  // The succeeded count includes the 2 resumed jobs; only /gate is captured anew.
  EXPECT_EQ(batch_again.out, "3 succeeded, 0 failed, 2 resumed\n");
  ChildOutcome crawl_again = run(crawl_args);
  EXPECT_EQ(crawl_again.exit_status, 0) << crawl_again.err;
  // 4 pages: the 3 resumed ones plus /c/gate, now through the open gate.
  EXPECT_EQ(crawl_again.out, "4 pages succeeded, 0 failed, 3 resumed\n");
  const std::size_t after[] = {server_.hits("/p1"), server_.hits("/p2"), server_.hits("/c/"), server_.hits("/c/1"),
                               server_.hits("/c/2")};
  EXPECT_TRUE(std::equal(std::begin(before), std::end(before), std::begin(after)));
  // The gate was requested once when held and at least once more on the rerun.
  EXPECT_GE(server_.hits("/gate"), 2u);
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});
}

// Several jobs whose pages are still loading in the browser when the batch is interrupted: the
// interruption is said before the run winds down, the browser the run launched is ended, nothing staged
// is left beside the outputs, and a second run captures only the unfinished jobs.
TEST_F(SchedulingProcessTest, AnInterruptedBatchOfLoadingPagesEndsItsBrowserAndResumesThem) {
  const fs::path manifest = home_.path() / "held.manifest.json";
  // /p1 and four gated jobs, all five at once.
  const std::string request =
      write_request(batch_request({"/p1", "/gate", "/gate", "/gate", "/gate"},
                                  R"(,"concurrency":5,"resume":{"manifest":")" + manifest.string() + R"("})"));
  const std::vector<std::string> args = {"batch", request, kBrowserPath, kChromium};
  bool sent = false;
  // Interrupted once at least 4 gate requests were seen and /p1 is recorded, so four pages are
  // still loading.
  ChildOutcome batch = interrupt_when(
      args, [&] { return server_.hits("/gate") >= 4 && recorded_successes(manifest) == 1; }, sent);
  ASSERT_TRUE(sent) << batch.err << batch.out;
  EXPECT_EQ(batch.exit_status, 130) << batch.err;
  EXPECT_EQ(batch.out, "");
  const std::size_t said = batch.err.find("interrupt: cancelling batch capture: ");
  const std::size_t failed = batch.err.find("error: kestrane.runtime.interrupted: batch capture was interrupted");
  EXPECT_NE(said, std::string::npos) << batch.err;
  EXPECT_NE(failed, std::string::npos) << batch.err;
  // The interruption notice comes before the final error on stderr.
  EXPECT_LT(said, failed) << batch.err;
  // Only the finished job's output exists; nothing staged is left for the held jobs.
  EXPECT_EQ(entries(out_dir()), std::vector<std::string>{"job0.html"});
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});
  EXPECT_EQ(entries(temp_dir()), std::vector<std::string>{});

  gate_open_ = true;
  const std::size_t first_page_hits = server_.hits("/p1");
  ChildOutcome again = run(args);
  EXPECT_EQ(again.exit_status, 0) << again.err;
  // All 5 succeed; /p1 counts as resumed and is not fetched again.
  EXPECT_EQ(again.out, "5 succeeded, 0 failed, 1 resumed\n");
  EXPECT_EQ(server_.hits("/p1"), first_page_hits);
  EXPECT_EQ(entries(out_dir()),
            (std::vector<std::string>{"job0.html", "job1.html", "job2.html", "job3.html", "job4.html"}));
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});
}

// Whether process `pid` has a descriptor open on `path`.
bool has_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  // Each entry of /proc/PID/fd is a symlink to the open file. An unreadable or ended process lists
  // nothing and yields false.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code read_ec;
    // A failed read gives an empty path, which never equals `path`.
    if (fs::read_symlink(entry.path(), read_ec) == path) return true;
  }
  return false;
}

TEST_F(SchedulingProcessTest, TwoProcessesOnOneResumeManifestRunOneAfterTheOther) {
  kestrane::testing::HttpReply slow = kestrane::testing::HttpReply::text("<!doctype html><title>s</title><p>slow</p>");
  // `/slow` is the second job. Its 1 s delay holds the first run inside that job long enough to
  // stop it.
  slow.delay = std::chrono::seconds(1);  // keeps the first run inside its second job while it is stopped
  server_.serve("/slow", slow);
  const fs::path manifest = home_.path() / "shared.manifest.json";
  const std::string request = write_request(
      batch_request({"/p1", "/slow"}, R"(,"concurrency":1,"resume":{"manifest":")" + manifest.string() + R"("})"));
  const std::vector<std::string> args = {"batch", request, "--json", kBrowserPath, kChromium};
  // Canonical because the /proc links show resolved paths. The lock file's name is the manifest's
  // name plus `.lock`.
  const fs::path lock_file = fs::canonical(home_.path()) / "shared.manifest.json.lock";
  // Polls every 10 ms for up to 60 s and returns the final check, so the caller learns whether
  // `done` was reached.
  auto eventually = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  // The first run is stopped in its second job, its manifest in use.
  std::atomic<pid_t> first_pid{0};
  ChildOutcome first, second;
  std::thread first_run([&] {
    ChildOptions options = child_options();
    options.poll_interval = std::chrono::milliseconds(10);
    options.on_poll = [&](pid_t pid) {
      // The first run is stopped as soon as /slow has been requested, while it still holds the
      // manifest.
      if (first_pid != 0 || server_.hits("/slow") == 0) return;
      ::kill(pid, SIGSTOP);
      first_pid = pid;
    };
    first = run_kestrane(args, options);
  });
  const bool stopped = eventually([&] { return first_pid != 0; });
  // The second run, started meanwhile, waits for the manifest instead of running beside it.
  std::atomic<bool> second_waiting{false}, second_done{false};
  std::thread second_run([&] {
    ChildOptions options = child_options();
    options.poll_interval = std::chrono::milliseconds(10);
    options.on_poll = [&](pid_t pid) {
      // The second run counts as waiting once it has the manifest's lock file open.
      if (!second_waiting && has_open(pid, lock_file)) second_waiting = true;
    };
    second = run_kestrane(args, options);
    second_done = true;
  });
  // The main thread waits only if the first run was stopped; otherwise it goes straight to
  // clean-up.
  if (stopped) eventually([&] { return second_waiting || second_done; });
  // Resumes the first run. Without this it would stay stopped and both runs would hang until their
  // timeouts.
  if (first_pid != 0) ::kill(first_pid, SIGCONT);
  first_run.join();
  second_run.join();
  // Asserted only after both threads have joined, so no joinable thread is destroyed when the test
  // returns early.
  ASSERT_TRUE(stopped) << first.err;
  EXPECT_TRUE(second_waiting);

  // The first captured both pages; the second found them recorded and captured nothing.
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_TRUE(first.out.ends_with(R"(],"succeeded":2,"failed":0,"resumed":0})"
                                  "\n"))
      << first.out;
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_TRUE(second.out.ends_with(R"(],"succeeded":2,"failed":0,"resumed":2})"
                                   "\n"))
      << second.out;
  // Each page was fetched once in all, by the first run only.
  EXPECT_EQ(server_.hits("/p1"), 1u);
  EXPECT_EQ(server_.hits("/slow"), 1u);
  // The shared manifest ends with both jobs recorded as succeeded.
  EXPECT_EQ(recorded_successes(manifest), 2u);
  EXPECT_EQ(processes_left_mentioning(temp_dir().string()), std::vector<pid_t>{});
}

}  // namespace
}  // namespace kestrane::cli::test
