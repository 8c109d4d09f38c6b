/*
 * Grows or copies strings, and for any new block of at least kLargeBuffer bytes first asks for
 * transparent huge pages over its aligned part. That request is made before any content is copied
 * in.
 */
#include "base/bytes/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace kestrane::base {

namespace {

// `data` must not have been written beyond its first `size` bytes yet.
void advise_huge(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  // The start rounds up and the end rounds down to a 2 MiB boundary. A 4 MiB block starting at 3
  // MiB is therefore advised only from 4 to 6 MiB.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) { advise_huge(static_cast<char*>(data), size); }

void reserve_large(std::string& s, std::size_t capacity) {
  if (s.capacity() >= capacity) return;
  if (capacity < kLargeBuffer) {
    s.reserve(capacity);
    return;
  }
  std::string grown;
  grown.reserve(capacity);
  advise_huge(grown.data(), grown.capacity());
  // The new block is advised while it is still unwritten; only after that is the old content
  // appended and the strings swapped.
  grown.append(s);
  s.swap(grown);
}

std::string copy_large(std::string_view text) {
  std::string out;
  if (text.size() >= kLargeBuffer) {
    out.reserve(text.size());
    advise_huge(out.data(), out.capacity());
  }
  out.append(text);
  return out;
}

}  // namespace kestrane::base
