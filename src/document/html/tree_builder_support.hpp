// Small token helpers shared by the tree builder's files (internal to the HTML parser).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "document/html/tags.hpp"
#include "document/html/tokenizer.hpp"

namespace kestrane::document::detail {

// Linear scan; an empty list gives false.
inline bool one_of(Tag t, std::initializer_list<Tag> tags) {
  for (Tag x : tags) {
    if (x == t) return true;
  }
  return false;
}

inline bool has_attribute(const Token& t, std::string_view name) {
  for (const auto& a : t.attrs) {
    if (a.name == name) return true;
  }
  return false;
}

// Points to the first value whose name matches exactly, or is nullptr. The pointer is valid only
// while the token and its attribute list are unchanged.
inline const std::string* token_attribute(const Token& t, std::string_view name) {
  for (const auto& a : t.attrs) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

// A synthetic token with no attributes, named by tag_string.
inline Token make_tag(TokenType type, Tag tag) {
  Token t;
  t.type = type;
  t.name = tag_string(tag);
  t.tag = tag;
  return t;
}

}  // namespace kestrane::document::detail
