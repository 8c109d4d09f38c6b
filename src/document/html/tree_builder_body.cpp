// The "in body" insertion mode, where most of a document's tags are placed.
#include "base/ascii.hpp"
#include "document/html/tree_builder.hpp"
#include "document/html/tree_builder_support.hpp"

namespace kestrane::document::detail {

// Places the tags met in the "in body" insertion mode. in_body splits tokens by type: start and
// end tags go to two large switches, comments are inserted, and doctypes are reported and dropped.
// Each case checks element scope on open_, then pops, inserts and updates formatting_,
// frameset_ok_, form_ and mode_. Some tokens are rerouted: head-type tags go to in_head, image is
// renamed to img and reprocessed, an end br becomes a start br, and an end html switches to
// AfterBody and reprocesses. in_body_end_other is the fallback for end tags the switch does not
// name and for formatting end tags that adoption_agency declines.
void TreeBuilder::in_body_end_other(const Token& t) {
  // Walking down from the current node, the first HTML element of this name wins unless a special
  // element comes first; the position indexes answer that without the walk.
  long p = -1;
  // Elements with unknown names are matched by name, so `</x-a>` never closes an x-b element even
  // though both carry Tag::kUnknown.
  if (t.tag != Tag::kUnknown) {
    p = last_position(t.tag);
  } else {
    p = signed_position(open_.last_unknown(t.name));
  }
  // An equal position passes, because the matching node itself may be special. Example: with the
  // stack html, body, x, div, where div carries the special flag, `</x>` finds x at 2, while
  // last_special is 3. The token is then ignored and x stays open.
  if (p < 0 || p < signed_position(open_.last_special())) {
    parse_error("unexpected-end-tag");
    return;
  }
  const NodeId node = open_[static_cast<std::size_t>(p)];
  // Implied end tags never pop an element of the token's own name, so the node is still there after.
  generate_implied_end_tags(t.tag == Tag::kUnknown ? Tag::kCount : t.tag);
  // The error is reported once; the loop then pops everything above node, and the following pop
  // removes node itself.
  if (current() != node) parse_error("unexpected-end-tag");
  while (current() != node) pop();
  pop();
}

void TreeBuilder::in_body(Token& t) {
  switch (t.type) {
    case TokenType::Comment: insert_comment(t); return;
    case TokenType::Doctype: parse_error("unexpected-doctype"); return;
    case TokenType::Eof:
      // With a template open, end of file is handled by the template rules instead of ending the
      // parse here.
      if (!template_modes_.empty()) {
        in_template(t);
        return;
      }
      done_ = true;
      return;
    case TokenType::StartTag: in_body_start_tag(t); return;
    case TokenType::EndTag: in_body_end_tag(t); return;
  }
}

void TreeBuilder::in_body_start_tag(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  switch (tag) {
    case T::kHtml:
      parse_error("unexpected-start-tag");
      // The attributes are merged onto the root element (stack position 0), and only while no
      // template is open. merge_attributes is where attribute_comparisons_ grows.
      if (!template_in_stack()) merge_attributes(open_[0], t);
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
    // The token is handled by the in-head rules, but mode_ stays InBody.
    case T::kTitle: in_head(t); return;
    case T::kBody:
      parse_error("unexpected-start-tag");
      // The early returns come before frameset_ok_ is cleared, so a rejected body tag leaves
      // frameset_ok_ unchanged.
      if (open_.size() == 1 || !is(open_[1], T::kBody) || template_in_stack()) return;
      frameset_ok_ = false;
      merge_attributes(open_[1], t);
      return;
    case T::kFrameset:
      parse_error("unexpected-start-tag");
      if (open_.size() == 1 || !is(open_[1], T::kBody) || !frameset_ok_) return;
      // Replaces the body: it is detached from its parent, the stack is cut back to html alone,
      // the frameset is inserted, and the mode is switched.
      remove_from_parent(open_[1]);
      while (open_.size() > 1) pop();
      insert_html(t);
      mode_ = Mode::InFrameset;
      return;
    case T::kAddress:
    case T::kArticle:
    case T::kAside:
    case T::kBlockquote:
    case T::kCenter:
    case T::kDetails:
    case T::kDialog:
    case T::kDir:
    case T::kDiv:
    case T::kDl:
    case T::kFieldset:
    case T::kFigcaption:
    case T::kFigure:
    case T::kFooter:
    case T::kHeader:
    case T::kHgroup:
    case T::kMain:
    case T::kMenu:
    case T::kNav:
    case T::kOl:
    case T::kP:
    case T::kSearch:
    case T::kSection:
    case T::kSummary:
    case T::kUl:
      if (in_scope(T::kP, Scope::kButton)) close_p();
      insert_html(t);
      return;
    case T::kH1:
    case T::kH2:
    case T::kH3:
    case T::kH4:
    case T::kH5:
    case T::kH6: {
      if (in_scope(T::kP, Scope::kButton)) close_p();
      const ElementInfo& in = info_[current()];
      // Only the current node is checked. For example, `<h1><h2>` pops the h1, but in
      // `<h1><b><h2>` the current node is b, so the h2 nests inside it.
      if (in.ns == Namespace::Html && one_of(in.tag, {T::kH1, T::kH2, T::kH3, T::kH4, T::kH5, T::kH6})) {
        parse_error("unexpected-start-tag");
        pop();
      }
      insert_html(t);
      return;
    }
    case T::kPre:
    case T::kListing:
      if (in_scope(T::kP, Scope::kButton)) close_p();
      insert_html(t);
      skip_newline_ = true;
      frameset_ok_ = false;
      return;
    case T::kForm: {
      const bool tpl = template_in_stack();
      // Outside a template, a second form while form_ is set is ignored. Inside a template, form_
      // is neither checked nor set.
      if (form_ && !tpl) {
        parse_error("unexpected-start-tag");
        return;
      }
      if (in_scope(T::kP, Scope::kButton)) close_p();
      NodeId f = insert_html(t);
      if (!tpl) form_ = f;
      return;
    }
    case T::kLi:
    case T::kDd:
    case T::kDt: {
      frameset_ok_ = false;
      // The walk down the stack stops at the first li (dd or dt) or at a special element other than
      // address, div and p; li, dd and dt are such stops themselves.
      const long p = tag == T::kLi ? last_position(T::kLi) : std::max(last_position(T::kDd), last_position(T::kDt));
      // The item closes only if it is the top stop. For example, with body, ul, li, div, `<li>`
      // closes the li, because div is not a stop. If a table stood above the li instead, nothing
      // would be closed.
      if (p >= 0 && p == signed_position(open_.last_list_stop())) {
        // The tag is read from the node on the stack, so `<dt>` closes an open dd with dd's own
        // rules.
        const Tag closing = info_[open_[static_cast<std::size_t>(p)]].tag;
        generate_implied_end_tags(closing);
        if (!is(current(), closing)) parse_error("unexpected-start-tag");
        pop_until(closing);
      }
      if (in_scope(T::kP, Scope::kButton)) close_p();
      insert_html(t);
      return;
    }
    case T::kPlaintext:
      if (in_scope(T::kP, Scope::kButton)) close_p();
      insert_html(t);
      // The tokenizer is put in Plaintext state, so everything after this tag reaches the builder
      // as text.
      tokenizer_->set_state(TokenizerState::Plaintext);
      return;
    case T::kButton:
      if (in_scope(T::kButton, Scope::kDefault)) {
        parse_error("unexpected-start-tag");
        generate_implied_end_tags();
        pop_until(T::kButton);
      }
      reconstruct_formatting();
      insert_html(t);
      frameset_ok_ = false;
      return;
    case T::kA: {
      // Searches back only as far as the last marker. For example, `<a>1<a>2` runs the adoption
      // agency for a synthetic `</a>`, so the two anchors come out as siblings.
      for (std::size_t i = formatting_.size(); i-- > 0;) {
        NodeId e = formatting_[i];
        if (e == ActiveFormatting::kMarker) break;
        if (is(e, T::kA)) {
          parse_error("unexpected-start-tag");
          Token end = make_tag(TokenType::EndTag, Tag::kA);
          if (!adoption_agency(end)) in_body_end_other(end);
          long fi = formatting_index(e);
          // Each removal is guarded because the adoption agency or the fallback may already have
          // taken the old anchor out of the list or the stack.
          if (fi >= 0) formatting_.erase(static_cast<std::size_t>(fi));
          if (open_.contains(e)) open_.remove(e);
          break;
        }
      }
      reconstruct_formatting();
      // Formatting elements enter the list right after insertion, so reconstruct_formatting can
      // reopen them later.
      formatting_.push(insert_html(t));
      return;
    }
    case T::kB:
    case T::kBig:
    case T::kCode:
    case T::kEm:
    case T::kFont:
    case T::kI:
    case T::kS:
    case T::kSmall:
    case T::kStrike:
    case T::kStrong:
    case T::kTt:
    case T::kU:
      reconstruct_formatting();
      formatting_.push(insert_html(t));
      return;
    case T::kNobr:
      reconstruct_formatting();
      if (in_scope(T::kNobr, Scope::kDefault)) {
        parse_error("unexpected-start-tag");
        Token end = make_tag(TokenType::EndTag, Tag::kNobr);
        if (!adoption_agency(end)) in_body_end_other(end);
        reconstruct_formatting();
      }
      formatting_.push(insert_html(t));
      return;
    case T::kApplet:
    case T::kMarquee:
    case T::kObject:
      reconstruct_formatting();
      insert_html(t);
      // The marker stops reconstruct_formatting from reaching formatting elements opened before
      // this element; the matching end tag clears the list back to this marker.
      formatting_.push_marker();
      frameset_ok_ = false;
      return;
    case T::kTable:
      // In quirks mode a table does not close an open p, so the table ends up inside the p.
      if (doc_.quirks_mode != QuirksMode::Quirks && in_scope(T::kP, Scope::kButton)) close_p();
      insert_html(t);
      frameset_ok_ = false;
      mode_ = Mode::InTable;
      return;
    case T::kArea:
    case T::kBr:
    case T::kEmbed:
    case T::kImg:
    case T::kKeygen:
    case T::kWbr:
      reconstruct_formatting();
      insert_html(t);
      // These elements never take children, so they are popped right after they are inserted.
      pop();
      frameset_ok_ = false;
      return;
    case T::kInput: {
      if (in_scope(T::kSelect, Scope::kDefault)) {
        parse_error("unexpected-start-tag");
        pop_until(T::kSelect);
      }
      reconstruct_formatting();
      insert_html(t);
      pop();
      const std::string* type = token_attribute(t, "type");
      // The comparison is ASCII case-insensitive, so type="HIDDEN" also leaves frameset_ok_ set; a
      // missing type clears it.
      if (!type || !base::ascii_iequals(*type, "hidden")) frameset_ok_ = false;
      return;
    }
    case T::kParam:
    case T::kSource:
    case T::kTrack:
      // Unlike the other void elements, these neither reconstruct formatting nor touch
      // frameset_ok_.
      insert_html(t);
      pop();
      return;
    case T::kHr:
      if (in_scope(T::kP, Scope::kButton)) close_p();
      if (in_scope(T::kSelect, Scope::kDefault)) {
        generate_implied_end_tags();
        if (in_scope(T::kOption, Scope::kDefault) || in_scope(T::kOptgroup, Scope::kDefault)) {
          parse_error("unexpected-start-tag");
        }
      }
      insert_html(t);
      pop();
      frameset_ok_ = false;
      return;
    case T::kImage:
      parse_error("unexpected-start-tag");
      t.name = "img";
      t.tag = T::kImg;
      // The renamed token is dispatched again through process, so it follows the img rules above.
      process(t);
      return;
    case T::kTextarea:
      insert_html(t);
      skip_newline_ = true;
      tokenizer_->set_state(TokenizerState::Rcdata);
      // The current mode is saved so Text mode can return to it. Unlike pre, a textarea does not
      // close an open p.
      original_mode_ = mode_;
      frameset_ok_ = false;
      mode_ = Mode::Text;
      return;
    case T::kXmp:
      if (in_scope(T::kP, Scope::kButton)) close_p();
      reconstruct_formatting();
      frameset_ok_ = false;
      raw_text(t, TokenizerState::Rawtext);
      return;
    case T::kIframe:
      frameset_ok_ = false;
      raw_text(t, TokenizerState::Rawtext);
      return;
    case T::kNoembed:
    // In this code, noscript is treated as raw text in every case.
    case T::kNoscript: raw_text(t, TokenizerState::Rawtext); return;
    case T::kSelect:
      // A select holds ordinary content; a nested select start tag closes the open one.
      if (in_scope(T::kSelect, Scope::kDefault)) {
        parse_error("unexpected-start-tag");
        pop_until(T::kSelect);
        return;
      }
      reconstruct_formatting();
      insert_html(t);
      frameset_ok_ = false;
      return;
    case T::kOption:
      if (in_scope(T::kSelect, Scope::kDefault)) {
        // Inside a select, implied end tags are generated but an optgroup is kept open. Outside a
        // select, only an option that is the current node is closed.
        generate_implied_end_tags(T::kOptgroup);
        if (in_scope(T::kOption, Scope::kDefault)) parse_error("unexpected-start-tag");
      } else if (is(current(), T::kOption)) {
        pop();
      }
      reconstruct_formatting();
      insert_html(t);
      return;
    case T::kOptgroup:
      if (in_scope(T::kSelect, Scope::kDefault)) {
        generate_implied_end_tags();
        if (in_scope(T::kOption, Scope::kDefault) || in_scope(T::kOptgroup, Scope::kDefault)) {
          parse_error("unexpected-start-tag");
        }
      } else if (is(current(), T::kOption)) {
        pop();
      }
      reconstruct_formatting();
      insert_html(t);
      return;
    case T::kRb:
    case T::kRtc:
      // rb and rtc close open ruby children but leave the ruby itself open.
      if (in_scope(T::kRuby, Scope::kDefault)) {
        generate_implied_end_tags();
        if (!is(current(), T::kRuby)) parse_error("unexpected-start-tag");
      }
      insert_html(t);
      return;
    case T::kRp:
    case T::kRt:
      if (in_scope(T::kRuby, Scope::kDefault)) {
        // rp and rt keep an open rtc, so they can sit inside it.
        generate_implied_end_tags(T::kRtc);
        if (!is(current(), T::kRtc) && !is(current(), T::kRuby)) parse_error("unexpected-start-tag");
      }
      insert_html(t);
      return;
    case T::kMath:
    case T::kSvg:
      reconstruct_formatting();
      insert_foreign(t, tag == T::kMath ? Namespace::MathMl : Namespace::Svg);
      // A self-closing math or svg tag is popped at once, so it stays empty.
      if (t.self_closing) pop();
      return;
    case T::kCaption:
    case T::kCol:
    case T::kColgroup:
    case T::kFrame:
    case T::kHead:
    case T::kTbody:
    case T::kTd:
    case T::kTfoot:
    case T::kTh:
    case T::kThead:
    // Table parts, head and frame are ignored in body.
    case T::kTr: parse_error("unexpected-start-tag"); return;
    default:
      // Start tags named nowhere above, including unknown names, become ordinary HTML elements
      // after formatting is reconstructed.
      reconstruct_formatting();
      insert_html(t);
      return;
  }
}

void TreeBuilder::in_body_end_tag(Token& t) {
  using T = Tag;
  const Tag tag = t.tag;
  switch (tag) {
    case T::kTemplate: in_head(t); return;
    case T::kBody:
    case T::kHtml:
      if (!in_scope(T::kBody, Scope::kDefault)) {
        parse_error("unexpected-end-tag");
        return;
      }
      // Nothing is popped: body stays open and only the mode changes. `</html>` is then
      // reprocessed in AfterBody.
      mode_ = Mode::AfterBody;
      if (tag == T::kHtml) process(t);
      return;
    case T::kAddress:
    case T::kArticle:
    case T::kAside:
    case T::kBlockquote:
    case T::kButton:
    case T::kCenter:
    case T::kDetails:
    case T::kDialog:
    case T::kDir:
    case T::kDiv:
    case T::kDl:
    case T::kFieldset:
    case T::kFigcaption:
    case T::kFigure:
    case T::kFooter:
    case T::kHeader:
    case T::kHgroup:
    case T::kListing:
    case T::kMain:
    case T::kMenu:
    case T::kNav:
    case T::kOl:
    case T::kPre:
    case T::kSearch:
    case T::kSection:
    case T::kSummary:
    case T::kUl:
      if (!in_scope(tag, Scope::kDefault)) {
        parse_error("unexpected-end-tag");
        return;
      }
      generate_implied_end_tags();
      if (!is(current(), tag)) parse_error("unexpected-end-tag");
      pop_until(tag);
      return;
    case T::kForm:
      if (!template_in_stack()) {
        std::optional<NodeId> node = form_;
        // form_ is cleared before the scope check, so even an unmatched `</form>` drops the
        // pointer.
        form_.reset();
        if (!node || !node_in_scope(*node)) {
          parse_error("unexpected-end-tag");
          return;
        }
        generate_implied_end_tags();
        if (current() != *node) parse_error("unexpected-end-tag");
        // Only the form is taken off the stack, wherever it sits. For example, in
        // `<form><div></form>` the div stays open.
        open_.remove(*node);
      } else {
        if (!in_scope(T::kForm, Scope::kDefault)) {
          parse_error("unexpected-end-tag");
          return;
        }
        generate_implied_end_tags();
        if (!is(current(), T::kForm)) parse_error("unexpected-end-tag");
        pop_until(T::kForm);
      }
      return;
    case T::kP:
      if (!in_scope(T::kP, Scope::kButton)) {
        parse_error("unexpected-end-tag");
        // A stray `</p>` produces an empty p element, which close_p then closes.
        insert_html_named(Tag::kP);
      }
      close_p();
      return;
    case T::kLi:
      if (!in_scope(T::kLi, Scope::kListItem)) {
        parse_error("unexpected-end-tag");
        return;
      }
      generate_implied_end_tags(T::kLi);
      if (!is(current(), T::kLi)) parse_error("unexpected-end-tag");
      pop_until(T::kLi);
      return;
    case T::kDd:
    case T::kDt:
      if (!in_scope(tag, Scope::kDefault)) {
        parse_error("unexpected-end-tag");
        return;
      }
      generate_implied_end_tags(tag);
      if (!is(current(), tag)) parse_error("unexpected-end-tag");
      pop_until(tag);
      return;
    case T::kH1:
    case T::kH2:
    case T::kH3:
    case T::kH4:
    case T::kH5:
    case T::kH6: {
      // A heading end tag closes whatever heading is in scope. For example, `<h1>x</h2>` closes
      // the h1 and reports an error.
      const bool any = in_scope(T::kH1, Scope::kDefault) || in_scope(T::kH2, Scope::kDefault) ||
                       in_scope(T::kH3, Scope::kDefault) || in_scope(T::kH4, Scope::kDefault) ||
                       in_scope(T::kH5, Scope::kDefault) || in_scope(T::kH6, Scope::kDefault);
      if (!any) {
        parse_error("unexpected-end-tag");
        return;
      }
      generate_implied_end_tags();
      if (!is(current(), tag)) parse_error("unexpected-end-tag");
      pop_until_one_of({T::kH1, T::kH2, T::kH3, T::kH4, T::kH5, T::kH6});
      return;
    }
    case T::kA:
    case T::kB:
    case T::kBig:
    case T::kCode:
    case T::kEm:
    case T::kFont:
    case T::kI:
    case T::kNobr:
    case T::kS:
    case T::kSmall:
    case T::kStrike:
    case T::kStrong:
    case T::kTt:
    case T::kU:
      if (!adoption_agency(t)) in_body_end_other(t);
      return;
    case T::kApplet:
    case T::kMarquee:
    case T::kObject:
      if (!in_scope(tag, Scope::kDefault)) {
        parse_error("unexpected-end-tag");
        return;
      }
      generate_implied_end_tags();
      if (!is(current(), tag)) parse_error("unexpected-end-tag");
      pop_until(tag);
      // Clears the formatting list back to the marker that the matching start tag pushed.
      formatting_.clear_to_marker();
      return;
    case T::kSelect:
      if (!in_scope(T::kSelect, Scope::kDefault)) {
        parse_error("unexpected-end-tag");
        return;
      }
      // Unlike the block end tags, no implied end tags are generated before popping to the select.
      pop_until(T::kSelect);
      return;
    case T::kBr: {
      parse_error("unexpected-end-tag");
      // The synthetic token is a bare `<br>` start tag with no attributes, and it goes straight to
      // in_body rather than through process.
      Token br = make_tag(TokenType::StartTag, Tag::kBr);
      in_body(br);
      return;
    }
    default: in_body_end_other(t); return;
  }
}

}  // namespace kestrane::document::detail
