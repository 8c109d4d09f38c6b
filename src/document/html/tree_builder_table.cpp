// The table insertion modes (in table, in caption, in column group, in table body, in row, in cell), the
// table text they collect, and the stack clearing they share.
#include "base/ascii.hpp"
#include "document/html/tree_builder.hpp"
#include "document/html/tree_builder_support.hpp"

namespace kestrane::document::detail {

// Each clear helper pops until the current node has one of its listed tags. None checks for an
// empty stack, so one of those tags must be open.
void TreeBuilder::clear_to_table_context() {
  while (!(is(current(), Tag::kTable) || is(current(), Tag::kTemplate) || is(current(), Tag::kHtml))) pop();
}

void TreeBuilder::clear_to_table_body_context() {
  while (!(is(current(), Tag::kTbody) || is(current(), Tag::kTfoot) || is(current(), Tag::kThead) ||
           is(current(), Tag::kTemplate) || is(current(), Tag::kHtml))) {
    pop();
  }
}

void TreeBuilder::clear_to_row_context() {
  while (!(is(current(), Tag::kTr) || is(current(), Tag::kTemplate) || is(current(), Tag::kHtml))) pop();
}

// Implied end tags go first, so an open <p> in the cell is closed. Clearing back to the marker
// in_row pushed keeps the cell's formatting out of what follows.
void TreeBuilder::close_cell() {
  generate_implied_end_tags();
  pop_until_one_of({Tag::kTd, Tag::kTh});
  formatting_.clear_to_marker();
  mode_ = Mode::InRow;
}

// Flagged text is re-run through the in-body character path with foster_ on, so it lands outside
// the table; other text is inserted where it is. Either way the buffer empties and the mode
// returns to original_mode_.
void TreeBuilder::flush_table_text() {
  if (table_text_dirty_) {
    parse_error("unexpected-character-in-table");
    foster_ = true;
    std::string text;
    text.swap(table_text_);
    // Same split as the character path, with foster parenting on.
    std::string_view s = text;
    while (!s.empty()) {
      // Runs of whitespace and non-whitespace: "  ab c" gives "  " as Space, "ab" as Other, " " as
      // Space and "c" as Other.
      std::size_t n = 1;
      const bool space = base::is_ascii_whitespace(s[0]);
      while (n < s.size() && base::is_ascii_whitespace(s[n]) == space) ++n;
      chars_in(Mode::InBody, space ? CharKind::Space : CharKind::Other, s.substr(0, n));
      s.remove_prefix(n);
    }
    foster_ = false;
  } else {
    insert_text(table_text_);
  }
  table_text_.clear();
  table_text_dirty_ = false;
  mode_ = original_mode_;
}

void TreeBuilder::in_table(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  switch (t.type) {
    case TokenType::Comment: insert_comment(t); return;
    case TokenType::Doctype: parse_error("unexpected-doctype"); return;
    case TokenType::Eof: in_body(t); return;
    case TokenType::StartTag:
      switch (tag) {
        // in_caption clears the formatting list back to this marker when the caption closes.
        case T::kCaption:
          clear_to_table_context();
          formatting_.push_marker();
          insert_html(t);
          mode_ = Mode::InCaption;
          return;
        case T::kColgroup:
          clear_to_table_context();
          insert_html(t);
          mode_ = Mode::InColumnGroup;
          return;
        // A bare <col> gets an implied colgroup and is reprocessed in column-group mode, which
        // inserts it there.
        case T::kCol:
          clear_to_table_context();
          insert_html_named(Tag::kColgroup);
          mode_ = Mode::InColumnGroup;
          process(t);
          return;
        case T::kTbody:
        case T::kTfoot:
        case T::kThead:
          clear_to_table_context();
          insert_html(t);
          mode_ = Mode::InTableBody;
          return;
        // Rows and cells get an implied tbody and are reprocessed: for <table><td>, table-body
        // mode adds an implied tr before the td.
        case T::kTd:
        case T::kTh:
        case T::kTr:
          clear_to_table_context();
          insert_html_named(Tag::kTbody);
          mode_ = Mode::InTableBody;
          process(t);
          return;
        // A nested <table> closes the open table and is reprocessed, so <table><table> gives two
        // sibling tables; without a table in table scope it is dropped.
        case T::kTable:
          parse_error("unexpected-start-tag");
          if (!in_scope(T::kTable, Scope::kTable)) return;
          pop_until(T::kTable);
          reset_insertion_mode();
          process(t);
          return;
        case T::kStyle:
        case T::kScript:
        case T::kTemplate: in_head(t); return;
        // Only an input with type "hidden", compared ignoring ASCII case, is inserted and popped
        // here. Any other input goes to the foster-parented path below.
        case T::kInput: {
          const std::string* type = token_attribute(t, "type");
          if (!type || !base::ascii_iequals(*type, "hidden")) break;
          parse_error("unexpected-start-tag");
          insert_html(t);
          pop();
          return;
        }
        // This is ignored while a template is open or form_ is set. Otherwise the form is recorded
        // in form_ and popped at once, so it holds no children.
        case T::kForm:
          parse_error("unexpected-start-tag");
          if (template_in_stack() || form_) return;
          form_ = insert_html(t);
          pop();
          return;
        default: break;
      }
      break;
    case TokenType::EndTag:
      switch (tag) {
        case T::kTable:
          if (!in_scope(T::kTable, Scope::kTable)) {
            parse_error("unexpected-end-tag");
            return;
          }
          pop_until(T::kTable);
          reset_insertion_mode();
          return;
        case T::kBody:
        case T::kCaption:
        case T::kCol:
        case T::kColgroup:
        case T::kHtml:
        case T::kTbody:
        case T::kTd:
        case T::kTfoot:
        case T::kTh:
        case T::kThead:
        case T::kTr: parse_error("unexpected-end-tag"); return;
        case T::kTemplate: in_head(t); return;
        default: break;
      }
      break;
  }
  // Anything not handled above takes in-body rules with foster_ set, and foster_ is cleared
  // afterwards.
  parse_error("unexpected-token-in-table");
  foster_ = true;
  in_body(t);
  foster_ = false;
}

void TreeBuilder::in_caption(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  const bool start = t.type == TokenType::StartTag, end = t.type == TokenType::EndTag;
  // These tokens close the caption when it is in table scope. Only </caption> is consumed;
  // <caption>x<tr> closes the caption, then table mode opens a tbody and a row.
  if ((end && tag == T::kCaption) ||
      (start &&
       one_of(tag, {T::kCaption, T::kCol, T::kColgroup, T::kTbody, T::kTd, T::kTfoot, T::kTh, T::kThead, T::kTr})) ||
      (end && tag == T::kTable)) {
    if (!in_scope(T::kCaption, Scope::kTable)) {
      parse_error("unexpected-token");
      return;
    }
    generate_implied_end_tags();
    if (!is(current(), T::kCaption)) parse_error("unexpected-token");
    pop_until(T::kCaption);
    formatting_.clear_to_marker();
    mode_ = Mode::InTable;
    if (!(end && tag == T::kCaption)) process(t);
    return;
  }
  if (end && one_of(tag, {T::kBody, T::kCol, T::kColgroup, T::kHtml, T::kTbody, T::kTd, T::kTfoot, T::kTh, T::kThead,
                          T::kTr})) {
    parse_error("unexpected-end-tag");
    return;
  }
  in_body(t);
}

void TreeBuilder::in_column_group(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  switch (t.type) {
    case TokenType::Comment: insert_comment(t); return;
    case TokenType::Doctype: parse_error("unexpected-doctype"); return;
    case TokenType::StartTag:
      if (tag == T::kHtml) {
        in_body(t);
        return;
      }
      if (tag == T::kCol) {
        insert_html(t);
        pop();
        return;
      }
      if (tag == T::kTemplate) {
        in_head(t);
        return;
      }
      break;
    case TokenType::EndTag:
      if (tag == T::kColgroup) {
        // A template as current node also makes this end tag be ignored.
        if (!is(current(), T::kColgroup)) {
          parse_error("unexpected-end-tag");
          return;
        }
        pop();
        mode_ = Mode::InTable;
        return;
      }
      if (tag == T::kCol) {
        parse_error("unexpected-end-tag");
        return;
      }
      if (tag == T::kTemplate) {
        in_head(t);
        return;
      }
      break;
    case TokenType::Eof: in_body(t); return;
  }
  // Anything else closes the colgroup and is reprocessed in table mode. When the current node is
  // not a colgroup, such as a template, the token is dropped.
  if (!is(current(), T::kColgroup)) {
    parse_error("unexpected-token");
    return;
  }
  pop();
  mode_ = Mode::InTable;
  process(t);
}

void TreeBuilder::in_table_body(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  const bool start = t.type == TokenType::StartTag, end = t.type == TokenType::EndTag;
  if (start && tag == T::kTr) {
    clear_to_table_body_context();
    insert_html(t);
    mode_ = Mode::InRow;
    return;
  }
  // A cell without a row gets an implied tr and is reprocessed in row mode.
  if (start && (tag == T::kTh || tag == T::kTd)) {
    parse_error("unexpected-start-tag");
    clear_to_table_body_context();
    insert_html_named(Tag::kTr);
    mode_ = Mode::InRow;
    process(t);
    return;
  }
  if (end && one_of(tag, {T::kTbody, T::kTfoot, T::kThead})) {
    if (!in_scope(tag, Scope::kTable)) {
      parse_error("unexpected-end-tag");
      return;
    }
    clear_to_table_body_context();
    pop();
    mode_ = Mode::InTable;
    return;
  }
  // These close the open section if any of tbody, thead or tfoot is in table scope, then are
  // reprocessed in table mode.
  if ((start && one_of(tag, {T::kCaption, T::kCol, T::kColgroup, T::kTbody, T::kTfoot, T::kThead})) ||
      (end && tag == T::kTable)) {
    if (!in_scope(T::kTbody, Scope::kTable) && !in_scope(T::kThead, Scope::kTable) &&
        !in_scope(T::kTfoot, Scope::kTable)) {
      parse_error("unexpected-token");
      return;
    }
    clear_to_table_body_context();
    pop();
    mode_ = Mode::InTable;
    process(t);
    return;
  }
  if (end && one_of(tag, {T::kBody, T::kCaption, T::kCol, T::kColgroup, T::kHtml, T::kTd, T::kTh, T::kTr})) {
    parse_error("unexpected-end-tag");
    return;
  }
  in_table(t);
}

void TreeBuilder::in_row(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  const bool start = t.type == TokenType::StartTag, end = t.type == TokenType::EndTag;
  if (start && (tag == T::kTh || tag == T::kTd)) {
    clear_to_row_context();
    insert_html(t);
    mode_ = Mode::InCell;
    formatting_.push_marker();
    return;
  }
  const bool closes_row =
      (end && tag == T::kTr) ||
      (start && one_of(tag, {T::kCaption, T::kCol, T::kColgroup, T::kTbody, T::kTfoot, T::kThead, T::kTr})) ||
      (end && tag == T::kTable);
  // A tr must be in table scope. Only </tr> is consumed; the others are reprocessed in table-body
  // mode, where they close the section or start a new row.
  if (closes_row) {
    if (!in_scope(T::kTr, Scope::kTable)) {
      parse_error("unexpected-token");
      return;
    }
    clear_to_row_context();
    pop();
    mode_ = Mode::InTableBody;
    if (!(end && tag == T::kTr)) process(t);
    return;
  }
  if (end && one_of(tag, {T::kTbody, T::kTfoot, T::kThead})) {
    if (!in_scope(tag, Scope::kTable)) {
      parse_error("unexpected-end-tag");
      return;
    }
    // The section is in scope but no row is, so the token is ignored with no error. Otherwise the
    // row closes and the section end tag is reprocessed.
    if (!in_scope(T::kTr, Scope::kTable)) return;
    clear_to_row_context();
    pop();
    mode_ = Mode::InTableBody;
    process(t);
    return;
  }
  if (end && one_of(tag, {T::kBody, T::kCaption, T::kCol, T::kColgroup, T::kHtml, T::kTd, T::kTh})) {
    parse_error("unexpected-end-tag");
    return;
  }
  in_table(t);
}

void TreeBuilder::in_cell(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  const bool start = t.type == TokenType::StartTag, end = t.type == TokenType::EndTag;
  // The error is reported when implied end tags leave another element current, but popping still
  // goes through the named cell.
  if (end && (tag == T::kTd || tag == T::kTh)) {
    if (!in_scope(tag, Scope::kTable)) {
      parse_error("unexpected-end-tag");
      return;
    }
    generate_implied_end_tags();
    if (!is(current(), tag)) parse_error("unexpected-end-tag");
    pop_until(tag);
    formatting_.clear_to_marker();
    mode_ = Mode::InRow;
    return;
  }
  // The open cell closes and the token is reprocessed, so <td>a<td>b gives two sibling cells.
  if (start &&
      one_of(tag, {T::kCaption, T::kCol, T::kColgroup, T::kTbody, T::kTd, T::kTfoot, T::kTh, T::kThead, T::kTr})) {
    if (!in_scope(T::kTd, Scope::kTable) && !in_scope(T::kTh, Scope::kTable)) {
      parse_error("unexpected-start-tag");
      return;
    }
    close_cell();
    process(t);
    return;
  }
  if (end && one_of(tag, {T::kBody, T::kCaption, T::kCol, T::kColgroup, T::kHtml})) {
    parse_error("unexpected-end-tag");
    return;
  }
  // These need their element in table scope, then close the cell and are reprocessed in row mode,
  // where they close the row in turn.
  if (end && one_of(tag, {T::kTable, T::kTbody, T::kTfoot, T::kThead, T::kTr})) {
    if (!in_scope(tag, Scope::kTable)) {
      parse_error("unexpected-end-tag");
      return;
    }
    close_cell();
    process(t);
    return;
  }
  in_body(t);
}

}  // namespace kestrane::document::detail
