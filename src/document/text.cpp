/*
 * Keeps text in one malloc'd block that holds a reference count, a capacity, a size and a
 * null-terminated copy of the bytes. Copies share a block, and release frees it after the last
 * holder is gone. A stored count of kImmortal (0) marks a block that is never counted or freed,
 * and such a block is also never appended to in place.
 */
#include "document/text.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrane::document {

Text::Buffer* Text::make(std::string_view s, std::size_t capacity) {
  const std::size_t alloc = capacity < s.size() ? s.size() : capacity;
  if (alloc == 0) return nullptr;
  void* mem = std::malloc(offsetof(Buffer, data) + alloc + 1);
  if (!mem) throw std::bad_alloc();
  auto* b = static_cast<Buffer*>(mem);
  b->refs = 1;
  // Recording less than was allocated is safe: larger texts are just not extended in place.
  b->capacity = alloc > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(alloc);
  b->size = s.size();
  if (!s.empty()) std::memcpy(b->data, s.data(), s.size());
  b->data[s.size()] = '\0';
  return b;
}

Text Text::immortal(std::string_view s) {
  Text t;
  t.buf_ = make(s, s.size());
  if (t.buf_) t.buf_->refs = kImmortal;
  return t;
}

void Text::release() {
  if (buf_ && buf_->refs != kImmortal && --buf_->refs == 0) std::free(buf_);
  buf_ = nullptr;
}

void Text::append(std::string_view s) {
  if (s.empty()) return;
  const std::size_t old = size();
  if (buf_ && buf_->refs == 1 && old + s.size() <= buf_->capacity) {
    std::memcpy(buf_->data + old, s.data(), s.size());
    buf_->size = old + s.size();
    buf_->data[buf_->size] = '\0';
    return;
  }
  const std::size_t want = old + s.size();
  // Makes a new block with room to grow: at least 64 bytes, otherwise half again the needed size,
  // so 100 bytes reserve 150. The old bytes are copied before release drops the old block.
  Buffer* b = make(view(), want < 64 ? 64 : want + want / 2);
  std::memcpy(b->data + old, s.data(), s.size());
  b->size = want;
  b->data[want] = '\0';
  release();
  buf_ = b;
}

}  // namespace kestrane::document
