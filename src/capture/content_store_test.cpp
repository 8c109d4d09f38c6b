/*
 * Tests ContentStore against real directories made under a per-test temporary folder. The tests
 * cover the root's name and permissions, its removal when the last owner goes, deduplication,
 * limits that keep counting refused bytes, streamed inserts, read-time checks of limit and length,
 * the owner mark, and the sweep of abandoned stores. Stores are built through create_in in tmp_,
 * so each sweep sees only this test's directories.
 */
#include "capture/content_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/posix/owner_mark.hpp"
#include "base/posix/unique_fd.hpp"
#include "testing/owner_marks.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::capture {
namespace {

using testing::run_awaitable;

// Views the string's characters as bytes, without copying, for the byte-span insert and write
// calls.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Counts every entry, temporary files included, so a count equal to the committed entries shows no
// temporary file was left.
std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class ContentStoreTest : public ::testing::Test {
 protected:
  ContentStore make() {
    auto store = ContentStore::create_in(tmp_.path());
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  testing::TempDir tmp_;
};

TEST_F(ContentStoreTest, PrivateRootNamedAndRemovedOnDrop) {
  std::filesystem::path root;
  std::filesystem::path kept;
  {
    auto store = make();
    root = store.root();
    // rfind with position 0 equal to 0 means the file name starts with the prefix.
    EXPECT_EQ(root.filename().string().rfind("kestrane-content-", 0), 0u);
    EXPECT_EQ(root.filename().string().size(), std::string("kestrane-content-").size() + 6);
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto stored = run_awaitable(store.insert_bytes(bytes_of("hello"), 100, 100));
    ASSERT_TRUE(stored) << stored.error();
    kept = stored->path;
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Moving hands the directory to moved, which removes it only at the end of this scope.
    auto moved = std::move(store);
    EXPECT_TRUE(std::filesystem::exists(root));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  // A hand-built entry with the old path fails to open, since the file went with its directory.
  StoredContent dangling{kept, model::ContentDigest::sha256(std::string_view("hello")), 5};
  auto r = dangling.read_now(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "kestrane.resource.store");
  EXPECT_EQ(r.error().message.rfind("failed to read stored resource content: ", 0), 0u);
}

TEST_F(ContentStoreTest, DuplicatesKeepOneFile) {
  auto store = make();
  auto a = run_awaitable(store.insert_bytes(bytes_of("same bytes"), 100, 100));
  auto b = run_awaitable(store.insert_bytes(bytes_of("same bytes"), 100, 100));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->path.filename().string(), a->digest.to_hex());
  EXPECT_EQ(a->digest, model::ContentDigest::sha256(std::string_view("same bytes")));
  // Two offers of 10 bytes give 20 written but only 10 unique, with one file on disk.
  EXPECT_EQ(store.written_bytes(), 20u);
  EXPECT_EQ(store.unique_bytes(), 10u);
  EXPECT_EQ(files_in(store.root()), 1u);

  // Empty content is still kept, as a file of size 0 next to the first one.
  auto empty = run_awaitable(store.insert_bytes({}, 100, 100));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->digest.to_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(std::filesystem::file_size(empty->path), 0u);
  EXPECT_EQ(files_in(store.root()), 2u);
}

TEST_F(ContentStoreTest, LimitsCountRefusedBytes) {
  auto store = make();
  ASSERT_TRUE(run_awaitable(store.insert_bytes(bytes_of("0123456789"), 10, 1000)));
  auto over = run_awaitable(store.insert_bytes(bytes_of("0123456789a"), 10, 1000));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "kestrane.resource.limit");
  EXPECT_EQ(over.error().message, "resource content exceeds the configured content-store limit");
  EXPECT_EQ(over.error().detail("resourceBytes")->as_u64(), 11u);
  // 10 accepted bytes plus the refused 11 give the total of 21.
  EXPECT_EQ(over.error().detail("totalBytes")->as_u64(), 21u);
  EXPECT_EQ(over.error().detail("resourceLimit")->as_u64(), 10u);
  EXPECT_EQ(over.error().detail("totalLimit")->as_u64(), 1000u);
  EXPECT_EQ(store.written_bytes(), 21u);
  EXPECT_EQ(store.unique_bytes(), 10u);
  EXPECT_EQ(files_in(store.root()), 1u);

  auto total = make();
  std::string sixty(60, 'x'), fifty(50, 'y'), thirty(30, 'z');
  ASSERT_TRUE(run_awaitable(total.insert_bytes(bytes_of(sixty), 100, 100)));
  auto first = run_awaitable(total.insert_bytes(bytes_of(fifty), 100, 100));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().detail("totalBytes")->as_u64(), 110u);
  // The refused 50 still counts, so 30 more gives 140, although the stored 60 plus 30 would fit in
  // 100.
  auto second = run_awaitable(total.insert_bytes(bytes_of(thirty), 100, 100));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().detail("totalBytes")->as_u64(), 140u);
  EXPECT_EQ(files_in(total.root()), 1u);
}

