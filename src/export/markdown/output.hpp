// The lower layer of the Markdown encoder: the byte budget of one encoding, the bounded text buffer every
// piece of Markdown is written into, and the small text primitives of the tree walk (blank lines,
// escaping, link destinations, code fences).
//
//   Budget budget(max_bytes);
//   Output out(budget);
//   out.push_str("# ");
//   out.push_str(markdown_text("1. *x*"));     // "1\. \*x\*"
//   ensure_blank_line(out);
//   KESTRANE_TRY_ASSIGN(std::string text, std::move(out).finish());
//
// Appends never fail: one that does not fit latches the budget's `exhausted` mark and appends nothing.
// The walk tests the mark after every node, and `finish` fails once it is set, so the failure is
// reported at the latest when the output that saw it is finished. While an Output lives its bytes count
// in the budget's `used`; finishing or destroying it gives them back.
//
// Thread safety: one encoding on one thread; a Budget and its Outputs are never shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace kestrane::exports::markdown {

class Budget {
 public:
  explicit Budget(std::uint64_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_; }
  bool exhausted() const { return exhausted_; }

  // Adds `bytes` to `used` when they fit under the limit and the budget is not exhausted; otherwise
  // latches `exhausted` and returns false.
  bool charge(std::uint64_t bytes);
  // Gives `bytes` back (never below zero).
  void release(std::uint64_t bytes) { used_ -= bytes < used_ ? bytes : used_; }

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  bool exhausted_ = false;
};

class Output {
 public:
  explicit Output(Budget& budget) : budget_(&budget) {}
  Output(Output&& other) noexcept : budget_(other.budget_), text_(std::move(other.text_)) { other.text_.clear(); }
  Output& operator=(Output&&) = delete;
  Output(const Output&) = delete;
  ~Output() { budget_->release(text_.size()); }

  void push(char byte) { push_str(std::string_view(&byte, 1)); }
  void push_str(std::string_view text) {
    if (budget_->charge(text.size())) text_.append(text);
  }
  // The text; "kestrane.export.size" when the budget is exhausted. Either way the bytes are released.
  model::Result<std::string> finish() &&;

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  Budget& budget() const { return *budget_; }

  // Whether the last character is Unicode White_Space (false for an empty output).
  bool ends_with_white_space() const;
  // Removes trailing, then leading Unicode White_Space, releasing those bytes.
  void trim_end_white_space();
  void trim_start_white_space();
  // Replaces every line ending (CR LF, CR, LF) by one space, releasing what that saves.
  void fold_line_endings();
  // Inserts `text` at byte offset `at` (at most the length) under the budget, like push_str.
  void insert(std::size_t at, std::string_view text) {
    if (budget_->charge(text.size())) text_.insert(at, text);
  }
  // Removes `count` bytes from offset `at` (which must exist), releasing them.
  void erase(std::size_t at, std::size_t count) {
    text_.erase(at, count);
    budget_->release(count);
  }
  // Removes the last byte (which must exist), releasing it.
  void pop_back() {
    text_.pop_back();
    budget_->release(1);
  }

 private:
  Budget* budget_;
  std::string text_;
};

// Ends the current line and leaves one empty line after it, after removing trailing spaces (U+0020
// only); an output that is, or becomes, empty stays empty. Empty lines already present stay.
void ensure_blank_line(Output& out);

// `text` with every line ending (CR LF, CR or LF) replaced by one space: how CommonMark itself reads a
// line ending inside a code span, and what keeps a table row or an alt text on its line.
std::string fold_line_endings(std::string_view text);

// A backslash before every ASCII punctuation character; everything else unchanged.
std::string markdown_text(std::string_view text);
void append_markdown_text(std::string& out, std::string_view text);

// The text for the parentheses of a link or image: every byte outside a small safe set percent-encoded,
// and the colon too unless the scheme is an allowed link scheme (or there is none), so "javascript:x"
// becomes the relative path "javascript%3Ax".
std::string markdown_destination(std::string_view url);

// A fenced block (backquotes, at least three, one more than the longest run in the code; its line endings
// written as line feeds) and a code span, whose line endings are written as spaces (a line ending there
// would let the next line open a block).
void push_fenced_code(Output& out, std::string_view code);
void push_inline_code(Output& out, std::string_view code);

// The length of the longest run of backquotes in `text`.
std::size_t longest_backquote_run(std::string_view text);

}  // namespace kestrane::exports::markdown
