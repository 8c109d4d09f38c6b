/*
 * Collects artifact bytes in memory under a fixed cap while hashing them, and derives portable
 * file-name stems from arbitrary text. write either appends and hashes a whole slice or refuses
 * it, so the buffer and the digest always describe the same bytes; finish moves both out once.
 * portable_file_stem decodes UTF-8 with ICU, keeps letters, numbers, '_' and '-', lower-cases
 * them, turns each run of other characters into one '-', and falls back to "capture" for an empty
 * result or a reserved device name.
 */
#include "storage/memory_writer.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kestrane::storage {

using base::err;

fs::IoResult<std::size_t> MemoryArtifactWriter::write(std::span<const std::uint8_t> bytes) {
  // Two comparisons keep limit_ - bytes.size() from wrapping: with limit 10 and 10 bytes held, a
  // 1-byte slice fails because 10 > 9, and an empty slice passes.
  if (bytes.size() > limit_ || bytes_.size() > limit_ - bytes.size())
    return err(fs::IoError::custom(fs::IoKind::FileTooLarge, "artifact exceeds the in-memory byte limit"));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  digest_.update(bytes);
  return bytes.size();
}

// Rvalue-qualified because bytes_ is moved out; it is called on a std::move'd writer, which is not
// used afterwards.
MemoryArtifact MemoryArtifactWriter::finish() && {
  MemoryArtifact out;
  out.length = bytes_.size();
  out.sha256 = model::ContentDigest(digest_.finish());
  out.bytes = std::move(bytes_);
  return out;
}

namespace {

constexpr std::size_t kStemCap = 96;

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Full (unconditional, root-locale) lower-case mapping of one code point.
std::vector<UChar32> lower_mapping(UChar32 c) {
  // ASCII is lowered directly, without a call into ICU.
  if (c < 0x80) return {c >= 'A' && c <= 'Z' ? c + 32 : c};
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects root rules. One code point may lower to several, for example U+0130
  // gives 'i' plus U+0307; on an error or a result longer than 8 units the code point is kept as
  // it is.
  int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) return {c};
  std::vector<UChar32> out;
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    out.push_back(cp);
  }
  return out;
}

std::size_t utf8_len(UChar32 c) { return U8_LENGTH(c); }

bool is_reserved_device_name(std::string_view s) {
  const std::string lower = base::ascii_lower(s);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (lower.size() == 4 && (lower.rfind("com", 0) == 0 || lower.rfind("lpt", 0) == 0) && lower[3] >= '1' &&
      lower[3] <= '9')
    return true;
  return false;
}

}  // namespace

std::string portable_file_stem(std::string_view text) {
  std::string result;
  bool pending = false;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  // Decoding stops once the stem holds 96 bytes; nothing after that point is read.
  for (int32_t i = 0; i < len && result.size() < kStemCap;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // Invalid UTF-8 decodes to a negative c and is treated like any other rejected character:
    // "bad\xFFname" gives "bad-name".
    bool accepted = c >= 0 && (c == '_' || c == '-' || is_alphanumeric(c));
    if (!accepted) {
      pending = true;
      continue;
    }
    // The separator goes in only before an accepted character and after some output, so leading
    // rejects add nothing and trailing ones are dropped.
    if (pending && !result.empty()) result += '-';
    pending = false;
    for (UChar32 m : lower_mapping(c)) {
      // A mapping that does not fit is cut at a whole code point: 94 a's plus U+0130 keeps 'i' (95
      // bytes) but not the 2-byte U+0307.
      if (result.size() + utf8_len(m) > kStemCap) break;
      base::append_utf8(result, static_cast<char32_t>(m));
    }
  }
  // Leading and trailing '-' from the input itself are removed here, so "--Notes--" becomes
  // "notes"; nothing left at all gives "capture".
  std::size_t b = result.find_first_not_of("-. ");
  if (b == std::string::npos) return "capture";
  std::size_t e = result.find_last_not_of("-. ");
  result = result.substr(b, e - b + 1);
  // Matched case-insensitively against CON, PRN, AUX, NUL, COM1-9 and LPT1-9 as the whole stem, so
  // "com10" and "con-1" pass.
  if (is_reserved_device_name(result)) return "capture";
  return result;
}

}  // namespace kestrane::storage
