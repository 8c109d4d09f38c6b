/*
 * Decides whether a stylesheet parses without any error recovery and, if it does, lists its
 * @import targets and url references. The text is first tokenized into a compact array without
 * comments or white space, in which each opening bracket records the index of its closer. run()
 * then walks that array with a stack of token ranges, each tagged with the body it holds, jumping
 * over whole blocks by their matched indexes. Any refusal returns nullopt at once; otherwise the
 * dependencies come out in document order.
 */
#include "document/css/strict_parser.hpp"

#include <algorithm>
#include <cstdint>

#include "base/ascii.hpp"
#include "document/css/tokenizer.hpp"

namespace kestrane::document::css {
namespace {

using T = CssTokenType;

// Function and LeftParen both close with RightParen.
bool opens(T t) { return t == T::Function || t == T::LeftParen || t == T::LeftSquare || t == T::LeftCurly; }
T closer_of(T t) {
  if (t == T::LeftSquare) return T::RightSquare;
  if (t == T::LeftCurly) return T::RightCurly;
  return T::RightParen;
}
bool closes(T t) { return t == T::RightParen || t == T::RightSquare || t == T::RightCurly; }

// Skip marks at-rule blocks whose contents are jumped over, with no check beyond bracket matching
// and no dependencies taken.
enum class Body { Rules, Declarations, Skip };

// Names arrive lowercased; any name in neither list, such as "font-feature-values", is Skip.
Body body_of_at_rule(const std::string& name) {
  static constexpr std::string_view kRuleLists[] = {
      "media", "supports",       "document",  "-moz-document",     "layer",          "container",
      "scope", "starting-style", "keyframes", "-webkit-keyframes", "-moz-keyframes", "-o-keyframes"};
  static constexpr std::string_view kDeclarations[] = {
      "font-face", "page",       "property",  "counter-style", "font-palette-values", "viewport",    "-ms-viewport",
      "top-left",  "top-center", "top-right", "bottom-left",   "bottom-center",       "bottom-right"};
  if (std::find(std::begin(kRuleLists), std::end(kRuleLists), name) != std::end(kRuleLists)) return Body::Rules;
  if (std::find(std::begin(kDeclarations), std::end(kDeclarations), name) != std::end(kDeclarations)) {
    return Body::Declarations;
  }
  return Body::Skip;
}

class Parser {
 public:
  explicit Parser(std::string_view css) : css_(css) {}

  std::optional<std::vector<CssDependency>> run() {
    if (!tokenize()) return std::nullopt;
    struct Context {
      Body body;
      std::size_t pos;
      std::size_t end;
      bool top;
    };
    // The outermost range covers all tokens; `top` admits CDO and CDC tokens only there.
    std::vector<Context> stack{Context{Body::Rules, 0, tokens_.size(), true}};
    while (!stack.empty()) {
      Context& c = stack.back();
      while (c.top && c.pos < c.end && (type(c.pos) == T::Cdo || type(c.pos) == T::Cdc)) ++c.pos;
      if (c.pos >= c.end) {
        stack.pop_back();
        continue;
      }
      const T t = type(c.pos);
      // Stray semicolons between declarations are allowed, as in "a{color:red;;}".
      if (c.body == Body::Declarations && t == T::Semicolon) {
        ++c.pos;
        continue;
      }
      if (t == T::AtKeyword) {
        std::string name = base::ascii_lower(value(c.pos));
        std::size_t prelude = c.pos + 1;
        std::size_t stop = find_at_level(prelude, c.end, true);
        if (stop < c.end && type(stop) == T::LeftCurly) {
          // These three at-rules must not take a block.
          if (name == "import" || name == "charset" || name == "namespace") return std::nullopt;
          Body body = body_of_at_rule(name);
          std::size_t close = tokens_[stop].match;
          // c.pos is advanced before push_back because the push may reallocate the stack and leave
          // `c` dangling.
          c.pos = close + 1;
          if (body != Body::Skip) stack.push_back(Context{body, stop + 1, close, false});
          continue;
        }
        // A block-less @import needs a target, while other block-less at-rules such as @charset
        // pass unchecked; a missing final ";" is allowed, since stop is then end.
        if (name == "import" && !import_target(prelude, stop)) return std::nullopt;
        c.pos = stop < c.end ? stop + 1 : stop;
        continue;
      }
      // Only an identifier followed by a colon in a declaration body is a declaration; anything
      // else there, like "&:hover{b:c}", is tried as a nested rule.
      if (c.body == Body::Declarations && t == T::Ident && c.pos + 1 < c.end && type(c.pos + 1) == T::Colon) {
        std::size_t stop = find_at_level(c.pos, c.end, false);
        if (!declaration(c.pos, stop)) return std::nullopt;
        c.pos = stop < c.end ? stop + 1 : stop;
        continue;
      }
      // A qualified rule (a style rule, a nested rule or a keyframe): a prelude and a declaration block.
      std::size_t stop = find_at_level(c.pos, c.end, true);
      // Refused without a block or with an empty prelude, so "a" and "{}" both fail.
      if (stop >= c.end || type(stop) != T::LeftCurly || stop == c.pos) return std::nullopt;
      std::size_t close = tokens_[stop].match;
      c.pos = close + 1;
      stack.push_back(Context{Body::Declarations, stop + 1, close, false});
    }
    return std::move(deps_);
  }

