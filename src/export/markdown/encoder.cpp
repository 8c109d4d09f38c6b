#include "export/markdown/encoder.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

#include "base/ascii.hpp"
#include "base/bytes/sha256.hpp"
#include "base/time.hpp"
#include "base/unicode_space.hpp"
#include "base/url/data_url.hpp"
#include "base/utf8.hpp"

namespace kestrane::exports::markdown {

namespace {

using document::Document;
using document::ElementData;
using document::Namespace;
using document::NodeId;

// What finishing a frame of the walk does once its children are rendered.
enum class Close : std::uint8_t {
  None,
  Link,       // close the link with `suffix`, spaces at the edges of its text put outside (see close_link)
  Apart,      // set what follows apart from the run the children wrote
  Emphasis,   // put `delimiter` around what the children wrote (see close_emphasis)
  BlankLine,  // ensure_blank_line (block containers, headings, frame documents)
  ListItem,   // end the item's line
  Pre,        // the nested output becomes a fenced block
  Code,       // the nested output becomes a code span
  Quote,      // the nested output becomes "> " lines
  Cell,       // trim the cell's output
  Line,       // end the line (a block inside code)
};

// The cells of a table, rendered one after the other before the table is written.
struct TableState {
  std::vector<NodeId> cells;                      // the cell elements, row after row
  std::vector<std::size_t> row_sizes;             // cells per row; rows without cells are left out
  std::vector<std::unique_ptr<Output>> rendered;  // one per cell, in the same order
};

constexpr std::size_t kNoCodeRoot = std::numeric_limits<std::size_t>::max();

// One element whose children are being rendered. Children frames iterate every child; List frames only
// the `li` element children; Table frames the collected cells.
struct Frame {
  enum class Kind : std::uint8_t { Children, List, Table };
  Kind kind = Kind::Children;
  const Document* doc = nullptr;
  NodeId node = 0;
  Output* out = nullptr;     // where the children are written
  Output* parent = nullptr;  // the enclosing output, for Pre, Code and Quote
  RenderMode mode = RenderMode::Block;
  Close close = Close::None;
  std::size_t next = 0;  // the next child (or cell) to render
  std::string suffix;
  std::string_view delimiter;  // of an Emphasis frame
  std::size_t start = 0;       // where an Emphasis frame's opening delimiter was written
  // The end of the closing delimiter of the last emphasis child that wrote something, and that delimiter.
  std::size_t emphasis_end = std::numeric_limits<std::size_t>::max();
  std::string_view emphasis_delimiter;
  bool in_cell = false;  // inside a cell of a Markdown table, where a bar ends the cell
  bool ordered = false;
  std::uint64_t counter = 1;
  std::unique_ptr<Output> own;          // the nested output of Pre, Code and Quote
  std::unique_ptr<Output> images;       // images met inside the code of Pre and Code, shown beside it
  std::size_t code_root = kNoCodeRoot;  // the stack index of the innermost Pre or Code frame, if any
  std::unique_ptr<Document> frame_doc;  // the parsed srcdoc of a frame document
  std::unique_ptr<TableState> table;
};

bool is_white_space_ascii(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Unicode White_Space at `at`; `next` is set past the character.
bool white_space_at(std::string_view text, std::size_t at, std::size_t& next) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    next = at + 1;
    return is_white_space_ascii(c);
  }
  next = at;
  return base::is_unicode_white_space(base::utf8_decode_one(text, next));
}

void render_text(std::string_view text, Output& out, RenderMode mode) {
  if (mode == RenderMode::Raw) {
    out.push_str(text);
    return;
  }
  // The words, escaped and joined by one space, noting white space at either end.
  std::string joined;
  bool starts_white = false;
  bool ends_white = false;
  bool pending_space = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = at;
    if (white_space_at(text, at, next)) {
      if (at == 0) starts_white = true;
      ends_white = true;
      pending_space = !joined.empty();
      at = next;
      continue;
    }
    ends_white = false;
    std::size_t end = next;
    while (end < text.size() && !white_space_at(text, end, next)) end = next;
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    append_markdown_text(joined, text.substr(at, end - at));
    at = end;
  }
  if (joined.empty()) {
    if (starts_white && !out.ends_with_white_space()) out.push(' ');
    return;
  }
  if (starts_white && !out.empty() && !out.ends_with_white_space()) out.push(' ');
  out.push_str(joined);
  if (ends_white && !out.ends_with_white_space()) out.push(' ');
}

// Every `tr` of the table in document order, not looking inside nested tables or rows, with its
// direct `th` and `td` cells.
std::unique_ptr<TableState> collect_table(const Document& doc, NodeId table) {
  auto state = std::make_unique<TableState>();
  std::vector<NodeId> stack(doc.nodes[table].children.rbegin(), doc.nodes[table].children.rend());
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    if (!doc.contains(id)) continue;
    const document::Node& node = doc.nodes[id];
    if (node.is_html_element("table")) continue;
    if (node.is_html_element("tr")) {
      std::vector<NodeId> cells;
      for (NodeId child : node.children) {
        if (doc.contains(child) && (doc.nodes[child].is_html_element("th") || doc.nodes[child].is_html_element("td"))) {
          cells.push_back(child);
        }
      }
      if (!cells.empty()) {
        state->row_sizes.push_back(cells.size());
        state->cells.insert(state->cells.end(), cells.begin(), cells.end());
      }
      continue;
    }
    stack.insert(stack.end(), node.children.rbegin(), node.children.rend());
  }
  return state;
}

