/*
 * Implements the byte budget, the bounded Output buffer and the Markdown text primitives. Every
 * append goes through Budget::charge, and every removal (trims, folding, erase, pop_back, finish
 * and the destructor) gives its bytes back through Budget::release, so `used` counts the live text
 * of all Outputs on one budget. The escaping, destination and fence helpers either return strings
 * or write into an Output under the same budget.
 */
#include "export/markdown/output.hpp"

#include <algorithm>
#include <limits>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "export/markdown/bundle.hpp"

namespace kestrane::exports::markdown {

namespace {

bool is_ascii_punctuation(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Bytes a destination keeps as they are (the colon is decided by the scheme).
bool is_destination_safe(unsigned char c) {
  // Space, parentheses, angle brackets, quote, backslash and every byte from 0x80 up fall outside
  // the set; a bare space or parenthesis would end or nest a CommonMark link destination.
  if (base::is_ascii_alnum(static_cast<char>(c))) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
    case '_':
    case '~': return true;
    default: return false;
  }
}

// The offset where the last character of a non-empty UTF-8 text starts.
std::size_t last_character_start(std::string_view text) {
  // Steps back over at most three continuation bytes (10xxxxxx), so even ill-formed text yields an
  // offset; "xé" (78 C3 A9) gives 1. Callers check for empty first, because size() - 1 would wrap.
  std::size_t at = text.size() - 1;
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back) --at;
  return at;
}

bool white_space_at(std::string_view text, std::size_t at, std::size_t& next) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    next = at + 1;
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
  }
  next = at;
  return base::is_unicode_white_space(base::utf8_decode_one(text, next));
}

}  // namespace

bool Budget::charge(std::uint64_t bytes) {
  // Saturating sum: a wrapped used_ + bytes could land under the limit.
  const std::uint64_t sum = bytes > std::numeric_limits<std::uint64_t>::max() - used_
                                ? std::numeric_limits<std::uint64_t>::max()
                                : used_ + bytes;
  // Tested before the limit so that one refusal stays latched: every later charge fails, even one
  // of zero bytes.
  if (exhausted_ || sum > limit_) {
    exhausted_ = true;
    return false;
  }
  used_ = sum;
  return true;
}

model::Result<std::string> Output::finish() && {
  std::string text = std::move(text_);
  // Empties the moved-from member so the destructor releases nothing a second time.
  text_.clear();
  budget_->release(text.size());
  if (budget_->exhausted()) return base::err(aggregate_size_error());
  return text;
}

bool Output::ends_with_white_space() const {
  if (text_.empty()) return false;
  std::size_t next = 0;
  return white_space_at(text_, last_character_start(text_), next);
}

void Output::trim_end_white_space() {
  const std::size_t before = text_.size();
  while (!text_.empty()) {
    const std::size_t start = last_character_start(text_);
    std::size_t next = 0;
    if (!white_space_at(text_, start, next)) break;
    text_.resize(start);
  }
  budget_->release(before - text_.size());
}

void Output::trim_start_white_space() {
  std::size_t at = 0;
  std::size_t next = 0;
  while (at < text_.size() && white_space_at(text_, at, next)) at = next;
  text_.erase(0, at);
  budget_->release(at);
}

// A CR LF pair becomes one space and saves a byte, while a lone CR or LF keeps the size; "a\r\nb"
// (4 bytes) becomes "a b" and releases 1.
void Output::fold_line_endings() {
  if (text_.find_first_of("\r\n") == std::string::npos) return;
  const std::size_t before = text_.size();
  text_ = markdown::fold_line_endings(text_);
  budget_->release(before - text_.size());
}

std::string fold_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  return out;
}

void ensure_blank_line(Output& out) {
  if (out.empty()) return;
  while (!out.empty() && out.text().back() == ' ') out.pop_back();
  if (out.empty()) return;
  if (out.text().back() != '\n') out.push('\n');
  if (!out.text().ends_with("\n\n")) out.push('\n');
}

void append_markdown_text(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_ascii_punctuation(static_cast<unsigned char>(text[i]))) continue;
    // Flushes the run before the punctuation, adds the backslash and restarts the run at the
    // punctuation byte itself, so "1." becomes "1\.". Bytes from 0x80 up are never punctuation, so
    // UTF-8 passes unchanged.
    out.append(text.substr(plain, i - plain));
    out.push_back('\\');
    plain = i;
  }
  out.append(text.substr(plain));
}

std::string markdown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_markdown_text(out, text);
  return out;
}

std::string markdown_destination(std::string_view url) {
  const std::optional<std::string> scheme = navigation_scheme(url);
  // Colons stay unless navigation_scheme finds a scheme that is not allowed; then every colon
  // becomes %3A, so "data:text/html,<x>" gives "data%3Atext/html,%3Cx%3E".
  const bool keep_colon = !scheme || is_allowed_link_scheme(*scheme);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_destination_safe(c) || (c == ':' && keep_colon)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // Each byte is encoded on its own in upper-case hex, so é (C3 A9) becomes %C3%A9. '%' is in
      // the safe set, so an existing escape such as %41 is not encoded twice.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::size_t longest_backquote_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

void push_fenced_code(Output& out, std::string_view raw) {
  // Every line ending a line feed: CommonMark ends a line at a lone CR as well, and a block quote
  // around the block prefixes only the lines that end in a line feed.
  std::string code;
  code.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    code.push_back(raw[i] == '\r' ? '\n' : raw[i]);
  }
  // A closing fence must be at least as long as the opening one, so one backquote more than any
  // run keeps the code from closing it: a run of 3 gives a fence of 4.
  const std::string fence(std::max<std::size_t>(3, longest_backquote_run(code) + 1), '`');
  out.push_str(fence);
  out.push('\n');
  out.push_str(code);
  // Tests the output rather than the code, so empty code, or code already ending in LF, adds no
  // second line feed.
  if (out.text().empty() || out.text().back() != '\n') out.push('\n');
  out.push_str(fence);
}

void push_inline_code(Output& out, std::string_view raw) {
  const std::string folded = fold_line_endings(raw);
  const std::string_view code = folded;
  const std::string fence(longest_backquote_run(code) + 1, '`');
  // CommonMark strips one space from each end of a span that has spaces at both ends, and a
  // backquote at an edge would join the fence, so both ends are padded: " x" is written "`  x `".
  const bool spaced =
      !code.empty() && (code.front() == ' ' || code.front() == '`' || code.back() == ' ' || code.back() == '`');
  out.push_str(fence);
  if (spaced) out.push(' ');
  out.push_str(code);
  if (spaced) out.push(' ');
  out.push_str(fence);
}

}  // namespace kestrane::exports::markdown
