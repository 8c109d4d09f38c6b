// The stack of open elements: after any sequence of edits its position indexes answer exactly what a walk
// down the stack answers.
#include "document/html/open_elements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.hpp"

namespace kestrane::document::detail {
namespace {

struct Kind {
  Namespace ns;
  const char* name;
};

// HTML elements of every scope class, unknown HTML names, and foreign elements (with mixed-case names).
constexpr Kind kKinds[] = {
    {Namespace::Html, "html"},
    {Namespace::Html, "div"},
    {Namespace::Html, "p"},
    {Namespace::Html, "table"},
    {Namespace::Html, "td"},
    {Namespace::Html, "li"},
    {Namespace::Html, "ul"},
    {Namespace::Html, "button"},
    {Namespace::Html, "b"},
    {Namespace::Html, "select"},
    {Namespace::Html, "template"},
    {Namespace::Html, "address"},
    {Namespace::Html, "x-a"},
    {Namespace::Html, "x-b"},
    {Namespace::Svg, "g"},
    {Namespace::Svg, "foreignObject"},
    {Namespace::Svg, "clipPath"},
    {Namespace::MathMl, "mi"},
    {Namespace::MathMl, "annotation-xml"},
};
// In Scope order, paired index by index with kScopeFlags.
constexpr Scope kScopes[] = {Scope::kDefault, Scope::kListItem, Scope::kButton, Scope::kTable};
constexpr std::uint8_t kScopeFlags[] = {kFlagDefaultScope, kFlagListItemScope, kFlagButtonScope, kFlagTableScope};

// info and kind_of get one entry per created node, and the checks index both by NodeId. This
// relies on each new node's id being the count of nodes created before it.
struct Fixture {
  Document doc;
  std::vector<ElementInfo> info;
  std::vector<std::size_t> kind_of;  // by NodeId

