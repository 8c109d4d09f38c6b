/*
 * These gtest tests cover the managed browser cache pieces: revision checks and catalog lookups,
 * cache preparation and its cross-thread lock, cross-process lease counting, and writing and
 * validating installation metadata. Every test works in its own TempDir. The lease test forks a
 * child that holds a lease and reports over a pipe, then kills the child so its marker becomes
 * stale. The Metadata fixture builds a fake installation around the builtin catalog entry with a
 * placeholder digest, so validation runs without any download.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "chromium/managed/cache.hpp"
#include "chromium/managed/catalog.hpp"
#include "chromium/managed/leases.hpp"
#include "chromium/managed/metadata.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::chromium::managed {
namespace {

namespace fs = std::filesystem;
using kestrane::testing::run_awaitable;
using kestrane::testing::TempDir;

// Keeps the permission, setuid, setgid and sticky bits. It uses EXPECT rather than ASSERT so it
// can still return; after a failed lstat the zeroed stat gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads the raw bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Valid revisions have 1 to 32 ASCII digits, "0" included. Empty, 33 digits, a sign, a trailing
// space and non-ASCII digits all fail with one message. A revision missing from the catalog
// carries revision and catalogVersion details.
TEST(Catalog, RevisionsAndLookups) {
  for (std::string ok : {std::string("0"), std::string(32, '7'), std::string("1654411")})
    EXPECT_TRUE(validate_revision(ok)) << ok;
  for (std::string bad :
       {std::string(), std::string(33, '7'), std::string("+1"), std::string("1 "), std::string("١٢")}) {
    auto refused = validate_revision(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "managed browser revision must contain 1 to 32 ASCII digits");
  }
  const Catalog& catalog = Catalog::builtin();
  auto entry = catalog.entry_for_revision("1654411");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry.value()->platform, "linux64");
  EXPECT_EQ(entry.value()->executable, "chrome-linux64/chrome");
  EXPECT_EQ(entry.value()->archive_url,
            "https://storage.googleapis.com/chrome-for-testing-public/151.0.7922.47/linux64/chrome-linux64.zip");
  auto absent = catalog.entry_for_revision("1654410");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message,
            "managed browser revision `1654410` is absent from trusted catalog 2026-07-27 for linux64");
  EXPECT_EQ(*absent.error().detail("revision")->as_string(), "1654410");
  EXPECT_EQ(*absent.error().detail("catalogVersion")->as_string(), "2026-07-27");
  // The entry directory is "chromium-<revision>" directly under the cache.
  EXPECT_EQ(entry_directory("/c", "1654411"), "/c/chromium-1654411");
}

// prepare creates missing parents, forces 0700 and refuses a regular file or a symlink to a
// directory. optional_metadata fails on the symlink and gives an empty optional for a missing
// path.
TEST(Cache, PrepareMakesAPrivateRealDirectory) {
  TempDir dir;
  fs::path nested = dir / "a/b/cache";
  ASSERT_TRUE(prepare(nested.string()));
  EXPECT_EQ(mode_of(nested), 0700u);
  // Loosening the mode checks that a second prepare tightens an existing directory, not just a new
  // one.
  fs::permissions(nested, fs::perms(0755));
  ASSERT_TRUE(prepare(nested.string()));
  EXPECT_EQ(mode_of(nested), 0700u);

  std::ofstream(dir / "file") << "x";
  fs::create_directory_symlink(nested, dir / "link");
  for (const char* name : {"file", "link"}) {
    auto refused = prepare((dir / name).string());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "managed browser cache `" + (dir / name).string() + "` must be a directory");
  }
  auto listed = optional_metadata((dir / "link").string());
  ASSERT_FALSE(listed);
  EXPECT_FALSE(optional_metadata((dir / "none").string()).value().has_value());
}

// The second acquire runs on another thread and must still be blocked after the 300 ms sleep while
// the first lock is held.
TEST(Cache, LockExcludesASecondHolderUntilReleased) {
  TempDir dir;
  auto first = run_awaitable(acquire_lock(dir.path().string()));
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(dir / ".kestrane-browser.lock"), 0600u);
  std::atomic<bool> second_done{false};
  std::thread waiter([&] {
    auto second = run_awaitable(acquire_lock(dir.path().string()));
    EXPECT_TRUE(second);
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second_done.load());
  { CacheLock released = std::move(first).value(); }
  waiter.join();
  EXPECT_TRUE(second_done.load());
}

// The count reflects live holders across processes. A holder's death turns its marker stale, and
// the next count deletes that marker.
TEST(Leases, CountAcrossProcessesAndRemoveStaleMarkers) {
  TempDir dir;
  const std::string cache = dir.path().string();
  auto mine = create_lease(cache, "1654411");
  ASSERT_TRUE(mine);
  // create_lease narrows the marker to owner read and write, and its name carries the revision and
  // this pid.
  EXPECT_EQ(mode_of(mine.value().path()), 0600u);
  EXPECT_TRUE(fs::path(mine.value().path())
                  .filename()
                  .string()
                  .starts_with(".kestrane-browser-lease-1654411-" + std::to_string(::getpid()) + "-"));

  // The pipe lets the parent count only after the child's lease exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  // In the child, pause keeps the lease and its lock alive until SIGKILL. _exit skips the parent's
  // gtest teardown.
  if (child == 0) {
    auto theirs = create_lease(cache, "1654411");
    char c = theirs ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // One marker is the parent's and one is the child's; separate open file descriptions let both
  // exclusive locks coexist.
  EXPECT_EQ(count_active(cache, "1654411").value(), 2u);
  // The prefix includes the "-" after the revision.
  EXPECT_EQ(count_active(cache, "165441").value(), 0u);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid guarantees the child is gone and its flock released, so the child's marker is stale
  // and gets deleted here.
  EXPECT_EQ(count_active(cache, "1654411").value(), 1u);
  std::size_t markers = 0;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    markers += entry.path().filename().string().starts_with(".kestrane-browser-lease-");
  EXPECT_EQ(markers, 1u);  // the killed process's marker was stale and is gone

  // The path is copied out before the lease is moved and destroyed.
  std::string path = mine.value().path();
  { ManagedBrowserLease released = std::move(mine).value(); }
  // Destroying the lease unlinks its marker.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(count_active(cache, "1654411").value(), 0u);

  // A directory with the marker prefix makes the whole count fail instead of being skipped.
  fs::create_directory(dir / ".kestrane-browser-lease-1654411-1-1");
  auto refused = count_active(cache, "1654411");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "managed browser lease marker must be a regular file");
  EXPECT_EQ(refused.error().code.str(), "kestrane.browser.active");
}

// The fixture copies the builtin entry, gives it a 64-character placeholder digest and creates the
// installation tree with a stub file at the executable's path.
class Metadata : public ::testing::Test {
 protected:
  void SetUp() override {
    entry_ = *Catalog::builtin().entry_for_revision("1654411").value();
    entry_.archive_sha256 = std::string(64, 'a');
    install_ = dir_ / "chromium-1654411";
    fs::create_directories(install_ / "chrome-linux64");
    std::ofstream(install_ / "chrome-linux64/chrome") << "#!/bin/sh\n";
  }
  model::Result<void> validate() { return validate_installation(install_.string(), entry_, kCatalogVersion); }
  // Removes the file before writing, so each case starts from exactly the given bytes.
  void rewrite(const std::string& text) {
    fs::remove(install_ / "kestrane-browser.json");
    std::ofstream(install_ / "kestrane-browser.json") << text;
  }

  TempDir dir_;
  CatalogEntry entry_;
  fs::path install_;
};

// write_metadata writes a 0600 file with fixed key order and two-space indentation. A second call
// fails with EEXIST instead of replacing the file.
TEST_F(Metadata, WrittenFileValidatesAndIsNeverOverwritten) {
  auto written = write_metadata(install_.string(), entry_, kCatalogVersion);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(install_ / "kestrane-browser.json"), 0600u);
  EXPECT_EQ(read_file(install_ / "kestrane-browser.json"),
            "{\n  \"formatVersion\": 1,\n  \"catalogVersion\": \"2026-07-27\",\n  \"revision\": \"1654411\",\n"
            "  \"version\": \"151.0.7922.47\",\n  \"platform\": \"linux64\",\n  \"archiveSha256\": \"" +
                std::string(64, 'a') +
                "\",\n  \"archiveBytes\": 193274825,\n  \"executable\": \"chrome-linux64/chrome\"\n}\n");
  EXPECT_TRUE(validate());
  auto again = write_metadata(install_.string(), entry_, kCatalogVersion);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "failed to create managed browser metadata: File exists (os error 17)");
}

// An empty message means the case must validate; otherwise the error must start with the message.
// Extra keys and the eight-value array form pass. Duplicates, a missing key, seven values,
// trailing text and the byte order mark are invalid, and formatVersion 2 parses but fails the
// catalog match.
TEST_F(Metadata, ValidationRefusesWhatTheCatalogDoesNotDescribe) {
  const std::string good = metadata_text(metadata_for(entry_, kCatalogVersion));
  struct Case {
    std::string what;
    std::string text;
    std::string message;  // empty: validates
  };
  std::string duplicated = good;
  // Position 2 is just after "{\n", so a second revision line goes first in the object.
  duplicated.insert(2, "  \"revision\": \"1654411\",\n");
  // Cuts at the comma before "executable" and closes the object, dropping only that field.
  std::string without_executable = good.substr(0, good.find(",\n  \"executable\"")) + "\n}\n";
  const Case cases[] = {
      {"extra key", "{\"note\": [1], " + good.substr(1), ""},
      {"array form",
       "[1, \"2026-07-27\", \"1654411\", \"151.0.7922.47\", \"linux64\", \"" + std::string(64, 'a') +
           "\", 193274825, \"chrome-linux64/chrome\"]\n\n",
       ""},
      {"duplicate key", duplicated, "managed browser metadata is invalid: duplicate field `revision`"},
      {"missing key", without_executable, "managed browser metadata is invalid: missing field `executable`"},
      {"seven values", "[1, \"2026-07-27\", \"1654411\", \"151.0.7922.47\", \"linux64\", \"x\", 1]",
       "managed browser metadata is invalid: invalid length 7"},
      {"trailing text", good + "x", "managed browser metadata is invalid: "},
      {"byte order mark", "\xEF\xBB\xBF" + good, "managed browser metadata is invalid: "},
      {"format version 2", "{\"formatVersion\": 2, " + good.substr(good.find("\"catalogVersion\"")),
       "managed browser metadata for revision `1654411` does not match the trusted catalog"},
  };
  for (const auto& c : cases) {
    rewrite(c.text);
    auto got = validate();
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().message.starts_with(c.message)) << c.what << ": " << got.error().message;
    }
  }
}

// Validation refuses a symlinked installation directory and a missing executable, with its path
// and errno text in the message. It also refuses an executable linked to a file outside the
// installation, and a directory at the executable's path.
TEST_F(Metadata, ValidationChecksTheDirectoryAndExecutable) {
  ASSERT_TRUE(write_metadata(install_.string(), entry_, kCatalogVersion));
  fs::create_directory_symlink(install_, dir_ / "link");
  auto through_link = validate_installation((dir_ / "link").string(), entry_, kCatalogVersion);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message,
            "managed browser path `" + (dir_ / "link").string() + "` is not a trusted directory");

  fs::remove(install_ / "chrome-linux64/chrome");
  auto missing = validate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "managed browser executable `" + (install_ / "chrome-linux64/chrome").string() +
                                         "` is unavailable: No such file or directory (os error 2)");

  std::ofstream(dir_ / "outside") << "x";
  fs::create_symlink(dir_ / "outside", install_ / "chrome-linux64/chrome");
  auto outside = validate();
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "managed browser executable is outside the trusted installation directory");

  fs::remove(install_ / "chrome-linux64/chrome");
  fs::create_directory(install_ / "chrome-linux64/chrome");
  EXPECT_FALSE(validate());
}

}  // namespace
}  // namespace kestrane::chromium::managed
