// The built executable against real browsers: the doctor, browser list and remove over the system
// Chromium and a managed cache, and a hostile remote browser's version text.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "chromium/managed/catalog.hpp"
#include "chromium/managed/leases.hpp"
#include "chromium/managed/metadata.hpp"
#include "cli/process/child_test_support.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::cli::test {
namespace {

namespace fs = std::filesystem;

class ProcessBrowserTest : public ::testing::Test {
 protected:
  ChildOutcome run(std::vector<std::string> args, std::function<void(pid_t, const std::string&)> on_stderr = {}) {
    ChildOptions options;
    options.env = clean_env(home_.path().string());
    options.working_directory = home_.path().string();
    options.on_stderr = std::move(on_stderr);
    return run_kestrane(args, options);
  }

  // A managed build of the catalog's revision that passes its installation check: a script that
  // reports the catalog's version, and the installation metadata.
  std::string install_fake_managed_build() {
    const std::string cache = (home_.path() / "browsers").string();
    chromium::managed::CatalogEntry entry =
        *chromium::managed::Catalog::builtin().entry_for_revision(chromium::managed::kDefaultRevision).value();
    const fs::path directory = fs::path(chromium::managed::entry_directory(cache, entry.revision));
    fs::create_directories(directory / fs::path(entry.executable).parent_path());
    const fs::path executable = directory / entry.executable;
    std::ofstream(executable) << "#!/bin/sh\necho 'Google Chrome for Testing " << entry.version << "'\n";
    fs::permissions(executable, fs::perms::owner_all);
    ::chmod(cache.c_str(), 0700);
    auto written = chromium::managed::write_metadata(directory.string(), entry, chromium::managed::kCatalogVersion);
    EXPECT_TRUE(written) << written.error().to_string();
    return cache;
  }

