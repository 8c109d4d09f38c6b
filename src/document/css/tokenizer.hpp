// CSS Syntax Level 3 tokenizer over the original text, with byte ranges.
//
// The text is read as the standard's preprocessed stream would be (CR LF, CR and FF are one newline,
// NUL and ill-formed UTF-8 read as U+FFFD) without rewriting it, so every token's [start, end) is a
// half-open byte range into the text handed in: stylesheets are rewritten by replacing ranges, never
// reprinted. Comments are returned as tokens (the standard drops them) so callers can see every byte.
// Blocks are not grouped here: callers match brackets themselves, with an explicit stack.
//
//   CssTokenizer tokens(text);
//   for (CssToken t = tokens.next(); t.type != CssTokenType::Eof; t = tokens.next()) { ... }
//
// Tokenizing never fails: malformed input yields bad-string and bad-url tokens or delimiters.
// Thread safety: a tokenizer is used by one thread; it only reads the text, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane::document::css {

enum class CssTokenType : std::uint8_t {
  Ident,
  Function,
  AtKeyword,
  Hash,
  String,
  BadString,
  Url,
  BadUrl,
  Delim,
  Number,
  Percentage,
  Dimension,
  Whitespace,
  Comment,
  Cdo,
  Cdc,
  Colon,
  Semicolon,
  Comma,
  LeftSquare,
  RightSquare,
  LeftParen,
  RightParen,
  LeftCurly,
  RightCurly,
  Eof,
};

enum class NumericKind : std::uint8_t { Integer, Number };

struct CssToken {
  CssTokenType type = CssTokenType::Eof;
  std::size_t start = 0;
  std::size_t end = 0;
  // Escapes resolved: the name of an ident, function (without "("), at-keyword (without "@") or hash
  // (without "#"); the contents of a string or url; the code point of a delimiter.
  std::string value;
  // Number, percentage and dimension tokens.
  double number = 0;
  NumericKind numeric_kind = NumericKind::Integer;
  char sign = 0;            // '+', '-' or 0 when the number had no sign
  std::string unit;         // dimension tokens
  bool hash_is_id = false;  // hash tokens whose name would start an identifier
};

class CssTokenizer {
 public:
  explicit CssTokenizer(std::string_view text) : text_(text) {}

  // The next token; Eof (an empty range at the end) once the text is used up, and on every call after.
  CssToken next();
  // Byte offset of the next token's start.
  std::size_t position() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  // The code point at `at` as the preprocessed stream has it, and the bytes it takes.
  char32_t peek_at(std::size_t at, std::size_t* length = nullptr) const;
  char32_t peek(unsigned ahead = 0) const;
  void advance(unsigned count = 1);
  bool starts_escape(std::size_t at) const;
  bool starts_identifier(std::size_t at) const;
  bool starts_number(std::size_t at) const;
  char32_t consume_escape();
  std::string consume_name();
  void consume_number(CssToken& t);
  void consume_numeric(CssToken& t);
  void consume_ident_like(CssToken& t);
  void consume_url(CssToken& t);
  void consume_bad_url_remnants();
  void consume_string(CssToken& t, char32_t quote);

  std::string_view text_;
  std::size_t pos_ = 0;
};

// "ident-token", "function-token", ... as the conformance corpus names the types.
std::string_view css_token_type_name(CssTokenType type);

}  // namespace kestrane::document::css
