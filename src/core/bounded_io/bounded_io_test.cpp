/*
 * Exercises the bounded readers and BoundedWriter against a temporary directory, /proc/self/maps
 * and an in-memory writer that records what reaches it. Reads go through run_awaitable on a
 * one-worker runtime, so each call takes the async path through the blocking pool. The cases pair
 * limits at and below a file's size with a symbolic link, a named pipe, a directory and a missing
 * path, each read with and without `direct`.
 */
#include "core/bounded_io/bounded_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core {

using kestrane::testing::run_awaitable;

namespace {

using Kind = BoundedReadError::Kind;

TEST(BoundedIoTest, ReadsOnlyBoundedRegularFiles) {
  testing::TempDir dir;
  std::ofstream(dir / "ten") << "0123456789";
  std::ofstream(dir / "empty");
  std::filesystem::create_symlink(dir / "ten", dir / "link");
  // The pipe has no writer, so a blocking open would wait. Both pipe cases show it is refused at
  // once, whether `direct` is set or not.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool direct;
    std::optional<Kind> error;  // none: read whole
  };
  // A limit equal to the size passes (10 for "ten", 0 for "empty"), and one byte less fails. A
  // link is followed when `direct` is false and refused when it is true.
  const Case cases[] = {
      {"ten", 10, false, std::nullopt},         {"ten", 9, false, Kind::TooLarge},
      {"empty", 0, true, std::nullopt},         {"ten", 0, false, Kind::TooLarge},
      {"link", 10, false, std::nullopt},        {"link", 10, true, Kind::NotRegularFile},
      {"fifo", 10, true, Kind::NotRegularFile}, {"fifo", 10, false, Kind::NotRegularFile},
      {".", 10, false, Kind::NotRegularFile},   {"missing", 10, false, Kind::Io},
  };
  async::Runtime rt({.worker_threads = 1});
  for (const auto& c : cases) {
    auto out = run_awaitable(rt, read_bounded_file((dir / c.name).string(), c.limit, c.direct));
    if (!c.error) {
      ASSERT_TRUE(out) << c.name;
      EXPECT_EQ(out->size(), std::string(c.name) == "empty" ? 0u : 10u) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name << " " << c.limit;
      EXPECT_EQ(out.error().kind, *c.error) << c.name << " " << c.limit;
    }
  }
  // An Io error keeps the underlying error, here NotFound.
  auto missing = run_awaitable(rt, read_bounded_file((dir / "missing").string(), 10, false));
  EXPECT_EQ(missing.error().io->kind(), storage::fs::IoKind::NotFound);
}

// A file can hold more than its status says (procfs reports 0 bytes; a file may grow while read):
// the read goes on to the end, still bounded.
TEST(BoundedIoTest, ReadsPastTheStatusSizeWithinTheLimit) {
  std::string expected;
  {
    std::ifstream in("/proc/self/maps");
    expected.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(expected.size(), 1000u);
  async::Runtime rt({.worker_threads = 1});
  // procfs reports a size of 0, so the whole text comes from the growth loop. The limit 1 << 24
  // (16,777,216) is far above the map's size.
  auto text = run_awaitable(rt, read_bounded_text("/proc/self/maps", 1u << 24, false));
  ASSERT_TRUE(text);
  // The map itself changes as the runtime allocates; its first lines do not.
  EXPECT_EQ(text->substr(0, 200), expected.substr(0, 200));
  EXPECT_GT(text->size(), 1000u);
  auto bytes = run_awaitable(rt, read_bounded_file("/proc/self/maps", 1u << 24, false));
  ASSERT_TRUE(bytes);
  EXPECT_GT(bytes->size(), 1000u);
  // 500 is below the 1000 bytes asserted above, so the read must stop with TooLarge even though
  // the status size passed the first check.
  auto over = run_awaitable(rt, read_bounded_text("/proc/self/maps", 500, false));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::TooLarge);
}

TEST(BoundedIoTest, WriterRefusesAWriteBeyondTheBudgetWhole) {
  struct Recorder {
    std::string bytes;
    base::Result<std::size_t, storage::fs::IoError> write(std::span<const std::uint8_t> b) {
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      return b.size();
    }
  };
  auto span = [](const char* s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s));
  };
  // Budget 10: "abcd" leaves 6, "efghij" leaves 0, and "k" then fails without reaching the
  // recorder.
  BoundedWriter<Recorder> w(Recorder{}, 10);
  EXPECT_TRUE(w.write(span("abcd")));
  EXPECT_TRUE(w.write(span("efghij")));
  auto over = w.write(span("k"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "encoded output exceeds the supported byte limit");
  EXPECT_EQ(w.inner().bytes, "abcdefghij");

  BoundedWriter<Recorder> fresh(Recorder{}, 10);
  // An 11-byte first write against a budget of 10 fails whole: nothing is recorded and the
  // remaining budget stays 10.
  EXPECT_FALSE(fresh.write(span("0123456789x")));
  EXPECT_EQ(fresh.remaining(), 10u);
  EXPECT_TRUE(std::move(fresh).into_inner().bytes.empty());
}

}  // namespace
}  // namespace kestrane::core
