/*
 * Exercises FdSink on a file, on a pipe that forces partial writes, and on descriptors whose
 * writes fail. Also exercises BufferedSink's coalescing, pass-through and lasting failure, using a
 * scripted inner sink that records each write.
 */
#include "base/bytes/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "testing/temp_dir.hpp"

namespace kestrane::base {
namespace {

TEST(FdSink, WritesEverythingToAFile) {
  testing::TempDir dir;
  auto path = dir / "out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  EXPECT_TRUE(sink.write("hello "));
  EXPECT_TRUE(sink.write(std::string(100000, 'x')));
  EXPECT_FALSE(sink.failed());
  // Six bytes of "hello " plus 100000 bytes of 'x'.
  EXPECT_EQ(sink.bytes_written(), 100006u);
  ::close(fd);
  EXPECT_EQ(testing::read_file(path), "hello " + std::string(100000, 'x'));
}

TEST(FdSink, CompletesPartialWritesIntoAPipe) {
  // A pipe takes 64 KiB at a time: a 1 MiB write is completed piece by piece while a reader drains it.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  std::string received;
  // The reader drains the pipe at the same time; without it, the writer would block once the pipe
  // buffer is full.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  FdSink sink(fds[1]);
  bool ok = sink.write(payload);
  ::close(fds[1]);
  // Closing the write end just above gives the reader end of file, which ends its loop and lets
  // join return.
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(received, payload);
}

TEST(FdSink, KeepsTheErrnoOfTheFirstFailure) {
  struct Case {
    const char* what;
    int fd;
    int expected_errno;
  };
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int closed = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(closed, 0);
  ::close(closed);
  // Writing to /dev/full fails with ENOSPC, and writing to a closed descriptor fails with EBADF.
  const Case cases[] = {{"/dev/full", full, ENOSPC}, {"closed descriptor", closed, EBADF}};
  for (const auto& c : cases) {
    FdSink sink(c.fd);
    EXPECT_FALSE(sink.write("data")) << c.what;
    EXPECT_EQ(sink.error(), c.expected_errno) << c.what;
    // Stays failed.
    EXPECT_FALSE(sink.write("")) << c.what;
    // Nothing reached either descriptor, so the count stays zero.
    EXPECT_EQ(sink.bytes_written(), 0u);
  }
  ::close(full);
}

// Records writes and fails on demand.
class ScriptedSink final : public ByteSink {
 public:
  using ByteSink::write;
  // While fail is set, writes are refused and are not recorded.
  bool write(std::span<const std::uint8_t> bytes) override {
    if (fail) return false;
    writes.emplace_back(as_string_view(bytes));
    return true;
  }
  std::vector<std::string> writes;
  bool fail = false;
};

TEST(BufferedSink, CoalescesSmallWritesAndPassesLargeOnesThrough) {
  ScriptedSink inner;
  BufferedSink buffered(inner, 4);
  EXPECT_TRUE(buffered.write("ab"));
  EXPECT_TRUE(buffered.write("cd"));
  EXPECT_TRUE(inner.writes.empty());
  EXPECT_TRUE(buffered.write("e"));       // full: "abcd" goes out first
  EXPECT_TRUE(buffered.write("fghijk"));  // larger than the buffer: "e" then straight through
  EXPECT_TRUE(buffered.write("l"));
  EXPECT_TRUE(buffered.flush());
  // A second flush with an empty buffer succeeds without writing anything.
  EXPECT_TRUE(buffered.flush());
  EXPECT_EQ(inner.writes, (std::vector<std::string>{"abcd", "e", "fghijk", "l"}));
}

TEST(BufferedSink, AFailureOfTheInnerSinkSticks) {
  ScriptedSink inner;
  BufferedSink buffered(inner, 4);
  EXPECT_TRUE(buffered.write("abc"));
  inner.fail = true;
  // "defgh" does not fit beside "abc", so a flush runs and fails. The refused write is not
  // recorded, and "abc" is lost.
  EXPECT_FALSE(buffered.write("defgh"));
  inner.fail = false;
  EXPECT_TRUE(buffered.failed());
  // Making the inner sink work again does not clear the failure.
  EXPECT_FALSE(buffered.write("x"));
  EXPECT_FALSE(buffered.flush());
  EXPECT_TRUE(inner.writes.empty());
}

}  // namespace
}  // namespace kestrane::base
