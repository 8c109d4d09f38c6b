#include "base/utf8.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kestrane::base {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Decodes one sequence at the start of [p, p + n), n >= 1. Returns its length; `ok` tells whether it
// is well-formed (then `cp` is its value) or a maximal subpart; `truncated` that the subpart ran into
// the end.
struct Step {
  char32_t cp;
  std::size_t length;
  bool ok;
  bool truncated;
};

Step decode_step(const unsigned char* p, std::size_t n) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong
    else if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false, false};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= n) return {kReplacementCharacter, i, false, true};
    unsigned char b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {kReplacementCharacter, i, false, false};
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, need, true, false};
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Length of the leading run of ASCII bytes, eight at a time.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::string Utf8Error::message() const {
  if (truncated) return fmt::format("incomplete UTF-8 sequence at byte offset {}", offset);
  return fmt::format("ill-formed UTF-8 sequence of {} byte{} at byte offset {}", length, length == 1 ? "" : "s",
                     offset);
}

std::optional<Utf8Error> utf8_validate(std::string_view text) {
  const unsigned char* p = bytes_of(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    if (i >= n) break;
    Step s = decode_step(p + i, n - i);
    if (!s.ok) return Utf8Error{i, s.length, s.truncated};
    i += s.length;
  }
  return std::nullopt;
}

char32_t utf8_decode_one(std::string_view text, std::size_t& pos) {
  Step s = decode_step(bytes_of(text) + pos, text.size() - pos);
  pos += s.length;
  return s.cp;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Appends `text` to `out` with ill-formed subparts replaced. With `keep_tail`, an incomplete sequence
// at the very end is not replaced; its offset is returned (else text.size()).
std::size_t append_lossy(std::string_view text, std::string& out, bool keep_tail) {
  const unsigned char* p = bytes_of(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the well-formed run not yet copied
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    if (i >= n) break;
    Step s = decode_step(p + i, n - i);
    if (s.ok) {
      i += s.length;
      continue;
    }
    out.append(text.substr(run, i - run));
    if (s.truncated && keep_tail) return i;
    out.append(kReplacementUtf8);
    i += s.length;
    run = i;
  }
  out.append(text.substr(run, n - run));
  return n;
}

}  // namespace

std::string utf8_decode_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lossy(text, out, false);
  return out;
}

void Utf8LossyDecoder::feed(std::string_view piece, std::string& out) {
  // Complete a sequence left over from the previous piece first. The leftover is a well-formed
  // prefix, so its maximal subpart always covers all of it.
  if (piece.empty()) return;
  if (pending_size_ > 0) {
    char buffer[4];
    std::memcpy(buffer, pending_, pending_size_);
    std::size_t extra = std::min(piece.size(), 4 - pending_size_);
    std::memcpy(buffer + pending_size_, piece.data(), extra);
    Step s = decode_step(reinterpret_cast<const unsigned char*>(buffer), pending_size_ + extra);
    if (s.truncated) {
      // Still incomplete: the whole piece joined the leftover.
      std::memcpy(pending_ + pending_size_, piece.data(), extra);
      pending_size_ += extra;
      return;
    }
    if (s.ok) {
      out.append(buffer, s.length);
    } else {
      out.append(kReplacementUtf8);
    }
    piece.remove_prefix(s.length - pending_size_);
    pending_size_ = 0;
  }
  std::size_t tail = append_lossy(piece, out, true);
  pending_size_ = piece.size() - tail;
  std::memcpy(pending_, piece.data() + tail, pending_size_);
}

void Utf8LossyDecoder::finish(std::string& out) {
  if (pending_size_ > 0) out.append(kReplacementUtf8);
  pending_size_ = 0;
}

}  // namespace kestrane::base