// Writes the rendered cells as pipe rows, the first row followed by the separator line.
model::Result<void> write_table(TableState& table, Output& out) {
  if (table.row_sizes.empty()) return {};
  const std::size_t columns = *std::max_element(table.row_sizes.begin(), table.row_sizes.end());
  ensure_blank_line(out);
  std::size_t cell = 0;
  for (std::size_t r = 0; r < table.row_sizes.size(); ++r) {
    out.push('|');
    for (std::size_t c = 0; c < columns; ++c) {
      out.push(' ');
      if (c < table.row_sizes[r]) {
        KESTRANE_TRY_ASSIGN(std::string text, std::move(*table.rendered[cell++]).finish());
        out.push_str(text);
      }
      out.push_str(" |");
    }
    out.push('\n');
    if (r == 0) {
      out.push('|');
      for (std::size_t c = 0; c < columns; ++c) out.push_str(" --- |");
      out.push('\n');
    }
  }
  ensure_blank_line(out);
  return {};
}

void push_quote(std::string_view text, Output& out) {
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_str("> ");
    out.push_str(line);
    out.push('\n');
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
}

// Starts a new line unless the output is empty or already at the start of one.
void start_line(Output& out) {
  if (!out.empty() && out.text().back() != '\n') out.push('\n');
}

// Whether the first cell of every row holds only line numbers, counting up by one across the rows (a
// highlighter's gutter; its cells may also be empty when the numbers are drawn by style sheets). Every
// row must have another cell: the code.
bool holds_line_numbers(std::string_view text, std::optional<std::uint64_t>& expected) {
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::string_view line = base::trim_unicode_white_space(text.substr(0, feed));
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    if (line.empty()) continue;
    std::uint64_t number = 0;
    const auto [end, fault] = std::from_chars(line.data(), line.data() + line.size(), number);
    if (fault != std::errc() || end != line.data() + line.size()) return false;
    if (expected && number != *expected) return false;
    if (number == std::numeric_limits<std::uint64_t>::max()) return false;
    expected = number + 1;
  }
  return true;
}

bool first_column_is_line_numbers(const TableState& table) {
  std::optional<std::uint64_t> expected;
  std::size_t cell = 0;
  for (const std::size_t size : table.row_sizes) {
    if (size < 2) return false;
    if (!holds_line_numbers(table.rendered[cell]->text(), expected)) return false;
    cell += size;
  }
  return true;
}

// Appends the text nodes below `root` in document order, on an explicit stack. `enter` sees every other
// node first (it may append to `text` itself) and says whether to walk into it.
template <class Enter>
void append_subtree_text(const Document& doc, NodeId root, std::string& text, Enter enter) {
  std::vector<NodeId> stack(doc.nodes[root].children.rbegin(), doc.nodes[root].children.rend());
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    if (!doc.contains(id)) continue;
    const document::Node& node = doc.nodes[id];
    if (const auto* t = std::get_if<document::TextData>(&node.data)) {
      text.append(t->contents.view());
      continue;
    }
    if (enter(node)) stack.insert(stack.end(), node.children.rbegin(), node.children.rend());
  }
}

// The text of a subtree as code reads it (text nodes, a break as a line feed), or nothing when it holds
// no `pre` element.
std::optional<std::string> pre_cell_text(const Document& doc, NodeId cell) {
  std::string text;
  bool pre = false;
  append_subtree_text(doc, cell, text, [&](const document::Node& node) {
    if (node.is_html_element("pre")) pre = true;
    if (node.is_html_element("br")) text.push_back('\n');
    return true;
  });
  if (!pre) return std::nullopt;
  return text;
}

// The code cell of a highlighter's line-numbered block laid out as a table: one row whose cells each hold
// a `pre`, all but the last holding only line numbers counting up by one.
std::optional<NodeId> line_numbered_code_cell(const Document& doc, const TableState& table) {
  if (table.row_sizes.size() != 1 || table.row_sizes[0] < 2) return std::nullopt;
  for (std::size_t c = 0; c + 1 < table.cells.size(); ++c) {
    const auto text = pre_cell_text(doc, table.cells[c]);
    std::optional<std::uint64_t> expected;
    if (!text || !holds_line_numbers(*text, expected)) return std::nullopt;
  }
  if (!pre_cell_text(doc, table.cells.back())) return std::nullopt;
  return table.cells.back();
}

