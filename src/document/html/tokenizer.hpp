// HTML tokenizer (WHATWG state machine) over preprocessed UTF-8 input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "document/html/tags.hpp"

namespace kestrane::document::detail {

enum class TokenType : std::uint8_t { Doctype, StartTag, EndTag, Comment, Eof };

struct TokenAttribute {
  std::string name;
  std::string value;
};

struct Token {
  TokenType type = TokenType::Eof;
  std::string name;         // tag or doctype name
  Tag tag = Tag::kUnknown;  // the tag of `name` (start and end tags)
  std::vector<TokenAttribute> attrs;
  bool self_closing = false;
  bool name_missing = true;  // doctype
  bool public_missing = true;
  bool system_missing = true;
  bool force_quirks = false;
  std::string public_id;
  std::string system_id;
  std::string data;  // comment text
};

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  // A run of character tokens (may hold U+0000 from the data state).
  virtual void characters(std::string_view text) = 0;
  virtual void token(Token& token) = 0;
  // True when the adjusted current node is not an HTML element (CDATA sections are allowed).
  virtual bool foreign_content() { return false; }
  virtual void parse_error(std::string_view code) { (void)code; }
};

enum class TokenizerState : std::uint8_t {
  Data,
  Rcdata,
  Rawtext,
  ScriptData,
  Plaintext,
  TagOpen,
  EndTagOpen,
  TagName,
  RcdataLessThan,
  RcdataEndTagOpen,
  RcdataEndTagName,
  RawtextLessThan,
  RawtextEndTagOpen,
  RawtextEndTagName,
  ScriptDataLessThan,
  ScriptDataEndTagOpen,
  ScriptDataEndTagName,
  ScriptDataEscapeStart,
  ScriptDataEscapeStartDash,
  ScriptDataEscaped,
  ScriptDataEscapedDash,
  ScriptDataEscapedDashDash,
  ScriptDataEscapedLessThan,
  ScriptDataEscapedEndTagOpen,
  ScriptDataEscapedEndTagName,
  ScriptDataDoubleEscapeStart,
  ScriptDataDoubleEscaped,
  ScriptDataDoubleEscapedDash,
  ScriptDataDoubleEscapedDashDash,
  ScriptDataDoubleEscapedLessThan,
  ScriptDataDoubleEscapeEnd,
  BeforeAttributeName,
  AttributeName,
  AfterAttributeName,
  BeforeAttributeValue,
  AttributeValueDoubleQuoted,
  AttributeValueSingleQuoted,
  AttributeValueUnquoted,
  AfterAttributeValueQuoted,
  SelfClosingStartTag,
  BogusComment,
  MarkupDeclarationOpen,
  CommentStart,
  CommentStartDash,
  Comment,
  CommentLessThan,
  CommentLessThanBang,
  CommentLessThanBangDash,
  CommentLessThanBangDashDash,
  CommentEndDash,
  CommentEnd,
  CommentEndBang,
  Doctype,
  BeforeDoctypeName,
  DoctypeName,
  AfterDoctypeName,
  AfterDoctypePublicKeyword,
  BeforeDoctypePublicIdentifier,
  DoctypePublicIdentifierDoubleQuoted,
  DoctypePublicIdentifierSingleQuoted,
  AfterDoctypePublicIdentifier,
  BetweenDoctypePublicAndSystemIdentifiers,
  AfterDoctypeSystemKeyword,
  BeforeDoctypeSystemIdentifier,
  DoctypeSystemIdentifierDoubleQuoted,
  DoctypeSystemIdentifierSingleQuoted,
  AfterDoctypeSystemIdentifier,
  BogusDoctype,
  CdataSection,
  CdataSectionBracket,
  CdataSectionEnd,
};

// Decodes bytes as UTF-8 (malformed sequences become U+FFFD) and normalises CR LF and lone CR to LF.
// A byte-order mark is the decoder's business and is dropped before this.
std::string preprocess_input(std::string_view bytes);
// The length of the longest prefix that preprocessing leaves as it is (well-formed UTF-8 without CR): when
// it is the whole input, the input can be tokenized without a copy.
std::size_t preprocessed_prefix(std::string_view bytes);

class Tokenizer {
 public:
  // `input` must be preprocessed (see preprocess_input) and outlive the tokenizer.
  Tokenizer(std::string_view input, TokenSink& sink) : in_(input), sink_(sink) {}

  void set_state(TokenizerState s) { state_ = s; }
  void set_last_start_tag(std::string_view name) { last_start_tag_ = name; }
  // Runs to the end of input (the last token is Eof).
  void run();

 private:
  // The states in families, one function each: `c` is the character just consumed (kEof at the end).
  void text_states(int c);
  void tag_open_states(int c);
  void end_tag_in_text_states(int c);
  void script_escape_states(int c);
  void attribute_states(int c);
  void comment_states(int c);
  void doctype_states(int c);
  void cdata_states(int c);

  std::string& cur_attr_name() { return tok_.attrs.back().name; }
  std::string& cur_attr_value() { return tok_.attrs.back().value; }
  void new_doctype() {
    tok_.name.clear();
    tok_.public_id.clear();
    tok_.system_id.clear();
    tok_.name_missing = tok_.public_missing = tok_.system_missing = true;
    tok_.force_quirks = false;
  }
  void new_comment(std::string_view s) { tok_.data.assign(s); }

  bool at_end() const { return pos_ >= in_.size(); }
  void error(std::string_view code) { sink_.parse_error(code); }
  void flush_text();
  void emit_tag();
  void emit_comment();
  void emit_doctype();
  void emit_eof();
  void start_tag(TokenType type);
  void start_attribute();
  bool appropriate_end_tag() const { return tok_.name == last_start_tag_; }
  // Consumes a character reference after "&" (pos_ is just past it). Appends the replacement to `out` and
  // returns true, or returns false having consumed nothing (the caller appends "&").
  bool char_ref(std::string& out, bool in_attribute);
  bool match_ci(std::string_view word) const;

  std::string_view in_;
  TokenSink& sink_;
  std::size_t pos_ = 0;
  TokenizerState state_ = TokenizerState::Data;
  std::string text_;
  std::string temp_;
  std::string last_start_tag_;
  Token tok_;
  bool attr_open_ = false;
  bool done_ = false;
};

using ::kestrane::base::append_utf8;

}  // namespace kestrane::document::detail
