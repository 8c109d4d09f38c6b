// The `kestrane batch` command on real pages: what its human summary says about jobs that succeeded
// with warnings, and batches refused because a job would write over the request, its manifest or the
// manifest's lock.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/process/child_test_support.hpp"
#include "model/request/request.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::e2e {
namespace {

namespace fs = std::filesystem;
using cli::test::ChildOptions;
using cli::test::ChildOutcome;

class BatchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.serve("/page", "<!doctype html><title>Page</title><p>a page</p>");
    server_.serve("/missing", testing::HttpReply::text("<!doctype html><title>404</title><p>no such page</p>",
                                                       "text/html; charset=utf-8", 404));
    server_.serve("/gone.png", testing::HttpReply::text("gone", "text/plain", 404));
    server_.serve("/image", "<!doctype html><title>Image</title><p>a picture</p><img src=/gone.png alt=gone>");
    ASSERT_TRUE(server_.start());
  }

  // One job per path, job N writing out/jobN.html (replaced when there); `extra` follows the jobs.
  std::string request(const std::vector<std::string>& paths, const std::string& extra = "") {
    std::vector<std::string> urls;
    for (const std::string& path : paths) urls.push_back(server_.url(path));
    const std::string text = cli::test::batch_request_json(
        urls, [this](std::size_t i) { return job_path(i); }, extra);
    const fs::path path = home_.path() / "request.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }
  fs::path out_dir() const { return home_.path() / "out"; }
  fs::path job_path(std::size_t i) const { return out_dir() / ("job" + std::to_string(i) + ".html"); }

  ChildOutcome run(const std::vector<std::string>& args) {
    ChildOptions options;
    options.env = cli::test::clean_env(home_.path().string());
    fs::create_directories(home_.path() / "tmp");
    options.env["TMPDIR"] = (home_.path() / "tmp").string();
    options.working_directory = home_.path().string();
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--browser-path", testing::kChromiumExecutable});
    return cli::test::run_kestrane(all, options);
  }

  testing::HttpServer server_;
  testing::TempDir home_;  // short: the browser profile inside it holds a socket path
};

// An error page and a missing image are kept with warnings: the summary names each after the counts.
TEST_F(BatchCommandTest, TheSummaryNamesTheWarningsOfJobsThatSucceeded) {
  fs::create_directories(out_dir());
  ChildOutcome r = run({"batch", request({"/page", "/missing", "/image"}), "--quiet"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "3 succeeded, 0 failed, 0 resumed\n"
            "warning: `job1` " +
                server_.url("/missing") +
                ": kestrane.navigation.status: the main document returned HTTP status 404\n"
                "warning: `job2` " +
                server_.url("/image") + ": kestrane.resource.status: resource returned HTTP status 404 <" +
                server_.url("/gone.png") + ">\n");
  EXPECT_EQ(r.err, "");
}

// The manifest would replace the job's artifact after every run, and each resume capture it again:
// refused before any page is captured, whatever the spelling of the shared path.
TEST_F(BatchCommandTest, AJobWritingOverItsOwnResumeManifestIsRefusedUpFront) {
  fs::create_directories(out_dir());
  for (const fs::path& manifest : {job_path(1), out_dir() / ".." / "out" / "job1.html"}) {
    const std::string path = request({"/page", "/image"}, R"(,"resume":{"manifest":")" + manifest.string() + R"("})");
    ChildOutcome r = run({"batch", path});
    EXPECT_EQ(r.exit_status, 2) << manifest;
    EXPECT_EQ(r.err,
              "error: kestrane.scheduler.resume_target: batch job `job1` writes its artifact to the resume "
              "manifest `" +
                  manifest.string() + "`\n")
        << manifest;
    EXPECT_EQ(r.out, "") << manifest;
    EXPECT_TRUE(fs::is_empty(out_dir())) << manifest;
  }
  EXPECT_EQ(server_.hits("/page") + server_.hits("/image"), 0u);
}

// A job replacing the request file would leave HTML where the batch was, and one replacing the
// manifest's lock would let another run take the manifest: both are refused before any capture, in
// every spelling, the lock whether it is there yet or not.
TEST_F(BatchCommandTest, AJobReplacingTheRequestOrTheManifestsLockIsRefusedUpFront) {
  fs::create_directories(out_dir());
  fs::create_directories(home_.path() / "req");
  fs::create_directory_symlink(home_.path(), home_.path() / "via");
  const std::string manifest = R"(,"resume":{"manifest":"m.json"})";
  struct Case {
    std::string name;
    std::string request;  // as the command line names it
    std::string job1;     // what job 1 writes
    std::string extra;
    std::string refusal;
  };
  const std::string request_refusal =
      "error: kestrane.scheduler.output: batch job `job1` writes its artifact to the "
      "batch request\n";
  const std::string lock_refusal =
      "error: kestrane.scheduler.resume_target: batch job `job1` writes its artifact to the resume manifest's "
      "lock `m.json.lock`\n";
  const std::vector<Case> cases = {
      {"absolute", (home_.path() / "req/b.json").string(), (home_.path() / "req/b.json").string(), "", request_refusal},
      {"relative", "req/b.json", "req/b.json", "", request_refusal},
      {"dot", "req/b.json", "./req/b.json", "", request_refusal},
      {"parent step", "req/b.json", "out/../req/b.json", "", request_refusal},
      {"symlinked directory", "req/b.json", "via/req/b.json", "", request_refusal},
      {"read through a symlinked directory", "via/req/b.json", "req/b.json", "", request_refusal},
      {"hard link", "req/b.json", "req/hard.json", "", request_refusal},
      {"resumable", "req/b.json", "req/b.json", manifest, request_refusal},
      {"lock not there yet", "req/b.json", "m.json.lock", manifest, lock_refusal},
      {"lock there", "req/b.json", "./m.json.lock", manifest, lock_refusal},
      {"lock through a symlinked directory", "req/b.json", "via/m.json.lock", manifest, lock_refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls = {server_.url("/page"), server_.url("/image")};
    const std::string text = cli::test::batch_request_json(
        urls, [&](std::size_t i) { return i == 1 ? fs::path(c.job1) : job_path(i); }, c.extra);
    const fs::path path = home_.path() / "req/b.json";
    fs::remove(home_.path() / "req/hard.json");
    fs::remove(home_.path() / "m.json.lock");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::create_hard_link(path, home_.path() / "req/hard.json");
    if (c.name == "lock there") std::ofstream(home_.path() / "m.json.lock").flush();
    ChildOutcome r = run({"batch", c.request});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, c.refusal);
    EXPECT_EQ(r.out, "");
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text);
    EXPECT_TRUE(fs::is_empty(out_dir()));
    EXPECT_FALSE(fs::exists(home_.path() / "m.json"));
  }
  EXPECT_EQ(server_.hits("/page") + server_.hits("/image"), 0u);
}

}  // namespace
}  // namespace kestrane::e2e