  NodeId element(std::size_t kind) {
    const Kind& k = kKinds[kind];
    const NodeId id = *doc.create_node(ElementData{QualifiedName{k.ns, {}, Text(k.name)}, {}, std::nullopt, false});
    info.push_back(element_info(k.ns, lookup_tag(k.name)));
    kind_of.push_back(kind);
    return id;
  }
};

// Every question the stack answers, checked against a walk of a plain copy of it.
void expect_consistent(OpenElements& open, const Fixture& f, const std::vector<NodeId>& model) {
  ASSERT_EQ(open.size(), model.size());
  for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(open[i], model[i]) << i;
  // Ids not on the model keep kNone, which is what index_of must give for popped and removed
  // nodes.
  std::vector<std::size_t> position(f.info.size(), OpenElements::kNone);
  for (std::size_t i = 0; i < model.size(); ++i) position[model[i]] = i;
  for (NodeId id = 0; id < f.info.size(); ++id) ASSERT_EQ(open.index_of(id), position[id]) << id;
  // Walks the model from the top down and returns the first position matching pred, the reference
  // answer for every last_* query.
  auto last = [&](auto&& pred) {
    for (std::size_t i = model.size(); i-- > 0;) {
      if (pred(model[i])) return i;
    }
    return OpenElements::kNone;
  };
  for (const Kind& k : kKinds) {
    const Tag tag = lookup_tag(k.name);
    if (k.ns == Namespace::Html && tag != Tag::kUnknown) {
      ASSERT_EQ(open.last_position(tag),
                last([&](NodeId n) { return f.info[n].ns == Namespace::Html && f.info[n].tag == tag; }))
          << k.name;
      // Mirrors the scope walk. The target is tested before the boundary, so a target that is
      // itself a boundary (table in table scope) counts as in scope, matching in_scope's p >= b.
      for (int s = 0; s < 4; ++s) {
        bool expected = false;
        for (std::size_t i = model.size(); i-- > 0;) {
          const ElementInfo& in = f.info[model[i]];
          if (in.ns == Namespace::Html && in.tag == tag) {
            expected = true;
            break;
          }
          if (in.flags & kScopeFlags[s]) break;
        }
        ASSERT_EQ(open.in_scope(tag, kScopes[s]), expected) << k.name << " scope " << s;
      }
    } else if (k.ns == Namespace::Html) {
      // Unknown HTML names are compared exactly as written.
      ASSERT_EQ(open.last_unknown(k.name), last([&](NodeId n) {
                  return f.info[n].ns == Namespace::Html && std::string(kKinds[f.kind_of[n]].name) == k.name;
                }));
    } else {
      // Foreign elements are matched by lower-cased name whatever their namespace, as
      // foreign_positions_ keys them. The mixed-case clipPath and foreignObject exercise the
      // folding.
      ASSERT_EQ(open.last_foreign(base::ascii_lower(k.name)), last([&](NodeId n) {
                  return f.info[n].ns != Namespace::Html &&
                         base::ascii_lower(kKinds[f.kind_of[n]].name) == base::ascii_lower(k.name);
                }));
    }
  }
  ASSERT_EQ(open.last_html(), last([&](NodeId n) { return f.info[n].ns == Namespace::Html; }));
  ASSERT_EQ(open.last_special(), last([&](NodeId n) { return (f.info[n].flags & kFlagSpecial) != 0; }));
  ASSERT_EQ(open.last_list_stop(), last([&](NodeId n) {
              const ElementInfo& in = f.info[n];
              const bool exempt =
                  in.ns == Namespace::Html && (in.tag == Tag::kAddress || in.tag == Tag::kDiv || in.tag == Tag::kP);
              return (in.flags & kFlagSpecial) != 0 && !exempt;
            }));
  // Walking down, every element up to and including the first default-scope boundary is in scope.
  std::vector<bool> in_scope(f.info.size(), false);
  // Reference for node_in_scope: the boundary itself is in scope, and everything below it is not.
  for (std::size_t i = model.size(); i-- > 0;) {
    in_scope[model[i]] = true;
    if (f.info[model[i]].flags & kFlagDefaultScope) break;
  }
  for (NodeId id = 0; id < f.info.size(); ++id) ASSERT_EQ(open.node_in_scope(id), in_scope[id]) << id;
}

TEST(OpenElements, IndexesAgreeWithTheStackAfterEveryEdit) {
  Fixture f;
  OpenElements open(f.doc, f.info);
  std::vector<NodeId> model;
  // A fixed seed replays the same 3000 edits on every run, so a reported step number always names
  // the same sequence.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // A xorshift generator; the modulo gives 0 to n-1.
  auto next = [&state](std::size_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % n);
  };
  for (int step = 0; step < 3000; ++step) {
    // Ops 0 to 3 push, so the stack tends to grow; 4 pops, 5 removes, 6 replaces, 7 moves up, 8
    // pops until a tag, and 9 only queries. An empty stack always pushes, because the other ops
    // need an entry. Op 7 on a one-entry stack falls through to the query.
    const std::size_t op = model.empty() ? 0 : next(10);
    if (op <= 3) {  // push a new element
      const NodeId id = f.element(next(std::size(kKinds)));
      open.push(id);
      model.push_back(id);
    } else if (op == 4) {
      open.pop();
      model.pop_back();
    } else if (op == 5) {  // remove from anywhere
      const std::size_t i = next(model.size());
      open.remove(model[i]);
      model.erase(model.begin() + static_cast<long>(i));
    } else if (op == 6) {  // a clone takes an entry's place
      const std::size_t i = next(model.size());
      const NodeId clone = f.element(f.kind_of[model[i]]);
      open.replace(model[i], clone);
      model[i] = clone;
    } else if (op == 7 && model.size() > 1) {  // move an entry up
      // from is at most size-2 and to lies in from+1 to size-1; with 5 entries and from 1, to is
      // 2, 3 or 4.
      const std::size_t from = next(model.size() - 1);
      const std::size_t to = from + 1 + next(model.size() - from - 1);
      open.move_up(from, to);
      const NodeId moving = model[from];
      model.erase(model.begin() + static_cast<long>(from));
      model.insert(model.begin() + static_cast<long>(to), moving);
    } else if (op == 8) {  // pop until a tag (everything when it is absent)
      // Only the first 12 kinds are drawn, all HTML names with a known tag.
      const Tag tag = lookup_tag(kKinds[next(12)].name);
      open.pop_until(tag);
      while (!model.empty()) {
        const ElementInfo in = f.info[model.back()];
        model.pop_back();
        if (in.ns == Namespace::Html && in.tag == tag) break;
      }
    } else {  // questions only: they may rebuild the indexes
      (void)open.in_scope(Tag::kP, Scope::kButton);
    }
    expect_consistent(open, f, model);
    // An ASSERT inside expect_consistent returns only from that function. This check ends the test
    // at the first bad step and records the step and op.
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "step " << step << " op " << op;
      return;
    }
  }
}

// The whole flag byte is compared, so an extra bit fails as surely as a missing one.
TEST(OpenElements, ElementInfoClassifiesScopeBoundaries) {
  struct Case {
    Namespace ns;
    Tag tag;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {Namespace::Html, Tag::kTable,
       kFlagDefaultScope | kFlagListItemScope | kFlagButtonScope | kFlagTableScope | kFlagSpecial},
      {Namespace::Html, Tag::kTd, kFlagDefaultScope | kFlagListItemScope | kFlagButtonScope | kFlagSpecial},
      {Namespace::Html, Tag::kUl, kFlagListItemScope | kFlagSpecial},
      {Namespace::Html, Tag::kButton, kFlagButtonScope | kFlagSpecial},
      {Namespace::Html, Tag::kDiv, kFlagSpecial},
      {Namespace::Html, Tag::kB, 0},
      {Namespace::MathMl, Tag::kMi,
       kFlagDefaultScope | kFlagListItemScope | kFlagButtonScope | kFlagSpecial | kFlagMathText},
      {Namespace::Svg, Tag::kForeignObject,
       kFlagDefaultScope | kFlagListItemScope | kFlagButtonScope | kFlagSpecial | kFlagHtmlIp},
      {Namespace::Svg, Tag::kTable, 0},  // only HTML names are HTML elements
  };
  for (const Case& c : cases) EXPECT_EQ(element_info(c.ns, c.tag).flags, c.flags) << tag_string(c.tag);
}

}  // namespace
}  // namespace kestrane::document::detail
