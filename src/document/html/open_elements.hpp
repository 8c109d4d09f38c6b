// The stack of open elements of HTML tree construction, with position indexes that answer the scope and
// "is there an X on the stack" questions in constant time at any depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document/document.hpp"
#include "document/html/tags.hpp"

namespace kestrane::document::detail {

// What the tree-construction rules test about an element, computed once when it is created.
struct ElementInfo {
  Tag tag = Tag::kUnknown;
  Namespace ns = Namespace::None;
  std::uint8_t flags = 0;  // kFlag*
};

inline constexpr std::uint8_t kFlagDefaultScope = 1 << 0;  // bounds the default scope
inline constexpr std::uint8_t kFlagListItemScope = 1 << 1;
inline constexpr std::uint8_t kFlagButtonScope = 1 << 2;
inline constexpr std::uint8_t kFlagTableScope = 1 << 3;
inline constexpr std::uint8_t kFlagSpecial = 1 << 4;   // the "special" category
inline constexpr std::uint8_t kFlagMathText = 1 << 5;  // MathML text integration point
inline constexpr std::uint8_t kFlagHtmlIp = 1 << 6;    // HTML integration point

// The facts of an element of this namespace and tag (an annotation-xml integration point is added by the
// caller, who knows the attributes).
ElementInfo element_info(Namespace ns, Tag tag);

enum class Scope : std::uint8_t { kDefault, kListItem, kButton, kTable };

// Thread safety: none; owned by one tree builder, used by the thread that runs its parse. On destruction
// its emptied index memory is kept (up to a bound) for the next parse on the same thread.
class OpenElements {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // `doc` and `info` (indexed by NodeId) must outlive the stack; `info` covers every node pushed.
  OpenElements(const Document& doc, const std::vector<ElementInfo>& info);
  ~OpenElements();
  OpenElements(const OpenElements&) = delete;
  OpenElements& operator=(const OpenElements&) = delete;

  bool empty() const { return stack_.size() == 0; }
  std::size_t size() const { return stack_.size(); }
  NodeId operator[](std::size_t i) const { return stack_[i]; }
  NodeId current() const { return stack_.back(); }
  bool contains(NodeId id) const { return id < pos_.size() && pos_[id] != kAbsent; }
  // The position of `id`, or kNone.
  std::size_t index_of(NodeId id) const { return contains(id) ? pos_[id] : kNone; }

  void push(NodeId id);
  void pop();
  // Pops up to and including the last HTML element with this tag (or one of these tags).
  void pop_until(Tag tag);
  void pop_until_one_of(std::initializer_list<Tag> tags);
  // Takes `id` out wherever it is (nothing when it is not on the stack).
  void remove(NodeId id);
  // Puts `fresh` in the place of `old`, which must be on the stack. `fresh` must have the same name,
  // namespace and flags (a clone).
  void replace(NodeId old, NodeId fresh);
  // Moves the entry at `from` to `to` (from < to); the entries in between move down one place.
  void move_up(std::size_t from, std::size_t to);

  // The position of the last HTML element with this tag, or kNone.
  std::size_t last_position(Tag tag);
  bool has(Tag tag) { return last_position(tag) != kNone; }
  bool in_scope(Tag tag, Scope scope);
  // Whether the element `id` is on the stack and in the default scope.
  bool node_in_scope(NodeId id);
  // The last HTML element whose unknown local name is `name`; the last foreign element whose lower-cased
  // local name is `name`; the last HTML element; the last special element; the last special element other
  // than address, div and p. Each is a position or kNone.
  std::size_t last_unknown(std::string_view name);
  std::size_t last_foreign(std::string_view lowered_name);
  std::size_t last_html();
  std::size_t last_special();
  std::size_t last_list_stop();

 private:
  using Positions = std::vector<std::uint32_t>;
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
  static constexpr int kScopeCount = 4;

  static std::size_t top(const Positions& p) { return p.empty() ? kNone : p.back(); }
  void index(std::size_t pos);
  void unindex_top(NodeId id);
  template <class F>
  void for_each_index(NodeId id, F&& f);
  void rebuild_index();
  void fresh_index() {
    if (index_dirty_) rebuild_index();
  }
  std::string lowered(NodeId id) const;

  const Document& doc_;
  const std::vector<ElementInfo>& info_;
  std::vector<NodeId> stack_;
  std::vector<std::uint32_t> pos_;  // by NodeId: position on the stack, kAbsent when off it
  // Positions of HTML elements by tag, and of scope boundaries by scope; rebuilt lazily after an edit in
  // the middle of the stack.
  std::vector<Positions> tag_positions_;
  Positions boundaries_[kScopeCount];
  Positions specials_;
  Positions list_stops_;                                               // specials other than address, div and p
  Positions html_positions_;                                           // every HTML element
  std::unordered_map<std::string_view, Positions> unknown_positions_;  // by local name
  std::unordered_map<std::string, Positions> foreign_positions_;       // by lower-cased local name
  bool index_dirty_ = false;
};

}  // namespace kestrane::document::detail