  kestrane::testing::TempDir home_;
};

TEST_F(ProcessBrowserTest, DoctorWithTheSystemChromium) {
  ChildOutcome human = run({"doctor", "--browser-path", "/usr/bin/chromium", "--quiet", "--color", "always"});
  ASSERT_EQ(human.exit_status, 0) << human.err << human.out;
  EXPECT_TRUE(human.out.starts_with("ready: true\nbrowser: Chromium ")) << human.out;
  EXPECT_NE(human.out.find("\ncollector: compatible=true host=1.5 missing="), std::string::npos) << human.out;
  EXPECT_EQ(human.err, "");

  ChildOutcome json = run({"doctor", "--browser-path", "/usr/bin/chromium", "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"schemaVersion\":2,\"ready\":true,")) << json.out;
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
}

TEST_F(ProcessBrowserTest, DoctorWithoutAUsableBrowserWritesTheReportThenFails) {
  ChildOutcome human = run({"doctor", "--browser-path", (home_.path() / "no-such-chrome").string()});
  EXPECT_EQ(human.exit_status, 1);
  EXPECT_TRUE(human.out.starts_with("ready: false\n")) << human.out;
  EXPECT_EQ(human.err, "error: kestrane.browser.unavailable: Kestrane doctor found no ready browser configuration\n");

  ChildOutcome json = run({"doctor", "--browser-path", (home_.path() / "no-such-chrome").string(), "--json"});
  EXPECT_EQ(json.exit_status, 1);
  EXPECT_TRUE(json.out.starts_with("{\"schemaVersion\":2,\"ready\":false,")) << json.out;
  EXPECT_TRUE(json.err.starts_with("{\"code\":\"kestrane.browser.unavailable\",")) << json.err;
}

TEST_F(ProcessBrowserTest, HostileRemoteVersionTextIsEscapedInTheDoctorReport) {
  auto peer = kestrane::testing::FakeDevToolsPeer::start().value();
  peer->on_message([](kestrane::testing::FakeDevToolsPeer& p, const kestrane::testing::PeerFrame& f) {
    auto id = kestrane::testing::FakeDevToolsPeer::id_of(f.payload);
    if (!id) return;
    if (kestrane::testing::FakeDevToolsPeer::method_of(f.payload) == "Browser.getVersion") {
      p.send_text("{\"id\":" + std::to_string(*id) +
                  ",\"result\":{\"protocolVersion\":\"1.3\",\"product\":\"Chrome/120.0\\u001b]0;owned\\u0007\\u009b2J\","
                  "\"revision\":\"@1\",\"userAgent\":\"x\",\"jsVersion\":\"1\"}}");
    } else {
      p.send_text(kestrane::testing::FakeDevToolsPeer::empty_reply(*id));
    }
  });
  ChildOutcome r = run({"doctor", "--cdp-url", peer->url()});
  EXPECT_NE(r.out.find("browser: Chrome 120.0\\x1b]0;owned\\x07\\u{9b}2J (Remote)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST_F(ProcessBrowserTest, BrowserListAndRemoveOfAManagedBuild) {
  const std::string cache = install_fake_managed_build();
  const std::string revision(chromium::managed::kDefaultRevision);

  // Installing the revision already there and valid downloads nothing.
  ChildOutcome installed = run({"browser", "install", "--cache-dir", cache});
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  EXPECT_EQ(installed.out, "installed managed Chromium revision " + revision + "\n");
  ChildOutcome installed_json = run({"browser", "install", "--revision", revision, "--cache-dir", cache, "--json"});
  ASSERT_EQ(installed_json.exit_status, 0) << installed_json.err;
  EXPECT_TRUE(installed_json.out.starts_with("{\"schemaVersion\":2,\"action\":\"install\",\"browser\":{")) << installed_json.out;
  EXPECT_TRUE(installed_json.out.ends_with("\"revision\":\"" + revision + "\",\"cacheDir\":\"" + cache + "\"}\n"))
      << installed_json.out;

  ChildOutcome listed = run({"browser", "list", "--cache-dir", cache});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("Selected Chrome 151.")) << listed.out;
  EXPECT_NE(listed.out.find("\nCompatible Chromium "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" /usr/bin/chromium\n"), std::string::npos) << listed.out;

  {
    // Another holder's lease blocks the removal and leaves the build in place.
    auto lease = chromium::managed::create_lease(cache, revision);
    ASSERT_TRUE(lease);
    ChildOutcome json = run({"browser", "list", "--cache-dir", cache, "--json"});
    EXPECT_NE(json.out.find("\"state\":\"selected\",\"reasonCode\":\"kestrane.browser.compatible\",\"priority\":0,"
                            "\"activeLeases\":1}"),
              std::string::npos)
        << json.out;
    ChildOutcome unforced = run({"browser", "remove", revision, "--cache-dir", cache});
    EXPECT_EQ(unforced.exit_status, 1);
    EXPECT_EQ(unforced.err, "error: kestrane.browser.active: managed browser revision `" + revision +
                                "` is selected and requires `--force` for removal\n");
    ChildOutcome leased = run({"browser", "remove", revision, "--cache-dir", cache, "--force"});
    EXPECT_EQ(leased.exit_status, 1);
    EXPECT_EQ(leased.err, "error: kestrane.browser.active: managed browser revision `" + revision +
                              "` has 1 active cross-process leases\n");
    EXPECT_TRUE(fs::exists(chromium::managed::entry_directory(cache, revision)));
  }

  ChildOutcome removed = run({"browser", "remove", revision, "--cache-dir", cache, "--force"});
  ASSERT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed managed Chromium revision " + revision + "\n");
  for (const auto& entry : fs::directory_iterator(cache)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("chromium-")) << entry.path();
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrane-browser-trash-")) << entry.path();
  }
  ChildOutcome again = run({"browser", "remove", revision, "--cache-dir", cache, "--json"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_TRUE(again.err.starts_with("{\"code\":\"kestrane.browser.install\",\"message\":\"managed browser revision `" +
                                    revision + "` is not installed\"")) << again.err;
}

TEST_F(ProcessBrowserTest, ForceRemovesAPresentButBrokenInstallation) {
  const std::string cache = install_fake_managed_build();
  const std::string revision(chromium::managed::kDefaultRevision);
  fs::remove(fs::path(chromium::managed::entry_directory(cache, revision)) / "kestrane-browser.json");
  ChildOutcome refused = run({"browser", "remove", revision, "--cache-dir", cache});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(refused.err.starts_with("error: kestrane.browser.install: ")) << refused.err;
  ChildOutcome removed = run({"browser", "remove", revision, "--cache-dir", cache, "--force"});
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(chromium::managed::entry_directory(cache, revision)));
}

class CaptureProcessTest : public ProcessBrowserTest {
 protected:
  void SetUp() override {
    server_.serve("/", "<!doctype html><title>t</title><link rel=stylesheet href=/s.css><p class=x>captured page</p>");
    server_.serve("/s.css", ".x{color:red}", "text/css");
    kestrane::testing::HttpReply stalled;
    stalled.never_respond = true;
    server_.serve("/stall", stalled);
    ASSERT_TRUE(server_.start());
  }
  // Names in `directory` that a capture may leave behind while staging.
  static std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(directory)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  kestrane::testing::HttpServer server_;
};

TEST_F(CaptureProcessTest, CapturesAPageToAFileAndToStdout) {
  const fs::path out_dir = home_.path() / "out";
  fs::create_directories(out_dir);
  ChildOutcome file = run({"capture", server_.url("/"), "-o", (out_dir / "page.html").string()});
  ASSERT_EQ(file.exit_status, 0) << file.err;
  EXPECT_EQ(file.out, (out_dir / "page.html").string() + "\n");
  EXPECT_TRUE(file.err.starts_with("capture: " + server_.url("/") + "\n")) << file.err;
  EXPECT_NE(file.err.find("\nverified: Offline, "), std::string::npos) << file.err;
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"page.html"});
  std::ifstream in(out_dir / "page.html");
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("captured page"), std::string::npos);

  ChildOutcome piped = run({"capture", server_.url("/"), "-o", "-", "--quiet"});
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_NE(piped.out.find("captured page"), std::string::npos);
  EXPECT_EQ(piped.err, "");

  ChildOutcome json = run({"capture", server_.url("/"), "-o", (out_dir / "again.html").string(), "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"schemaVersion\":2,")) << json.out;
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
  EXPECT_EQ(json.err, "");
}

