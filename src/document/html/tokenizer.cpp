/*
 * Converts an HTML byte string into a stream of tokens delivered to a sink. preprocess_input turns
 * line breaks into LF and replaces malformed UTF-8, and preprocessed_prefix measures how much of
 * an input that step would leave unchanged. Tokenizer::run reads one byte at a time from in_ and
 * dispatches on state_ to seven state-family helpers. These append character data to text_, build
 * the current tag, comment or doctype in the reused tok_, and advance pos_ past whole runs where
 * they can. Every token emit first calls flush_text, so buffered characters reach sink_.characters
 * before the token that follows them, and emit_eof sets done_, which is what ends run().
 */
#include "document/html/tokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/bytes/hex.hpp"
#include "document/html/entities.hpp"

namespace kestrane::document::detail {
namespace {

// Sentinel passed as the character once pos_ reaches the end; it lies outside 0..255 so no input
// byte can collide with it, and run() does not advance pos_ when it returns it.
constexpr int kEof = -1;
// UTF-8 bytes appended wherever the code substitutes U+FFFD for a NUL, a bad reference or a
// malformed sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// CR is not included, so a CR that reaches the states is an ordinary character; char_ref checks
// 0x0D separately for that reason.
bool is_ws(int c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
// Used by the run-copy loops to stop at uppercase letters, so each one goes through ascii_lower
// individually.
bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }

// Replacements for numeric references to the C1 range (windows-1252 meanings).
char32_t c1_replacement(char32_t c) {
  static constexpr char32_t table[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                         0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  // Indexed by c - 0x80, so c must lie in 0x80..0x9F; char_ref calls it only inside that range.
  return table[c - 0x80];
}

}  // namespace

// Returns the length of the leading part of `in` that preprocess_input would copy byte for byte:
// it stops at the first CR or at the lead byte of the first malformed or truncated UTF-8 sequence,
// and returns in.size() when there is neither. Example: "ab\r\n" gives 2, and the bytes 61 C3 give
// 1 because the two-byte sequence is cut off.
std::size_t preprocessed_prefix(std::string_view in) {
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes without CR at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, in.data() + i, 8);
      // XOR turns every CR byte in the word into zero, so finding a CR becomes finding a zero
      // byte.
      const std::uint64_t cr = w ^ 0x0D0D0D0D0D0D0D0Dull;
      // Zero-byte test: subtracting 1 from each byte borrows into a high bit only through a byte
      // that was zero, and ~cr masks out bytes whose high bit was already set, so the result is
      // nonzero exactly when some byte of the word was CR.
      const bool has_cr = ((cr - 0x0101010101010101ull) & ~cr & 0x8080808080808080ull) != 0;
      // The word is skipped only if every byte is ASCII and none is CR; otherwise the byte path
      // below finds the exact position. Example: "abcdefgh" advances 8 at once, while "abc\rdefg"
      // falls through and the byte path eventually returns 3.
      if ((w & 0x8080808080808080ull) == 0 && !has_cr) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      if (b == '\r') return i;
      ++i;
      continue;
    }
    // The lead byte sets how many continuation bytes follow, and lo/hi narrow the range for the
    // first continuation only: E0 needs A0..BF to exclude overlong forms, ED 80..9F to exclude
    // surrogates, F0 90..BF to exclude overlong forms, and F4 80..8F to stay at or below U+10FFFF.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5..FF and stray continuation bytes 80..BF cannot start a sequence, so the prefix
      // ends before them.
      return i;
    }
    std::size_t j = i + 1;
    for (int seen = 0; seen < need; ++seen, ++j) {
      // A sequence cut off by the end of input also ends the prefix at its lead byte.
      if (j >= n) return i;
      const unsigned char d = static_cast<unsigned char>(in[j]);
      if (d < lo || d > hi) return i;
      // After the first continuation byte the ordinary 80..BF range applies.
      lo = 0x80;
      hi = 0xBF;
    }
    i = j;
  }
  return n;
}

