// HTML tree construction (WHATWG insertion modes) building straight into a Document's arena. The modes
// live in tree_builder.cpp, apart from "in body" (tree_builder_body.cpp), the table modes
// (tree_builder_table.cpp) and foreign content (tree_builder_foreign.cpp).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "document/document.hpp"
#include "document/html/active_formatting.hpp"
#include "document/html/open_elements.hpp"
#include "document/html/tags.hpp"
#include "document/html/tokenizer.hpp"

namespace kestrane::document::detail {

// Builds a document tree from tokenizer output. It receives tokens through the TokenSink overrides
// and places nodes straight into the Document. Each token goes to the handler for the current
// Mode. That handler works on two structures: the stack of open elements (open_) and the list of
// active formatting elements (formatting_). Per-node namespace, tag and flag bits are kept in
// info_, indexed by NodeId. Parse errors are appended to doc_.errors. set_tokenizer must be called
// before parsing, because some start tags switch the tokenizer's state through that pointer.
enum class Mode : std::uint8_t {
  Initial,
  BeforeHtml,
  BeforeHead,
  InHead,
  AfterHead,
  InBody,
  Text,
  InTable,
  InTableText,
  InCaption,
  InColumnGroup,
  InTableBody,
  InRow,
  InCell,
  InTemplate,
  AfterBody,
  InFrameset,
  AfterFrameset,
  AfterAfterBody,
  AfterAfterFrameset,
};

// Thread safety: none; one parse on one thread.
class TreeBuilder final : public TokenSink {
 public:
  explicit TreeBuilder(Document& doc);
  // Must be set before a plaintext or textarea start tag reaches "in body", which calls set_state
  // through this pointer without checking it.
  void set_tokenizer(Tokenizer* t) { tokenizer_ = t; }

  void characters(std::string_view text) override;
  void token(Token& token) override;
  bool foreign_content() override;
  void parse_error(std::string_view code) override { doc_.errors.emplace_back(code); }

  // Attribute comparisons made while merging repeated html and body attributes and while comparing
  // formatting elements (the three-entry rule); tests check that it grows linearly with the input.
  std::uint64_t attribute_comparisons() const { return attribute_comparisons_ + formatting_.attribute_comparisons(); }

 private:
  // An insertion point: the new node goes under parent, and before the node in `before` only when
  // before_valid is set.
  struct Location {
    NodeId parent;
    bool before_valid = false;
    NodeId before = 0;
  };

  // Character runs are classified this way so that each mode's character handler gets one kind per
  // call.
  enum class CharKind : std::uint8_t { Space, Null, Other };

  // Node creation and insertion.
  NodeId new_node(NodeData data, ElementInfo info);
  NodeId create_element(QualifiedName name, std::vector<Attribute> attrs, std::optional<Tag> known = std::nullopt);
  Attribute foreign_attribute(const TokenAttribute& a, Namespace ns);
  Text intern(std::string_view name);
  static Text tag_name(Tag tag);
  NodeId create_element_for(const Token& t, Namespace ns);
  NodeId create_foreign_element_for(const Token& t, Namespace ns);
  Location appropriate_place(std::optional<NodeId> override_target = std::nullopt);
  void insert_at(const Location& loc, NodeId node);
  void append(NodeId parent, NodeId child);
  void remove_from_parent(NodeId node);
  void insert_text(std::string_view s);
  void insert_comment(const Token& t, std::optional<NodeId> parent = std::nullopt);
  void merge_attributes(NodeId element, const Token& t);
  NodeId insert_html(const Token& t);
  NodeId insert_html_named(Tag tag);
  NodeId insert_foreign(const Token& t, Namespace ns);
  void raw_text(const Token& t, TokenizerState state);

