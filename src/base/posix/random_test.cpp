/*
 * Tests random_name against the system generator for alphabet, length and distinctness, and
 * against injected sources for failure and retry.
 */
#include "base/posix/random.hpp"

#include <cerrno>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "base/posix/error.hpp"

namespace kestrane::base::posix {
namespace {

// Counts calls to interrupted_then_ones across the test, so it is reset before each use.
int interrupted_calls = 0;

ssize_t failing_source(void*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

ssize_t interrupted_then_ones(void* out, std::size_t size) {
  if (interrupted_calls++ < 2) {
    errno = EINTR;
    return -1;
  }
  std::memset(out, 1, 1);
  (void)size;
  return 1;  // one byte at a time
}

TEST(RandomNameTest, DrawsFromTheAlphabetAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto name = random_name(12);
    ASSERT_TRUE(name);
    ASSERT_EQ(name->size(), 12U);
    EXPECT_EQ(name->find_first_not_of(kNameAlphabet), std::string::npos) << *name;
    seen.insert(*name);
  }
  EXPECT_EQ(seen.size(), 50U);
}

TEST(RandomNameTest, SourceFailuresEndTheLoop) {
  auto failed = random_name(6, kNameAlphabet, failing_source);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ENOSYS);
  EXPECT_EQ(os_error_text(failed.error()), "Function not implemented (os error 38)");

  interrupted_calls = 0;
  auto retried = random_name(3, "ab", interrupted_then_ones);
  ASSERT_TRUE(retried);
  // Calls 1 and 2 fail with EINTR and calls 3 to 5 give one byte each, so 5 calls; byte 1 picks
  // "ab"[1 % 2], which is b, each time.
  EXPECT_EQ(*retried, "bbb");
  EXPECT_EQ(interrupted_calls, 5);
}

}  // namespace
}  // namespace kestrane::base::posix