// Returns a normalized copy: each CR LF pair and each lone CR becomes one LF, well-formed UTF-8 is
// copied unchanged, and each invalid or truncated sequence becomes U+FFFD. The output can be
// longer than the input, since one bad byte becomes three. Example: "a\r\nb\rc" becomes "a\nb\nc".
std::string preprocess_input(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      // Copy the ASCII run up to the next CR or non-ASCII byte in one piece.
      std::size_t j = i;
      while (j < n) {
        unsigned char d = static_cast<unsigned char>(in[j]);
        if (d >= 0x80 || d == '\r') break;
        ++j;
      }
      out.append(in.data() + i, j - i);
      i = j;
      // A CR always becomes LF; a directly following LF is swallowed so that a CR LF pair yields
      // one line break, not two.
      if (i < n && in[i] == '\r') {
        out.push_back('\n');
        ++i;
        if (i < n && in[i] == '\n') ++i;
      }
      continue;
    }
    // One multi-byte sequence; a malformed prefix becomes one U+FFFD and decoding resumes at the byte
    // that broke it.
    int need = 0;
    // Same lead-byte table as preprocessed_prefix, so the two functions agree on which bytes are
    // left unchanged.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // A byte that cannot start a sequence is replaced on its own, consuming exactly one byte.
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int seen = 0;
    // The loop stops at the first byte outside the allowed range or at the end of input, leaving j
    // on that byte. Example: E2 82 41 accepts E2 and 82 and stops at 41 with seen 1 of 2, so one
    // U+FFFD is written and 41 is then copied as ASCII.
    while (seen < need && j < n) {
      unsigned char d = static_cast<unsigned char>(in[j]);
      if (d < lo || d > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++seen;
    }
    // Only a complete sequence is copied, and then with its original bytes.
    if (seen == need) {
      out.append(in.data() + i, j - i);
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
  return out;
}

// Case-insensitive lookahead at pos_ that does not move pos_; only the input side is lowercased,
// so `word` must already be lowercase. It requires pos_ <= in_.size(), because the unsigned
// subtraction would otherwise wrap.
bool Tokenizer::match_ci(std::string_view word) const {
  if (in_.size() - pos_ < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (base::ascii_lower(in_[pos_ + k]) != word[k]) return false;
  }
  return true;
}

// Sends the buffered character data as a single characters() call; with nothing buffered it sends
// nothing, so an empty string never reaches the sink.
void Tokenizer::flush_text() {
  if (text_.empty()) return;
  sink_.characters(text_);
  text_.clear();
}

// Resets the reused token for a new tag; clearing happens here rather than at emit, so the
// previous token's contents stay in tok_ until the next tag starts.
void Tokenizer::start_tag(TokenType type) {
  tok_.type = type;
  tok_.name.clear();
  tok_.attrs.clear();
  tok_.self_closing = false;
  attr_open_ = false;
}

// Appends a new, empty attribute to tok_.attrs, which the attribute states then fill in.
void Tokenizer::start_attribute() {
  tok_.attrs.emplace_back();
  attr_open_ = true;
}

// Delivers the finished start or end tag, with pending text flushed first so it reaches the sink
// before the tag.
void Tokenizer::emit_tag() {
  flush_text();
  // Later duplicates of an attribute name are dropped.
  auto& attrs = tok_.attrs;
  // Tags with at most 16 attributes are checked pairwise, at most 16*15/2 = 120 comparisons;
  // larger tags skip the check and go straight to the set-based pass, which also copes with having
  // no duplicates.
  if (attrs.size() > 1) {
    bool dup = false;
    if (attrs.size() <= 16) {
      for (std::size_t i = 1; i < attrs.size() && !dup; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (attrs[i].name == attrs[j].name) {
            dup = true;
            break;
          }
    } else {
      dup = true;
    }
    if (dup) {
      // The first occurrence of each name wins and the original order is kept. Example: a=1 b=2
      // a=3 keeps a=1 and b=2 and reports one duplicate-attribute error.
      std::unordered_set<std::string_view> seen;
      std::vector<TokenAttribute> kept;
      kept.reserve(attrs.size());
      for (auto& a : attrs) {
        if (seen.count(a.name) != 0) {
          error("duplicate-attribute");
          continue;
        }
        kept.push_back(std::move(a));  // reserved: the names seen so far stay in place
        seen.insert(kept.back().name);
      }
      attrs = std::move(kept);
    }
  }
  // The tag lookup uses the name, which the name states have already lowercased.
  tok_.tag = lookup_tag(tok_.name);
  if (tok_.type == TokenType::StartTag) {
    // A start tag's name is kept in last_start_tag_. End tags report carried attributes or a
    // trailing slash, but they are still delivered with them.
    last_start_tag_ = tok_.name;
  } else {
    if (!attrs.empty()) error("end-tag-with-attributes");
    if (tok_.self_closing) error("end-tag-with-trailing-solidus");
  }
  // State returns to Data before the sink call, so a change to state_ made during sink_.token, if
  // any, is the one that remains.
  state_ = TokenizerState::Data;
  sink_.token(tok_);
}

// Delivers tok_ as a comment; its data was gathered by the comment states after new_comment.
void Tokenizer::emit_comment() {
  flush_text();
  tok_.type = TokenType::Comment;
  sink_.token(tok_);
}

void Tokenizer::emit_doctype() {
  flush_text();
  tok_.type = TokenType::Doctype;
  sink_.token(tok_);
}

// Flushes pending text, then sets done_ so run() exits after this iteration; every EOF branch in
// the states ends here.
void Tokenizer::emit_eof() {
  flush_text();
  tok_.type = TokenType::Eof;
  done_ = true;
  sink_.token(tok_);
}

// Called with pos_ just after '&'. On success it appends the decoded text to `out`, moves pos_
// past the reference and returns true. On false, pos_ is untouched and the caller appends the '&'
// itself, so the characters after it are read again as ordinary input.
bool Tokenizer::char_ref(std::string& out, bool in_attribute) {
  const std::size_t start = pos_;
  if (at_end()) return false;
  int c = static_cast<unsigned char>(in_[pos_]);
  if (c == '#') {
    std::size_t p = pos_ + 1;
    bool hex = false;
    // An 'x' or 'X' after '#' selects hex digits.
    if (p < in_.size() && (in_[p] == 'x' || in_[p] == 'X')) {
      hex = true;
      ++p;
    }
    std::size_t digits_start = p;
    std::uint32_t value = 0;
    while (p < in_.size()) {
      const char d = in_[p];
      const int v =
          hex ? base::hex_digit_value(d) : (base::is_ascii_digit(static_cast<unsigned char>(d)) ? d - '0' : -1);
      if (v < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      // Pinning at 0x110000 bounds the next step to 0x110000*16+15 = 0x110000F, far below 2^32.
      // Example: "&#99999999999;" ends as 0x110000 and is reported as outside the Unicode range.
      if (value > 0x10FFFF) value = 0x110000;  // stays out of range without overflowing
      ++p;
    }
    // For "&#;" or "&#x;" nothing is consumed, so '#' (and 'x') become text after the '&'.
    if (p == digits_start) {
      error("absence-of-digits-in-numeric-character-reference");
      return false;
    }
    // A missing semicolon is reported, but the reference still counts, with the digits read so far
    // as its value.
    if (p < in_.size() && in_[p] == ';') {
      ++p;
    } else {
      error("missing-semicolon-after-character-reference");
    }
    char32_t cp = value;
    // A zero value, one above U+10FFFF and a surrogate are all replaced by U+FFFD.
    if (cp == 0) {
      error("null-character-reference");
      cp = 0xFFFD;
    } else if (cp > 0x10FFFF) {
      error("character-reference-outside-unicode-range");
      cp = 0xFFFD;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      error("surrogate-character-reference");
      cp = 0xFFFD;
    } else if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) {
      error("noncharacter-character-reference");
    } else if (cp == 0x0D || ((cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) && !is_ws(static_cast<int>(cp)))) {
      error("control-character-reference");
      if (cp >= 0x80 && cp <= 0x9F) cp = c1_replacement(cp);
    }
    // pos_ moves only after every check, once the code point has been written.
    append_utf8(out, cp);
    pos_ = p;
    return true;
  }
  // A named reference must start with an ASCII letter or digit; otherwise nothing is consumed.
  if (!base::is_ascii_alnum(c)) return false;
  // Longest match in the sorted table, narrowing the candidate range one character at a time.
  const NamedReference* lo = kNamedReferences;
  const NamedReference* hi = kNamedReferences + kNamedReferenceCount;
  const NamedReference* best = nullptr;
  std::size_t best_len = 0;
  std::size_t k = 0;
  // Each step keeps only the table entries whose first k+1 characters equal the input. The
  // lower_bound comparator puts names that end at k before all others, so after narrowing lo is a
  // complete match exactly when its length is k+1. Example with entries "ab" and "ab;": input
  // "ab;" records "ab" at k 2 and then "ab;" at k 3, so the longer name wins.
  while (pos_ + k < in_.size() && lo < hi) {
    char ch = in_[pos_ + k];
    lo = std::lower_bound(lo, hi, ch,
                          [k](const NamedReference& r, char x) { return r.name.size() <= k || r.name[k] < x; });
    hi = std::upper_bound(lo, hi, ch, [k](char x, const NamedReference& r) { return x < r.name[k]; });
    ++k;
    if (lo < hi && lo->name.size() == k) {
      best = lo;
      best_len = k;
    }
    // No name continues past ';', so the scan ends there instead of reading further.
    if (ch == ';') break;
  }
  if (!best) {
    // Ambiguous ampersand: the alphanumerics are ordinary characters.
    std::size_t p = pos_;
    while (p < in_.size() && base::is_ascii_alnum(static_cast<unsigned char>(in_[p]))) ++p;
    // Only an alphanumeric run that ends in ';' is reported as unknown; "&foo bar" passes without
    // an error.
    if (p < in_.size() && in_[p] == ';') error("unknown-named-character-reference");
    return false;
  }
  // Table names carry their trailing ';' when they have one, so the match itself tells whether the
  // semicolon was present.
  const bool semicolon = best->name.back() == ';';
  const std::size_t after = start + best_len;
  // Inside an attribute value, a match without ';' that is followed by '=' or an alphanumeric
  // stays literal. Example with an entry "ab": the value "x&ab=1" keeps "&ab=1", while in text the
  // same input would decode "ab" and leave "=1".
  if (in_attribute && !semicolon && after < in_.size() &&
      (in_[after] == '=' || base::is_ascii_alnum(static_cast<unsigned char>(in_[after])))) {
    return false;
  }
  if (!semicolon) error("missing-semicolon-after-character-reference");
  out.append(best->value);
  // Only best_len characters are consumed; anything the scan looked at past the match is read
  // again by the caller.
  pos_ = after;
  return true;
}

// The state families below are inlined into run(), so the loop dispatches each character with one
// jump as a single switch would; as calls they slowed the listing-page peer benchmark by about a sixth.

// Consumes `c` again in state `s`.
#define RECONSUME(s)       \
  do {                     \
    if (c != kEof) --pos_; \
    state_ = (s);          \
  } while (0)

// Text: data, RCDATA, RAWTEXT, script data and PLAINTEXT.
[[gnu::always_inline]] inline void Tokenizer::text_states(int c) {
  using S = TokenizerState;
  // Text states; run() has already consumed c.
  switch (state_) {
    case S::Data: {
      // Fast path: copy everything up to the next special byte.
      if (c != kEof && c != '&' && c != '<' && c != 0) {
        std::size_t s = pos_ - 1, e = pos_;
        while (e < in_.size() && in_[e] != '&' && in_[e] != '<' && in_[e] != '\0') ++e;
        text_.append(in_.data() + s, e - s);
        pos_ = e;
        break;
      }
      // A failed reference leaves pos_ just after '&', so the following characters are read as
      // data.
      if (c == '&') {
        if (!char_ref(text_, false)) text_.push_back('&');
      } else if (c == '<') {
        state_ = S::TagOpen;
      } else if (c == 0) {
        // In Data a NUL is reported but passed through unchanged, while the other text states
        // substitute U+FFFD.
        error("unexpected-null-character");
        text_.push_back('\0');
      } else {
        emit_eof();
      }
      break;
    }
    case S::Rcdata:
    case S::Rawtext:
    case S::ScriptData:
    case S::Plaintext: {
      // Only RCDATA decodes references, and every state except PLAINTEXT watches for '<'.
      const bool refs = state_ == S::Rcdata;
      const bool tags = state_ != S::Plaintext;
      if (c == kEof) {
        emit_eof();
      } else if (c == '&' && refs) {
        if (!char_ref(text_, false)) text_.push_back('&');
      } else if (c == '<' && tags) {
        state_ = state_ == S::Rcdata    ? S::RcdataLessThan
                 : state_ == S::Rawtext ? S::RawtextLessThan
                                        : S::ScriptDataLessThan;
      } else if (c == 0) {
        error("unexpected-null-character");
        text_.append(kReplacement);
      } else {
        // The run also stops at '<' in PLAINTEXT; there the next pass treats '<' as ordinary and
        // copies on, so only the split point differs.
        std::size_t s = pos_ - 1, e = pos_;
        while (e < in_.size() && in_[e] != '<' && in_[e] != '\0' && !(refs && in_[e] == '&')) ++e;
        text_.append(in_.data() + s, e - s);
        pos_ = e;
      }
      break;
    }
    default: break;
  }
}

// Tag open, end tag open and tag name.
[[gnu::always_inline]] inline void Tokenizer::tag_open_states(int c) {
  using S = TokenizerState;
  auto& t = tok_;
  switch (state_) {
    case S::TagOpen:
      // After '<': '!' starts a markup declaration, '/' an end tag, and a letter a start tag.
      if (c == '!') {
        state_ = S::MarkupDeclarationOpen;
      } else if (c == '/') {
        state_ = S::EndTagOpen;
      } else if (base::is_ascii_alpha(c)) {
        // The letter is reconsumed so TagName lowercases it like every other name character.
        start_tag(TokenType::StartTag);
        RECONSUME(S::TagName);
      } else if (c == '?') {
        error("unexpected-question-mark-instead-of-tag-name");
        new_comment("");
        RECONSUME(S::BogusComment);
      } else if (c == kEof) {
        error("eof-before-tag-name");
        text_.push_back('<');
        emit_eof();
      } else {
        // For input such as "< " or "<1", the '<' becomes text and the next character is read
        // again in Data.
        error("invalid-first-character-of-tag-name");
        text_.push_back('<');
        RECONSUME(S::Data);
      }
      break;
    case S::EndTagOpen:
      if (base::is_ascii_alpha(c)) {
        start_tag(TokenType::EndTag);
        RECONSUME(S::TagName);
      } else if (c == '>') {
        error("missing-end-tag-name");
        state_ = S::Data;
      } else if (c == kEof) {
        error("eof-before-tag-name");
        text_.append("</");
        emit_eof();
      } else {
        error("invalid-first-character-of-tag-name");
        new_comment("");
        RECONSUME(S::BogusComment);
      }
      break;
    case S::TagName:
      if (is_ws(c)) {
        state_ = S::BeforeAttributeName;
      } else if (c == '/') {
        state_ = S::SelfClosingStartTag;
      } else if (c == '>') {
        emit_tag();
      } else if (c == 0) {
        error("unexpected-null-character");
        t.name.append(kReplacement);
      } else if (c == kEof) {
        error("eof-in-tag");
        emit_eof();
      } else {
        // Run of ordinary name characters in one piece.
        std::size_t e = pos_;
        while (e < in_.size()) {
          const unsigned char d = static_cast<unsigned char>(in_[e]);
          if (is_ws(d) || d == '/' || d == '>' || d == 0 || is_upper(d)) break;
          ++e;
        }
        // c itself is lowercased, and the run copies up to the next delimiter or uppercase letter.
        // Example "<DiV>": 'D' is pushed as 'd', "i" is copied, the run stops at 'V', and the next
        // pass lowercases it, giving "div".
        t.name.push_back(base::ascii_lower(static_cast<char>(c)));
        t.name.append(in_.data() + pos_, e - pos_);
        pos_ = e;
      }
      break;
    default: break;
  }
}

// End tags inside RCDATA, RAWTEXT and script data ("</" and an appropriate end tag name).
[[gnu::always_inline]] inline void Tokenizer::end_tag_in_text_states(int c) {
  using S = TokenizerState;
  auto& t = tok_;
  switch (state_) {
    case S::RcdataLessThan:
    case S::RawtextLessThan:
      // temp_ collects the end tag's letters in their typed case, so they can be written back as
      // text if the name does not close the element.
      if (c == '/') {
        temp_.clear();
        state_ = state_ == S::RcdataLessThan ? S::RcdataEndTagOpen : S::RawtextEndTagOpen;
      } else {
        // A '<' without a following '/' is plain text.
        text_.push_back('<');
        RECONSUME(state_ == S::RcdataLessThan ? S::Rcdata : S::Rawtext);
      }
      break;
    case S::RcdataEndTagOpen:
    case S::RawtextEndTagOpen:
    case S::ScriptDataEndTagOpen:
    case S::ScriptDataEscapedEndTagOpen: {
      // back is the text state to return to; name is the matching end-tag-name state of the same
      // family.
      S back = state_ == S::RcdataEndTagOpen       ? S::Rcdata
               : state_ == S::RawtextEndTagOpen    ? S::Rawtext
               : state_ == S::ScriptDataEndTagOpen ? S::ScriptData
                                                   : S::ScriptDataEscaped;
      S name = state_ == S::RcdataEndTagOpen       ? S::RcdataEndTagName
               : state_ == S::RawtextEndTagOpen    ? S::RawtextEndTagName
               : state_ == S::ScriptDataEndTagOpen ? S::ScriptDataEndTagName
                                                   : S::ScriptDataEscapedEndTagName;
      if (base::is_ascii_alpha(c)) {
        start_tag(TokenType::EndTag);
        RECONSUME(name);
      } else {
        // "</" not followed by a letter is text, for example "</ " inside RCDATA.
        text_.append("</");
        RECONSUME(back);
      }
      break;
    }
    case S::RcdataEndTagName:
    case S::RawtextEndTagName:
    case S::ScriptDataEndTagName:
    case S::ScriptDataEscapedEndTagName: {
      S back = state_ == S::RcdataEndTagName       ? S::Rcdata
               : state_ == S::RawtextEndTagName    ? S::Rawtext
               : state_ == S::ScriptDataEndTagName ? S::ScriptData
                                                   : S::ScriptDataEscaped;
      // A delimiter ends the tag only when appropriate_end_tag() holds; otherwise it falls through
      // to the last branch.
      if (is_ws(c) && appropriate_end_tag()) {
        state_ = S::BeforeAttributeName;
      } else if (c == '/' && appropriate_end_tag()) {
        state_ = S::SelfClosingStartTag;
      } else if (c == '>' && appropriate_end_tag()) {
        emit_tag();
      } else if (base::is_ascii_alpha(c)) {
        // The token name is lowercased while temp_ keeps the typed case.
        t.name.push_back(base::ascii_lower(static_cast<char>(c)));
        temp_.push_back(static_cast<char>(c));
      } else {
        // Example in RCDATA: "</b>" builds the name "b"; if appropriate_end_tag() fails for it,
        // "</b" goes to text_ and '>' is read again as RCDATA text.
        text_.append("</");
        text_.append(temp_);
        RECONSUME(back);
      }
      break;
    }
    default: break;
  }
}

// Script data escapes ("<!--" inside a script) and double escapes ("<script" inside those).
[[gnu::always_inline]] inline void Tokenizer::script_escape_states(int c) {
  using S = TokenizerState;
  switch (state_) {
    case S::ScriptDataLessThan:
      if (c == '/') {
        temp_.clear();
        state_ = S::ScriptDataEndTagOpen;
      } else if (c == '!') {
        state_ = S::ScriptDataEscapeStart;
        text_.append("<!");
      } else {
        text_.push_back('<');
        RECONSUME(S::ScriptData);
      }
      break;
    case S::ScriptDataEscapeStart:
      // Any character other than '-' returns to plain script data with nothing extra emitted,
      // since "<!" is already in text_.
      if (c == '-') {
        state_ = S::ScriptDataEscapeStartDash;
        text_.push_back('-');
      } else {
        RECONSUME(S::ScriptData);
      }
      break;
    case S::ScriptDataEscapeStartDash:
      // The second dash enters the escaped DashDash state directly, so "<!-->" ends the escape at
      // once.
      if (c == '-') {
        state_ = S::ScriptDataEscapedDashDash;
        text_.push_back('-');
      } else {
        RECONSUME(S::ScriptData);
      }
      break;
    case S::ScriptDataEscaped:
    case S::ScriptDataEscapedDash:
    case S::ScriptDataEscapedDashDash: {
      // A dash moves Escaped to EscapedDash and either dash state to DashDash, so "---" stays in
      // DashDash.
      if (c == '-') {
        if (state_ == S::ScriptDataEscaped)
          state_ = S::ScriptDataEscapedDash;
        else
          state_ = S::ScriptDataEscapedDashDash;
        text_.push_back('-');
      } else if (c == '<') {
        state_ = S::ScriptDataEscapedLessThan;
      } else if (c == '>' && state_ == S::ScriptDataEscapedDashDash) {
        state_ = S::ScriptData;
        text_.push_back('>');
      } else if (c == 0) {
        error("unexpected-null-character");
        state_ = S::ScriptDataEscaped;
        text_.append(kReplacement);
      } else if (c == kEof) {
        error("eof-in-script-html-comment-like-text");
        emit_eof();
      } else {
        state_ = S::ScriptDataEscaped;
        text_.push_back(static_cast<char>(c));
      }
      break;
    }
    case S::ScriptDataEscapedLessThan:
      if (c == '/') {
        temp_.clear();
        state_ = S::ScriptDataEscapedEndTagOpen;
      } else if (base::is_ascii_alpha(c)) {
        temp_.clear();
        text_.push_back('<');
        RECONSUME(S::ScriptDataDoubleEscapeStart);
      } else {
        text_.push_back('<');
        RECONSUME(S::ScriptDataEscaped);
      }
      break;
    case S::ScriptDataDoubleEscapeStart:
    case S::ScriptDataDoubleEscapeEnd: {
      const bool starting = state_ == S::ScriptDataDoubleEscapeStart;
      // A delimiter ends the collected word, and the mode changes only when temp_ is "script":
      // script == starting enters double escape on a starting "script" and leaves it on an ending
      // one, and any other word keeps the current mode. The delimiter itself is copied as text.
      if (is_ws(c) || c == '/' || c == '>') {
        const bool script = temp_ == "script";
        state_ = (script == starting) ? S::ScriptDataDoubleEscaped : S::ScriptDataEscaped;
        text_.push_back(static_cast<char>(c));
      } else if (base::is_ascii_alpha(c)) {
        // temp_ is lowercased so "<SCRIPT" also matches, while text_ keeps the original case.
        temp_.push_back(base::ascii_lower(static_cast<char>(c)));
        text_.push_back(static_cast<char>(c));
      } else {
        // Any other character abandons the word and is read again in the mode already in effect.
        RECONSUME(starting ? S::ScriptDataEscaped : S::ScriptDataDoubleEscaped);
      }
      break;
    }
    case S::ScriptDataDoubleEscaped:
    case S::ScriptDataDoubleEscapedDash:
    case S::ScriptDataDoubleEscapedDashDash:
      // Dash counting works as in the escaped states.
      if (c == '-') {
        state_ =
            state_ == S::ScriptDataDoubleEscaped ? S::ScriptDataDoubleEscapedDash : S::ScriptDataDoubleEscapedDashDash;
        text_.push_back('-');
      } else if (c == '<') {
        // Unlike the escaped states, '<' is copied at once here, since any end tag inside double
        // escape is only text.
        state_ = S::ScriptDataDoubleEscapedLessThan;
        text_.push_back('<');
      } else if (c == '>' && state_ == S::ScriptDataDoubleEscapedDashDash) {
        state_ = S::ScriptData;
        text_.push_back('>');
      } else if (c == 0) {
        error("unexpected-null-character");
        state_ = S::ScriptDataDoubleEscaped;
        text_.append(kReplacement);
      } else if (c == kEof) {
        error("eof-in-script-html-comment-like-text");
        emit_eof();
      } else {
        state_ = S::ScriptDataDoubleEscaped;
        text_.push_back(static_cast<char>(c));
      }
      break;
    case S::ScriptDataDoubleEscapedLessThan:
      // "</" may begin "</script", which DoubleEscapeEnd checks; the '/' is already text.
      if (c == '/') {
        temp_.clear();
        state_ = S::ScriptDataDoubleEscapeEnd;
        text_.push_back('/');
      } else {
        RECONSUME(S::ScriptDataDoubleEscaped);
      }
      break;
    default: break;
  }
}

// Attributes of a tag, and the self-closing flag.
[[gnu::always_inline]] inline void Tokenizer::attribute_states(int c) {
  using S = TokenizerState;
  auto& t = tok_;
  switch (state_) {
    case S::BeforeAttributeName:
      // Whitespace between attributes is skipped.
      if (is_ws(c)) {
      } else if (c == '/' || c == '>' || c == kEof) {
        RECONSUME(S::AfterAttributeName);
      } else if (c == '=') {
        // A leading '=' becomes the first character of the name, so "<a =x>" gives an attribute
        // named "=x".
        error("unexpected-equals-sign-before-attribute-name");
        start_attribute();
        cur_attr_name().push_back('=');
        state_ = S::AttributeName;
      } else {
        start_attribute();
        RECONSUME(S::AttributeName);
      }
      break;
    case S::AttributeName:
      // The name ends, and the delimiter is reconsumed so AfterAttributeName can act on it.
      if (is_ws(c) || c == '/' || c == '>' || c == kEof) {
        RECONSUME(S::AfterAttributeName);
      } else if (c == '=') {
        state_ = S::BeforeAttributeValue;
      } else if (c == 0) {
        error("unexpected-null-character");
        cur_attr_name().append(kReplacement);
      } else {
        // Quotes and '<' are reported but still added to the name.
        if (c == '"' || c == '\'' || c == '<') error("unexpected-character-in-attribute-name");
        std::string& name = cur_attr_name();
        name.push_back(base::ascii_lower(static_cast<char>(c)));
        std::size_t e = pos_;
        // The run also stops at quotes and '<' so each reaches the error check, and at uppercase
        // letters so they are lowercased; lowercased names let emit_tag treat "A" and "a" as
        // duplicates.
        while (e < in_.size()) {
          const unsigned char d = static_cast<unsigned char>(in_[e]);
          if (is_ws(d) || d == '/' || d == '>' || d == '=' || d == 0 || d == '"' || d == '\'' || d == '<' ||
              is_upper(d))
            break;
          ++e;
        }
        name.append(in_.data() + pos_, e - pos_);
        pos_ = e;
      }
      break;
    case S::AfterAttributeName:
      // '=' may still follow whitespace after a name, so "a = 1" gives the value "1".
      if (is_ws(c)) {
      } else if (c == '/') {
        state_ = S::SelfClosingStartTag;
      } else if (c == '=') {
        state_ = S::BeforeAttributeValue;
      } else if (c == '>') {
        emit_tag();
      } else if (c == kEof) {
        error("eof-in-tag");
        emit_eof();
      } else {
        // Any other character starts a new attribute, so "a b" gives two attributes with empty
        // values.
        start_attribute();
        RECONSUME(S::AttributeName);
      }
      break;
    case S::BeforeAttributeValue:
      if (is_ws(c)) {
      } else if (c == '"') {
        state_ = S::AttributeValueDoubleQuoted;
      } else if (c == '\'') {
        state_ = S::AttributeValueSingleQuoted;
      } else if (c == '>') {
        error("missing-attribute-value");
        emit_tag();
      } else {
        // Anything else begins an unquoted value and is reconsumed there.
        RECONSUME(S::AttributeValueUnquoted);
      }
      break;
    case S::AttributeValueDoubleQuoted:
    case S::AttributeValueSingleQuoted: {
      // One branch serves both quote kinds; they differ only in which quote ends the value.
      const char quote = state_ == S::AttributeValueDoubleQuoted ? '"' : '\'';
      if (c == quote) {
        state_ = S::AfterAttributeValueQuoted;
      } else if (c == '&') {
        // in_attribute true turns on char_ref's rule for references without ';' followed by '=' or
        // an alphanumeric.
        if (!char_ref(cur_attr_value(), true)) cur_attr_value().push_back('&');
      } else if (c == 0) {
        error("unexpected-null-character");
        cur_attr_value().append(kReplacement);
      } else if (c == kEof) {
        error("eof-in-tag");
        emit_eof();
      } else {
        // The run copies the quoted value up to its closing quote, the next '&' or a NUL.
        std::size_t s = pos_ - 1, e = pos_;
        while (e < in_.size() && in_[e] != quote && in_[e] != '&' && in_[e] != '\0') ++e;
        cur_attr_value().append(in_.data() + s, e - s);
        pos_ = e;
      }
      break;
    }
    case S::AttributeValueUnquoted:
      // Whitespace ends an unquoted value and returns to looking for the next attribute.
      if (is_ws(c)) {
        state_ = S::BeforeAttributeName;
      } else if (c == '&') {
        if (!char_ref(cur_attr_value(), true)) cur_attr_value().push_back('&');
      } else if (c == '>') {
        emit_tag();
      } else if (c == 0) {
        error("unexpected-null-character");
        cur_attr_value().append(kReplacement);
      } else if (c == kEof) {
        error("eof-in-tag");
        emit_eof();
      } else {
        // These characters are reported but kept in the value; values, unlike names, are not
        // lowercased.
        if (c == '"' || c == '\'' || c == '<' || c == '=' || c == '`') {
          error("unexpected-character-in-unquoted-attribute-value");
        }
        std::string& value = cur_attr_value();
        value.push_back(static_cast<char>(c));
        // The run stops at the same characters, so each one gets its own check.
        std::size_t e = pos_;
        while (e < in_.size()) {
          const unsigned char d = static_cast<unsigned char>(in_[e]);
          if (is_ws(d) || d == '&' || d == '>' || d == 0 || d == '"' || d == '\'' || d == '<' || d == '=' || d == '`')
            break;
          ++e;
        }
        value.append(in_.data() + pos_, e - pos_);
        pos_ = e;
      }
      break;
    case S::AfterAttributeValueQuoted:
      if (is_ws(c)) {
        state_ = S::BeforeAttributeName;
      } else if (c == '/') {
        state_ = S::SelfClosingStartTag;
      } else if (c == '>') {
        emit_tag();
      } else if (c == kEof) {
        error("eof-in-tag");
        emit_eof();
      } else {
        // For a="1"b="2", the 'b' is reported and read again as the start of the next attribute.
        error("missing-whitespace-between-attributes");
        RECONSUME(S::BeforeAttributeName);
      }
      break;
    case S::SelfClosingStartTag:
      // Only "/>" sets self_closing; emit_tag reports the flag on end tags.
      if (c == '>') {
        t.self_closing = true;
        emit_tag();
      } else if (c == kEof) {
        error("eof-in-tag");
        emit_eof();
      } else {
        // "/x" reports the slash and reads 'x' again as the start of an attribute.
        error("unexpected-solidus-in-tag");
        RECONSUME(S::BeforeAttributeName);
      }
      break;
    default: break;
  }
}

// Markup declarations and comments (bogus ones included).
[[gnu::always_inline]] inline void Tokenizer::comment_states(int c) {
  using S = TokenizerState;
  auto& t = tok_;
  switch (state_) {
    case S::BogusComment:
      // Bogus comment data runs up to the first '>', with no dash handling.
      if (c == '>') {
        state_ = S::Data;
        emit_comment();
      } else if (c == kEof) {
        // EOF delivers the comment gathered so far, then the EOF token.
        emit_comment();
        emit_eof();
      } else if (c == 0) {
        error("unexpected-null-character");
        t.data.append(kReplacement);
      } else {
        t.data.push_back(static_cast<char>(c));
      }
      break;
    case S::MarkupDeclarationOpen:
      // Puts pos_ back on the character after "<!" so the lookahead compares whole keywords from
      // there; at EOF pos_ is not moved and substr yields an empty view, so the last branch
      // applies.
      RECONSUME(S::MarkupDeclarationOpen);
      // "--" must match exactly, "doctype" in any case, and "[CDATA[" only in exactly this case.
      if (in_.substr(pos_, 2) == "--") {
        pos_ += 2;
        new_comment("");
        state_ = S::CommentStart;
      } else if (match_ci("doctype")) {
        pos_ += 7;
        state_ = S::Doctype;
      } else if (in_.substr(pos_, 7) == "[CDATA[") {
        pos_ += 7;
        // Pending text is flushed before sink_.foreign_content() is asked.
        flush_text();
        if (sink_.foreign_content()) {
          state_ = S::CdataSection;
        } else {
          error("cdata-in-html-content");
          // Outside foreign content the marker starts a bogus comment, so "<![CDATA[x]]>" yields a
          // comment "[CDATA[x]]".
          new_comment("[CDATA[");
          state_ = S::BogusComment;
        }
      } else {
        error("incorrectly-opened-comment");
        new_comment("");
        state_ = S::BogusComment;
      }
      break;
    case S::CommentStart:
      // "<!-->" and "<!--->" close as empty comments, with an error.
      if (c == '-') {
        state_ = S::CommentStartDash;
      } else if (c == '>') {
        error("abrupt-closing-of-empty-comment");
        state_ = S::Data;
        emit_comment();
      } else {
        // Reconsuming lets Comment handle the character, EOF included.
        RECONSUME(S::Comment);
      }
      break;
    case S::CommentStartDash:
      if (c == '-') {
        state_ = S::CommentEnd;
      } else if (c == '>') {
        error("abrupt-closing-of-empty-comment");
        state_ = S::Data;
        emit_comment();
      } else if (c == kEof) {
        error("eof-in-comment");
        emit_comment();
        emit_eof();
      } else {
        // A single dash followed by anything else is comment data.
        t.data.push_back('-');
        RECONSUME(S::Comment);
      }
      break;
    case S::Comment:
      // '<' is kept in the data and tracked only to detect "<!--" nested inside the comment.
      if (c == '<') {
        t.data.push_back('<');
        state_ = S::CommentLessThan;
      } else if (c == '-') {
        state_ = S::CommentEndDash;
      } else if (c == 0) {
        error("unexpected-null-character");
        t.data.append(kReplacement);
      } else if (c == kEof) {
        error("eof-in-comment");
        emit_comment();
        emit_eof();
      } else {
        // The run copies comment data up to the next '<', '-' or NUL.
        std::size_t s = pos_ - 1, e = pos_;
        while (e < in_.size() && in_[e] != '<' && in_[e] != '-' && in_[e] != '\0') ++e;
        t.data.append(in_.data() + s, e - s);
        pos_ = e;
      }
      break;
    case S::CommentLessThan:
      if (c == '!') {
        t.data.push_back('!');
        state_ = S::CommentLessThanBang;
      } else if (c == '<') {
        // Repeated '<' characters stay in the data while the watch continues.
        t.data.push_back('<');
      } else {
        RECONSUME(S::Comment);
      }
      break;
    case S::CommentLessThanBang:
      // "<!" followed by anything but '-' is plain comment data.
      if (c == '-')
        state_ = S::CommentLessThanBangDash;
      else
        RECONSUME(S::Comment);
      break;
    case S::CommentLessThanBangDash:
      // "<!-" followed by another character is read again in CommentEndDash, where the dash may
      // still start the closing "--".
      if (c == '-')
        state_ = S::CommentLessThanBangDashDash;
      else
        RECONSUME(S::CommentEndDash);
      break;
    case S::CommentLessThanBangDashDash:
      // "<!--" inside a comment is reported unless the comment ends right there; both cases go to
      // CommentEnd, where '>' closes it.
      if (c != '>' && c != kEof) error("nested-comment");
      RECONSUME(S::CommentEnd);
      break;
    case S::CommentEndDash:
      if (c == '-') {
        state_ = S::CommentEnd;
      } else if (c == kEof) {
        error("eof-in-comment");
        emit_comment();
        emit_eof();
      } else {
        // A lone dash inside a comment is data.
        t.data.push_back('-');
        RECONSUME(S::Comment);
      }
      break;
    case S::CommentEnd:
      if (c == '>') {
        state_ = S::Data;
        emit_comment();
      } else if (c == '!') {
        state_ = S::CommentEndBang;
      } else if (c == '-') {
        // Each extra dash after "--" adds one dash to the data, so "<!-- a --->" gives " a -".
        t.data.push_back('-');
      } else if (c == kEof) {
        error("eof-in-comment");
        emit_comment();
        emit_eof();
      } else {
        // "--" followed by other text is data, so "<!--a--b-->" gives "a--b".
        t.data.append("--");
        RECONSUME(S::Comment);
      }
      break;
    case S::CommentEndBang:
      // "--!-" keeps "--!" as data, and the comment may still close.
      if (c == '-') {
        t.data.append("--!");
        state_ = S::CommentEndDash;
      } else if (c == '>') {
        // "--!>" closes the comment but is reported.
        error("incorrectly-closed-comment");
        state_ = S::Data;
        emit_comment();
      } else if (c == kEof) {
        error("eof-in-comment");
        emit_comment();
        emit_eof();
      } else {
        t.data.append("--!");
        RECONSUME(S::Comment);
      }
      break;
    default: break;
  }
}

// DOCTYPE: name, public and system identifiers.
[[gnu::always_inline]] inline void Tokenizer::doctype_states(int c) {
  using S = TokenizerState;
  auto& t = tok_;
  switch (state_) {
    case S::Doctype:
      if (is_ws(c)) {
        state_ = S::BeforeDoctypeName;
      } else if (c == '>') {
        // "<!DOCTYPE>" reconsumes '>' so BeforeDoctypeName emits a nameless doctype with
        // force_quirks set.
        RECONSUME(S::BeforeDoctypeName);
      } else if (c == kEof) {
        error("eof-in-doctype");
        // No token exists yet in this state, so new_doctype is called before force_quirks is set.
        new_doctype();
        t.force_quirks = true;
        emit_doctype();
        emit_eof();
      } else {
        error("missing-whitespace-before-doctype-name");
        RECONSUME(S::BeforeDoctypeName);
      }
      break;
    case S::BeforeDoctypeName:
      if (is_ws(c)) {
      } else if (c == '>') {
        error("missing-doctype-name");
        new_doctype();
        t.force_quirks = true;
        state_ = S::Data;
        emit_doctype();
      } else if (c == kEof) {
        error("eof-in-doctype");
        new_doctype();
        t.force_quirks = true;
        emit_doctype();
        emit_eof();
      } else {
        // The first name character creates the token, and name_missing is cleared as soon as any
        // name character is seen.
        new_doctype();
        t.name_missing = false;
        if (c == 0) {
          error("unexpected-null-character");
          t.name.append(kReplacement);
        } else {
          // Doctype names are lowercased one character at a time, with no run copy.
          t.name.push_back(base::ascii_lower(static_cast<char>(c)));
        }
        state_ = S::DoctypeName;
      }
      break;
    case S::DoctypeName:
      if (is_ws(c)) {
        state_ = S::AfterDoctypeName;
      } else if (c == '>') {
        state_ = S::Data;
        emit_doctype();
      } else if (c == 0) {
        error("unexpected-null-character");
        t.name.append(kReplacement);
      } else if (c == kEof) {
        error("eof-in-doctype");
        t.force_quirks = true;
        emit_doctype();
        emit_eof();
      } else {
        t.name.push_back(base::ascii_lower(static_cast<char>(c)));
      }
      break;
    case S::AfterDoctypeName:
      if (is_ws(c)) {
      } else if (c == '>') {
        state_ = S::Data;
        emit_doctype();
      } else if (c == kEof) {
        error("eof-in-doctype");
        t.force_quirks = true;
        emit_doctype();
        emit_eof();
      } else {
        // Steps back onto c so match_ci can test the keyword starting at it; a match then skips
        // the six keyword letters.
        --pos_;
        if (match_ci("public")) {
          pos_ += 6;
          state_ = S::AfterDoctypePublicKeyword;
        } else if (match_ci("system")) {
          pos_ += 6;
          state_ = S::AfterDoctypeSystemKeyword;
        } else {
          error("invalid-character-sequence-after-doctype-name");
          t.force_quirks = true;
          // Any other word forces quirks, and because pos_ was moved back, c is read again in
          // BogusDoctype.
          state_ = S::BogusDoctype;
        }
      }
      break;
    case S::AfterDoctypePublicKeyword:
    case S::BeforeDoctypePublicIdentifier:
    case S::AfterDoctypeSystemKeyword:
    case S::BeforeDoctypeSystemIdentifier: {
      // Four states share one branch: keyword tells whether whitespace after the keyword is still
      // pending, and pub which identifier is being read.
      const bool keyword = state_ == S::AfterDoctypePublicKeyword || state_ == S::AfterDoctypeSystemKeyword;
      const bool pub = state_ == S::AfterDoctypePublicKeyword || state_ == S::BeforeDoctypePublicIdentifier;
      if (is_ws(c)) {
        // Whitespace after the keyword moves to the Before state, where further whitespace is
        // ignored.
        if (keyword) state_ = pub ? S::BeforeDoctypePublicIdentifier : S::BeforeDoctypeSystemIdentifier;
      } else if (c == '"' || c == '\'') {
        // A quote right after the keyword is reported but accepted.
        if (keyword)
          error(pub ? "missing-whitespace-after-doctype-public-keyword"
                    : "missing-whitespace-after-doctype-system-keyword");
        if (pub) {
          // Clearing the id and its missing flag marks it present even when the quotes enclose
          // nothing.
          t.public_id.clear();
          t.public_missing = false;
          state_ = c == '"' ? S::DoctypePublicIdentifierDoubleQuoted : S::DoctypePublicIdentifierSingleQuoted;
        } else {
          t.system_id.clear();
          t.system_missing = false;
          state_ = c == '"' ? S::DoctypeSystemIdentifierDoubleQuoted : S::DoctypeSystemIdentifierSingleQuoted;
        }
      } else if (c == '>') {
        // For example "<!DOCTYPE html PUBLIC>" forces quirks.
        error(pub ? "missing-doctype-public-identifier" : "missing-doctype-system-identifier");
        t.force_quirks = true;
        state_ = S::Data;
        emit_doctype();
      } else if (c == kEof) {
        error("eof-in-doctype");
        t.force_quirks = true;
        emit_doctype();
        emit_eof();
      } else {
        error(pub ? "missing-quote-before-doctype-public-identifier"
                  : "missing-quote-before-doctype-system-identifier");
        t.force_quirks = true;
        RECONSUME(S::BogusDoctype);
      }
      break;
    }
    case S::DoctypePublicIdentifierDoubleQuoted:
    case S::DoctypePublicIdentifierSingleQuoted:
    case S::DoctypeSystemIdentifierDoubleQuoted:
    case S::DoctypeSystemIdentifierSingleQuoted: {
      const bool pub =
          state_ == S::DoctypePublicIdentifierDoubleQuoted || state_ == S::DoctypePublicIdentifierSingleQuoted;
      const char quote =
          (state_ == S::DoctypePublicIdentifierDoubleQuoted || state_ == S::DoctypeSystemIdentifierDoubleQuoted) ? '"'
                                                                                                                 : '\'';
      std::string& id = pub ? t.public_id : t.system_id;
      if (c == quote) {
        state_ = pub ? S::AfterDoctypePublicIdentifier : S::AfterDoctypeSystemIdentifier;
      } else if (c == 0) {
        error("unexpected-null-character");
        id.append(kReplacement);
      } else if (c == '>') {
        error(pub ? "abrupt-doctype-public-identifier" : "abrupt-doctype-system-identifier");
        t.force_quirks = true;
        state_ = S::Data;
        emit_doctype();
      } else if (c == kEof) {
        error("eof-in-doctype");
        t.force_quirks = true;
        emit_doctype();
        emit_eof();
      } else {
        // Identifier characters keep their original case.
        id.push_back(static_cast<char>(c));
      }
      break;
    }
    case S::AfterDoctypePublicIdentifier:
    case S::BetweenDoctypePublicAndSystemIdentifiers: {
      // after tells whether whitespace has followed the public id yet.
      const bool after = state_ == S::AfterDoctypePublicIdentifier;
      if (is_ws(c)) {
        if (after) state_ = S::BetweenDoctypePublicAndSystemIdentifiers;
      } else if (c == '>') {
        state_ = S::Data;
        emit_doctype();
      } else if (c == '"' || c == '\'') {
        // A system id directly after the public id's closing quote is reported but accepted.
        if (after) error("missing-whitespace-between-doctype-public-and-system-identifiers");
        t.system_id.clear();
        t.system_missing = false;
        state_ = c == '"' ? S::DoctypeSystemIdentifierDoubleQuoted : S::DoctypeSystemIdentifierSingleQuoted;
      } else if (c == kEof) {
        error("eof-in-doctype");
        t.force_quirks = true;
        emit_doctype();
        emit_eof();
      } else {
        error("missing-quote-before-doctype-system-identifier");
        t.force_quirks = true;
        RECONSUME(S::BogusDoctype);
      }
      break;
    }
    case S::AfterDoctypeSystemIdentifier:
      if (is_ws(c)) {
      } else if (c == '>') {
        state_ = S::Data;
        emit_doctype();
      } else if (c == kEof) {
        error("eof-in-doctype");
        t.force_quirks = true;
        emit_doctype();
        emit_eof();
      } else {
        error("unexpected-character-after-doctype-system-identifier");
        // Extra characters after the system id do not force quirks, unlike the other paths into
        // BogusDoctype.
        RECONSUME(S::BogusDoctype);
      }
      break;
    case S::BogusDoctype:
      // Every character up to '>' or EOF is dropped; a NUL is only reported.
      if (c == '>') {
        state_ = S::Data;
        emit_doctype();
      } else if (c == kEof) {
        emit_doctype();
        emit_eof();
      } else if (c == 0) {
        error("unexpected-null-character");
      }
      break;
    default: break;
  }
}

// CDATA sections (in foreign content).
[[gnu::always_inline]] inline void Tokenizer::cdata_states(int c) {
  using S = TokenizerState;
  switch (state_) {
    case S::CdataSection:
      if (c == ']') {
        state_ = S::CdataSectionBracket;
      } else if (c == kEof) {
        error("eof-in-cdata");
        emit_eof();
      } else {
        // CDATA text goes into text_ unchanged, NUL included, and is flushed with the next token.
        text_.push_back(static_cast<char>(c));
      }
      break;
    case S::CdataSectionBracket:
      // Two brackets may be the start of the "]]>" terminator.
      if (c == ']') {
        state_ = S::CdataSectionEnd;
      } else {
        // A single ']' turns out to be text.
        text_.push_back(']');
        RECONSUME(S::CdataSection);
      }
      break;
    case S::CdataSectionEnd:
      // Each extra ']' moves the possible terminator one place right, so "a]]]>" leaves "a]" as
      // text and still ends the section.
      if (c == ']') {
        text_.push_back(']');
      } else if (c == '>') {
        // The "]]>" terminator itself never reaches text_.
        state_ = S::Data;
      } else {
        // "]]" followed by anything else is text.
        text_.append("]]");
        RECONSUME(S::CdataSection);
      }
      break;
    default: break;
  }
}

#undef RECONSUME

// One character at a time (the text, tag name and attribute value states copy whole runs): each state family
// reads `c` and moves state_ on; done_ ends the loop after the Eof token.
void Tokenizer::run() {
  using S = TokenizerState;
  while (!done_) {
    // At the end of input kEof is returned without advancing pos_, so RECONSUME of EOF needs no
    // step back and the next state reads the same EOF.
    const int c = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : kEof;
    // Each case forwards to the helper for that state's family; the helper's own switch picks the
    // state, so its default branches are never reached from here.
    switch (state_) {
      case S::Data:
      case S::Rcdata:
      case S::Rawtext:
      case S::ScriptData:
      case S::Plaintext: text_states(c); break;
      case S::TagOpen:
      case S::EndTagOpen:
      case S::TagName: tag_open_states(c); break;
      case S::RcdataLessThan:
      case S::RawtextLessThan:
      case S::RcdataEndTagOpen:
      case S::RawtextEndTagOpen:
      case S::ScriptDataEndTagOpen:
      case S::ScriptDataEscapedEndTagOpen:
      case S::RcdataEndTagName:
      case S::RawtextEndTagName:
      case S::ScriptDataEndTagName:
      case S::ScriptDataEscapedEndTagName: end_tag_in_text_states(c); break;
      case S::ScriptDataLessThan:
      case S::ScriptDataEscapeStart:
      case S::ScriptDataEscapeStartDash:
      case S::ScriptDataEscaped:
      case S::ScriptDataEscapedDash:
      case S::ScriptDataEscapedDashDash:
      case S::ScriptDataEscapedLessThan:
      case S::ScriptDataDoubleEscapeStart:
      case S::ScriptDataDoubleEscapeEnd:
      case S::ScriptDataDoubleEscaped:
      case S::ScriptDataDoubleEscapedDash:
      case S::ScriptDataDoubleEscapedDashDash:
      case S::ScriptDataDoubleEscapedLessThan: script_escape_states(c); break;
      case S::BeforeAttributeName:
      case S::AttributeName:
      case S::AfterAttributeName:
      case S::BeforeAttributeValue:
      case S::AttributeValueDoubleQuoted:
      case S::AttributeValueSingleQuoted:
      case S::AttributeValueUnquoted:
      case S::AfterAttributeValueQuoted:
      case S::SelfClosingStartTag: attribute_states(c); break;
      case S::BogusComment:
      case S::MarkupDeclarationOpen:
      case S::CommentStart:
      case S::CommentStartDash:
      case S::Comment:
      case S::CommentLessThan:
      case S::CommentLessThanBang:
      case S::CommentLessThanBangDash:
      case S::CommentLessThanBangDashDash:
      case S::CommentEndDash:
      case S::CommentEnd:
      case S::CommentEndBang: comment_states(c); break;
      case S::Doctype:
      case S::BeforeDoctypeName:
      case S::DoctypeName:
      case S::AfterDoctypeName:
      case S::AfterDoctypePublicKeyword:
      case S::BeforeDoctypePublicIdentifier:
      case S::AfterDoctypeSystemKeyword:
      case S::BeforeDoctypeSystemIdentifier:
      case S::DoctypePublicIdentifierDoubleQuoted:
      case S::DoctypePublicIdentifierSingleQuoted:
      case S::DoctypeSystemIdentifierDoubleQuoted:
      case S::DoctypeSystemIdentifierSingleQuoted:
      case S::AfterDoctypePublicIdentifier:
      case S::BetweenDoctypePublicAndSystemIdentifiers:
      case S::AfterDoctypeSystemIdentifier:
      case S::BogusDoctype: doctype_states(c); break;
      case S::CdataSection:
      case S::CdataSectionBracket:
      case S::CdataSectionEnd: cdata_states(c); break;
    }
  }
}

}  // namespace kestrane::document::detail
