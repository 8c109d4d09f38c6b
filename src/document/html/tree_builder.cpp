/*
 * Builds the document tree from the tokenizer's output by running the HTML insertion-mode state
 * machine. Nodes live in `doc_.nodes` and are addressed by `NodeId` index, with `info_` as a
 * parallel vector of per-node element info. `open_` is the stack of open elements, `formatting_`
 * the list of active formatting elements, and `mode_`, `original_mode_` and `template_modes_`
 * track where each token goes. Text arrives through `characters`, which splits it into runs and
 * passes them through `dispatch_chars` to `chars_in`. Tokens arrive through `token`, then
 * `process`, and go either to foreign-content handling or to the handler for the current mode.
 * Handlers often change `mode_` and call `process` again on the same token, and `done_` makes all
 * later input a no-op.
 */
#include "document/html/tree_builder.hpp"

#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"
#include "document/html/tree_builder_support.hpp"

namespace kestrane::document::detail {
namespace {

// Public-identifier prefixes written in lower case. `doctype_quirks` matches them with
// `ascii_istarts_with`, so case in the token does not matter, and any match gives full quirks
// mode.
constexpr std::string_view kQuirkyPublicPrefixes[] = {
    "+//silmaril//dtd html pro v0r11 19970101//",
    "-//as//dtd html 3.0 aswedit + extensions//",
    "-//advasoft ltd//dtd html 3.0 aswedit + extensions//",
    "-//ietf//dtd html 2.0 level 1//",
    "-//ietf//dtd html 2.0 level 2//",
    "-//ietf//dtd html 2.0 strict level 1//",
    "-//ietf//dtd html 2.0 strict level 2//",
    "-//ietf//dtd html 2.0 strict//",
    "-//ietf//dtd html 2.0//",
    "-//ietf//dtd html 2.1e//",
    "-//ietf//dtd html 3.0//",
    "-//ietf//dtd html 3.2 final//",
    "-//ietf//dtd html 3.2//",
    "-//ietf//dtd html 3//",
    "-//ietf//dtd html level 0//",
    "-//ietf//dtd html level 1//",
    "-//ietf//dtd html level 2//",
    "-//ietf//dtd html level 3//",
    "-//ietf//dtd html strict level 0//",
    "-//ietf//dtd html strict level 1//",
    "-//ietf//dtd html strict level 2//",
    "-//ietf//dtd html strict level 3//",
    "-//ietf//dtd html strict//",
    "-//ietf//dtd html//",
    "-//metrius//dtd metrius presentational//",
    "-//microsoft//dtd internet explorer 2.0 html strict//",
    "-//microsoft//dtd internet explorer 2.0 html//",
    "-//microsoft//dtd internet explorer 2.0 tables//",
    "-//microsoft//dtd internet explorer 3.0 html strict//",
    "-//microsoft//dtd internet explorer 3.0 html//",
    "-//microsoft//dtd internet explorer 3.0 tables//",
    "-//netscape comm. corp.//dtd html//",
    "-//netscape comm. corp.//dtd strict html//",
    "-//o'reilly and associates//dtd html 2.0//",
    "-//o'reilly and associates//dtd html extended 1.0//",
    "-//o'reilly and associates//dtd html extended relaxed 1.0//",
    "-//sq//dtd html 2.0 hotmetal + extensions//",
    "-//softquad software//dtd hotmetal pro 6.0::19990601::extensions to html 4.0//",
    "-//softquad//dtd hotmetal pro 4.0::19971010::extensions to html 4.0//",
    "-//spyglass//dtd html 2.0 extended//",
    "-//sun microsystems corp.//dtd hotjava html//",
    "-//sun microsystems corp.//dtd hotjava strict html//",
    "-//w3c//dtd html 3 1995-03-24//",
    "-//w3c//dtd html 3.2 draft//",
    "-//w3c//dtd html 3.2 final//",
    "-//w3c//dtd html 3.2//",
    "-//w3c//dtd html 3.2s draft//",
    "-//w3c//dtd html 4.0 frameset//",
    "-//w3c//dtd html 4.0 transitional//",
    "-//w3c//dtd html experimental 19960712//",
    "-//w3c//dtd html experimental 970421//",
    "-//w3c//dtd w3 html//",
    "-//w3o//dtd w3 html 3.0//",
    "-//webtechs//dtd mozilla html 2.0//",
    "-//webtechs//dtd mozilla html//",
};

// Checks run in a fixed order, and the first one that returns wins. For example, public id
// "-//W3C//DTD HTML 4.01 Transitional//EN" with no system id returns Quirks at the html401 test.
// The same public id with a system id falls through the XHTML test and returns LimitedQuirks.
QuirksMode doctype_quirks(const Token& t) {
  // A doctype with no name, a name other than exactly "html", or the force-quirks flag always
  // means Quirks, whatever the identifiers say.
  if (t.force_quirks || t.name_missing || t.name != "html") return QuirksMode::Quirks;
  const std::string& pub = t.public_id;
  // Presence comes from the missing flag, not from emptiness. A quoted but empty public id counts
  // as present and is then compared like any other.
  const bool has_pub = !t.public_missing;
  if (has_pub) {
    // These three are whole-string matches, unlike the prefix table below.
    if (base::ascii_iequals(pub, "-//W3O//DTD W3 HTML Strict 3.0//EN//") ||
        base::ascii_iequals(pub, "-/W3C/DTD HTML 4.0 Transitional/EN") || base::ascii_iequals(pub, "HTML")) {
      return QuirksMode::Quirks;
    }
    for (std::string_view p : kQuirkyPublicPrefixes) {
      if (base::ascii_istarts_with(pub, p)) return QuirksMode::Quirks;
    }
  }
  // The system-id test does not depend on the public id: this one URL forces quirks on its own.
  if (!t.system_missing &&
      base::ascii_iequals(t.system_id, "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd")) {
    return QuirksMode::Quirks;
  }
  // Computed once because the result depends on whether a system id is present. Without one the
  // result is Quirks; with one it falls through to LimitedQuirks below.
  const bool html401 = has_pub && (base::ascii_istarts_with(pub, "-//W3C//DTD HTML 4.01 Frameset//") ||
                                   base::ascii_istarts_with(pub, "-//W3C//DTD HTML 4.01 Transitional//"));
  if (html401 && t.system_missing) return QuirksMode::Quirks;
  if (has_pub && (base::ascii_istarts_with(pub, "-//W3C//DTD XHTML 1.0 Frameset//") ||
                  base::ascii_istarts_with(pub, "-//W3C//DTD XHTML 1.0 Transitional//"))) {
    return QuirksMode::LimitedQuirks;
  }
  if (html401) return QuirksMode::LimitedQuirks;
  return QuirksMode::NoQuirks;
}

}  // namespace

// `info_` is reserved to the node vector's capacity so the two parallel vectors grow together. The
// first node created is the document root, a DocumentData node with empty element info.
TreeBuilder::TreeBuilder(Document& doc) : doc_(doc), open_(doc, info_), formatting_(doc) {
  info_.reserve(doc_.nodes.capacity());
  NodeId root = new_node(DocumentData{}, ElementInfo{});
  doc_.root = root;
}

// ---------------------------------------------------------------------------------------------------------
// Nodes

NodeId TreeBuilder::new_node(NodeData data, ElementInfo info) {
  // A node's id is its index in `doc_.nodes`. The matching `info_` entry is pushed at the same
  // time, so `info_[id]` always describes node `id`. A new node starts with no parent and no
  // children.
  NodeId id = static_cast<NodeId>(doc_.nodes.size());
  doc_.nodes.push_back(Node{std::nullopt, {}, std::move(data)});
  info_.push_back(info);
  return id;
}

// Interns names by string_view lookup, so a repeated tag or attribute name returns the stored Text
// without building a new one. Only a first sighting constructs a Text and adds it to `names_`.
Text TreeBuilder::intern(std::string_view name) {
  auto it = names_.find(name);
  if (it != names_.end()) return it->second;
  Text t(name);
  names_.emplace(t.view(), t);
  return t;
}

Text TreeBuilder::tag_name(Tag tag) {
  // Shared by every parse on every thread: immortal texts are never counted, so sharing is safe, and a
  // small document does not allocate the names of html, head and body again. The table is never destroyed,
  // so the immortal buffers stay reachable to the end of the process (a leak checker sees no leak).
  static const std::vector<Text>& names = *[] {
    auto* v = new std::vector<Text>();
    // One entry per Tag value from 0 up to but not including kCount, so `names[tag]` lines up with
    // the enum order.
    for (std::size_t i = 0; i < static_cast<std::size_t>(Tag::kCount); ++i) {
      v->push_back(Text::immortal(tag_string(static_cast<Tag>(i))));
    }
    return v;
  }();
  return names[static_cast<std::size_t>(tag)];
}

// Creates an element without inserting it anywhere. A known tag skips `lookup_tag`. A template
// gets a separate, detached DocumentData node as its contents holder. A MathML annotation-xml
// whose encoding is text/html or application/xhtml+xml (in any case) is marked as an HTML
// integration point, both in the flags and in the element data.
NodeId TreeBuilder::create_element(QualifiedName name, std::vector<Attribute> attrs, std::optional<Tag> known) {
  ElementInfo info = element_info(name.ns, known ? *known : lookup_tag(name.local_name));
  std::optional<NodeId> holder;
  // The holder is created before the element, so it takes the lower id. With 10 nodes already
  // present, the holder becomes 10 and the template element 11.
  if (info.ns == Namespace::Html && info.tag == Tag::kTemplate) holder = new_node(DocumentData{}, ElementInfo{});
  bool annotation_ip = false;
  if (info.ns == Namespace::MathMl && info.tag == Tag::kAnnotationXml) {
    auto enc = attribute_value(attrs, "encoding");
    if (enc && (base::ascii_iequals(*enc, "text/html") || base::ascii_iequals(*enc, "application/xhtml+xml"))) {
      annotation_ip = true;
      info.flags |= kFlagHtmlIp;
    }
  }
  return new_node(ElementData{std::move(name), std::move(attrs), holder, annotation_ip}, info);
}

// Non-HTML namespaces go to the foreign path. HTML attributes get no namespace and interned names.
// A known tag uses the shared static name, and an unknown one interns the token's name.
NodeId TreeBuilder::create_element_for(const Token& t, Namespace ns) {
  if (ns != Namespace::Html) return create_foreign_element_for(t, ns);
  std::vector<Attribute> attrs;
  attrs.reserve(t.attrs.size());
  for (const auto& a : t.attrs) attrs.push_back(Attribute{{Namespace::None, {}, intern(a.name)}, Text(a.value)});
  return create_element(QualifiedName{Namespace::Html, {}, t.tag != Tag::kUnknown ? tag_name(t.tag) : intern(t.name)},
                        std::move(attrs), t.tag);
}

// Returns the parent to insert into and, when `before_valid` is set, the sibling to insert before.
// Foster parenting only applies while `foster_` is set and the target is a table, tbody, tfoot,
// thead or tr. Example: with stack html, body, table at index 2, tr, and the table's parent being
// body, the result is body, before the table.
TreeBuilder::Location TreeBuilder::appropriate_place(std::optional<NodeId> override_target) {
  NodeId target = override_target ? *override_target : current();
  Location loc{target};
  if (foster_ && (is(target, Tag::kTable) || is(target, Tag::kTbody) || is(target, Tag::kTfoot) ||
                  is(target, Tag::kThead) || is(target, Tag::kTr))) {
    // Both are indices into the open stack, or -1 when absent. A template higher than the last
    // table wins because it is the nearer one.
    long tpl = last_position(Tag::kTemplate);
    long tbl = last_position(Tag::kTable);
    if (tpl >= 0 && (tbl < 0 || tpl > tbl)) {
      loc = Location{open_[static_cast<std::size_t>(tpl)]};
    } else if (tbl < 0) {
      // With no table on the stack the fallback is the bottom of the stack.
      loc = Location{open_[0]};
    } else {
      NodeId table = open_[static_cast<std::size_t>(tbl)];
      const auto& parent = doc_.nodes[table].parent;
      if (parent) {
        loc = Location{*parent, true, table};
      } else {
        // A table that has been detached has no parent, so the element just below it on the stack
        // is used instead.
        loc = Location{open_[static_cast<std::size_t>(tbl) - 1]};
      }
    }
  }
  // Inserting into a template means inserting into its contents holder, but only when appending. A
  // "before" location keeps its parent as it is.
  if (!loc.before_valid && is(loc.parent, Tag::kTemplate)) {
    loc = Location{*doc_.nodes[loc.parent].element()->template_contents};
  }
  return loc;
}

void TreeBuilder::remove_from_parent(NodeId node) { doc_.detach(node); }

// Detaching first means a node is never listed under two parents, so it is safe to append a node
// that is already in the tree.
void TreeBuilder::append(NodeId parent, NodeId child) {
  remove_from_parent(child);
  doc_.nodes[child].parent = parent;
  doc_.nodes[parent].children.push_back(child);
}

// The reference sibling is searched from the end of the child list. If it is not found, the node
// is appended. `it.base() - 1` turns the reverse iterator into a forward one at the sibling, so
// the insert lands just before it.
void TreeBuilder::insert_at(const Location& loc, NodeId node) {
  if (!loc.before_valid) {
    append(loc.parent, node);
    return;
  }
  remove_from_parent(node);
  auto& kids = doc_.nodes[loc.parent].children;
  auto it = std::find(kids.rbegin(), kids.rend(), loc.before);
  if (it == kids.rend()) {
    kids.push_back(node);
  } else {
    kids.insert(it.base() - 1, node);
  }
  doc_.nodes[node].parent = loc.parent;
}

// Empty text is ignored, and text whose place is the document root itself is dropped. Otherwise
// the text is appended to the preceding sibling if that is a text node. For example, with body
// children [Text "a"], inserting "b" leaves one node "ab". A new node is made only when there is
// no text node to extend.
void TreeBuilder::insert_text(std::string_view s) {
  if (s.empty()) return;
  Location loc = appropriate_place();
  if (loc.parent == doc_.root) return;
  auto& kids = doc_.nodes[loc.parent].children;
  std::optional<NodeId> prev;
  if (!loc.before_valid) {
    if (!kids.empty()) prev = kids.back();
  } else {
    auto it = std::find(kids.rbegin(), kids.rend(), loc.before);
    // On a reverse iterator, `std::next` is the child just before `before` in document order. If
    // `before` is first, or is not found, there is no previous sibling and a new node is created.
    if (it != kids.rend() && std::next(it) != kids.rend()) prev = *std::next(it);
  }
  if (prev) {
    if (auto* text = std::get_if<TextData>(&doc_.nodes[*prev].data)) {
      text->contents.append(s);
      return;
    }
  }
  NodeId node = new_node(TextData{Text(s)}, ElementInfo{});
  insert_at(loc, node);
}

void TreeBuilder::merge_attributes(NodeId element, const Token& t) {
  // Only html and body elements get here, and only here do their attributes change after creation, so
  // the set of their names is kept across repeated tags instead of scanning the list for each new one.
  auto& attrs = doc_.nodes[element].element()->attrs;
  auto [it, fresh] = merged_names_.try_emplace(element);
  auto& names = it->second;
  if (fresh) {
    for (const Attribute& a : attrs) names.insert(a.name.local_name.view());
  }
  for (const auto& a : t.attrs) {
    // Counts each token attribute examined, whether or not it is added.
    ++attribute_comparisons_;
    if (names.contains(a.name)) continue;  // token names are distinct: the first value of a name wins
    attrs.push_back(Attribute{{Namespace::None, {}, intern(a.name)}, Text(a.value)});
    names.insert(attrs.back().name.local_name.view());
  }
}

// With an explicit parent the comment is appended at the end, bypassing foster parenting and
// template redirection. Otherwise it goes to the appropriate place for the current node.
void TreeBuilder::insert_comment(const Token& t, std::optional<NodeId> parent) {
  NodeId node = new_node(CommentData{Text(t.data)}, ElementInfo{});
  if (parent) {
    append(*parent, node);
  } else {
    insert_at(appropriate_place(), node);
  }
}

// The location is computed before the element is created and pushed, so it reflects the current
// node as it was before this element.
NodeId TreeBuilder::insert_html(const Token& t) {
  Location loc = appropriate_place();
  NodeId el = create_element_for(t, Namespace::Html);
  insert_at(loc, el);
  push(el);
  return el;
}

NodeId TreeBuilder::insert_html_named(Tag tag) { return insert_html(make_tag(TokenType::StartTag, tag)); }

// Inserts the element, then switches the tokenizer so that the element's content arrives as
// characters in the given state. The current mode is saved so that `text_mode` can return to it at
// the end tag. `tokenizer_` must be set before any such tag arrives.
void TreeBuilder::raw_text(const Token& t, TokenizerState state) {
  insert_html(t);
  tokenizer_->set_state(state);
  original_mode_ = mode_;
  mode_ = Mode::Text;
}

// ---------------------------------------------------------------------------------------------------------
// Stack of open elements

void TreeBuilder::generate_implied_end_tags(Tag except) {
  using T = Tag;
  // Pops while the current node is an HTML element from the implied-end list and is not `except`.
  // The loop stops at the first element that fails, including any foreign element, so a `p` below
  // a `div` is never reached.
  while (!open_.empty()) {
    const ElementInfo& in = info_[current()];
    if (in.ns != Namespace::Html || in.tag == except) return;
    if (!one_of(in.tag, {T::kDd, T::kDt, T::kLi, T::kOptgroup, T::kOption, T::kP, T::kRb, T::kRp, T::kRt, T::kRtc}))
      return;
    pop();
  }
}

// Same walk as above, with the table-section tags added. It is used when a template closes.
void TreeBuilder::generate_all_implied_end_tags() {
  using T = Tag;
  while (!open_.empty()) {
    const ElementInfo& in = info_[current()];
    if (in.ns != Namespace::Html) return;
    if (!one_of(in.tag, {T::kDd, T::kDt, T::kLi, T::kOptgroup, T::kOption, T::kP, T::kRb, T::kRp, T::kRt, T::kRtc,
                         T::kCaption, T::kColgroup, T::kTbody, T::kTd, T::kTfoot, T::kTh, T::kThead, T::kTr})) {
      return;
    }
    pop();
  }
}

// `pop_until` removes everything down to and including the nearest p. The error is reported only
// when the p was not already the current node.
void TreeBuilder::close_p() {
  generate_implied_end_tags(Tag::kP);
  if (!is(current(), Tag::kP)) parse_error("end-tag-without-matching-open-element");
  pop_until(Tag::kP);
}

// Walks the stack from the top down; `last` marks the bottom entry. td, th and head count only
// when they are not the bottom entry, and foreign elements are skipped. Example: stack html, body,
// table, tbody, tr gives InRow. A bottom html gives BeforeHead or AfterHead depending on whether a
// head was ever created. If nothing matches, the mode is InBody.
void TreeBuilder::reset_insertion_mode() {
  using T = Tag;
  for (std::size_t i = open_.size(); i-- > 0;) {
    NodeId node = open_[i];
    const bool last = i == 0;
    const ElementInfo& in = info_[node];
    if (in.ns != Namespace::Html) {
      if (last) break;
      continue;
    }
    switch (in.tag) {
      case T::kTd:
      case T::kTh:
        if (!last) {
          mode_ = Mode::InCell;
          return;
        }
        break;
      case T::kTr: mode_ = Mode::InRow; return;
      case T::kTbody:
      case T::kThead:
      case T::kTfoot: mode_ = Mode::InTableBody; return;
      case T::kCaption: mode_ = Mode::InCaption; return;
      case T::kColgroup: mode_ = Mode::InColumnGroup; return;
      case T::kTable: mode_ = Mode::InTable; return;
      // A template restores the mode saved at the top of `template_modes_`, which `in_template`
      // may have changed since.
      case T::kTemplate: mode_ = template_modes_.back(); return;
      case T::kHead:
        if (!last) {
          mode_ = Mode::InHead;
          return;
        }
        break;
      case T::kBody: mode_ = Mode::InBody; return;
      case T::kFrameset: mode_ = Mode::InFrameset; return;
      case T::kHtml: mode_ = head_ ? Mode::AfterHead : Mode::BeforeHead; return;
      default: break;
    }
    if (last) break;
  }
  mode_ = Mode::InBody;
}

// ---------------------------------------------------------------------------------------------------------
// Active formatting elements

NodeId TreeBuilder::clone_element(NodeId id) {
  // The clone gets the same name, a copy of the attributes and the original tag. It has no parent
  // or children, and a template clone gets its own fresh contents holder through `create_element`.
  const ElementData& e = *doc_.nodes[id].element();
  QualifiedName name = e.name;
  std::vector<Attribute> attrs = e.attrs;
  const Tag tag = info_[id].tag;
  return create_element(std::move(name), std::move(attrs), tag);
}

// Nothing to do if the list is empty or its last entry is a marker or still open. Otherwise it
// walks back to the earliest entry after the last marker or open element, then clones forward from
// there. Each clone is inserted, pushed and swapped into the list. Example: with [marker, b, i]
// and neither open, b is cloned first and i second, so i's clone nests inside b's clone.
void TreeBuilder::reconstruct_formatting() {
  if (formatting_.empty()) return;
  NodeId last = formatting_[formatting_.size() - 1];
  if (last == ActiveFormatting::kMarker || open_.contains(last)) return;
  std::size_t i = formatting_.size() - 1;
  while (i > 0) {
    NodeId e = formatting_[i - 1];
    if (e == ActiveFormatting::kMarker || open_.contains(e)) break;
    --i;
  }
  for (; i < formatting_.size(); ++i) {
    NodeId el = clone_element(formatting_[i]);
    insert_at(appropriate_place(), el);
    push(el);
    formatting_.replace(i, el);
  }
}

// Returns false when the end tag must be handled as "any other end tag".
bool TreeBuilder::adoption_agency(const Token& t) {
  const Tag subject = t.tag;
  NodeId cur = current();
  // Shortcut: if the current node has the end tag's name and is not in the formatting list, it is
  // simply popped.
  if (is(cur, subject) && formatting_index(cur) < 0) {
    pop();
    return true;
  }
  // The outer loop runs at most 8 times, which bounds the work on deeply misnested markup.
  for (int outer = 0; outer < 8; ++outer) {
    long fe_index = -1;
    // Searches back only as far as the last marker. If no entry has the subject tag, the caller
    // treats the end tag as any other end tag.
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      if (formatting_[i] == ActiveFormatting::kMarker) break;
      if (is(formatting_[i], subject)) {
        fe_index = static_cast<long>(i);
        break;
      }
    }
    if (fe_index < 0) return false;
    NodeId fe = formatting_[static_cast<std::size_t>(fe_index)];
    // An entry whose element is no longer open is stale: only the list entry is removed.
    if (!open_.contains(fe)) {
      parse_error("adoption-agency-1.2");
      formatting_.erase(static_cast<std::size_t>(fe_index));
      return true;
    }
    // An open formatting element that is out of scope means the token is ignored, and both
    // structures stay unchanged.
    if (!node_in_scope(fe)) {
      parse_error("adoption-agency-4.4");
      return true;
    }
    if (fe != current()) parse_error("adoption-agency-1.3");
    const std::size_t fe_pos = open_.index_of(fe);
    std::optional<std::size_t> fb_pos;
    // The furthest block is the first special element above the formatting element, counting
    // toward the top of the stack.
    for (std::size_t i = fe_pos + 1; i < open_.size(); ++i) {
      if (is_special(open_[i])) {
        fb_pos = i;
        break;
      }
    }
    // With no furthest block, everything from the top down to and including the formatting element
    // is popped and its entry removed.
    if (!fb_pos) {
      while (current() != fe) pop();
      pop();
      formatting_.erase(static_cast<std::size_t>(fe_index));
      return true;
    }
    const NodeId furthest = open_[*fb_pos];
    const NodeId common = open_[fe_pos - 1];
    // The bookmark is where the formatting element's clone will enter the list at the end of this
    // pass.
    long bookmark = fe_index;
    NodeId node = furthest;
    NodeId last_node = furthest;
    std::size_t node_pos = *fb_pos;
    // Walks down the stack from the furthest block toward the formatting element. Removing `node`
    // from the stack only shifts entries above `node_pos`, so the next decrement still reaches the
    // element below.
    for (int inner = 1;; ++inner) {
      --node_pos;
      node = open_[node_pos];
      if (node == fe) break;
      long ni = formatting_index(node);
      // After the third step, a node that is still in the list loses its entry. The bookmark
      // shifts left if that entry came before it. The node then counts as not in the list and
      // leaves the stack.
      if (inner > 3 && ni >= 0) {
        formatting_.erase(static_cast<std::size_t>(ni));
        if (ni < bookmark) --bookmark;
        ni = -1;
      }
      if (ni < 0) {
        open_.remove(node);
        continue;
      }
      // A node in the list is replaced by a clone, in both the list and the stack. When the node
      // just above is still the furthest block, the bookmark moves to just after this entry. The
      // chain built so far is then appended under the clone.
      NodeId fresh = clone_element(node);
      formatting_.replace(static_cast<std::size_t>(ni), fresh);
      open_.replace(node, fresh);
      node = fresh;
      if (last_node == furthest) bookmark = ni + 1;
      append(node, last_node);
      last_node = node;
    }
    // Worked case "<b>1<p>2</b>3": the list is [b] and the stack is html, body, b, p. The furthest
    // block is p and the common ancestor is body. The inner loop reaches b at once, so p is placed
    // in body after b. A clone of b takes p's child "2" and becomes p's only child. The stack ends
    // as html, body, p, clone.
    insert_at(appropriate_place(common), last_node);
    NodeId fresh = clone_element(fe);
    // Reparent the furthest block's children.
    std::vector<NodeId> kids;
    // Swapping takes all of the furthest block's children at once, so their parent links can be
    // set directly without detaching each one.
    kids.swap(doc_.nodes[furthest].children);
    for (NodeId k : kids) {
      doc_.nodes[k].parent = fresh;
      doc_.nodes[fresh].children.push_back(k);
    }
    append(furthest, fresh);
    // The index is looked up again because erasures in the inner loop may have shifted it. The
    // bookmark shifts left when the removed entry came before it.
    long fe_now = formatting_index(fe);
    formatting_.erase(static_cast<std::size_t>(fe_now));
    if (fe_now < bookmark) --bookmark;
    formatting_.insert(static_cast<std::size_t>(bookmark), fresh);
    // fe leaves the stack and the clone goes just below the furthest block: the same as putting the
    // clone in fe's place and moving it up to the furthest block's position.
    const std::size_t fe_now_pos = open_.index_of(fe);
    open_.replace(fe, fresh);
    open_.move_up(fe_now_pos, open_.index_of(furthest));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Dispatch

void TreeBuilder::characters(std::string_view s) {
  // After EOF has ended the parse, all text is ignored. `skip_newline_` drops one leading LF from
  // the next run only. Any token clears it.
  if (done_) return;
  if (skip_newline_) {
    skip_newline_ = false;
    if (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  }
  // Splits the text into maximal runs of nulls, of ASCII whitespace, or of anything else, and
  // dispatches each run whole. For example, "a b\0" becomes Other "a", Space " ", Other "b" and
  // Null "\0".
  while (!s.empty()) {
    CharKind kind;
    std::size_t n = 1;
    if (s[0] == '\0') {
      kind = CharKind::Null;
      while (n < s.size() && s[n] == '\0') ++n;
    } else if (base::is_ascii_whitespace(s[0])) {
      kind = CharKind::Space;
      while (n < s.size() && base::is_ascii_whitespace(s[n])) ++n;
    } else {
      kind = CharKind::Other;
      while (n < s.size() && s[n] != '\0' && !base::is_ascii_whitespace(s[n])) ++n;
    }
    dispatch_chars(kind, s.substr(0, n));
    s.remove_prefix(n);
  }
}

// When the current node is foreign and not an integration point, text goes straight into the tree
// regardless of mode, and non-space text clears `frameset_ok_`. Otherwise the current mode
// decides.
void TreeBuilder::dispatch_chars(CharKind kind, std::string_view s) {
  if (!open_.empty()) {
    NodeId acn = current();
    if (info_[acn].ns != Namespace::Html && !is_mathml_text_ip(acn) && !is_html_ip(acn)) {
      if (kind == CharKind::Null) {
        parse_error("unexpected-null-character");
        // One replacement sequence is inserted for each null in the run. `insert_text` merges the
        // sequences into adjacent text, so they collect in one node.
        for (std::size_t i = 0; i < s.size(); ++i) insert_text("\xEF\xBF\xBD");
        return;
      }
      insert_text(s);
      if (kind == CharKind::Other) frameset_ok_ = false;
      return;
    }
  }
  chars_in(mode_, kind, s);
}

// The first switch handles everything except the "anything else" cases of the modes before the
// body. Those fall through to the second switch, which creates the implied element, changes mode
// and dispatches again. Example: "x" in Initial sets Quirks, then creates html, then head, pops
// the head, creates body, and finally inserts "x" in InBody.
void TreeBuilder::chars_in(Mode m, CharKind kind, std::string_view s) {
  switch (m) {
    case Mode::Initial:
    case Mode::BeforeHtml:
    case Mode::BeforeHead:
      if (kind == CharKind::Space) return;
      break;
    case Mode::InHead:
    case Mode::AfterHead:
    case Mode::InFrameset:
    case Mode::AfterFrameset:
      if (kind == CharKind::Space) {
        insert_text(s);
        return;
      }
      if (m == Mode::InFrameset || m == Mode::AfterFrameset) {
        parse_error("unexpected-character");
        return;
      }
      break;
    case Mode::InBody:
    case Mode::InCaption:
    case Mode::InCell:
    case Mode::InTemplate:
      if (kind == CharKind::Null) {
        parse_error("unexpected-null-character");
        return;
      }
      reconstruct_formatting();
      insert_text(s);
      if (kind == CharKind::Other) frameset_ok_ = false;
      return;
    case Mode::Text: insert_text(s); return;
    // In a table context the text is collected in InTableText, with the original mode saved.
    // Otherwise it is processed as in body, with `foster_` set only for that call so that
    // insertions are foster-parented.
    case Mode::InTable:
    case Mode::InTableBody:
    case Mode::InRow: {
      const ElementInfo& in = info_[current()];
      if (in.ns == Namespace::Html &&
          one_of(in.tag, {Tag::kTable, Tag::kTbody, Tag::kTemplate, Tag::kTfoot, Tag::kThead, Tag::kTr})) {
        table_text_.clear();
        table_text_dirty_ = false;
        original_mode_ = mode_;
        mode_ = Mode::InTableText;
        chars_in(Mode::InTableText, kind, s);
        return;
      }
      parse_error("unexpected-character-in-table");
      foster_ = true;
      chars_in(Mode::InBody, kind, s);
      foster_ = false;
      return;
    }
    case Mode::InTableText:
      if (kind == CharKind::Null) {
        parse_error("unexpected-null-character");
        return;
      }
      // Text accumulates until the next token, when `process` flushes it. `table_text_dirty_`
      // records whether any non-whitespace was seen.
      table_text_.append(s);
      if (kind == CharKind::Other) table_text_dirty_ = true;
      return;
    case Mode::InColumnGroup:
      if (kind == CharKind::Space) {
        insert_text(s);
        return;
      }
      // Non-space text is ignored unless the current node is the colgroup. In that case the
      // colgroup is popped and the text is dispatched again in InTable.
      if (!is(current(), Tag::kColgroup)) {
        parse_error("unexpected-character");
        return;
      }
      pop();
      mode_ = Mode::InTable;
      dispatch_chars(kind, s);
      return;
    // Whitespace after the body is handled as in body. Anything else is an error that reopens
    // InBody and dispatches again.
    case Mode::AfterBody:
    case Mode::AfterAfterBody:
      if (kind == CharKind::Space) {
        chars_in(Mode::InBody, kind, s);
        return;
      }
      parse_error("unexpected-character-after-body");
      mode_ = Mode::InBody;
      dispatch_chars(kind, s);
      return;
    case Mode::AfterAfterFrameset:
      if (kind == CharKind::Space) {
        chars_in(Mode::InBody, kind, s);
        return;
      }
      parse_error("unexpected-character");
      return;
  }
  // "Anything else" of the modes before the body: reprocess through the token path.
  switch (m) {
    case Mode::Initial:
      doc_.quirks_mode = QuirksMode::Quirks;
      mode_ = Mode::BeforeHtml;
      break;
    case Mode::BeforeHtml: {
      NodeId html = create_element(QualifiedName{Namespace::Html, {}, tag_name(Tag::kHtml)}, {}, Tag::kHtml);
      append(doc_.root, html);
      push(html);
      mode_ = Mode::BeforeHead;
      break;
    }
    case Mode::BeforeHead:
      head_ = insert_html_named(Tag::kHead);
      mode_ = Mode::InHead;
      break;
    case Mode::InHead:
      pop();
      mode_ = Mode::AfterHead;
      break;
    case Mode::AfterHead:
      insert_html_named(Tag::kBody);
      mode_ = Mode::InBody;
      break;
    default: return;
  }
  dispatch_chars(kind, s);
}

void TreeBuilder::token(Token& t) {
  if (done_) return;
  // Any token, even one that is ignored, ends the window in which a leading newline is dropped.
  skip_newline_ = false;
  process(t);
}

// Pending table text is flushed first, so it lands before whatever this token creates. End tags
// under a foreign current node always take the foreign path. Start tags take the HTML path at a
// MathML text integration point (except mglyph and malignmark), for svg inside annotation-xml, and
// at an HTML integration point. EOF always goes through the modes.
void TreeBuilder::process(Token& t) {
  if (mode_ == Mode::InTableText) flush_table_text();
  if (!open_.empty() && t.type != TokenType::Eof) {
    NodeId acn = current();
    const ElementInfo& in = info_[acn];
    bool html_rules = in.ns == Namespace::Html;
    if (!html_rules && t.type == TokenType::StartTag) {
      if (is_mathml_text_ip(acn) && t.tag != Tag::kMglyph && t.tag != Tag::kMalignmark) html_rules = true;
      if (in.ns == Namespace::MathMl && in.tag == Tag::kAnnotationXml && t.tag == Tag::kSvg) html_rules = true;
      if (is_html_ip(acn)) html_rules = true;
    }
    if (!html_rules) {
      foreign_token(t);
      return;
    }
  }
  process_in(mode_, t);
}

void TreeBuilder::process_in(Mode m, Token& t) {
  switch (m) {
    case Mode::Initial: initial(t); break;
    case Mode::BeforeHtml: before_html(t); break;
    case Mode::BeforeHead: before_head(t); break;
    case Mode::InHead: in_head(t); break;
    case Mode::AfterHead: after_head(t); break;
    case Mode::InBody: in_body(t); break;
    case Mode::Text: text_mode(t); break;
    case Mode::InTable: in_table(t); break;
    // Flushes the collected table text, then runs the token through `process` again.
    case Mode::InTableText:
      flush_table_text();
      process(t);
      break;
    case Mode::InCaption: in_caption(t); break;
    case Mode::InColumnGroup: in_column_group(t); break;
    case Mode::InTableBody: in_table_body(t); break;
    case Mode::InRow: in_row(t); break;
    case Mode::InCell: in_cell(t); break;
    case Mode::InTemplate: in_template(t); break;
    case Mode::AfterBody: after_body(t); break;
    case Mode::InFrameset: in_frameset(t); break;
    case Mode::AfterFrameset: after_frameset(t); break;
    case Mode::AfterAfterBody: after_after_body(t); break;
    case Mode::AfterAfterFrameset: after_after_frameset(t); break;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Insertion modes

void TreeBuilder::initial(Token& t) {
  // Comments before the doctype go directly under the document root. A doctype is stored there and
  // sets the quirks mode.
  if (t.type == TokenType::Comment) {
    insert_comment(t, doc_.root);
    return;
  }
  if (t.type == TokenType::Doctype) {
    NodeId d = new_node(DoctypeData{Text(t.name), Text(t.public_id), Text(t.system_id)}, ElementInfo{});
    append(doc_.root, d);
    doc_.quirks_mode = doctype_quirks(t);
    mode_ = Mode::BeforeHtml;
    return;
  }
  // With no doctype the document is in quirks mode, and the token is reprocessed in BeforeHtml.
  parse_error("missing-doctype");
  doc_.quirks_mode = QuirksMode::Quirks;
  mode_ = Mode::BeforeHtml;
  process(t);
}

// An html start tag creates the root element with the token's attributes. Other start tags, the
// listed end tags and EOF create a bare html element and reprocess. Any other end tag is ignored.
void TreeBuilder::before_html(Token& t) {
  switch (t.type) {
    case TokenType::Doctype: parse_error("unexpected-doctype"); return;
    case TokenType::Comment: insert_comment(t, doc_.root); return;
    case TokenType::StartTag:
      if (t.tag == Tag::kHtml) {
        NodeId html = create_element_for(t, Namespace::Html);
        append(doc_.root, html);
        push(html);
        mode_ = Mode::BeforeHead;
        return;
      }
      break;
    case TokenType::EndTag:
      if (!one_of(t.tag, {Tag::kHead, Tag::kBody, Tag::kHtml, Tag::kBr})) {
        parse_error("unexpected-end-tag");
        return;
      }
      break;
    case TokenType::Eof: break;
  }
  NodeId html = create_element(QualifiedName{Namespace::Html, {}, tag_name(Tag::kHtml)}, {}, Tag::kHtml);
  append(doc_.root, html);
  push(html);
  mode_ = Mode::BeforeHead;
  process(t);
}

// An html start tag is handled as in body. `head_` records the head element whether it came from a
// tag or was implied. The implied head is created before the token is reprocessed.
void TreeBuilder::before_head(Token& t) {
  switch (t.type) {
    case TokenType::Comment: insert_comment(t); return;
    case TokenType::Doctype: parse_error("unexpected-doctype"); return;
    case TokenType::StartTag:
      if (t.tag == Tag::kHtml) {
        in_body(t);
        return;
      }
      if (t.tag == Tag::kHead) {
        head_ = insert_html(t);
        mode_ = Mode::InHead;
        return;
      }
      break;
    case TokenType::EndTag:
      if (!one_of(t.tag, {Tag::kHead, Tag::kBody, Tag::kHtml, Tag::kBr})) {
        parse_error("unexpected-end-tag");
        return;
      }
      break;
    case TokenType::Eof: break;
  }
  head_ = insert_html_named(Tag::kHead);
  mode_ = Mode::InHead;
  process(t);
}

// Void head elements are pushed and popped at once, so they never stay on the stack. title
// switches the tokenizer to RCDATA; noscript, noframes and style to RAWTEXT; script to script
// data.
void TreeBuilder::in_head(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  switch (t.type) {
    case TokenType::Comment: insert_comment(t); return;
    case TokenType::Doctype: parse_error("unexpected-doctype"); return;
    case TokenType::StartTag:
      switch (tag) {
        case T::kHtml: in_body(t); return;
        case T::kBase:
        case T::kBasefont:
        case T::kBgsound:
        case T::kLink:
        case T::kMeta:
          insert_html(t);
          pop();
          return;
        case T::kTitle: raw_text(t, TokenizerState::Rcdata); return;
        case T::kNoscript:
        case T::kNoframes:
        case T::kStyle: raw_text(t, TokenizerState::Rawtext); return;
        case T::kScript: raw_text(t, TokenizerState::ScriptData); return;
        case T::kTemplate: {
          // A template pushes a formatting marker so that formatting elements inside it cannot
          // affect those outside. It also pushes its own entry on `template_modes_`, and the end
          // tag handling below pops both again.
          formatting_.push_marker();
          frameset_ok_ = false;
          mode_ = Mode::InTemplate;
          template_modes_.push_back(Mode::InTemplate);
          const std::string* mode = token_attribute(t, "shadowrootmode");
          if (mode && (base::ascii_iequals(*mode, "open") || base::ascii_iequals(*mode, "closed")) &&
              open_.size() > 1) {
            // The tree has no shadow roots: the element prepared for one stays detached and the template
            // is inserted as an ordinary one.
            create_element_for(t, Namespace::Html);
          }
          insert_html(t);
          return;
        }
        case T::kHead: parse_error("unexpected-start-tag"); return;
        default: break;
      }
      break;
    case TokenType::EndTag:
      switch (tag) {
        case T::kHead:
          pop();
          mode_ = Mode::AfterHead;
          return;
        case T::kBody:
        case T::kHtml:
        case T::kBr: break;
        case T::kTemplate:
          // A template end tag with no template open is ignored. Otherwise the stack is unwound
          // through the template, and the formatting list and insertion mode are reset.
          if (!template_in_stack()) {
            parse_error("unexpected-end-tag");
            return;
          }
          generate_all_implied_end_tags();
          if (!is(current(), T::kTemplate)) parse_error("unexpected-end-tag");
          pop_until(T::kTemplate);
          formatting_.clear_to_marker();
          template_modes_.pop_back();
          reset_insertion_mode();
          return;
        default: parse_error("unexpected-end-tag"); return;
      }
      break;
    case TokenType::Eof: break;
  }
  // Anything else closes the head and reprocesses the token in AfterHead.
  pop();
  mode_ = Mode::AfterHead;
  process(t);
}

void TreeBuilder::after_head(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  switch (t.type) {
    case TokenType::Comment: insert_comment(t); return;
    case TokenType::Doctype: parse_error("unexpected-doctype"); return;
    case TokenType::StartTag:
      switch (tag) {
        case T::kHtml: in_body(t); return;
        case T::kBody:
          insert_html(t);
          frameset_ok_ = false;
          mode_ = Mode::InBody;
          return;
        case T::kFrameset:
          insert_html(t);
          mode_ = Mode::InFrameset;
          return;
        case T::kBase:
        case T::kBasefont:
        case T::kBgsound:
        case T::kLink:
        case T::kMeta:
        case T::kNoframes:
        case T::kScript:
        case T::kStyle:
        case T::kTemplate:
        case T::kTitle: {
          parse_error("unexpected-start-tag");
          // The head is pushed only so that `in_head` inserts into it. `open_.remove` takes it out
          // wherever it ended up, even if `in_head` has pushed something above it, such as a
          // script.
          NodeId head = *head_;
          push(head);
          in_head(t);
          open_.remove(head);
          return;
        }
        case T::kHead: parse_error("unexpected-start-tag"); return;
        default: break;
      }
      break;
    case TokenType::EndTag:
      if (tag == T::kTemplate) {
        in_head(t);
        return;
      }
      if (tag != T::kBody && tag != T::kHtml && tag != T::kBr) {
        parse_error("unexpected-end-tag");
        return;
      }
      break;
    case TokenType::Eof: break;
  }
  // Anything else implies a body and reprocesses the token there.
  insert_html_named(Tag::kBody);
  mode_ = Mode::InBody;
  process(t);
}

// EOF inside a raw-text element pops the element and reprocesses EOF in the saved mode. Any end
// tag pops the element and restores the mode. Other tokens are ignored here.
void TreeBuilder::text_mode(Token& t) {
  if (t.type == TokenType::Eof) {
    parse_error("eof-in-element-that-can-contain-only-text");
    pop();
    mode_ = original_mode_;
    process(t);
    return;
  }
  if (t.type == TokenType::EndTag) {
    pop();
    mode_ = original_mode_;
  }
}

void TreeBuilder::in_template(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  switch (t.type) {
    case TokenType::Comment:
    case TokenType::Doctype: in_body(t); return;
    case TokenType::StartTag: {
      switch (tag) {
        case T::kBase:
        case T::kBasefont:
        case T::kBgsound:
        case T::kLink:
        case T::kMeta:
        case T::kNoframes:
        case T::kScript:
        case T::kStyle:
        case T::kTemplate:
        case T::kTitle: in_head(t); return;
        default: break;
      }
      // A start tag other than the head-type ones decides the template's content mode from that
      // tag. For example, tr means InTableBody and td means InRow. The top template mode is
      // replaced and the token reprocessed in the new mode.
      Mode next = Mode::InBody;
      if (one_of(tag, {T::kCaption, T::kColgroup, T::kTbody, T::kTfoot, T::kThead}))
        next = Mode::InTable;
      else if (tag == T::kCol)
        next = Mode::InColumnGroup;
      else if (tag == T::kTr)
        next = Mode::InTableBody;
      else if (tag == T::kTd || tag == T::kTh)
        next = Mode::InRow;
      template_modes_.back() = next;
      mode_ = next;
      process(t);
      return;
    }
    case TokenType::EndTag:
      if (tag == T::kTemplate) {
        in_head(t);
        return;
      }
      parse_error("unexpected-end-tag");
      return;
    case TokenType::Eof:
      // EOF with no template open ends the parse. Otherwise the template is closed and EOF is
      // reprocessed in whatever mode the reset chooses.
      if (!template_in_stack()) {
        done_ = true;
        return;
      }
      parse_error("eof-in-template");
      pop_until(T::kTemplate);
      formatting_.clear_to_marker();
      template_modes_.pop_back();
      reset_insertion_mode();
      process(t);
      return;
  }
}

void TreeBuilder::after_body(Token& t) {
  switch (t.type) {
    // Comments after the body go under the html element, the bottom of the stack, not into the
    // body.
    case TokenType::Comment: insert_comment(t, open_[0]); return;
    case TokenType::Doctype: parse_error("unexpected-doctype"); return;
    case TokenType::StartTag:
      if (t.tag == Tag::kHtml) {
        in_body(t);
        return;
      }
      break;
    case TokenType::EndTag:
      if (t.tag == Tag::kHtml) {
        mode_ = Mode::AfterAfterBody;
        return;
      }
      break;
    // EOF in any of the modes after the body ends the parse: `done_` makes later input a no-op.
    case TokenType::Eof: done_ = true; return;
  }
  // Anything else after the body reopens InBody and reprocesses the token there.
  parse_error("unexpected-token-after-body");
  mode_ = Mode::InBody;
  process(t);
}

void TreeBuilder::in_frameset(Token& t) {
  switch (t.type) {
    case TokenType::Comment: insert_comment(t); return;
    case TokenType::Doctype: parse_error("unexpected-doctype"); return;
    case TokenType::StartTag:
      if (t.tag == Tag::kHtml) {
        in_body(t);
        return;
      }
      if (t.tag == Tag::kFrameset) {
        insert_html(t);
        return;
      }
      if (t.tag == Tag::kFrame) {
        insert_html(t);
        pop();
        return;
      }
      if (t.tag == Tag::kNoframes) {
        in_head(t);
        return;
      }
      break;
    case TokenType::EndTag:
      if (t.tag == Tag::kFrameset) {
        // A frameset end tag is ignored when only html is left below. After a pop, the mode
        // changes only once the current node is no longer a frameset, so nested framesets close
        // one at a time.
        if (is(current(), Tag::kHtml)) {
          parse_error("unexpected-end-tag");
          return;
        }
        pop();
        if (!is(current(), Tag::kFrameset)) mode_ = Mode::AfterFrameset;
        return;
      }
      break;
    case TokenType::Eof: done_ = true; return;
  }
  // Any other token in a frameset is reported and ignored.
  parse_error("unexpected-token-in-frameset");
}

void TreeBuilder::after_frameset(Token& t) {
  switch (t.type) {
    case TokenType::Comment: insert_comment(t); return;
    case TokenType::Doctype: parse_error("unexpected-doctype"); return;
    case TokenType::StartTag:
      if (t.tag == Tag::kHtml) {
        in_body(t);
        return;
      }
      if (t.tag == Tag::kNoframes) {
        in_head(t);
        return;
      }
      break;
    case TokenType::EndTag:
      if (t.tag == Tag::kHtml) {
        mode_ = Mode::AfterAfterFrameset;
        return;
      }
      break;
    case TokenType::Eof: done_ = true; return;
  }
  // Tokens other than html, noframes, comments and the html end tag are ignored after a frameset.
  parse_error("unexpected-token-after-frameset");
}

void TreeBuilder::after_after_body(Token& t) {
  switch (t.type) {
    // After the html end tag, comments go under the document root itself.
    case TokenType::Comment: insert_comment(t, doc_.root); return;
    case TokenType::Doctype: in_body(t); return;
    case TokenType::StartTag:
      if (t.tag == Tag::kHtml) {
        in_body(t);
        return;
      }
      break;
    case TokenType::Eof: done_ = true; return;
    case TokenType::EndTag: break;
  }
  // Any end tag, or a start tag other than html, reopens InBody and reprocesses the token.
  parse_error("unexpected-token-after-body");
  mode_ = Mode::InBody;
  process(t);
}

void TreeBuilder::after_after_frameset(Token& t) {
  switch (t.type) {
    case TokenType::Comment: insert_comment(t, doc_.root); return;
    case TokenType::Doctype: in_body(t); return;
    case TokenType::StartTag:
      if (t.tag == Tag::kHtml) {
        in_body(t);
        return;
      }
      if (t.tag == Tag::kNoframes) {
        in_head(t);
        return;
      }
      break;
    case TokenType::Eof: done_ = true; return;
    case TokenType::EndTag: break;
  }
  // After the frameset is closed, anything but comments, doctype, html, noframes and EOF is
  // reported and ignored, and the mode stays as it is.
  parse_error("unexpected-token-after-frameset");
}

}  // namespace kestrane::document::detail
