// Immutable UTF-8 text shared between copies of a document through a plain (non-atomic) count.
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
  Text(std::string_view s) : buf_(s.empty() ? nullptr : new Buffer{1, std::string(s)}) {}
  Text(std::string&& s) : buf_(s.empty() ? nullptr : new Buffer{1, std::move(s)}) {}
  Text(const char* s) : Text(std::string_view(s)) {}
  Text(const Text& o) noexcept : buf_(o.buf_) {
    if (buf_) ++buf_->refs;
  }
  Text(Text&& o) noexcept : buf_(std::exchange(o.buf_, nullptr)) {}
  Text& operator=(Text o) noexcept {
    std::swap(buf_, o.buf_);
    return *this;
  }
  ~Text() { release(); }

  std::string_view view() const { return buf_ ? std::string_view(buf_->s) : std::string_view(); }
  operator std::string_view() const { return view(); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return buf_ ? buf_->s.size() : 0; }
  bool empty() const { return size() == 0; }
  std::string str() const { return std::string(view()); }
  // True when both share one buffer (copies of one stored value).
  bool shares_buffer_with(const Text& o) const { return buf_ != nullptr && buf_ == o.buf_; }

  // Appends in place when this is the only holder of the buffer, else stores a new text. Used while a
  // parse merges runs of character data into one node.
  void append(std::string_view s) {
    if (s.empty()) return;
    if (buf_ && buf_->refs == 1) {
      buf_->s.append(s);
      return;
    }
    std::string joined(view());
    joined.append(s);
    *this = Text(std::move(joined));
  }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& out, const Text& t) { return out << t.view(); }

 private:
  struct Buffer {
    std::uint32_t refs;
    std::string s;
  };
  void release() {
    if (buf_ && --buf_->refs == 0) delete buf_;
    buf_ = nullptr;
  }
  Buffer* buf_ = nullptr;
};

}  // namespace kestrane::document