TEST_F(ContentStoreTest, StreamInsertHashesChunksAndStopsAtErrors) {
  auto store = make();
  browser::BufferedBodyStream body;
  // An empty chunk among the others must not change the digest of "abcde".
  for (std::string_view part : {"ab", "", "cd", "e"}) body.push(browser::ByteChunk(part.begin(), part.end()));
  auto stored = run_awaitable(store.insert_stream(body, 100, 100));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->digest, model::ContentDigest::sha256(std::string_view("abcde")));
  EXPECT_EQ(stored->bytes, 5u);

  browser::BufferedBodyStream failing;
  failing.push(browser::ByteChunk{1, 2, 3});
  // The stream fails after one chunk, and the insert must return this error with its message
  // unchanged.
  failing.push(base::err(model::KestraneError::from_parts(model::ErrorCode::from_static("kestrane.resource.fetch"),
                                                          "lost", model::ErrorStage::Resource, false)));
  auto failed = run_awaitable(store.insert_stream(failing, 100, 100));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "lost");
  // The one file left is the "abcde" entry; the partial file of the failed stream was unlinked.
  EXPECT_EQ(files_in(store.root()), 1u);  // the partial entry is gone
  EXPECT_EQ(store.size(), 1u);

  // A chunk that crosses the limit is neither hashed nor written.
  browser::BufferedBodyStream big;
  big.push(browser::ByteChunk(6, 1));
  big.push(browser::ByteChunk(6, 2));
  auto refused = run_awaitable(store.insert_stream(big, 10, 100));
  ASSERT_FALSE(refused);
  // The second chunk takes the count to 12, past the limit of 10, and the refusal leaves only the
  // "abcde" file.
  EXPECT_EQ(refused.error().detail("resourceBytes")->as_u64(), 12u);
  EXPECT_EQ(files_in(store.root()), 1u);
}

TEST_F(ContentStoreTest, ReadChecksLimitAndLength) {
  auto store = make();
  auto stored = run_awaitable(store.insert_bytes(bytes_of("0123456789"), 100, 100));
  ASSERT_TRUE(stored);
  async::BlockingPool pool(1);
  auto exact = run_awaitable(stored->read(10, pool));
  ASSERT_TRUE(exact);
  EXPECT_EQ(std::string(exact->begin(), exact->end()), "0123456789");

  // 10 stored bytes exceed the limit of 9, so the read is refused with both numbers as details.
  auto limited = run_awaitable(stored->read(9, pool));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, "kestrane.resource.limit");
  EXPECT_EQ(limited.error().message, "stored content exceeds the requested read limit");
  EXPECT_EQ(limited.error().detail("bytes")->as_u64(), 10u);
  EXPECT_EQ(limited.error().detail("limit")->as_u64(), 9u);

  // One byte short and one byte extra are both caught by comparing the bytes read with the
  // recorded size.
  for (std::string_view changed : {"012345678", "0123456789+"}) {
    testing::write_file(stored->path, changed);
    auto r = stored->read_now(100);
    ASSERT_FALSE(r) << changed;
    EXPECT_EQ(r.error().message, "stored resource content changed after insertion");
  }
}

using kestrane::testing::mark_in_child;

TEST_F(ContentStoreTest, RootCarriesThisProcesssOwnerMark) {
  std::filesystem::path root;
  {
    auto store = make();
    root = store.root();
    base::posix::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    char mark[32] = {};
    // The mark is read from an independent descriptor to the root and must be this process's id in
    // decimal.
    const ssize_t n = ::fgetxattr(fd.get(), "user.kestrane.owner", mark, sizeof mark);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(mark, static_cast<std::size_t>(n)), std::to_string(::getpid()));
    // Held while the store lives: no sweep takes it.
    EXPECT_FALSE(base::posix::owner_is_gone(fd.get()));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

// A store left by a killed process (whose cleanup was killed too) goes when the next store is made
// beside it; nothing else does.
TEST_F(ContentStoreTest, CreatingAStoreSweepsAbandonedOnes) {
  struct Case {
    const char* name;
    bool marked;
    bool maker_lives;
    bool swept;
  };
  // Only the first case is swept: it has a valid name and a mark whose maker is dead. The others
  // keep a live maker, have no mark, have seven characters after the prefix, contain a dash, or
  // use another prefix.
  const std::vector<Case> cases = {
      {"kestrane-content-Ab12cd", true, false, true},   {"kestrane-content-live01", true, true, false},
      {"kestrane-content-nomark", false, false, false}, {"kestrane-content-abc1234", true, false, false},
      {"kestrane-content-ab-12c", true, false, false},  {"kestrane-browser-abc123", true, false, false},
  };
  // The makers are forked before anything in this test starts a thread.
  pid_t live_maker = -1;
  // Reap kills and waits for the live maker on every exit from the test, including an ASSERT that
  // returns early.
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{live_maker};
  for (const Case& c : cases) {
    const std::filesystem::path dir = tmp_ / c.name;
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    testing::write_file(dir / "entry", "x");
    if (!c.marked) continue;
    if (c.maker_lives) {
      // This case's child stays alive, and its pid is kept so Reap can end it.
      live_maker = mark_in_child(dir, true);
      ASSERT_GT(live_maker, 0);
    } else {
      mark_in_child(dir, false);
    }
  }

  // Making a store here runs the sweep over every directory prepared above.
  auto store = make();
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(tmp_ / c.name), !c.swept) << c.name;
  EXPECT_TRUE(std::filesystem::exists(store.root()));
}

}  // namespace
}  // namespace kestrane::capture
