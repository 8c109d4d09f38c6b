/*
 * Keeps the HTML parser's stack of open elements and, beside it, sorted position lists that answer
 * "the last X on the stack" and scope questions by reading one list's back. element_info
 * classifies an element once into flag bits, and for_each_index turns those bits plus the
 * element's namespace and name into the set of lists it belongs to. push and pop append or drop
 * the top entry of each list, move_up renumbers only the moved range, and replace leaves the lists
 * alone. A remove from the middle only marks the lists dirty, and the next query rebuilds them
 * through fresh_index. Construction and destruction pass the vectors' emptied capacity through a
 * per-thread slot.
 */
#include "document/html/open_elements.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace kestrane::document::detail {
namespace {

// Indexed by the Scope enumerator's value, which is also the index into boundaries_, so its order
// must match Scope.
constexpr std::uint8_t kScopeFlag[] = {kFlagDefaultScope, kFlagListItemScope, kFlagButtonScope, kFlagTableScope};

// An element that bounds the default scope also bounds the list-item and button scopes, so each
// boundaries_ list holds every boundary of its scope and in_scope needs to read only one list.
constexpr std::uint8_t kAllScopes = kFlagDefaultScope | kFlagListItemScope | kFlagButtonScope;

// The namespace test keeps a foreign element whose tag happens to be P or Div in the list.
bool is_list_stop(const ElementInfo& in) {
  return (in.flags & kFlagSpecial) &&
         !(in.ns == Namespace::Html && (in.tag == Tag::kAddress || in.tag == Tag::kDiv || in.tag == Tag::kP));
}

}  // namespace

// Example: HTML td gets bits 0, 1, 2 and 4 (0x17), table adds table scope (0x1F), ul gets 0x12,
// and an unlisted HTML tag such as b, or kUnknown, gets 0. A tag in another namespace is checked
// only against that namespace's short list, so an SVG element with Tag::kTable gets 0.
ElementInfo element_info(Namespace ns, Tag tag) {
  using T = Tag;
  ElementInfo info{tag, ns, 0};
  std::uint8_t& f = info.flags;
  if (ns == Namespace::Html) {
    switch (tag) {
      // A select bounds the default scopes too: markup inside it cannot close what is open outside.
      case T::kApplet:
      case T::kCaption:
      case T::kTd:
      case T::kTh:
      case T::kMarquee:
      case T::kObject:
      case T::kSelect: f |= kAllScopes | kFlagSpecial; break;
      // Only these three bound the table scope as well.
      case T::kHtml:
      case T::kTable:
      case T::kTemplate: f |= kAllScopes | kFlagTableScope | kFlagSpecial; break;
      case T::kOl:
      case T::kUl: f |= kFlagListItemScope | kFlagSpecial; break;
      case T::kButton: f |= kFlagButtonScope | kFlagSpecial; break;
      case T::kAddress:
      case T::kArea:
      case T::kArticle:
      case T::kAside:
      case T::kBase:
      case T::kBasefont:
      case T::kBgsound:
      case T::kBlockquote:
      case T::kBody:
      case T::kBr:
      case T::kCenter:
      case T::kCol:
      case T::kColgroup:
      case T::kDd:
      case T::kDetails:
      case T::kDir:
      case T::kDiv:
      case T::kDl:
      case T::kDt:
      case T::kEmbed:
      case T::kFieldset:
      case T::kFigcaption:
      case T::kFigure:
      case T::kFooter:
      case T::kForm:
      case T::kFrame:
      case T::kFrameset:
      case T::kH1:
      case T::kH2:
      case T::kH3:
      case T::kH4:
      case T::kH5:
      case T::kH6:
      case T::kHead:
      case T::kHeader:
      case T::kHgroup:
      case T::kHr:
      case T::kIframe:
      case T::kImg:
      case T::kInput:
      case T::kKeygen:
      case T::kLi:
      case T::kLink:
      case T::kListing:
      case T::kMain:
      case T::kMenu:
      case T::kMeta:
      case T::kNav:
      case T::kNoembed:
      case T::kNoframes:
      case T::kNoscript:
      case T::kP:
      case T::kParam:
      case T::kPlaintext:
      case T::kPre:
      case T::kScript:
      case T::kSearch:
      case T::kSection:
      case T::kSource:
      case T::kStyle:
      case T::kSummary:
      case T::kTbody:
      case T::kTextarea:
      case T::kTfoot:
      case T::kThead:
      case T::kTitle:
      case T::kTr:
      case T::kTrack:
      case T::kWbr:
      // The rest of the special category, bounding no scope.
      case T::kXmp: f |= kFlagSpecial; break;
      default: break;
    }
  } else if (ns == Namespace::MathMl) {
    // MathML text integration points, which also bound the three non-table scopes.
    if (tag == T::kMi || tag == T::kMo || tag == T::kMn || tag == T::kMs || tag == T::kMtext) {
      f |= kAllScopes | kFlagSpecial | kFlagMathText;
    } else if (tag == T::kAnnotationXml) {
      f |= kAllScopes | kFlagSpecial;
    }
  } else if (ns == Namespace::Svg) {
    // SVG HTML integration points, bounding the same three scopes.
    if (tag == T::kForeignObject || tag == T::kDesc || tag == T::kTitle) {
      f |= kAllScopes | kFlagSpecial | kFlagHtmlIp;
    }
  }
  return info;
}

