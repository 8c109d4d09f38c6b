// Immutable UTF-8 text shared between copies of a document through a plain (non-atomic) count.
// One allocation holds the count and the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kestrane::document {

class Text {
 public:
  Text() = default;
  Text(std::string_view s) : buf_(make(s, s.size())) {}
  Text(const std::string& s) : Text(std::string_view(s)) {}
  Text(const char* s) : Text(std::string_view(s)) {}
  Text(const Text& o) noexcept : buf_(o.buf_) {
    if (buf_ && buf_->refs != kImmortal) ++buf_->refs;
  }
  Text(Text&& o) noexcept : buf_(std::exchange(o.buf_, nullptr)) {}
  Text& operator=(const Text& o) noexcept {
    Text copy(o);
    std::swap(buf_, copy.buf_);
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    std::swap(buf_, o.buf_);
    return *this;
  }
  ~Text() { release(); }

  // A text whose buffer is never counted nor freed, so copies of it may live in documents on any thread.
  // For the fixed set of names the parser gives elements; each call allocates a buffer for good.
  static Text immortal(std::string_view s);

  std::string_view view() const { return buf_ ? std::string_view(buf_->data, buf_->size) : std::string_view(); }
  operator std::string_view() const { return view(); }
  const char* data() const { return buf_ ? buf_->data : ""; }
  std::size_t size() const { return buf_ ? buf_->size : 0; }
  bool empty() const { return size() == 0; }
  std::string str() const { return std::string(view()); }
  // True when both share one buffer (copies of one stored value).
  bool shares_buffer_with(const Text& o) const { return buf_ != nullptr && buf_ == o.buf_; }

  // Appends in place when this is the only holder of the buffer, else stores a new text. Used while a
  // parse merges runs of character data into one node.
  void append(std::string_view s);

  friend bool operator==(const Text& a, const Text& b) { return a.buf_ == b.buf_ || a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& out, const Text& t) { return out << t.view(); }

 private:
  static constexpr std::uint32_t kImmortal = 0;  // the count of a buffer that is never freed
  struct Buffer {
    std::uint32_t refs;
    std::uint32_t capacity;
    std::size_t size;
    char data[1];
  };
  // A buffer holding `s` with room for `capacity` bytes; null for empty text.
  static Buffer* make(std::string_view s, std::size_t capacity);
  void release();
  Buffer* buf_ = nullptr;
};

}  // namespace kestrane::document
