// HTML tree construction (WHATWG insertion modes) building straight into a Document's arena.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "document/document.hpp"
#include "document/tags.hpp"
#include "document/tokenizer.hpp"

namespace kestrane::document::detail {

enum class Mode : std::uint8_t {
  Initial, BeforeHtml, BeforeHead, InHead, AfterHead, InBody, Text, InTable, InTableText, InCaption,
  InColumnGroup, InTableBody, InRow, InCell, InTemplate, AfterBody, InFrameset,
  AfterFrameset, AfterAfterBody, AfterAfterFrameset,
};

class TreeBuilder final : public TokenSink {
 public:
  explicit TreeBuilder(Document& doc);
  void set_tokenizer(Tokenizer* t) { tokenizer_ = t; }

  void characters(std::string_view text) override;
  void token(Token& token) override;
  bool foreign_content() override;
  void parse_error(std::string_view code) override { doc_.errors.emplace_back(code); }

  // Attribute comparisons made while merging repeated html and body attributes and while comparing
  // formatting elements (the three-entry rule); tests check that it grows linearly with the input.
  std::uint64_t attribute_comparisons() const { return attribute_comparisons_; }

 private:
  // Per-node facts the rules test, indexed by NodeId.
  struct Info {
    Tag tag = Tag::kUnknown;
    Namespace ns = Namespace::None;
    std::uint8_t flags = 0;  // scope boundaries and categories, see kFlag*
  };
  enum Scope : std::uint8_t { kDefaultScope, kListItemScope, kButtonScope, kTableScope, kScopeCount };

  struct Location {
    NodeId parent;
    bool before_valid = false;
    NodeId before = 0;
  };

  enum class CharKind : std::uint8_t { Space, Null, Other };

  // Node creation and insertion.
  NodeId new_node(NodeData data, Info info);
  NodeId create_element(QualifiedName name, std::vector<Attribute> attrs, std::optional<Tag> known = std::nullopt);
  Attribute foreign_attribute(const TokenAttribute& a, Namespace ns);
  Text intern(std::string_view name);
  Text tag_name(Tag tag);
  NodeId create_element_for(const Token& t, Namespace ns);
  Location appropriate_place(std::optional<NodeId> override_target = std::nullopt);
  void insert_at(const Location& loc, NodeId node);
  void append(NodeId parent, NodeId child);
  void remove_from_parent(NodeId node);
  void insert_text(std::string_view s);
  void insert_comment(const Token& t, std::optional<NodeId> parent = std::nullopt);
  void merge_attributes(NodeId element, const Token& t);
  NodeId insert_html(const Token& t);
  NodeId insert_html_named(std::string_view name);
  NodeId insert_foreign(const Token& t, Namespace ns);
  void raw_text(const Token& t, TokenizerState state);

  // Stack of open elements.
  bool is(NodeId id, Tag tag) const { return info_[id].ns == Namespace::Html && info_[id].tag == tag; }
  bool is_special(NodeId id) const;
  NodeId current() const { return stack_.back(); }
  void push(NodeId id);
  void pop();
  void pop_until(Tag tag);
  void pop_until_one_of(std::initializer_list<Tag> tags);
  void remove_from_stack(NodeId id);
  void move_up_in_stack(std::size_t from, std::size_t to);
  void renumber_from(std::size_t i);
  template <class F>
  void for_each_index(NodeId id, F&& f);
  void replace_in_stack(NodeId old_id, NodeId new_id);
  std::size_t stack_index(NodeId id) const;
  void rebuild_index();
  static long top_of(const std::vector<std::uint32_t>& positions);
  std::string lowered(NodeId id) const;
  bool in_scope(Tag tag, Scope scope);
  bool node_in_scope(NodeId id);
  bool template_in_stack() { return has_on_stack(Tag::kTemplate); }
  bool has_on_stack(Tag tag);
  long last_position(Tag tag);

  void generate_implied_end_tags(Tag except = Tag::kUnknown);
  void generate_all_implied_end_tags();
  void close_p();
  void clear_to_table_context();
  void clear_to_table_body_context();
  void clear_to_row_context();
  void close_cell();
  void reset_insertion_mode();

  // Active formatting elements (kMarker for markers).
  static constexpr NodeId kMarker = 0xFFFFFFFFu;
  void push_formatting(NodeId id);
  void push_marker();
  void formatting_insert(std::size_t pos, NodeId id);
  void formatting_erase(std::size_t pos);
  void formatting_replace(std::size_t pos, NodeId id);
  std::uint64_t signature(NodeId id) const;
  bool same_formatting(NodeId a, NodeId b);
  void reconstruct_formatting();
  void clear_formatting_to_marker();
  long formatting_index(NodeId id) const;
  bool adoption_agency(const Token& t);
  NodeId clone_element(NodeId id);

  // Dispatch.
  void process(Token& t);
  void process_in(Mode m, Token& t);
  void chars_in(Mode m, CharKind kind, std::string_view s);
  void dispatch_chars(CharKind kind, std::string_view s);
  void flush_table_text();
  bool is_mathml_text_ip(NodeId id) const;
  bool is_html_ip(NodeId id) const;
  void foreign_token(Token& t);
  void in_body_end_other(const Token& t);

  void initial(Token& t);
  void before_html(Token& t);
  void before_head(Token& t);
  void in_head(Token& t);
  void after_head(Token& t);
  void in_body(Token& t);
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
  std::vector<Text> tag_names_;
  std::vector<Info> info_;
  std::vector<std::uint8_t> on_stack_;
  std::vector<std::uint32_t> pos_of_;  // position in stack_ of a node that is on it
  std::vector<NodeId> stack_;
  // Positions in stack_ of HTML elements by tag, and of scope boundaries by scope; rebuilt lazily after
  // an edit in the middle of the stack. Keeps scope checks constant-time at any depth.
  std::vector<std::vector<std::uint32_t>> tag_positions_;
  std::vector<std::uint32_t> boundaries_[kScopeCount];
  std::vector<std::uint32_t> specials_;
  std::vector<std::uint32_t> list_stops_;      // specials other than address, div and p
  std::vector<std::uint32_t> html_positions_;  // every HTML element
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> unknown_positions_;  // by local name
  std::unordered_map<std::string, std::vector<std::uint32_t>> foreign_positions_;  // by lower-cased name
  bool index_dirty_ = false;
  std::vector<NodeId> formatting_;
  std::vector<std::uint64_t> formatting_sig_;  // 0 for markers
  // Per marker level: how many entries after the marker have each signature.
  std::vector<std::unordered_map<std::uint64_t, std::uint32_t>> ark_;
  std::vector<std::uint8_t> in_formatting_;  // per node: entries in the list
  std::vector<Mode> template_modes_;
  Mode mode_ = Mode::Initial;
  Mode original_mode_ = Mode::Initial;
  std::optional<NodeId> head_;
  std::optional<NodeId> form_;
  bool frameset_ok_ = true;
  bool foster_ = false;
  bool skip_newline_ = false;
  bool done_ = false;
  std::string table_text_;
  bool table_text_dirty_ = false;
  std::uint64_t attribute_comparisons_ = 0;
  // Attribute names of the html and body elements that repeated start tags merged into (views of interned names).
  std::unordered_map<NodeId, std::unordered_set<std::string_view>> merged_names_;
};

}  // namespace kestrane::document::detail
