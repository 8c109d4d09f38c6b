#include "document/css/strict_parser.hpp"

#include <algorithm>
#include <cstdint>

#include "document/css/tokenizer.hpp"

namespace kestrane::document::css {
namespace {

using T = CssTokenType;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

bool opens(T t) { return t == T::Function || t == T::LeftParen || t == T::LeftSquare || t == T::LeftCurly; }
T closer_of(T t) {
  if (t == T::LeftSquare) return T::RightSquare;
  if (t == T::LeftCurly) return T::RightCurly;
  return T::RightParen;
}
bool closes(T t) { return t == T::RightParen || t == T::RightSquare || t == T::RightCurly; }

enum class Body { Rules, Declarations, Skip };

Body body_of_at_rule(const std::string& name) {
  static constexpr std::string_view kRuleLists[] = {"media", "supports", "document", "-moz-document", "layer",
                                                    "container", "scope", "starting-style", "keyframes",
                                                    "-webkit-keyframes", "-moz-keyframes", "-o-keyframes"};
  static constexpr std::string_view kDeclarations[] = {"font-face", "page", "property", "counter-style",
                                                       "font-palette-values", "viewport", "-ms-viewport",
                                                       "top-left", "top-center", "top-right", "bottom-left",
                                                       "bottom-center", "bottom-right"};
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
    std::vector<Context> stack{Context{Body::Rules, 0, tokens_.size(), true}};
    while (!stack.empty()) {
      Context& c = stack.back();
      skip_trivia(c.pos, c.end, c.top);
      if (c.pos >= c.end) {
        stack.pop_back();
        continue;
      }
      const CssToken& t = tokens_[c.pos];
      if (c.body == Body::Declarations && t.type == T::Semicolon) {
        ++c.pos;
        continue;
      }
      if (t.type == T::AtKeyword) {
        std::string name = lower(t.value);
        std::size_t prelude = c.pos + 1;
        std::size_t stop = find_at_level(prelude, c.end, true);
        if (stop < c.end && tokens_[stop].type == T::LeftCurly) {
          if (name == "import" || name == "charset" || name == "namespace") return std::nullopt;
          Body body = body_of_at_rule(name);
          std::size_t close = match_[stop];
          c.pos = close + 1;
          if (body != Body::Skip) stack.push_back(Context{body, stop + 1, close, false});
          continue;
        }
        if (name == "import" && !import_target(prelude, stop)) return std::nullopt;
        c.pos = stop < c.end ? stop + 1 : stop;
        continue;
      }
      if (c.body == Body::Declarations && t.type == T::Ident && is_declaration(c.pos, c.end)) {
        std::size_t stop = find_at_level(c.pos, c.end, false);
        if (!declaration(c.pos, stop)) return std::nullopt;
        c.pos = stop < c.end ? stop + 1 : stop;
        continue;
      }
      // A qualified rule (a style rule, a nested rule or a keyframe): a prelude and a declaration block.
      std::size_t stop = find_at_level(c.pos, c.end, true);
      if (stop >= c.end || tokens_[stop].type != T::LeftCurly || !has_content(c.pos, stop)) return std::nullopt;
      std::size_t close = match_[stop];
      c.pos = close + 1;
      stack.push_back(Context{Body::Declarations, stop + 1, close, false});
    }
    return std::move(deps_);
  }

 private:
  // Comments dropped; brackets matched; any bad token, stray closer or unclosed block refuses the sheet.
  bool tokenize() {
    CssTokenizer tokenizer(css_);
    std::vector<std::size_t> open;
    for (CssToken t = tokenizer.next(); t.type != T::Eof; t = tokenizer.next()) {
      if (t.type == T::Comment) continue;
      if (t.type == T::BadString || t.type == T::BadUrl) return false;
      std::size_t index = tokens_.size();
      if (opens(t.type)) {
        open.push_back(index);
      } else if (closes(t.type)) {
        if (open.empty() || closer_of(tokens_[open.back()].type) != t.type) return false;
        match_[open.back()] = index;
        open.pop_back();
      }
      tokens_.push_back(std::move(t));
      match_.push_back(0);
    }
    return open.empty();
  }

  void skip_trivia(std::size_t& pos, std::size_t end, bool top) const {
    while (pos < end && (tokens_[pos].type == T::Whitespace ||
                         (top && (tokens_[pos].type == T::Cdo || tokens_[pos].type == T::Cdc)))) {
      ++pos;
    }
  }

