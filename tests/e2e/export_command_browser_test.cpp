// The `kestrane artifact export` command on real captures: into directories that stood before the export
// (the shell's working directory, one with its own mode and group) and into one it makes, an export
// asking for MHTML of a page that needed structural repair, and destinations it must not replace.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/process/child_test_support.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::e2e {
namespace {

namespace fs = std::filesystem;
using cli::test::ChildOptions;
using cli::test::ChildOutcome;

std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(directory)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every entry below `directory`, links not followed, with a link's target.
std::vector<std::string> tree(const fs::path& directory) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(directory)) {
    std::string line = fs::relative(e.path(), directory).string();
    if (e.is_symlink()) line += " -> " + fs::read_symlink(e.path()).string();
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A group other than the process's own that it may give a directory: any group for root, else a
// supplementary one (the process's own group when it has none).
gid_t other_group() {
  if (::geteuid() == 0) {
    const group* daemon = ::getgrnam("daemon");
    return daemon != nullptr ? daemon->gr_gid : 1;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  for (gid_t g : groups)
    if (g != ::getegid()) return g;
  return ::getegid();
}

class ExportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.serve("/", "<!doctype html><title>Page</title><p>exported page</p>");
    // A script puts a div inside a paragraph, where the HTML parser never leaves one: the capture
    // needs structural repair.
    server_.serve("/repaired.html",
                  "<!doctype html><title>Repaired</title><p id=p>before</p><script>"
                  "const d = document.createElement('div'); d.textContent = 'inside the paragraph';"
                  "document.getElementById('p').appendChild(d);</script>");
    ASSERT_TRUE(server_.start());
  }

  ChildOutcome run(const std::vector<std::string>& args, const fs::path& working_directory) {
    ChildOptions options;
    options.env = cli::test::clean_env(home_.path().string());
    fs::create_directories(home_.path() / "tmp");
    options.env["TMPDIR"] = (home_.path() / "tmp").string();
    options.working_directory = working_directory.string();
    return cli::test::run_kestrane(args, options);
  }
  // Captures `target` of the test server into home/NAME.html and returns that path.
  std::string capture(std::string_view target, const std::string& name) {
    const std::string page = (home_.path() / (name + ".html")).string();
    ChildOutcome r =
        run({"capture", server_.url(target), "-o", page, "--quiet", kBrowserPath, kChromium}, home_.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return page;
  }
  // The exported ZIP archive verifies as one.
  void expect_zip_verifies(const fs::path& zip) {
    ChildOutcome r = run({"artifact", "verify", zip.string(), "--format", "zip"}, home_.path());
    EXPECT_EQ(r.exit_status, 0) << zip << ": " << r.err;
  }

  static constexpr const char* kBrowserPath = "--browser-path";
  static constexpr const char* kChromium = testing::kChromiumExecutable;
  testing::HttpServer server_;
  testing::TempDir home_;  // short: the browser profile inside it holds a socket path
};

// From inside an empty directory, named as "." or by its absolute path: the directory receives the
// archive and stays the same directory, with its setgid mode and its group.
TEST_F(ExportCommandTest, AnExistingEmptyDirectoryReceivesTheExportAndStaysItself) {
  const std::string page = capture("/", "page");
  ASSERT_TRUE(fs::exists(page));
  const gid_t group = other_group();
  for (const bool absolute : {false, true}) {
    const fs::path directory = home_.path() / (absolute ? "absolute" : "dot");
    fs::create_directory(directory);
    ASSERT_EQ(::chown(directory.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(directory.c_str(), 02775), 0);
    struct stat before {};
    ASSERT_EQ(::stat(directory.c_str(), &before), 0);
    const std::string output = absolute ? directory.string() : ".";
    ChildOutcome r = run(
        {"artifact", "export", "../page.html", "-o", output, "--format", "zip", kBrowserPath, kChromium}, directory);
    ASSERT_EQ(r.exit_status, 0) << output << ": " << r.err;
    EXPECT_EQ(r.out, output + "/page.zip\n");
    struct stat after {};
    ASSERT_EQ(::stat(directory.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << output;
    EXPECT_EQ(after.st_mode & 07777, 02775u) << output;
    EXPECT_EQ(after.st_gid, group) << output;
    EXPECT_EQ(entries(directory), std::vector<std::string>{"page.zip"}) << output;
    expect_zip_verifies(directory / "page.zip");
  }
  // A directory that did not exist is made by the export, parents included.
  ChildOutcome made =
      run({"artifact", "export", page, "-o", "new/exports", "--format", "zip", kBrowserPath, kChromium}, home_.path());
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_EQ(made.out, "new/exports/page.zip\n");
  EXPECT_EQ(entries(home_.path() / "new" / "exports"), std::vector<std::string>{"page.zip"});
  expect_zip_verifies(home_.path() / "new" / "exports" / "page.zip");
}

// MHTML runs no script, so a page that needed structural repair has none: the export names the format
// that refused and why, and installs nothing; without mhtml it succeeds.
TEST_F(ExportCommandTest, MhtmlOfARepairedPageIsRefusedByName) {
  const std::string page = capture("/repaired.html", "repaired");
  ChildOutcome inspected = run({"artifact", "inspect", page}, home_.path());
  ASSERT_EQ(inspected.exit_status, 0) << inspected.err;
  ASSERT_NE(inspected.out.find("structural repair: applied=true"), std::string::npos) << inspected.out;

  const fs::path exports = home_.path() / "exports";
  ChildOutcome refused = run({"artifact", "export", page, "-o", exports.string(), "--format", "zip", "--format",
                              "mhtml", kBrowserPath, kChromium},
                             home_.path());
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "error: kestrane.artifact.sandbox: MHTML cannot be made from this artifact: the page needed structural "
            "repair, which MHTML cannot run; export the other formats without mhtml\n");
  EXPECT_FALSE(fs::exists(exports));

  ChildOutcome zip_only = run(
      {"artifact", "export", page, "-o", exports.string(), "--format", "zip", kBrowserPath, kChromium}, home_.path());
  ASSERT_EQ(zip_only.exit_status, 0) << zip_only.err;
  EXPECT_EQ(entries(exports), std::vector<std::string>{"repaired.zip"});
}

// A destination the export would have to remove or write through is refused, naming it, before
// anything is written: the input itself or a directory holding it (however the input is spelled),
// and a symbolic link.
TEST_F(ExportCommandTest, DestinationsItMustNotReplaceAreRefusedByName) {
  const std::string page = capture("/", "page");
  const std::string bytes = read_file(page);
  ASSERT_FALSE(bytes.empty());
  struct Case {
    std::string input;               // where the capture is put, below the case's directory
    std::vector<std::string> links;  // "name=target" symbolic links made there
    std::vector<std::string> args;   // after `artifact export`
    std::string error;               // the whole standard error
  };
  const std::vector<Case> cases = {
      {"x-markdown/x.html",
       {},
       {"x-markdown/x.html", "-o", ".", "--format", "markdown", "--on-exists", "replace"},
       "error: kestrane.export.output: artifact export replacement `./x-markdown` contains the input artifact\n"},
      {"y.compressed.html",
       {},
       {"y.compressed.html", "-o", ".", "--base-name", "y", "--format", "self-extracting-html", "--on-exists",
        "replace"},
       "error: kestrane.export.output: artifact export replacement `./y.compressed.html` is the input artifact\n"},
      // Input and output spelled otherwise, the input through a link and deeper down, another format first.
      {"x-markdown/deeper/x.html",
       {"alias=x-markdown/deeper"},
       {"alias/x.html", "-o", "x-markdown/..", "--format", "zip", "--format", "markdown", "--on-exists", "replace"},
       "error: kestrane.export.output: artifact export replacement `x-markdown/../x-markdown` contains the input "
       "artifact\n"},
      {"page.html",
       {"page.zip=elsewhere.zip"},
       {"page.html", "-o", ".", "--format", "zip"},
       "error: kestrane.export.output: artifact export destination must not be a symbolic link: `./page.zip`\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path directory = home_.path() / ("case" + std::to_string(n++));
    fs::create_directories((directory / c.input).parent_path());
    fs::copy_file(page, directory / c.input);
    for (const std::string& link : c.links) {
      const auto eq = link.find('=');
      fs::create_symlink(link.substr(eq + 1), directory / link.substr(0, eq));
    }
    const std::vector<std::string> before = tree(directory);
    std::vector<std::string> args = {"artifact", "export"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {kBrowserPath, kChromium});
    ChildOutcome r = run(args, directory);
    EXPECT_EQ(r.exit_status, 1) << c.input << ": " << r.err;
    EXPECT_EQ(r.err, c.error) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    EXPECT_EQ(tree(directory), before) << c.input;
    EXPECT_EQ(read_file(directory / c.input), bytes) << c.input;
  }
}

}  // namespace
}  // namespace kestrane::e2e
