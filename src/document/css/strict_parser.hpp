// A strict stylesheet parser that lists a stylesheet's dependencies: the second opinion on the token scan.
//
// It parses rules, at-rules (nested rule lists, declaration lists, keyframes) and declarations without
// error recovery: a bad string or bad url, an unbalanced bracket, a block left open at the end, a
// declaration without a value or a rule without a block refuses the whole sheet. Dependencies are @import
// targets and the url()s and image-set() strings of declaration values; url()s elsewhere (such as
// @namespace) are not dependencies in this view. Blocks are walked with an explicit stack.
// Thread safety: pure functions; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::document::css {

struct CssDependency {
  enum class Kind { Import, Url };
  Kind kind;
  std::string url;  // escapes resolved, untrimmed
};

// nullopt when the sheet does not parse.
std::optional<std::vector<CssDependency>> parse_css_dependencies(std::string_view css);

// The URL texts of parse_css_dependencies, in sheet order; nullopt when the sheet does not parse.
std::optional<std::vector<std::string>> typed_css_dependencies(std::string_view css);

}  // namespace kestrane::document::css
