/*
 * Turns CSS text into tokens one at a time, reading code points through peek_at, which maps CR LF,
 * CR and FF to one newline and NUL to U+FFFD and reports how many source bytes each code point
 * took, so pos_ stays a byte offset into the untouched text. next() looks at the first code point
 * and hands off to consume_string, consume_numeric or consume_ident_like (which may go on to
 * consume_url), or emits a one-character token. Each consumer moves pos_ itself, and next()
 * records start and end around it. The starts_* checks look ahead without moving pos_, and
 * consume_escape expects pos_ to be just past a backslash.
 */
#include "document/css/tokenizer.hpp"

#include <charconv>
#include <limits>

#include "base/ascii.hpp"
#include "base/bytes/hex.hpp"
#include "base/utf8.hpp"

namespace kestrane::document::css {
namespace {

// Sentinel above every Unicode code point, returned at or past the end of the text;
// is_non_ascii_ident excludes it because it would otherwise fall in the open range from 0x10000
// up.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_newline(char32_t c) { return c == '\n'; }
// CR and FF never reach these checks as themselves, because peek_at already reports them as '\n'.
bool is_whitespace(char32_t c) { return c == '\n' || c == '\t' || c == ' '; }
// The non-ASCII ranges follow the current CSS Syntax definition (identifier-like code points only).
bool is_non_ascii_ident(char32_t c) {
  return c == 0xB7 || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D || c == 0x203F || c == 0x2040 ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c != kEof);
}
bool is_ident_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || is_non_ascii_ident(c);
}
bool is_ident_char(char32_t c) { return is_ident_start(c) || base::is_ascii_digit(c) || c == '-'; }
bool is_non_printable(char32_t c) { return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }

}  // namespace

// At or past the end the length is 0, which peek uses to stop early; CR followed by LF reads as
// one newline two bytes long, so advancing by len skips both bytes, and bytes from 0x80 up are
// decoded by utf8_decode_one, whose movement of p gives the byte length.
char32_t CssTokenizer::peek_at(std::size_t at, std::size_t* length) const {
  std::size_t len = 1;
  char32_t c;
  if (at >= text_.size()) {
    len = 0;
    c = kEof;
  } else {
    unsigned char b = static_cast<unsigned char>(text_[at]);
    if (b < 0x80) {
      c = b;
      if (b == '\r') {
        c = '\n';
        if (at + 1 < text_.size() && text_[at + 1] == '\n') len = 2;
      } else if (b == '\f') {
        c = '\n';
      } else if (b == 0) {
        c = base::kReplacementCharacter;
      }
    } else {
      std::size_t p = at;
      c = base::utf8_decode_one(text_, p);
      len = p - at;
    }
  }
  if (length) *length = len;
  return c;
}

// Steps ahead by code points, not bytes, so after "\r\n" peek(1) is the character after the LF;
// reaching the end before `ahead` steps yields kEof.
char32_t CssTokenizer::peek(unsigned ahead) const {
  std::size_t at = pos_;
  for (unsigned i = 0; i < ahead; ++i) {
    std::size_t len;
    peek_at(at, &len);
    if (len == 0) return kEof;
    at += len;
  }
  return peek_at(at);
}

// At the end each step adds a length of 0, so advancing past the end leaves pos_ where it is.
void CssTokenizer::advance(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    std::size_t len;
    peek_at(pos_, &len);
    pos_ += len;
  }
}

// A backslash followed by a newline is not an escape; a backslash at the very end still counts as
// one, since kEof is not a newline.
bool CssTokenizer::starts_escape(std::size_t at) const {
  std::size_t len;
  if (peek_at(at, &len) != '\\') return false;
  return !is_newline(peek_at(at + len));
}

// For example "-x", "--" and "-\41" start identifiers, while "-1" and a lone "-" do not.
bool CssTokenizer::starts_identifier(std::size_t at) const {
  std::size_t len;
  char32_t first = peek_at(at, &len);
  if (first == '-') {
    std::size_t len2;
    char32_t second = peek_at(at + len, &len2);
    return is_ident_start(second) || second == '-' || starts_escape(at + len);
  }
  if (is_ident_start(first)) return true;
  return starts_escape(at);
}

// For example "+5", "-.5" and ".5" start numbers, while "+." and "." do not.
bool CssTokenizer::starts_number(std::size_t at) const {
  std::size_t len;
  char32_t first = peek_at(at, &len);
  if (first == '+' || first == '-') {
    std::size_t len2;
    char32_t second = peek_at(at + len, &len2);
    if (base::is_ascii_digit(second)) return true;
    return second == '.' && base::is_ascii_digit(peek_at(at + len + len2));
  }
  if (first == '.') return base::is_ascii_digit(peek_at(at + len));
  return base::is_ascii_digit(first);
}