// Code written inside a table cell, where GFM ends the cell at any bar not escaped, even in a code span;
// it reads "\|" there back as the bar.
std::string escape_bars(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (char c : code) {
    if (c == '|') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A table inside code, written as its text reads: each row a line, its cells joined by a tab, a gutter
// of line numbers left out.
model::Result<void> write_code_table(TableState& table, Output& out) {
  if (table.row_sizes.empty()) return {};
  const bool gutter = first_column_is_line_numbers(table);
  start_line(out);
  std::size_t cell = 0;
  for (const std::size_t size : table.row_sizes) {
    const std::size_t row_start = out.text().size();
    for (std::size_t c = 0; c < size; ++c) {
      KESTRANE_TRY_ASSIGN(std::string text, std::move(*table.rendered[cell++]).finish());
      if (gutter && c == 0) continue;
      if (c > (gutter ? 1u : 0u)) out.push('\t');
      out.push_str(text);
    }
    if (out.text().size() == row_start || out.text().back() != '\n') out.push('\n');
  }
  return {};
}

std::optional<NodeId> body_or_root(const Document& doc) {
  if (auto body = doc.find_html_element("body")) return body;
  return doc.root;
}

// What an element is to the Markdown, read by the walk outside code and inside it, where an element only
// gives its text as it reads: a block and anything laid out as one is a line there, never Markdown
// syntax. One row per element, so the two readings cannot drift apart; an element without a row (SVG and
// MathML ones included) gives its children in the current mode.
enum class Role : std::uint8_t {
  Text,           // its children; inside code too
  Link,           // a link where a reader can follow its target, else its children; inside code, its text
  Emphasis,       // `mark` around its children; inside code, its text
  Heading,        // `mark` as the heading's level; inside code, a line
  Block,          // in Block mode a block, otherwise its children; inside code, a line
  Item,           // a list item outside a list: its children; inside code, a line
  UnorderedList,  // inside code, each item a line
  OrderedList,    // inside code, each item a line
  Break,          // inside code, a line feed
  Rule,           // a thematic break; inside code, the end of the line
  Pre,            // a fenced code block; inside code, a line
  Code,           // a code span; inside code, its text
  Quote,          // a block quote; inside code, a line
  Table,          // inside code, its rows as lines
  Image,          // inside code, shown beside the code
  Frame,          // its document (srcdoc) as a block; inside code, as lines
  Run,            // text placed apart from what is around it: its children set apart by spaces; inside code,
                  // its text
  PlacedRun,      // a Run where `x` or `y` places it, else its children
  Select,         // what the control shows, set apart by spaces (see select_shows); inside code, its text
  Nothing,        // never part of the page's text: nor are its children
};

struct ElementRole {
  std::string_view name;
  Role role;
  std::string_view mark = {};
  Namespace ns = Namespace::Html;
};

constexpr ElementRole kElementRoles[] = {
    {"a", Role::Link},
    {"a", Role::Link, {}, Namespace::Svg},
    {"text", Role::Run, {}, Namespace::Svg},
    {"tspan", Role::PlacedRun, {}, Namespace::Svg},
    {"select", Role::Select},
    {"b", Role::Emphasis, "**"},
    {"strong", Role::Emphasis, "**"},
    {"i", Role::Emphasis, "*"},
    {"em", Role::Emphasis, "*"},
    {"s", Role::Emphasis, "~~"},
    {"del", Role::Emphasis, "~~"},
    {"h1", Role::Heading, "#"},
    {"h2", Role::Heading, "##"},
    {"h3", Role::Heading, "###"},
    {"h4", Role::Heading, "####"},
    {"h5", Role::Heading, "#####"},
    {"h6", Role::Heading, "######"},
    {"p", Role::Block},
    {"div", Role::Block},
    {"nav", Role::Block},
    {"main", Role::Block},
    {"aside", Role::Block},
    {"header", Role::Block},
    {"footer", Role::Block},
    {"article", Role::Block},
    {"section", Role::Block},
    {"figure", Role::Block},
    {"figcaption", Role::Block},
    {"dl", Role::Block},
    {"dt", Role::Block},
    {"dd", Role::Block},
    {"li", Role::Item},
    {"ul", Role::UnorderedList},
    {"ol", Role::OrderedList},
    {"br", Role::Break},
    {"hr", Role::Rule},
    {"pre", Role::Pre},
    {"code", Role::Code},
    {"blockquote", Role::Quote},
    {"table", Role::Table},
    {"img", Role::Image},
    {"iframe", Role::Frame},
    {"frame", Role::Frame},
    {"head", Role::Nothing},
    {"meta", Role::Nothing},
    {"link", Role::Nothing},
    {"style", Role::Nothing},
    {"script", Role::Nothing},
    {"template", Role::Nothing},
    // Artifacts keep noscript empty; older ones hold its markup as escaped text, never what the page showed.
    {"noscript", Role::Nothing},
};

const ElementRole& element_role(const document::QualifiedName& name) {
  static constexpr ElementRole kText{"", Role::Text};
  for (const ElementRole& row : kElementRoles) {
    if (row.ns == name.ns && row.name == name.local_name.view()) return row;
  }
  return kText;
}

// The target of a link element: `href`, and for an SVG link `xlink:href` where it has none.
std::optional<std::string_view> link_target(const ElementData& element) {
  if (auto href = document::attribute_value(element.attrs, "href")) return href;
  if (element.name.ns != Namespace::Svg) return std::nullopt;
  for (const document::Attribute& a : element.attrs) {
    if (a.name.ns == Namespace::XLink && a.name.local_name == "href") return a.value.view();
  }
  return std::nullopt;
}

// The destination of a link a reader of the bundle can follow, or nothing: without a target, with a
// scheme a link may not name here (javascript:, data:, blob: ...; its colon would be encoded into a path
// that names nothing), or a relative path, which would name a file beside index.md where the bundle holds
// none of the page's files. An empty target (the document itself) and a fragment stay links.
std::optional<std::string> link_destination(const ElementData& element) {
  std::optional<std::string_view> target = link_target(element);
  if (!target) return std::nullopt;
  // White space around a URL is not part of it.
  while (!target->empty() && base::is_ascii_whitespace(target->front())) target->remove_prefix(1);
  while (!target->empty() && base::is_ascii_whitespace(target->back())) target->remove_suffix(1);
  if (const auto scheme = navigation_scheme(*target)) {
    if (!is_allowed_link_scheme(*scheme)) return std::nullopt;
  } else if (!target->empty() && !target->starts_with('#')) {
    return std::nullopt;
  }
  return markdown_destination(*target);
}

// Whether `x` or `y` places an SVG text span on its own, apart from the text before it.
bool is_placed(const ElementData& element) {
  return document::attribute_value(element.attrs, "x") || document::attribute_value(element.attrs, "y");
}

// Starts a run of text apart from what the output ends with.
void set_apart(Output& out) {
  if (!out.empty() && !out.ends_with_white_space()) out.push(' ');
}

// `text` with runs of ASCII white space made one space and none at either end.
std::string strip_and_collapse(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (base::is_ascii_whitespace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// An option's label as a select shows it: its `label` attribute unless empty, else its text (scripts
// left out).
std::string option_label(const Document& doc, NodeId option) {
  if (const auto label = document::attribute_value(doc.nodes[option].element()->attrs, "label")) {
    if (!label->empty()) return strip_and_collapse(*label);
  }
  std::string text;
  append_subtree_text(doc, option, text, [](const document::Node& node) {
    const ElementData* element = node.element();
    return element != nullptr && element->name.local_name != "script";
  });
  return strip_and_collapse(text);
}

bool has_attribute(const ElementData& element, std::string_view name) {
  return document::attribute_value(element.attrs, name).has_value();
}

// The display size a select's `size` attribute asks for (0 when it asks none): a number after optional
// white space and "+", anything after it ignored.
std::uint64_t select_size(const ElementData& select) {
  std::string_view size = document::attribute_value(select.attrs, "size").value_or("");
  while (!size.empty() && base::is_ascii_whitespace(size.front())) size.remove_prefix(1);
  if (size.starts_with('+')) size.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, fault] = std::from_chars(size.data(), size.data() + size.size(), value);
  if (fault == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return fault == std::errc() ? value : 0;
}

// What a select shows a reader. A drop-down shows one option: the last one marked selected (the capture
// writes the live selection so), else the first one not disabled. A list box (`multiple`, or a size of
// more than one) shows its options one under another, the selected ones marked.
struct ShownOption {
  std::string label;
  bool selected = false;
};
struct SelectShows {
  bool list_box = false;
  std::vector<ShownOption> options;
};

SelectShows select_shows(const Document& doc, NodeId select) {
  const ElementData& element = *doc.nodes[select].element();
  SelectShows shows;
  shows.list_box = has_attribute(element, "multiple") || select_size(element) > 1;
  // The select's options: in tree order, not those of a select or data list inside it.
  std::vector<NodeId> options;
  std::vector<NodeId> stack(doc.nodes[select].children.rbegin(), doc.nodes[select].children.rend());
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    if (!doc.contains(id)) continue;
    const document::Node& node = doc.nodes[id];
    if (node.is_html_element("option")) {
      options.push_back(id);
      continue;
    }
    if (node.element() == nullptr || node.is_html_element("select") || node.is_html_element("datalist")) continue;
    stack.insert(stack.end(), node.children.rbegin(), node.children.rend());
  }
  if (shows.list_box) {
    for (const NodeId option : options) {
      shows.options.push_back({option_label(doc, option), has_attribute(*doc.nodes[option].element(), "selected")});
    }
    return shows;
  }
  std::optional<NodeId> shown;
  for (const NodeId option : options) {
    if (has_attribute(*doc.nodes[option].element(), "selected")) shown = option;
  }
  for (auto it = options.begin(); !shown && it != options.end(); ++it) {
    const document::Node& node = doc.nodes[*it];
    const bool in_disabled_group = node.parent && doc.contains(*node.parent) &&
                                   doc.nodes[*node.parent].is_html_element("optgroup") &&
                                   has_attribute(*doc.nodes[*node.parent].element(), "disabled");
    if (!has_attribute(*node.element(), "disabled") && !in_disabled_group) shown = *it;
  }
  if (shown) shows.options.push_back({option_label(doc, *shown), true});
  return shows;
}

// A select as text: a drop-down its option's label; a list box its labels joined by commas, inside code
// as they are, elsewhere escaped and the selected ones strong.
void render_select(const Document& doc, NodeId select, Output& out, RenderMode mode) {
  const SelectShows shows = select_shows(doc, select);
  bool first = true;
  for (const ShownOption& option : shows.options) {
    const std::string_view label =
        mode == RenderMode::Raw ? std::string_view(option.label) : base::trim_unicode_white_space(option.label);
    if (label.empty()) continue;
    if (!first) out.push_str(", ");
    first = false;
    // Trimmed, the label starts and ends next to the delimiters, which therefore open and close emphasis.
    const bool strong = mode != RenderMode::Raw && shows.list_box && option.selected;
    if (strong) out.push_str("**");
    render_text(label, out, mode);
    if (strong) out.push_str("**");
  }
}

// The walk over one document and the frame documents inside it, with an explicit stack.
class Walk {
 public:
  Walk(MarkdownEncoder& encoder, Budget& budget) : encoder_(encoder), budget_(budget) {}

  model::Result<void> run(const Document& doc, NodeId node, Output& out, RenderMode mode) {
    push_children(doc, node, out, mode, Close::None);
    while (!stack_.empty()) {
      KESTRANE_TRY(step());
    }
    return {};
  }

 private:
  Frame& push_children(const Document& doc, NodeId node, Output& out, RenderMode mode, Close close) {
    const std::size_t code_root = close == Close::Pre || close == Close::Code ? stack_.size()
                                  : stack_.empty()                            ? kNoCodeRoot
                                                                              : stack_.back().code_root;
    const bool in_cell = close == Close::Cell || (!stack_.empty() && stack_.back().in_cell);
    Frame& f = stack_.emplace_back();
    f.code_root = code_root;
    f.in_cell = in_cell;
    f.doc = &doc;
    f.node = node;
    f.out = &out;
    f.mode = mode;
    f.close = close;
    return f;
  }

  // Gives a frame its own output, written into `parent` when the frame finishes.
  static void nest(Frame& f, Output& parent) {
    f.own = std::make_unique<Output>(parent.budget());
    f.parent = &parent;
    f.out = f.own.get();
  }

  model::Result<void> after_child() {
    if (budget_.exhausted()) return base::err(aggregate_size_error());
    return {};
  }

  model::Result<void> step() {
    Frame& f = stack_.back();
    const std::vector<NodeId>& children = f.doc->nodes[f.node].children;
    switch (f.kind) {
      case Frame::Kind::Children:
        if (f.next < children.size()) return render_child(stack_.size() - 1, children[f.next++]);
        break;
      case Frame::Kind::List:
        while (f.next < children.size()) {
          const NodeId child = children[f.next++];
          if (!f.doc->contains(child) || !f.doc->nodes[child].is_html_element("li")) continue;
          if (f.ordered) {
            f.out->push_str(std::to_string(f.counter));
            f.out->push_str(". ");
          } else {
            f.out->push_str("- ");
          }
          push_children(*f.doc, child, *f.out, RenderMode::Inline, Close::ListItem);
          return {};
        }
        break;
      case Frame::Kind::Table:
        if (f.next < f.table->cells.size()) {
          const NodeId cell = f.table->cells[f.next++];
          f.table->rendered.push_back(std::make_unique<Output>(budget_));
          Output& cell_out = *f.table->rendered.back();
          if (f.mode == RenderMode::Raw) {
            push_children(*f.doc, cell, cell_out, RenderMode::Raw, Close::None);
          } else {
            push_children(*f.doc, cell, cell_out, RenderMode::Inline, Close::Cell);
          }
          return {};
        }
        break;
    }
    return finish_frame();
  }

  // Runs the frame's closing action, drops it, and checks the budget as its parent's child.
  model::Result<void> finish_frame() {
    Frame& f = stack_.back();
    switch (f.close) {
      case Close::None: break;
      case Close::Link: close_link(f); break;
      case Close::Apart: set_apart(*f.out); break;
      case Close::Emphasis: close_emphasis(f, stack_[stack_.size() - 2]); break;
      case Close::BlankLine: ensure_blank_line(*f.out); break;
      case Close::ListItem: f.out->push('\n'); break;
      case Close::Pre: {
        ensure_blank_line(*f.parent);
        if (f.images) {
          KESTRANE_TRY_ASSIGN(std::string images, std::move(*f.images).finish());
          f.parent->push_str(images);
          ensure_blank_line(*f.parent);
        }
        KESTRANE_TRY_ASSIGN(std::string code, std::move(*f.own).finish());
        push_fenced_code(*f.parent, f.in_cell ? escape_bars(code) : code);
        ensure_blank_line(*f.parent);
        break;
      }
      case Close::Code: {
        if (f.images) {
          KESTRANE_TRY_ASSIGN(std::string images, std::move(*f.images).finish());
          f.parent->push_str(images);
        }
        KESTRANE_TRY_ASSIGN(std::string code, std::move(*f.own).finish());
        push_inline_code(*f.parent, f.in_cell ? escape_bars(code) : code);
        break;
      }
      case Close::Quote: {
        ensure_blank_line(*f.parent);
        KESTRANE_TRY_ASSIGN(std::string text, std::move(*f.own).finish());
        push_quote(base::trim_unicode_white_space(text), *f.parent);
        ensure_blank_line(*f.parent);
        break;
      }
      case Close::Cell:
        // A row is one line: a line ending inside a cell (a break, a code block, a list) would end the row
        // and let the next line open a block of its own, raw HTML included.
        f.out->fold_line_endings();
        f.out->trim_end_white_space();
        f.out->trim_start_white_space();
        break;
      case Close::Line: start_line(*f.out); break;
    }
    if (f.kind == Frame::Kind::Table) {
      KESTRANE_TRY(f.mode == RenderMode::Raw ? write_code_table(*f.table, *f.out) : write_table(*f.table, *f.out));
    }
    const Close close = f.close;
    stack_.pop_back();
    if (stack_.empty()) return {};
    Frame& parent = stack_.back();
    if (close == Close::ListItem && parent.counter != std::numeric_limits<std::uint64_t>::max()) ++parent.counter;
    if (parent.kind == Frame::Kind::Children) return after_child();
    return {};
  }

  model::Result<void> render_child(std::size_t frame_index, NodeId child) {
    // References into the stack are taken again after every push.
    const Document& doc = *stack_[frame_index].doc;
    Output& out = *stack_[frame_index].out;
    const RenderMode mode = stack_[frame_index].mode;
    if (!doc.contains(child)) return {};
    const document::Node& node = doc.nodes[child];
    if (std::holds_alternative<document::DocumentData>(node.data)) {
      push_children(doc, child, out, mode, Close::None);
      return {};
    }
    if (const auto* text = std::get_if<document::TextData>(&node.data)) {
      render_text(text->contents.view(), out, mode);
      return after_child();
    }
    const ElementData* element = node.element();
    if (element == nullptr) return after_child();  // doctype, comment, processing instruction
    return render_element(doc, child, *element, out, mode);
  }

  model::Result<void> render_element(const Document& doc, NodeId id, const ElementData& element, Output& out,
                                     RenderMode mode) {
    const ElementRole& row = element_role(element.name);
    if (mode == RenderMode::Raw) return render_code_element(doc, id, element, row.role, out);
    switch (row.role) {
      case Role::Text:
      case Role::Item: push_children(doc, id, out, mode, Close::None); break;
      case Role::Link: {
        auto destination = link_destination(element);
        if (!destination) {
          push_children(doc, id, out, mode, Close::None);
          break;
        }
        const std::size_t start = out.text().size();
        out.push_str("[");
        Frame& f = push_children(doc, id, out, RenderMode::Inline, Close::Link);
        f.suffix = "](" + *destination + ")";
        f.start = start;
        break;
      }
      case Role::Emphasis: {
        const std::size_t start = out.text().size();
        out.push_str(row.mark);
        Frame& f = push_children(doc, id, out, RenderMode::Inline, Close::Emphasis);
        f.delimiter = row.mark;
        f.start = start;
        break;
      }
      case Role::Heading:
        ensure_blank_line(out);
        out.push_str(row.mark);
        out.push(' ');
        push_children(doc, id, out, RenderMode::Inline, Close::BlankLine);
        break;
      case Role::Block:
        if (mode == RenderMode::Block) {
          ensure_blank_line(out);
          push_children(doc, id, out, RenderMode::Block, Close::BlankLine);
        } else {
          push_children(doc, id, out, mode, Close::None);
        }
        break;
      case Role::UnorderedList:
      case Role::OrderedList: {
        ensure_blank_line(out);
        Frame& f = push_children(doc, id, out, mode, Close::BlankLine);
        f.kind = Frame::Kind::List;
        f.ordered = row.role == Role::OrderedList;
        break;
      }
      case Role::Break: out.push_str("  \n"); return after_child();
      case Role::Rule:
        ensure_blank_line(out);
        out.push_str("---");
        ensure_blank_line(out);
        return after_child();
      case Role::Pre: nest(push_children(doc, id, out, RenderMode::Raw, Close::Pre), out); break;
      case Role::Code: nest(push_children(doc, id, out, RenderMode::Raw, Close::Code), out); break;
      case Role::Quote: nest(push_children(doc, id, out, RenderMode::Block, Close::Quote), out); break;
      case Role::Table: {
        auto table = collect_table(doc, id);
        if (const auto code = line_numbered_code_cell(doc, *table)) {
          nest(push_children(doc, *code, out, RenderMode::Raw, Close::Pre), out);
          break;
        }
        Frame& f = push_children(doc, id, out, mode, Close::None);
        f.kind = Frame::Kind::Table;
        f.table = std::move(table);
        break;
      }
      case Role::Image: KESTRANE_TRY(encoder_.render_image(element.attrs, out)); return after_child();
      case Role::Frame:
        if (!push_frame_document(element, out, RenderMode::Block, Close::BlankLine)) return after_child();
        break;
      case Role::Run:
      case Role::PlacedRun:
        if (row.role == Role::PlacedRun && !is_placed(element)) {
          push_children(doc, id, out, mode, Close::None);
          break;
        }
        set_apart(out);
        push_children(doc, id, out, mode, Close::Apart);
        break;
      case Role::Select:
        set_apart(out);
        render_select(doc, id, out, mode);
        set_apart(out);
        return after_child();
      case Role::Nothing: return after_child();
    }
    return {};
  }

  // A frame is rendered as its own document (its srcdoc), starting a block, or a line inside code; false when
  // the frame has none.
  bool push_frame_document(const ElementData& element, Output& out, RenderMode mode, Close close) {
    const auto srcdoc = document::attribute_value(element.attrs, "srcdoc");
    if (!srcdoc) return false;
    auto frame_doc = std::make_unique<Document>(Document::parse(*srcdoc));
    const NodeId body = *body_or_root(*frame_doc);
    if (mode == RenderMode::Raw) {
      start_line(out);
    } else {
      ensure_blank_line(out);
    }
    Frame& f = push_children(*frame_doc, body, out, mode, close);
    f.frame_doc = std::move(frame_doc);
    return true;
  }

  // An element inside code contributes its text as it reads, never Markdown syntax: a block starts and
  // ends a line, a break is a line feed, a table's rows are lines, and an image is shown beside the code
  // (inside it, it would be literal text and its asset never shown).
  model::Result<void> render_code_element(const Document& doc, NodeId id, const ElementData& element, Role role,
                                          Output& out) {
    switch (role) {
      case Role::Text:
      case Role::Link:
      case Role::Emphasis:
      case Role::Code:
      case Role::Run:
      case Role::PlacedRun: push_children(doc, id, out, RenderMode::Raw, Close::None); break;
      case Role::Select: render_select(doc, id, out, RenderMode::Raw); return after_child();
      case Role::Heading:
      case Role::Block:
      case Role::Item:
      case Role::UnorderedList:
      case Role::OrderedList:
      case Role::Pre:
      case Role::Quote:
        start_line(out);
        push_children(doc, id, out, RenderMode::Raw, Close::Line);
        break;
      case Role::Break: out.push('\n'); return after_child();
      case Role::Rule: start_line(out); return after_child();
      case Role::Table: {
        Frame& f = push_children(doc, id, out, RenderMode::Raw, Close::None);
        f.kind = Frame::Kind::Table;
        f.table = collect_table(doc, id);
        break;
      }
      case Role::Image: KESTRANE_TRY(render_image_beside_code(element, out)); return after_child();
      case Role::Frame:
        if (!push_frame_document(element, out, RenderMode::Raw, Close::Line)) return after_child();
        break;
      case Role::Nothing: return after_child();
    }
    return {};
  }

  // Keeps the emphasis delimiters around the visible part of what its children wrote only: a delimiter
  // next to white space does not open or close emphasis and would stay literal, and a pair around nothing
  // reads as literal asterisks or a thematic break. A sibling of the same kind written just before is
  // extended instead, since "*a**b*" does not read as one emphasis either.
  static void close_emphasis(Frame& f, Frame& parent) {
    Output& out = *f.out;
    const std::string_view d = f.delimiter;
    const std::size_t open = f.start;  // where the opening delimiter was written
    if (open + d.size() > out.text().size() || out.text().compare(open, d.size(), d) != 0) {
      out.push_str(d);
      return;
    }
    const std::size_t start = open + d.size();
    const std::string_view text = std::string_view(out.text()).substr(start);
    std::size_t lead = 0;
    std::size_t next = 0;
    while (lead < text.size() && white_space_at(text, lead, next)) lead = next;
    std::size_t core_end = text.size();
    while (core_end > lead) {
      std::size_t at = core_end - 1;
      while (at > lead && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
      if (!white_space_at(text, at, next)) break;
      core_end = at;
    }
    // Spaces moved out of the delimiters are dropped where white space (or the start) already precedes.
    const std::string white(text.substr(0, lead));
    const bool drop_white =
        white.find_first_not_of(' ') == std::string::npos && (open == 0 || white_space_before(out.text(), open));
    if (lead == text.size()) {
      out.erase(open, d.size() + (drop_white ? lead : 0));
      return;
    }
    const std::size_t close_at = start + core_end;
    out.insert(close_at, d);
    if (lead > 0) {
      out.erase(open, d.size() + lead);
      out.insert(open, (drop_white ? std::string() : white) + std::string(d));
      parent.emphasis_end = close_at + d.size() - (drop_white ? lead : 0);
    } else if (parent.emphasis_end == open && parent.emphasis_delimiter == d && open >= d.size() &&
               out.text().compare(open - d.size(), d.size(), d) == 0) {
      out.erase(open - d.size(), 2 * d.size());
      parent.emphasis_end = close_at - d.size();
    } else {
      parent.emphasis_end = close_at + d.size();
    }
    parent.emphasis_delimiter = d;
  }

  // A space at either edge of a link's text (white space in it, or a run set apart) is written outside
  // the brackets, where it keeps the link apart from its neighbours without being part of the link. A
  // line break at an edge stays.
  static void close_link(Frame& f) {
    Output& out = *f.out;
    const std::size_t text = f.start + 1;  // past "["
    const bool trailing = out.text().size() > text && out.text().back() == ' ';
    if (trailing) out.pop_back();
    if (out.text().size() > text && out.text()[text] == ' ' &&
        (out.text().size() == text + 1 || out.text()[text + 1] != ' ')) {
      out.erase(text, 1);
      if (f.start > 0 && !white_space_before(out.text(), f.start)) out.insert(f.start, " ");
    }
    out.push_str(f.suffix);
    if (trailing) out.push(' ');
  }

  // Whether the character that ends before `at` is white space.
  static bool white_space_before(std::string_view text, std::size_t at) {
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = 0;
    return white_space_at(text, start, next);
  }

  // The image goes to the images of the innermost code block or span; without one (a walk started in
  // Raw mode) only its alt text stays.
  model::Result<void> render_image_beside_code(const ElementData& element, Output& out) {
    const std::size_t root = stack_.back().code_root;
    if (root == kNoCodeRoot) {
      out.push_str(document::attribute_value(element.attrs, "alt").value_or(""));
      return {};
    }
    Frame& code = stack_[root];
    if (!code.images) {
      code.images = std::make_unique<Output>(budget_);
    } else {
      code.images->push(' ');
    }
    return encoder_.render_image(element.attrs, *code.images);
  }

  MarkdownEncoder& encoder_;
  Budget& budget_;
  std::vector<Frame> stack_;
};

// The extension of an asset by the essence of its MIME type.
std::string_view asset_extension(std::string_view mime_type) {
  const std::string_view essence = mime_type.substr(0, mime_type.find(';'));
  struct Entry {
    std::string_view type;
    std::string_view extension;
  };
  static constexpr Entry kTable[] = {
      {"image/png", "png"},   {"image/jpeg", "jpg"},    {"image/gif", "gif"},    {"image/webp", "webp"},
      {"image/avif", "avif"}, {"image/svg+xml", "svg"}, {"image/x-icon", "ico"}, {"image/vnd.microsoft.icon", "ico"},
      {"font/woff", "woff"},  {"font/woff2", "woff2"},
  };
  for (const Entry& e : kTable) {
    if (e.type == essence) return e.extension;
  }
  return "bin";
}

// A JSON-style quoted value of the front matter: backslashes doubled, then quotation marks escaped.
std::string front_matter_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void write_front_matter(const model::ArtifactManifest& manifest, Output& out) {
  out.push_str("---\n");
  out.push_str("source: " + front_matter_quoted(manifest.source.final_url.str()) + "\n");
  out.push_str("captured_at: \"" + base::format_rfc3339_expanded(manifest.captured_at, base::UtcSuffix::kNumericZero) +
               "\"\n");
  out.push_str("capture_policy_sha256: \"" + manifest.capture_policy_sha256.to_hex() + "\"\n");
  out.push_str("---\n\n");
}

}  // namespace

model::Result<void> MarkdownEncoder::render_children(const Document& doc, NodeId node, Output& out, RenderMode mode) {
  Walk walk(*this, *budget_);
  return walk.run(doc, node, out, mode);
}

model::Result<void> MarkdownEncoder::render_image(const std::vector<document::Attribute>& attrs, Output& out) {
  // One line: an empty line inside the description would end the paragraph and the image with it.
  const std::string alt_line = fold_line_endings(document::attribute_value(attrs, "alt").value_or(""));
  const std::string_view src = document::attribute_value(attrs, "src").value_or("");
  if (src.empty()) {
    // Nothing to show (a placeholder a script fills in): only its alt text stays.
    render_text(alt_line, out, RenderMode::Inline);
    return {};
  }
  const std::string alt = markdown_text(alt_line);
  std::string destination;
  if (!src.starts_with("data:")) {
    destination = markdown_destination(src);
  } else {
    auto parts = base::process_data_url(src);
    if (!parts) {
      return base::err(model::KestraneError("kestrane.export.markdown_asset",
                                            "embedded Markdown image is malformed: " + parts.error()));
    }
    const std::string extension(asset_extension(parts->mime_type));
    auto body = base::decode_data_url_body(std::move(*parts), budget_->limit());
    if (!body) {
      if (body.error().kind == base::Base64Error::Kind::kOutputLimit) return base::err(aggregate_size_error());
      return base::err(model::KestraneError("kestrane.export.markdown_asset",
                                            "embedded Markdown image body is malformed: " + body.error().message()));
    }
    destination = std::string(kAssetPrefix) + base::sha256_hex(*body) + "." + extension;
    if (!assets_.contains(destination)) {
      if (assets_.size() >= max_assets_) return base::err(asset_count_error());
      if (!budget_->charge(body->size())) return base::err(aggregate_size_error());
      assets_.emplace(destination, std::vector<std::uint8_t>(body->begin(), body->end()));
    }
  }
  out.push_str("![");
  out.push_str(alt);
  out.push_str("](");
  out.push_str(destination);
  out.push(')');
  return {};
}

model::Result<MarkdownBundle> encode_markdown(std::string_view html, const model::ArtifactManifest& manifest,
                                              bool front_matter, std::uint64_t max_assets, std::uint64_t max_bytes) {
  const Document doc = Document::parse(html);
  Budget budget(max_bytes);
  MarkdownEncoder encoder(budget, max_assets);
  Output out(budget);
  if (front_matter) write_front_matter(manifest, out);
  KESTRANE_TRY(encoder.render_children(doc, *body_or_root(doc), out, RenderMode::Block));
  out.trim_end_white_space();
  out.push('\n');
  KESTRANE_TRY_ASSIGN(std::string text, std::move(out).finish());
  MarkdownBundle bundle{std::move(text), std::move(encoder).take_assets()};
  KESTRANE_TRY(verify_markdown(bundle));
  return bundle;
}

}  // namespace kestrane::exports::markdown
