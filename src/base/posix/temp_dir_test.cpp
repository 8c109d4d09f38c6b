/*
 * Tests temporary_directory and the two message builders by running tables of TMPDIR values and
 * current directories, each case under guards that set the environment and working directory and
 * restore them when the scope ends. Successful cases compare the resolved path; failing ones
 * compare the errno and the exact message.
 */
#include "base/posix/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/posix/unique_fd.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::base::posix {
namespace {

// Sets TMPDIR (nullopt: unsets it) for the scope, and puts back what it found.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::optional<std::string>& value) {
    // Saved before anything changes, so the destructor can put back either the old value or its
    // absence.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~ScopedTmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Changes the current directory for the scope.
class ScopedCwd {
 public:
  // The old directory is kept as an open descriptor, so fchdir can return to it without depending
  // on a path.
  explicit ScopedCwd(const std::string& path) : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_TRUE(saved_);
    EXPECT_EQ(::chdir(path.c_str()), 0) << path;
  }
  ~ScopedCwd() { EXPECT_EQ(::fchdir(saved_.get()), 0); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  UniqueFd saved_;
};

// Unlike temp_dir.cpp's kRemedy, this copy starts with "; " so it can be appended directly to
// expected messages.
constexpr const char* kRemedy = "; set TMPDIR to a directory you can write to";

TEST(TemporaryDirectoryTest, ResolvesTmpdirOrSaysWhatIsWrongWithIt) {
  testing::TempDir tmp;
  const std::string root = tmp.path().string();
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/rel").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/gone").c_str(), 0700), 0);
  testing::write_file(root + "/file", "x");
  struct Case {
    std::optional<std::string> tmpdir;
    std::string cwd;  // relative to `root` unless absolute
    std::string directory;
    int os_error;  // 0: the directory is expected
    std::string message;
  };
  // Trailing-slash rows keep TMPDIR as typed in the message while the path is stripped; only
  // relative values add the bracketed absolute path. "file/sub" fails inside stat with ENOTDIR, so
  // it takes the generic "cannot be used" branch rather than the S_ISDIR one.
  const std::vector<Case> cases = {
      {std::nullopt, ".", "/tmp", 0, ""},
      {"", ".", "/tmp", 0, ""},
      {root + "/sub///", ".", root + "/sub", 0, ""},
      {"//", ".", "/", 0, ""},
      {"rel", ".", root + "/rel", 0, ""},
      {"rel//", ".", root + "/rel", 0, ""},
      {"tmp", "/", "/tmp", 0, ""},
      {root + "/missing", ".", "", ENOENT, "TMPDIR `" + root + "/missing` does not exist" + kRemedy},
      {root + "/missing/", ".", "", ENOENT, "TMPDIR `" + root + "/missing/` does not exist" + kRemedy},
      {"missing", ".", "", ENOENT, "TMPDIR `missing` (`" + root + "/missing`) does not exist" + kRemedy},
      {root + "/bad\xff", ".", "", ENOENT, "TMPDIR `" + root + "/bad\xEF\xBF\xBD` does not exist" + kRemedy},
      {root + "/file", ".", "", ENOTDIR, "TMPDIR `" + root + "/file` is not a directory" + kRemedy},
      {root + "/file/sub", ".", "", ENOTDIR,
       "TMPDIR `" + root + "/file/sub` cannot be used: Not a directory (os error 20)" + kRemedy},
      // The current directory was removed: a relative TMPDIR cannot be resolved.
      {"rel", "gone", "", ENOENT,
       "TMPDIR `rel` is relative and the current directory cannot be read: No such file or directory (os error 2)" +
           std::string(kRemedy) + ", given as an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)") + " in " + c.cwd);
    // Relative cwd entries are taken under root; "/" is used as it is.
    ScopedCwd cwd(c.cwd.starts_with("/") ? c.cwd : root + "/" + c.cwd);
    // The directory is removed after chdir into it, so getcwd then fails with ENOENT, which the
    // last row expects.
    if (c.cwd == "gone") {
      ASSERT_EQ(::rmdir((root + "/gone").c_str()), 0);
    }
    // Declared after cwd, so it is destroyed first: TMPDIR is restored before the directory is.
    ScopedTmpdir env(c.tmpdir);
    auto resolved = temporary_directory();
    if (c.os_error == 0) {
      // The streamed text is evaluated only when the assertion fails, so error() runs only on a
      // failure and *resolved below only on a value; neither aborts.
      ASSERT_TRUE(resolved) << resolved.error().message;
      EXPECT_EQ(*resolved, c.directory);
    } else {
      ASSERT_FALSE(resolved) << *resolved;
      EXPECT_EQ(resolved.error().os_error, c.os_error);
      EXPECT_EQ(resolved.error().message, c.message);
    }
  }
}

TEST(TemporaryDirectoryTest, CreationFailuresNameTmpdir) {
  testing::TempDir tmp;
  const std::string root = tmp.path().string();
  ScopedCwd cwd(root);
  const std::string exhausted =
      ": every name tried was taken; remove the ones no longer needed or set TMPDIR to another directory";
  struct Case {
    std::optional<std::string> tmpdir;
    std::string directory;  // as temporary_directory() gave it
    std::string creation;   // the EROFS message
    std::string names;      // the exhaustion message
  };
  // Directories are given as temporary_directory() would return them, so nothing needs to exist;
  // the builders only read TMPDIR. The second row omits the bracket because the stripped TMPDIR
  // equals root.
  const std::vector<Case> cases = {
      {std::nullopt, "/tmp",
       "cannot create files in the temporary directory `/tmp` (TMPDIR is not set): Read-only file system (os error "
       "30)" +
           std::string(kRemedy),
       "too many temporary files exist in the temporary directory `/tmp` (TMPDIR is not set)" + exhausted},
      {root + "/", root, "cannot create files in TMPDIR `" + root + "/`: Read-only file system (os error 30)" + kRemedy,
       "too many temporary files exist in TMPDIR `" + root + "/`" + exhausted},
      {"rel", root + "/rel",
       "cannot create files in TMPDIR `rel` (`" + root + "/rel`): Read-only file system (os error 30)" + kRemedy,
       "too many temporary files exist in TMPDIR `rel` (`" + root + "/rel`)" + exhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    ScopedTmpdir env(c.tmpdir);
    // EROFS is a sample error; its system text is what appears in the expected creation messages.
    EXPECT_EQ(temporary_creation_error(c.directory, EROFS), c.creation);
    EXPECT_EQ(temporary_names_exhausted(c.directory), c.names);
  }
}

}  // namespace
}  // namespace kestrane::base::posix