 private:
  // Sentinel for tokens that keep no text; value() maps it to an empty string.
  static constexpr std::uint32_t kNoValue = 0xFFFFFFFF;
  // Deeper nesting is refused rather than held.
  static constexpr std::size_t kMaxNesting = 1024;

  struct Tok {
    T type;
    std::uint32_t value;  // index into values_, or kNoValue
    std::size_t match;    // for an opening token, the index of its closer
  };

  T type(std::size_t i) const { return tokens_[i].type; }
  const std::string& value(std::size_t i) const {
    static const std::string empty;
    return tokens_[i].value == kNoValue ? empty : values_[tokens_[i].value];
  }

  // Comments and white space are dropped (the grammar below never needs them); brackets are matched. A bad
  // token, an unclosed comment, a stray closer, an unclosed block or nesting deeper than kMaxNesting refuses
  // the sheet. Only names, strings and delimiters keep their text.
  bool tokenize() {
    CssTokenizer tokenizer(css_);
    std::vector<std::size_t> open;
    for (CssToken t = tokenizer.next(); t.type != T::Eof; t = tokenizer.next()) {
      if (t.type == T::Comment) {
        if (t.end - t.start < 4 || css_.substr(t.end - 2, 2) != "*/") return false;
        continue;
      }
      if (t.type == T::Whitespace) continue;
      if (t.type == T::BadString || t.type == T::BadUrl) return false;
      std::size_t index = tokens_.size();
      if (opens(t.type)) {
        if (open.size() >= kMaxNesting) return false;
        open.push_back(index);
      } else if (closes(t.type)) {
        // A closer must match the innermost opener: in "a{b:c}}" the second } finds nothing open.
        if (open.empty() || closer_of(tokens_[open.back()].type) != t.type) return false;
        tokens_[open.back()].match = index;
        open.pop_back();
      }
      Tok tok{t.type, kNoValue, 0};
      if (t.type == T::Ident || t.type == T::Function || t.type == T::AtKeyword || t.type == T::String ||
          t.type == T::Url || t.type == T::Delim) {
        if (values_.size() >= kNoValue) return false;
        tok.value = static_cast<std::uint32_t>(values_.size());
        values_.push_back(std::move(t.value));
      }
      tokens_.push_back(tok);
    }
    // Blocks still open at the end, as in "a{color:red", refuse the sheet.
    return open.empty();
  }