  // The first ";" (or "{" when `curly_ends`) at this level, jumping over nested blocks; `end` if none.
  std::size_t find_at_level(std::size_t pos, std::size_t end, bool curly_ends) const {
    while (pos < end) {
      T type = tokens_[pos].type;
      if (type == T::Semicolon) return pos;
      if (type == T::LeftCurly && curly_ends) return pos;
      pos = opens(type) ? match_[pos] + 1 : pos + 1;
    }
    return end;
  }

  bool has_content(std::size_t pos, std::size_t end) const {
    for (; pos < end; ++pos) {
      if (tokens_[pos].type != T::Whitespace) return true;
    }
    return false;
  }

  // An identifier, white space, then a colon.
  bool is_declaration(std::size_t pos, std::size_t end) const {
    ++pos;
    while (pos < end && tokens_[pos].type == T::Whitespace) ++pos;
    return pos < end && tokens_[pos].type == T::Colon;
  }

  bool declaration(std::size_t pos, std::size_t end) {
    bool custom = tokens_[pos].value.starts_with("--");
    while (tokens_[pos].type != T::Colon) ++pos;
    ++pos;
    // The value without "!important" and white space must not be empty.
    std::size_t value_end = end;
    while (value_end > pos && tokens_[value_end - 1].type == T::Whitespace) --value_end;
    if (value_end > pos && tokens_[value_end - 1].type == T::Ident && lower(tokens_[value_end - 1].value) == "important") {
      std::size_t bang = value_end - 1;
      while (bang > pos && tokens_[bang - 1].type == T::Whitespace) --bang;
      if (bang > pos && tokens_[bang - 1].type == T::Delim && tokens_[bang - 1].value == "!") value_end = bang - 1;
    }
    // Custom properties may be empty; others need a value.
    if (!has_content(pos, value_end) && !custom) return false;
    collect_value_dependencies(pos, value_end);
    return true;
  }

  void collect_value_dependencies(std::size_t pos, std::size_t end) {
    // One flag per open function or block: whether it is an image-set.
    std::vector<bool> image_set;
    for (std::size_t i = pos; i < end; ++i) {
      const CssToken& t = tokens_[i];
      bool inside_image_set = !image_set.empty() && image_set.back();
      if (t.type == T::Url) {
        deps_.push_back({CssDependency::Kind::Url, t.value});
      } else if (t.type == T::String && inside_image_set) {
        deps_.push_back({CssDependency::Kind::Url, t.value});
      } else if (t.type == T::Function) {
        std::string name = lower(t.value);
        if (name == "url") {
          std::size_t a = i + 1;
          while (a < match_[i] && tokens_[a].type == T::Whitespace) ++a;
          if (a < match_[i] && tokens_[a].type == T::String) deps_.push_back({CssDependency::Kind::Url, tokens_[a].value});
          i = match_[i];
          continue;
        }
        image_set.push_back(name == "image-set" || name == "-webkit-image-set");
      } else if (opens(t.type)) {
        image_set.push_back(false);
      } else if (closes(t.type) && !image_set.empty()) {
        image_set.pop_back();
      }
    }
  }

  bool import_target(std::size_t pos, std::size_t end) {
    while (pos < end && tokens_[pos].type == T::Whitespace) ++pos;
    if (pos >= end) return false;
    const CssToken& t = tokens_[pos];
    if (t.type == T::String || t.type == T::Url) {
      deps_.push_back({CssDependency::Kind::Import, t.value});
      return true;
    }
    if (t.type == T::Function && lower(t.value) == "url") {
      std::size_t a = pos + 1;
      while (a < match_[pos] && tokens_[a].type == T::Whitespace) ++a;
      if (a < match_[pos] && tokens_[a].type == T::String) {
        deps_.push_back({CssDependency::Kind::Import, tokens_[a].value});
        return true;
      }
    }
    return false;
  }

  std::string_view css_;
  std::vector<CssToken> tokens_;
  std::vector<std::size_t> match_;  // for an opening token, the index of its closer
  std::vector<CssDependency> deps_;
};

}  // namespace

std::optional<std::vector<CssDependency>> parse_css_dependencies(std::string_view css) { return Parser(css).run(); }

std::optional<std::vector<std::string>> typed_css_dependencies(std::string_view css) {
  auto deps = parse_css_dependencies(css);
  if (!deps) return std::nullopt;
  std::vector<std::string> urls;
  urls.reserve(deps->size());
  for (CssDependency& d : *deps) urls.push_back(std::move(d.url));
  return urls;
}

}  // namespace kestrane::document::css
