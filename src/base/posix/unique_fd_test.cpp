#include "base/posix/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kestrane::base::posix {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesExactlyOnceWhateverPathTheDescriptorTakes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));  // the moved-from owner must not close it too
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c(fds[1]);
    c = std::move(b);  // closes the write end, takes the read end
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_TRUE(is_open(fds[0]));
    const int released = c.release();
    EXPECT_FALSE(c);
    EXPECT_TRUE(is_open(released));
    c = UniqueFd(released);
  }
  EXPECT_FALSE(is_open(fds[0]));
}

std::vector<int>* g_closed = nullptr;
int recording_close(int fd) {
  g_closed->push_back(fd);
  return ::close(fd);
}

TEST(UniqueFdTest, ClosesThroughItsCloseFunctionAndKeepsItAcrossMoves) {
  std::vector<int> closed;
  g_closed = &closed;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd plain(fds[1]);
    UniqueFd routed(fds[0], recording_close);
    plain = std::move(routed);  // the plain descriptor closes the plain way; the routed one keeps its route
  }
  EXPECT_EQ(closed, std::vector<int>{fds[0]});
  EXPECT_FALSE(is_open(fds[1]));
  g_closed = nullptr;
}

}  // namespace
}  // namespace kestrane::base::posix