namespace {

// The index vectors of the last stack destroyed on this thread, emptied, with their capacity: a parse of a
// small document then allocates none of them. They hold positions only, nothing of any document.
struct Scratch {
  // True while the vectors below hold a parked set waiting for the next stack on this thread.
  bool filled = false;
  std::vector<NodeId> stack;
  std::vector<std::uint32_t> pos;
  std::vector<std::vector<std::uint32_t>> tags;
  std::vector<std::uint32_t> lists[8];
};
// One slot per thread, so parses on different threads never share it.
thread_local Scratch t_scratch;

// Larger index memory is given back rather than kept for the thread's next parse.
constexpr std::size_t kScratchLimit = std::size_t{256} << 10;

// Counts capacity rather than size, since capacity is what parking keeps alive.
template <class T>
std::size_t bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

// Clearing the flag means a second stack built on this thread while this one lives starts with
// empty vectors. The seven lists are swapped in the same order the destructor parks them, so each
// vector returns to the member it came from.
OpenElements::OpenElements(const Document& doc, const std::vector<ElementInfo>& info) : doc_(doc), info_(info) {
  Scratch& s = t_scratch;
  if (s.filled) {
    s.filled = false;
    stack_.swap(s.stack);
    pos_.swap(s.pos);
    tag_positions_.swap(s.tags);
    Positions* lists[] = {&boundaries_[0], &boundaries_[1], &boundaries_[2], &boundaries_[3],
                          &specials_,      &list_stops_,    &html_positions_};
    for (std::size_t i = 0; i < std::size(lists); ++i) lists[i]->swap(s.lists[i]);
  }
  // One list per Tag value, so last_position indexes directly. A parked tags vector is already
  // this size and keeps its inner lists' capacity.
  tag_positions_.resize(static_cast<std::size_t>(Tag::kCount));
}

// A stack that ends while another stack's memory is already parked frees its own. The total covers
// the outer tags vector and every inner list; the two by-name maps are never parked. Example:
// html_positions_ alone, at capacity 65536, is 262144 bytes, so with anything else the total
// passes the limit and everything is freed.
OpenElements::~OpenElements() {
  Scratch& s = t_scratch;
  if (s.filled) return;
  Positions* lists[] = {&boundaries_[0], &boundaries_[1], &boundaries_[2], &boundaries_[3],
                        &specials_,      &list_stops_,    &html_positions_};
  std::size_t total = bytes(stack_) + bytes(pos_) + bytes(tag_positions_);
  for (const Positions& v : tag_positions_) total += bytes(v);
  for (const Positions* v : lists) total += bytes(*v);
  if (total > kScratchLimit) return;
  // clear keeps capacity, so only emptied vectors that still hold their memory are parked.
  stack_.clear();
  pos_.clear();
  for (Positions& v : tag_positions_) v.clear();
  for (Positions* v : lists) v->clear();
  stack_.swap(s.stack);
  pos_.swap(s.pos);
  tag_positions_.swap(s.tags);
  for (std::size_t i = 0; i < std::size(lists); ++i) lists[i]->swap(s.lists[i]);
  s.filled = true;
}

std::string OpenElements::lowered(NodeId id) const {
  return base::ascii_lower(doc_.nodes[id].element()->name.local_name.view());
}

// This is the one place that decides which lists hold an element. unindex_top names the same lists
// by hand and must stay in step with it. operator[] creates a by-name entry on first use.
template <class F>
void OpenElements::for_each_index(NodeId id, F&& f) {
  const ElementInfo& in = info_[id];
  if (in.ns == Namespace::Html) {
    f(html_positions_);
    if (in.tag != Tag::kUnknown) {
      f(tag_positions_[static_cast<std::size_t>(in.tag)]);
    } else {
      // The key is a view of the name held in doc_, which must outlive the stack.
      f(unknown_positions_[doc_.nodes[id].element()->name.local_name.view()]);
    }
  } else {
    f(foreign_positions_[lowered(id)]);
  }
  for (int s = 0; s < kScopeCount; ++s) {
    if (in.flags & kScopeFlag[s]) f(boundaries_[s]);
  }
  if (in.flags & kFlagSpecial) f(specials_);
  if (is_list_stop(in)) f(list_stops_);
}

// Positions are appended in stack order, so each list stays ascending and its back is the highest
// position.
void OpenElements::index(std::size_t pos) {
  const auto p = static_cast<std::uint32_t>(pos);
  for_each_index(stack_[pos], [p](Positions& v) { v.push_back(p); });
}

void OpenElements::unindex_top(NodeId id) {
  // The entry is the top of every index it is in; the by-name maps drop names that empty.
  const ElementInfo& in = info_[id];
  if (in.ns == Namespace::Html) {
    html_positions_.pop_back();
    if (in.tag != Tag::kUnknown) {
      tag_positions_[static_cast<std::size_t>(in.tag)].pop_back();
    } else {
      auto it = unknown_positions_.find(doc_.nodes[id].element()->name.local_name.view());
      it->second.pop_back();
      if (it->second.empty()) unknown_positions_.erase(it);
    }
  } else {
    auto it = foreign_positions_.find(lowered(id));
    it->second.pop_back();
    if (it->second.empty()) foreign_positions_.erase(it);
  }
  for (int s = 0; s < kScopeCount; ++s) {
    if (in.flags & kScopeFlag[s]) boundaries_[s].pop_back();
  }
  if (in.flags & kFlagSpecial) specials_.pop_back();
  if (is_list_stop(in)) list_stops_.pop_back();
}

// Growing pos_ fills the gap with kAbsent, so ids never pushed read as off the stack. While the
// lists are dirty, the new entry is left for the next rebuild.
void OpenElements::push(NodeId id) {
  if (id >= pos_.size()) pos_.resize(static_cast<std::size_t>(id) + 1, kAbsent);
  pos_[id] = static_cast<std::uint32_t>(stack_.size());
  stack_.push_back(id);
  if (!index_dirty_) index(stack_.size() - 1);
}

// The stack must not be empty.
void OpenElements::pop() {
  const NodeId id = stack_.back();
  stack_.pop_back();
  pos_[id] = kAbsent;
  if (!index_dirty_) unindex_top(id);
}

// Indexing bottom to top leaves each list ascending. The cost is linear in depth and is paid only
// on the first query after a remove from the middle.
void OpenElements::rebuild_index() {
  for (auto& v : tag_positions_) v.clear();
  for (auto& v : boundaries_) v.clear();
  specials_.clear();
  list_stops_.clear();
  html_positions_.clear();
  unknown_positions_.clear();
  foreign_positions_.clear();
  index_dirty_ = false;
  for (std::size_t i = 0; i < stack_.size(); ++i) index(i);
}

// Pops through the match, not just to it, and only an HTML element stops it; with no match the
// stack is emptied. Example: [html, body, p, b] with kP pops b and then p, leaving [html, body].
void OpenElements::pop_until(Tag tag) {
  while (!stack_.empty()) {
    const ElementInfo& in = info_[current()];
    const bool hit = in.ns == Namespace::Html && in.tag == tag;
    pop();
    if (hit) return;
  }
}

void OpenElements::pop_until_one_of(std::initializer_list<Tag> tags) {
  while (!stack_.empty()) {
    const ElementInfo& in = info_[current()];
    const bool hit = in.ns == Namespace::Html && std::find(tags.begin(), tags.end(), in.tag) != tags.end();
    pop();
    if (hit) return;
  }
}

// Removing the top goes through pop so the lists stay current. Otherwise pos_ is renumbered above
// the gap (for [a, b, c, d] minus b, c becomes 1 and d 2). The lists are then wrong above the gap,
// so they are marked dirty rather than edited one by one.
void OpenElements::remove(NodeId id) {
  const std::size_t i = index_of(id);
  if (i == kNone) return;
  if (i + 1 == stack_.size()) {
    pop();
    return;
  }
  stack_.erase(stack_.begin() + static_cast<long>(i));
  pos_[id] = kAbsent;
  for (std::size_t k = i; k < stack_.size(); ++k) pos_[stack_[k]] = static_cast<std::uint32_t>(k);
  index_dirty_ = true;
}

void OpenElements::replace(NodeId old, NodeId fresh) {
  // Same name, namespace and flags: the position indexes stay valid.
  const std::size_t i = index_of(old);
  stack_[i] = fresh;
  // fresh may be a node created after pos_ last grew.
  if (fresh >= pos_.size()) pos_.resize(static_cast<std::size_t>(fresh) + 1, kAbsent);
  pos_[fresh] = static_cast<std::uint32_t>(i);
  pos_[old] = kAbsent;
}

void OpenElements::move_up(std::size_t from, std::size_t to) {
  // Only this range is renumbered, so moving a clone next to a deep furthest block stays cheap at any depth.
  if (from >= to) return;
  const NodeId moving = stack_[from];
  // With clean lists: drop from out of the moving entry's lists, lower each entry between from+1
  // and to by one, then insert to. Ascending order avoids collisions, because from is already gone
  // when from+1 becomes from. Example: [x, y, z] with x and z special, moved 0 to 2: specials_
  // goes {0, 2}, {2}, {1}, then {1, 2}, matching [y, z, x].
  if (!index_dirty_) {
    const auto f = static_cast<std::uint32_t>(from);
    for_each_index(moving, [f](Positions& v) { v.erase(std::lower_bound(v.begin(), v.end(), f)); });
    for (std::size_t k = from + 1; k <= to; ++k) {
      const auto old = static_cast<std::uint32_t>(k);
      // lower_bound finds the exact entry, since the element at k appears in each of its lists
      // with position k.
      for_each_index(stack_[k], [old](Positions& v) { *std::lower_bound(v.begin(), v.end(), old) = old - 1; });
    }
    const auto t = static_cast<std::uint32_t>(to);
    for_each_index(moving, [t](Positions& v) { v.insert(std::upper_bound(v.begin(), v.end(), t), t); });
  }
  // The rotation puts the entry at from into to and moves the rest down one, as the lists already
  // say.
  std::rotate(stack_.begin() + static_cast<long>(from), stack_.begin() + static_cast<long>(from) + 1,
              stack_.begin() + static_cast<long>(to) + 1);
  for (std::size_t k = from; k <= to; ++k) pos_[stack_[k]] = static_cast<std::uint32_t>(k);
}

std::size_t OpenElements::last_position(Tag tag) {
  fresh_index();
  return top(tag_positions_[static_cast<std::size_t>(tag)]);
}

// The tag is in scope when its position is at or above the nearest boundary; equality means the
// element is itself the boundary, as table is for Scope::kTable. Example: [html, p, table, td] in
// button scope has its nearest boundary at 3 and p at 1, so the result is false.
bool OpenElements::in_scope(Tag tag, Scope scope) {
  const std::size_t p = last_position(tag);
  if (p == kNone) return false;
  const std::size_t b = top(boundaries_[static_cast<int>(scope)]);
  return b == kNone || p >= b;
}

// contains comes first because pos_ may not cover id.
bool OpenElements::node_in_scope(NodeId id) {
  if (!contains(id)) return false;
  fresh_index();
  const std::size_t b = top(boundaries_[static_cast<int>(Scope::kDefault)]);
  return b == kNone || pos_[id] >= b;
}

std::size_t OpenElements::last_unknown(std::string_view name) {
  fresh_index();
  auto it = unknown_positions_.find(name);
  return it == unknown_positions_.end() ? kNone : top(it->second);
}

// The map's std::string key means each lookup builds a temporary string.
std::size_t OpenElements::last_foreign(std::string_view lowered_name) {
  fresh_index();
  auto it = foreign_positions_.find(std::string(lowered_name));
  return it == foreign_positions_.end() ? kNone : top(it->second);
}

std::size_t OpenElements::last_html() {
  fresh_index();
  return top(html_positions_);
}

std::size_t OpenElements::last_special() {
  fresh_index();
  return top(specials_);
}

std::size_t OpenElements::last_list_stop() {
  fresh_index();
  return top(list_stops_);
}

}  // namespace kestrane::document::detail