  // Stack of open elements.
  static long signed_position(std::size_t p) { return p == OpenElements::kNone ? -1 : static_cast<long>(p); }
  // Requires the HTML namespace, so an svg or MathML element whose tag value matches does not
  // count.
  bool is(NodeId id, Tag tag) const { return info_[id].ns == Namespace::Html && info_[id].tag == tag; }
  // Reads a flag bit that was stored in info_ when the node was created, so no name lookup is
  // needed.
  bool is_special(NodeId id) const { return (info_[id].flags & kFlagSpecial) != 0; }
  NodeId current() const { return open_.current(); }
  void push(NodeId id) { open_.push(id); }
  void pop() { open_.pop(); }
  void pop_until(Tag tag) { open_.pop_until(tag); }
  void pop_until_one_of(std::initializer_list<Tag> tags) { open_.pop_until_one_of(tags); }
  bool in_scope(Tag tag, Scope scope) { return open_.in_scope(tag, scope); }
  bool node_in_scope(NodeId id) { return open_.node_in_scope(id); }
  bool template_in_stack() { return open_.has(Tag::kTemplate); }
  long last_position(Tag tag) { return signed_position(open_.last_position(tag)); }

  void generate_implied_end_tags(Tag except = Tag::kUnknown);
  void generate_all_implied_end_tags();
  void close_p();
  void clear_to_table_context();
  void clear_to_table_body_context();
  void clear_to_row_context();
  void close_cell();
  void reset_insertion_mode();

  // Active formatting elements.
  long formatting_index(NodeId id) const { return signed_position(formatting_.index_of(id)); }
  void reconstruct_formatting();
  // A false result tells the caller that the token was not handled here; "in body" then falls back
  // to in_body_end_other.
  bool adoption_agency(const Token& t);
  NodeId clone_element(NodeId id);

  // Dispatch.
  void process(Token& t);
  void process_in(Mode m, Token& t);
  void chars_in(Mode m, CharKind kind, std::string_view s);
  void dispatch_chars(CharKind kind, std::string_view s);
  void flush_table_text();
  bool is_mathml_text_ip(NodeId id) const { return (info_[id].flags & kFlagMathText) != 0; }
  bool is_html_ip(NodeId id) const { return (info_[id].flags & kFlagHtmlIp) != 0; }
  void foreign_token(Token& t);
  void in_body_end_other(const Token& t);

  void initial(Token& t);
  void before_html(Token& t);
  void before_head(Token& t);
  void in_head(Token& t);
  void after_head(Token& t);
  void in_body(Token& t);
  void in_body_start_tag(Token& t);
  void in_body_end_tag(Token& t);
  void text_mode(Token& t);
  void in_table(Token& t);
  void in_caption(Token& t);
  void in_column_group(Token& t);
  void in_table_body(Token& t);
  void in_row(Token& t);
  void in_cell(Token& t);
  void in_template(Token& t);
  void after_body(Token& t);
  void in_frameset(Token& t);
  void after_frameset(Token& t);
  void after_after_body(Token& t);
  void after_after_frameset(Token& t);

  Document& doc_;
  Tokenizer* tokenizer_ = nullptr;
  // Interned names: keys view the buffers of their values.
  std::unordered_map<std::string_view, Text> names_;
  std::vector<ElementInfo> info_;  // by NodeId
  OpenElements open_;
  ActiveFormatting formatting_;
  // A non-empty stack means a template is open; at end of file "in body" hands the token to
  // in_template while any entry remains.
  std::vector<Mode> template_modes_;
  Mode mode_ = Mode::Initial;
  // Saved when the builder switches to Text mode (for example for a textarea), so that mode can be
  // restored afterwards.
  Mode original_mode_ = Mode::Initial;
  std::optional<NodeId> head_;
  // The form element pointer. It is only set and checked while no template is on the stack.
  std::optional<NodeId> form_;
  // Cleared by most content-bearing start tags; a frameset start tag in body acts only while this
  // is still true.
  bool frameset_ok_ = true;
  bool foster_ = false;
  // Set after pre, listing and textarea start tags so that a newline immediately following them is
  // dropped.
  bool skip_newline_ = false;
  // Set when end of file reaches "in body" with no template open.
  bool done_ = false;
  std::string table_text_;
  bool table_text_dirty_ = false;
  std::uint64_t attribute_comparisons_ = 0;
  // Attribute names of the html and body elements that repeated start tags merged into (views of interned names).
  std::unordered_map<NodeId, std::unordered_set<std::string_view>> merged_names_;
};

}  // namespace kestrane::document::detail