// After the backslash.
char32_t CssTokenizer::consume_escape() {
  char32_t c = peek();
  if (c == kEof) return base::kReplacementCharacter;
  advance();
  if (!base::is_ascii_hex_digit(c)) return c;
  auto value = static_cast<std::uint32_t>(base::hex_digit_value(c));
  for (int i = 0; i < 5 && base::is_ascii_hex_digit(peek()); ++i) {
    value = value * 16 + static_cast<std::uint32_t>(base::hex_digit_value(peek()));
    advance();
  }
  if (is_whitespace(peek())) advance();
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return base::kReplacementCharacter;
  return value;
}

// Stops at the first code point that is neither a name character nor the start of an escape, so it
// can return an empty string; non-ASCII characters are copied as their original bytes.
std::string CssTokenizer::consume_name() {
  std::string out;
  for (;;) {
    std::size_t len;
    char32_t c = peek_at(pos_, &len);
    if (is_ident_char(c)) {
      if (c < 0x80 || c == base::kReplacementCharacter) {
        base::append_utf8(out, c);
      } else {
        out.append(text_.substr(pos_, len));
      }
      pos_ += len;
    } else if (starts_escape(pos_)) {
      advance();
      base::append_utf8(out, consume_escape());
    } else {
      return out;
    }
  }
}

