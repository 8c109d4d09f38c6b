#include <cstdlib>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "model/credentials/secret_string.hpp"

// While `g_watch` names a buffer, the array deletion of that buffer records whether its bytes were all
// zero when the storage was handed back.
namespace {
const void* g_watch = nullptr;
std::size_t g_watch_size = 0;
bool g_watched_zero = false;
bool g_watched_freed = false;
}  // namespace

// Array allocation is replaced too, so that allocation and release stay a malloc/free pair.
void* operator new[](std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void operator delete[](void* p) noexcept {
  if (p != nullptr && p == g_watch) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    g_watched_zero = true;
    for (std::size_t i = 0; i < g_watch_size; ++i) g_watched_zero = g_watched_zero && bytes[i] == 0;
    g_watched_freed = true;
    g_watch = nullptr;
  }
  std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept { ::operator delete[](p); }

namespace kestrane::model::credentials {
namespace {

void watch(const SecretString& s) {
  g_watch = s.expose().data();
  g_watch_size = s.size();
  g_watched_zero = false;
  g_watched_freed = false;
}

TEST(SecretStringWipe, StorageIsZeroedBeforeRelease) {
  {
    SecretString s("correct horse battery staple");
    watch(s);
  }
  EXPECT_TRUE(g_watched_freed);
  EXPECT_TRUE(g_watched_zero);

  SecretString assigned("first secret value");
  watch(assigned);
  assigned = SecretString("second");
  EXPECT_TRUE(g_watched_freed);
  EXPECT_TRUE(g_watched_zero);

  SecretString copied("copied secret");
  watch(copied);
  copied = SecretString("x");
  EXPECT_TRUE(g_watched_freed && g_watched_zero);
  g_watch = nullptr;
}

}  // namespace
}  // namespace kestrane::model::credentials