TEST_F(CaptureProcessTest, SigintDuringAStalledCaptureRollsBackAndExits130) {
  const fs::path out_dir = home_.path() / "out";
  fs::create_directories(out_dir);
  bool sent = false;
  ChildOutcome r = run({"capture", server_.url("/stall"), "-o", (out_dir / "page.html").string()},
                       [&](pid_t pid, const std::string& err) {
                         // The drive loop listens from before the first progress line.
                         if (!sent && err.find("\nstage: navigating ") != std::string::npos) {
                           sent = true;
                           ::kill(pid, SIGINT);
                         }
                       });
  ASSERT_TRUE(sent) << r.err;
  EXPECT_EQ(r.exit_status, 130) << r.err;
  EXPECT_NE(r.err.find("\ninterrupt: cancelling capture and rolling back output\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("error: kestrane.runtime.interrupted: capture was interrupted\n")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{});
}

TEST_F(CaptureProcessTest, HostileRemoteVersionIsEscapedInTheBrowserLine) {
  // Enough of a browser to open a page: every other command gets one result that carries every id a
  // page's set-up reads; the capture fails later, after the browser line.
  auto peer = kestrane::testing::FakeDevToolsPeer::start().value();
  peer->on_message([](kestrane::testing::FakeDevToolsPeer& p, const kestrane::testing::PeerFrame& f) {
    auto id = kestrane::testing::FakeDevToolsPeer::id_of(f.payload);
    if (!id) return;
    const std::string method = kestrane::testing::FakeDevToolsPeer::method_of(f.payload);
    std::string session;
    if (auto at = f.payload.find("\"sessionId\":\""); at != std::string::npos) {
      at += 13;
      session = ",\"sessionId\":\"" + f.payload.substr(at, f.payload.find('"', at) - at) + "\"";
    }
    if (method == "Browser.getVersion") {
      p.send_text("{\"id\":" + std::to_string(*id) +
                  ",\"result\":{\"protocolVersion\":\"1.3\",\"product\":\"Chrome/120.0\\u001b]0;owned\\u0007\\u009b2J\","
                  "\"revision\":\"@1\",\"userAgent\":\"x\",\"jsVersion\":\"1\"}}");
    } else {
      p.send_text("{\"id\":" + std::to_string(*id) + session +
                  ",\"result\":{\"browserContextId\":\"C1\",\"targetId\":\"T1\",\"sessionId\":\"S1\","
                  "\"identifier\":\"1\",\"result\":{\"type\":\"undefined\"}}}");
    }
  });
  ChildOutcome r = run({"capture", server_.url("/"), "-o", "-", "--cdp-url", peer->url(), "--verification", "static",
                        "--network-policy", "unrestricted", "--timeout", "20s"});
  EXPECT_NE(r.exit_status, 0);
  EXPECT_NE(r.err.find("\nbrowser: Chrome 120.0\\x1b]0;owned\\x07\\u{9b}2J (Remote)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kestrane::cli::test