// A fraction is taken only when '.' is followed by a digit, and an exponent only when 'e' is
// followed by a digit or by a sign and a digit, so "3em" stays the number 3 with the unit "em",
// and "1." stops before the dot. Either part makes the kind Number.
void CssTokenizer::consume_number(CssToken& t) {
  std::size_t begin = pos_;
  t.numeric_kind = NumericKind::Integer;
  t.sign = 0;
  if (peek() == '+' || peek() == '-') {
    t.sign = static_cast<char>(peek());
    advance();
  }
  while (base::is_ascii_digit(peek())) advance();
  if (peek() == '.' && base::is_ascii_digit(peek(1))) {
    advance(2);
    while (base::is_ascii_digit(peek())) advance();
    t.numeric_kind = NumericKind::Number;
  }
  char32_t e = peek();
  if (e == 'e' || e == 'E') {
    char32_t n1 = peek(1);
    if (base::is_ascii_digit(n1)) {
      advance(2);
      while (base::is_ascii_digit(peek())) advance();
      t.numeric_kind = NumericKind::Number;
    } else if ((n1 == '+' || n1 == '-') && base::is_ascii_digit(peek(2))) {
      advance(3);
      while (base::is_ascii_digit(peek())) advance();
      t.numeric_kind = NumericKind::Number;
    }
  }
  // The representation is ASCII; from_chars rounds correctly and takes no leading "+".
  std::string_view repr = text_.substr(begin, pos_ - begin);
  // from_chars does not accept a leading '+', so it is dropped here while the sign field keeps it.
  if (!repr.empty() && repr.front() == '+') repr.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(repr.data(), repr.data() + repr.size(), value);
  // A '-' right after the exponent marker means the magnitude was too small, giving a signed zero;
  // otherwise it was too large: "1e-999" becomes 0 and "-1e999" becomes negative infinity.
  if (ec == std::errc::result_out_of_range) {
    // Overflow saturates; underflow is zero (from_chars leaves the value unset on range errors).
    bool negative = !repr.empty() && repr.front() == '-';
    std::size_t epos = repr.find_first_of("eE");
    bool tiny = epos != std::string_view::npos && epos + 1 < repr.size() && repr[epos + 1] == '-';
    value = tiny ? (negative ? -0.0 : 0.0)
                 : (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  (void)ptr;
  t.number = value;
}

void CssTokenizer::consume_numeric(CssToken& t) {
  consume_number(t);
  // The identifier check comes before '%': "3px" becomes a Dimension with unit "px", "50%" a
  // Percentage, and a bare "3" a Number.
  if (starts_identifier(pos_)) {
    t.type = CssTokenType::Dimension;
    t.unit = consume_name();
  } else if (peek() == '%') {
    advance();
    t.type = CssTokenType::Percentage;
  } else {
    t.type = CssTokenType::Number;
  }
}

void CssTokenizer::consume_ident_like(CssToken& t) {
  t.value = consume_name();
  // Compares the resolved name, so an escaped spelling such as "u\72l" also counts as url; OR-ing
  // 0x20 folds ASCII case.
  bool is_url =
      t.value.size() == 3 && (t.value[0] | 0x20) == 'u' && (t.value[1] | 0x20) == 'r' && (t.value[2] | 0x20) == 'l';
  if (is_url && peek() == '(') {
    advance();
    std::size_t after_paren = pos_;
    while (is_whitespace(peek()) && is_whitespace(peek(1))) advance();
    char32_t a = peek();
    char32_t b = peek(1);
    // For example url( "a") becomes a Function token "url" whose range ends at the parenthesis,
    // and the space and string follow as tokens of their own.
    if (a == '"' || a == '\'' || (is_whitespace(a) && (b == '"' || b == '\''))) {
      // The white space was only looked at: it stays a token of its own.
      pos_ = after_paren;
      t.type = CssTokenType::Function;
      return;
    }
    consume_url(t);
    return;
  }
  if (peek() == '(') {
    advance();
    t.type = CssTokenType::Function;
    return;
  }
  t.type = CssTokenType::Ident;
}

// Reaching the end without ')' still yields a Url token with what was read. White space that is
// not followed by ')' or the end, a quote, '(', a non-printable character or a backslash that does
// not start an escape makes the whole token a BadUrl with an empty value.
void CssTokenizer::consume_url(CssToken& t) {
  t.value.clear();
  t.type = CssTokenType::Url;
  while (is_whitespace(peek())) advance();
  for (;;) {
    std::size_t len;
    char32_t c = peek_at(pos_, &len);
    if (c == ')') {
      pos_ += len;
      return;
    }
    if (c == kEof) return;
    if (is_whitespace(c)) {
      while (is_whitespace(peek())) advance();
      char32_t n = peek();
      if (n == ')') {
        advance();
        return;
      }
      if (n == kEof) return;
      consume_bad_url_remnants();
      t.type = CssTokenType::BadUrl;
      t.value.clear();
      return;
    }
    if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) {
      consume_bad_url_remnants();
      t.type = CssTokenType::BadUrl;
      t.value.clear();
      return;
    }
    if (c == '\\') {
      if (starts_escape(pos_)) {
        pos_ += len;
        base::append_utf8(t.value, consume_escape());
        continue;
      }
      consume_bad_url_remnants();
      t.type = CssTokenType::BadUrl;
      t.value.clear();
      return;
    }
    if (c < 0x80 || c == base::kReplacementCharacter) {
      base::append_utf8(t.value, c);
    } else {
      t.value.append(text_.substr(pos_, len));
    }
    pos_ += len;
  }
}

// Skips to just past the next ')' or to the end, consuming escapes so that an escaped ')' does not
// end the skip.
void CssTokenizer::consume_bad_url_remnants() {
  for (;;) {
    char32_t c = peek();
    if (c == kEof) return;
    if (c == ')') {
      advance();
      return;
    }
    if (starts_escape(pos_)) {
      advance();
      consume_escape();
    } else {
      advance();
    }
  }
}

// The opening quote has already been consumed. An unescaped newline makes a BadString with an
// empty value and is left unconsumed for the next token. A backslash at the end is dropped, and a
// backslash followed by a newline drops both, joining the lines.
void CssTokenizer::consume_string(CssToken& t, char32_t quote) {
  t.type = CssTokenType::String;
  for (;;) {
    std::size_t len;
    char32_t c = peek_at(pos_, &len);
    if (c == quote) {
      pos_ += len;
      return;
    }
    if (c == kEof) return;
    if (is_newline(c)) {
      t.type = CssTokenType::BadString;
      t.value.clear();
      return;
    }
    if (c == '\\') {
      std::size_t len2;
      char32_t n = peek_at(pos_ + len, &len2);
      if (n == kEof) {
        pos_ += len;
        continue;
      }
      if (is_newline(n)) {
        pos_ += len + len2;
        continue;
      }
      pos_ += len;
      base::append_utf8(t.value, consume_escape());
      continue;
    }
    if (c < 0x80 || c == base::kReplacementCharacter) {
      base::append_utf8(t.value, c);
    } else {
      t.value.append(text_.substr(pos_, len));
    }
    pos_ += len;
  }
}

CssToken CssTokenizer::next() {
  CssToken t;
  t.start = pos_;
  std::size_t len;
  char32_t c = peek_at(pos_, &len);
  auto single = [&](CssTokenType type) {
    pos_ += len;
    t.type = type;
  };
  auto delim = [&] {
    if (c < 0x80 || c == base::kReplacementCharacter) {
      base::append_utf8(t.value, c);
    } else {
      t.value.assign(text_.substr(pos_, len));
    }
    pos_ += len;
    t.type = CssTokenType::Delim;
  };

  if (c == kEof) {
    t.type = CssTokenType::Eof;
  } else if (c == '/' && peek(1) == '*') {
    // An unterminated comment runs to the end of the text.
    std::size_t close = text_.find("*/", pos_ + 2);
    pos_ = close == std::string_view::npos ? text_.size() : close + 2;
    t.type = CssTokenType::Comment;
  } else if (is_whitespace(c)) {
    while (is_whitespace(peek())) advance();
    t.type = CssTokenType::Whitespace;
  } else if (c == '"' || c == '\'') {
    pos_ += len;
    consume_string(t, c);
  } else if (c == '#') {
    std::size_t after = pos_ + len;
    // "#1a" is still a Hash, but hash_is_id is false because a digit cannot start an identifier;
    // "#a" is an id hash.
    if (is_ident_char(peek_at(after)) || starts_escape(after)) {
      pos_ = after;
      t.type = CssTokenType::Hash;
      t.hash_is_id = starts_identifier(pos_);
      t.value = consume_name();
    } else {
      delim();
    }
  } else if (c == '(') {
    single(CssTokenType::LeftParen);
  } else if (c == ')') {
    single(CssTokenType::RightParen);
  } else if (c == '+' || c == '.') {
    if (starts_number(pos_)) {
      consume_numeric(t);
    } else {
      delim();
    }
  } else if (c == ',') {
    single(CssTokenType::Comma);
  } else if (c == '-') {
    if (starts_number(pos_)) {
      consume_numeric(t);
    } else if (peek(1) == '-' && peek(2) == '>') {
      advance(3);
      t.type = CssTokenType::Cdc;
    } else if (starts_identifier(pos_)) {
      consume_ident_like(t);
    } else {
      delim();
    }
  } else if (c == ':') {
    single(CssTokenType::Colon);
  } else if (c == ';') {
    single(CssTokenType::Semicolon);
  } else if (c == '<') {
    if (peek(1) == '!' && peek(2) == '-' && peek(3) == '-') {
      advance(4);
      t.type = CssTokenType::Cdo;
    } else {
      delim();
    }
  } else if (c == '@') {
    std::size_t after = pos_ + len;
    // "@media" becomes an at-keyword "media"; an '@' not followed by an identifier start is a
    // delimiter.
    if (starts_identifier(after)) {
      pos_ = after;
      t.type = CssTokenType::AtKeyword;
      t.value = consume_name();
    } else {
      delim();
    }
  } else if (c == '[') {
    single(CssTokenType::LeftSquare);
  } else if (c == '\\') {
    // A backslash followed by a newline is not an escape and becomes a '\' delimiter.
    if (starts_escape(pos_)) {
      consume_ident_like(t);
    } else {
      delim();
    }
  } else if (c == ']') {
    single(CssTokenType::RightSquare);
  } else if (c == '{') {
    single(CssTokenType::LeftCurly);
  } else if (c == '}') {
    single(CssTokenType::RightCurly);
  } else if (base::is_ascii_digit(c)) {
    consume_numeric(t);
  } else if (is_ident_start(c)) {
    consume_ident_like(t);
  } else {
    delim();
  }
  t.end = pos_;
  return t;
}

// The strings match the corpus type names that the conformance test compares; the final return
// covers values outside the enumerators.
std::string_view css_token_type_name(CssTokenType type) {
  switch (type) {
    case CssTokenType::Ident: return "ident-token";
    case CssTokenType::Function: return "function-token";
    case CssTokenType::AtKeyword: return "at-keyword-token";
    case CssTokenType::Hash: return "hash-token";
    case CssTokenType::String: return "string-token";
    case CssTokenType::BadString: return "bad-string-token";
    case CssTokenType::Url: return "url-token";
    case CssTokenType::BadUrl: return "bad-url-token";
    case CssTokenType::Delim: return "delim-token";
    case CssTokenType::Number: return "number-token";
    case CssTokenType::Percentage: return "percentage-token";
    case CssTokenType::Dimension: return "dimension-token";
    case CssTokenType::Whitespace: return "whitespace-token";
    case CssTokenType::Comment: return "comment";
    case CssTokenType::Cdo: return "CDO-token";
    case CssTokenType::Cdc: return "CDC-token";
    case CssTokenType::Colon: return "colon-token";
    case CssTokenType::Semicolon: return "semicolon-token";
    case CssTokenType::Comma: return "comma-token";
    case CssTokenType::LeftSquare: return "[-token";
    case CssTokenType::RightSquare: return "]-token";
    case CssTokenType::LeftParen: return "(-token";
    case CssTokenType::RightParen: return ")-token";
    case CssTokenType::LeftCurly: return "{-token";
    case CssTokenType::RightCurly: return "}-token";
    case CssTokenType::Eof: return "EOF-token";
  }
  return "";
}

}  // namespace kestrane::document::css