  // The first ";" (or "{" when `curly_ends`) at this level, jumping over nested blocks; `end` if none.
  std::size_t find_at_level(std::size_t pos, std::size_t end, bool curly_ends) const {
    while (pos < end) {
      T t = type(pos);
      if (t == T::Semicolon) return pos;
      if (t == T::LeftCurly && curly_ends) return pos;
      // Jumping by match relies on tokenize having set it for every opener.
      pos = opens(t) ? tokens_[pos].match + 1 : pos + 1;
    }
    return end;
  }

  // `pos` is the property name, followed by the colon.
  bool declaration(std::size_t pos, std::size_t end) {
    bool custom = value(pos).starts_with("--");
    pos += 2;
    std::size_t value_end = end;
    // A trailing "!" and "important" pair (case-insensitive) is cut from the value, so
    // "a{color:!important}" is left empty and refused.
    if (value_end >= pos + 2 && type(value_end - 1) == T::Ident &&
        base::ascii_lower(value(value_end - 1)) == "important" && type(value_end - 2) == T::Delim &&
        value(value_end - 2) == "!") {
      value_end -= 2;
    }
    // Custom properties may be empty; others need a value.
    if (value_end == pos && !custom) return false;
    collect_value_dependencies(pos, value_end);
    return true;
  }

  // Collects url tokens anywhere, the string directly inside url(...), and strings whose innermost
  // open function is image-set; any other function or bracket pushes false, so strings nested in
  // it are not taken.
  void collect_value_dependencies(std::size_t pos, std::size_t end) {
    // One flag per open function or block: whether it is an image-set.
    std::vector<bool> image_set;
    for (std::size_t i = pos; i < end; ++i) {
      const T t = type(i);
      bool inside_image_set = !image_set.empty() && image_set.back();
      if (t == T::Url || (t == T::String && inside_image_set)) {
        deps_.push_back({CssDependency::Kind::Url, value(i)});
      } else if (t == T::Function) {
        std::string name = base::ascii_lower(value(i));
        if (name == "url") {
          // Only a String directly after url( counts; i then jumps to the closer, skipping the
          // contents.
          if (i + 1 < tokens_[i].match && type(i + 1) == T::String) {
            deps_.push_back({CssDependency::Kind::Url, value(i + 1)});
          }
          i = tokens_[i].match;
          continue;
        }
        image_set.push_back(name == "image-set" || name == "-webkit-image-set");
      } else if (opens(t)) {
        image_set.push_back(false);
      } else if (closes(t) && !image_set.empty()) {
        image_set.pop_back();
      }
    }
  }

  bool import_target(std::size_t pos, std::size_t end) {
    if (pos >= end) return false;
    const T t = type(pos);
    // The first prelude token must be the target; later tokens such as "screen" in "@import
    // url('i.css') screen" are ignored.
    if (t == T::String || t == T::Url) {
      deps_.push_back({CssDependency::Kind::Import, value(pos)});
      return true;
    }
    if (t == T::Function && base::ascii_lower(value(pos)) == "url" && pos + 1 < tokens_[pos].match &&
        type(pos + 1) == T::String) {
      deps_.push_back({CssDependency::Kind::Import, value(pos + 1)});
      return true;
    }
    return false;
  }

  std::string_view css_;
  std::vector<Tok> tokens_;
  std::vector<std::string> values_;
  std::vector<CssDependency> deps_;
};

}  // namespace

std::optional<std::vector<CssDependency>> parse_css_dependencies(std::string_view css) { return Parser(css).run(); }

// Drops the kinds, keeping the values in document order.
std::optional<std::vector<std::string>> typed_css_dependencies(std::string_view css) {
  auto deps = parse_css_dependencies(css);
  if (!deps) return std::nullopt;
  std::vector<std::string> urls;
  urls.reserve(deps->size());
  for (CssDependency& d : *deps) urls.push_back(std::move(d.url));
  return urls;
}

}  // namespace kestrane::document::css
