// The memory a parse puts its value's blocks in (internal to the JSON code).
//
// One arena per reader: blocks are bump-allocated from chunks that grow with the document, and the arena
// counts the blocks still alive (plus one for its reader). Each block gives its count back when its value
// lets go of it; the last one frees every chunk. Nothing is freed block by block.
//
// Thread safety: allocate() is called by the reader's thread only; counts may be given back from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace kestrane::base::json::detail {

class Arena {
 public:
  // A new arena counted once (for its creator), whose first chunk suits a document of `text_bytes`.
  static Arena* create(std::size_t text_bytes);

  // `bytes` of 8-aligned memory (not counted: the caller adds the blocks it hands out).
  void* allocate(std::size_t bytes);
  void add_refs(std::size_t n) { refs_.fetch_add(n, std::memory_order_relaxed); }
  void release(std::size_t n) {
    if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) destroy();
  }

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

 private:
  struct Chunk {
    Chunk* next;
  };
  Arena() = default;
  ~Arena() = default;
  void* allocate_slow(std::size_t bytes);
  void destroy();

  std::atomic<std::size_t> refs_{1};
  Chunk* chunks_ = nullptr;  // every chunk; the first one also holds this object
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_size_ = 0;
};

inline void* Arena::allocate(std::size_t bytes) {
  bytes = (bytes + 7) & ~std::size_t{7};
  if (static_cast<std::size_t>(end_ - cur_) >= bytes) {
    void* p = cur_;
    cur_ += bytes;
    return p;
  }
  return allocate_slow(bytes);
}

// Header sizes in front of a block's payload: the arena pointer (null for the heap) sits right before the
// payload; arrays and objects keep their capacity before that.
inline constexpr std::size_t kStringHeader = 8;
inline constexpr std::size_t kContainerHeader = 16;

}  // namespace kestrane::base::json::detail
