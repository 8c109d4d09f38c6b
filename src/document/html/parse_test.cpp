/*
 * Tests for Document::parse, compared mostly through testing::dump_tree, whose text form marks
 * depth with "| " and two spaces per level, so expected strings spell out the nesting. One group
 * parses two inputs that should differ only in ways preprocessing normalises and requires equal
 * dumps. Another cross-checks detail::preprocessed_prefix against detail::preprocess_input on
 * fixed and generated byte strings. The rest check single outcomes: the root id, quirks mode,
 * recorded errors, text merging, template content holders, declarative shadow-root templates,
 * creation-order ids and foreign name adjustment.
 */
#include <gtest/gtest.h>

#include "document/document.hpp"
#include "document/html/tokenizer.hpp"
#include "document/html/tree_dump_test_support.hpp"

namespace kestrane::document {
namespace {

// std::get throws std::bad_variant_access when the node is not text, and gtest reports that as a
// failure, so a wrong tree shape fails the test instead of reading the wrong alternative.
const Text& text_of(const Document& doc, NodeId id) { return std::get<TextData>(doc.nodes[id].data).contents; }

// Each pair is parsed separately and only the dumps are compared, so the first input is checked
// against a spelled-out equivalent rather than a hand-written dump.
TEST(Parse, EquivalentInputsGiveTheSameTree) {
  struct Case {
    const char* a;
    const char* b;
  };
  // The first case checks that empty input yields exactly the implied html, head and body
  // skeleton.
  const Case cases[] = {
      {"", "<html><head></head><body></body></html>"},
      {"\xEF\xBB\xBF<p>x", "<p>x"},  // byte-order mark dropped
      {"<p>a\xFF"
       "b",
       "<p>a\xEF\xBF\xBD"
       "b"},                               // malformed byte replaced
      {"<p>\xE2\x82", "<p>\xEF\xBF\xBD"},  // truncated sequence replaced
      {"<p>a\r\nb\rc", "<p>a\nb\nc"},      // line breaks normalised
  };
  for (const Case& c : cases) {
    // The first input is streamed after the assertion so a failing case names itself.
    EXPECT_EQ(testing::dump_tree(Document::parse(c.a)), testing::dump_tree(Document::parse(c.b))) << c.a;
  }
}

TEST(Parse, InputThatNeedsNoDecodingIsRecognised) {
  // The parser skips the decoding copy exactly when decoding would change nothing: the prefix it trusts
  // must decode to itself, and the byte after it must not.
  std::vector<std::string> inputs = {"",
                                     "plain ascii text longer than eight bytes",
                                     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 done",
                                     "0123456789abcdef\r",
                                     "abcdefg\rhijklmnop",
                                     "ab\r\ncd",
                                     "\xC0\x80 overlong",
                                     "\xED\xA0\x80 surrogate",
                                     "\xF4\x90\x80\x80 too high",
                                     "truncated at the end \xE2\x82",
                                     "\xFF",
                                     "\xF0\x9F\x98",
                                     "eight-by\xC3\xA9 spans a word edge"};
  // Fixed seed, so the 2000 generated inputs are the same on every run.
  std::uint64_t state = 42;
  for (int i = 0; i < 2000; ++i) {  // random bytes, weighted towards the interesting ones
    static constexpr unsigned char kBytes[] = {'a',  '<',  '\r', '\n', 0x80, 0xBF, 0xC2,
                                               0xC3, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
    std::string s;
    // Length is 1 to 24 and is taken before this input's first step: with the seed 42, 42 >> 33 is
    // 0, so the first generated input is one byte long.
    const std::size_t n = 1 + (state >> 33) % 24;
    for (std::size_t k = 0; k < n; ++k) {
      // One linear congruential step per byte; the index comes from the high bits because the low
      // bits of such a generator repeat with short periods.
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      s.push_back(static_cast<char>(kBytes[(state >> 33) % sizeof(kBytes)]));
    }
    inputs.push_back(s);
  }
  for (const std::string& in : inputs) {
    // clean is the length of the prefix that preprocessed_prefix reports as needing no change.
    const std::size_t clean = detail::preprocessed_prefix(in);
    const std::string decoded = detail::preprocess_input(in);
    ASSERT_LE(clean, in.size());
    // The decoded output must start with that prefix byte for byte.
    EXPECT_EQ(decoded.substr(0, clean), in.substr(0, clean)) << ::testing::PrintToString(in);
    // The prefix covers the whole input exactly when decoding returns the input unchanged. For
    // "ab\r\ncd" the line break is rewritten, so clean must stop short of the end.
    EXPECT_EQ(clean == in.size(), decoded == in) << ::testing::PrintToString(in);
  }
}

TEST(Parse, EmptyInputHasTheImpliedElementsAndNoDoctype) {
  Document doc = Document::parse("");
  // The root is node 0.
  EXPECT_EQ(doc.root, 0u);
  EXPECT_EQ(testing::dump_tree(doc), "| <html>\n|   <head>\n|   <body>\n");
  // With no doctype the document is in quirks mode, and the missing doctype leaves at least one
  // recorded error.
  EXPECT_EQ(doc.quirks_mode, QuirksMode::Quirks);
  EXPECT_FALSE(doc.errors.empty());
}

TEST(Parse, TextIsMergedIntoOneNode) {
  struct Case {
    const char* html;
    const char* parent;
    const char* text;
  };
  const Case cases[] = {
      {"<p>a&amp;b", "p", "a&b"},
      {"<p>a&#0;b</p>", "p",
       "a\xEF\xBF\xBD"
       "b"},
      {"<body>a<table>b</table>", "body", "ab"},  // foster-parented text joins the text before the table
      {"<body><noscript><p>x</p></noscript>", "noscript", "<p>x</p>"},  // scripting on: raw text
  };
  for (const Case& c : cases) {
    Document doc = Document::parse(c.html);
    const NodeId parent = *doc.find_html_element(c.parent);
    ASSERT_FALSE(doc.nodes[parent].children.empty()) << c.html;
    const NodeId first = doc.nodes[parent].children[0];
    EXPECT_EQ(text_of(doc, first), c.text) << c.html;
  }
}

TEST(Parse, TemplateContentLivesInItsHolder) {
  Document doc = Document::parse("<template><div></div></template>");
  const NodeId tpl = *doc.find_html_element("template");
  // e is the element data of the template node; element() is dereferenced without a check because
  // the lookup found an element.
  const auto& e = *doc.nodes[tpl].element();
  ASSERT_TRUE(e.template_contents);
  // The holder is created just before its template element, so its id is one lower; this pins the
  // creation order of the two nodes.
  EXPECT_EQ(*e.template_contents, tpl - 1);
  // Parsed content goes into the holder, never into the template's own children.
  EXPECT_TRUE(doc.nodes[tpl].children.empty());
  const Node& holder = doc.nodes[*e.template_contents];
  EXPECT_TRUE(std::holds_alternative<DocumentData>(holder.data));
  // The holder is a document-type node outside the tree: it has no parent.
  EXPECT_FALSE(holder.parent);
  ASSERT_EQ(holder.children.size(), 1u);
  EXPECT_TRUE(doc.nodes[holder.children[0]].is_html_element("div"));
}

TEST(Parse, ShadowRootTemplateIsOrdinaryAndThePreparedElementStaysDetached) {
  Document doc = Document::parse("<div><template shadowrootmode=open><p>x</p></template></div>");
  int attached = 0, detached = 0;
  // Counts template nodes that have template contents, split by whether they sit in the tree.
  for (const Node& n : doc.nodes) {
    if (!n.is_html_element("template")) continue;
    EXPECT_TRUE(n.element()->template_contents);
    (n.parent ? attached : detached)++;
  }
  // One template stays in the tree as an ordinary element and one prepared template has no parent.
  // The dump shows the attribute kept and the content under the attached one.
  EXPECT_EQ(attached, 1);
  EXPECT_EQ(detached, 1);
  EXPECT_EQ(testing::dump_tree(doc),
            "| <html>\n|   <head>\n|   <body>\n|     <div>\n|       <template>\n|         shadowrootmode=\"open\"\n"
            "|         content\n|           <p>\n|             \"x\"\n");
}

TEST(Parse, QuirksModeFollowsTheDoctype) {
  struct Case {
    const char* html;
    QuirksMode mode;
  };
  const Case cases[] = {
      {"<p>", QuirksMode::Quirks},
      {"<!DOCTYPE html><p>", QuirksMode::NoQuirks},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" \"x\">", QuirksMode::LimitedQuirks},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">", QuirksMode::Quirks},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"x\">", QuirksMode::LimitedQuirks},
      {"<!DOCTYPE svg>", QuirksMode::Quirks},
  };
  for (const Case& c : cases) EXPECT_EQ(Document::parse(c.html).quirks_mode, c.mode) << c.html;
}

TEST(Parse, IdsFollowCreationOrderAndEveryNodeIsKept) {
  // The second <a> closes the first through the adoption agency; the misnested <b> is cloned.
  Document doc = Document::parse("<a><b>x<a>y</b>z");
  // Every child id is above 0, because the root never appears as a child, and every child points
  // back to the node that lists it.
  for (NodeId id = 0; id < doc.nodes.size(); ++id) {
    for (NodeId child : doc.nodes[id].children) {
      EXPECT_GT(child, 0u);
      EXPECT_EQ(doc.nodes[child].parent, id);
    }
  }
  // The adoption agency leaves x under the first a and b, clones b around the second a for y, and
  // opens a fresh a for z.
  EXPECT_EQ(testing::dump_tree(doc),
            "| <html>\n|   <head>\n|   <body>\n|     <a>\n|       <b>\n|         \"x\"\n|     <b>\n|       <a>\n"
            "|         \"y\"\n|     <a>\n|       \"z\"\n");
}

TEST(Parse, ForeignNamesAreAdjusted) {
  Document doc = Document::parse(
      "<svg viewbox='0 0 1 1' xlink:href=a xml:lang=en xmlns:xlink=x><foreignobject><p>h</p></foreignobject>"
      "<clippath/></svg><math definitionurl=u><annotation-xml "
      "encoding='TEXT/HTML'><div></div></annotation-xml></math>");
  // Expected dump: svg attributes and elements get their camel-case spellings, prefixed attributes
  // split into namespace and local name, and the div inside annotation-xml stays an HTML element.
  EXPECT_EQ(testing::dump_tree(doc),
            "| <html>\n|   <head>\n|   <body>\n|     <svg svg>\n|       viewBox=\"0 0 1 1\"\n|       xlink href=\"a\"\n"
            "|       xml lang=\"en\"\n|       xmlns xlink=\"x\"\n|       <svg foreignObject>\n|         <p>\n"
            "|           \"h\"\n|       <svg clipPath>\n|     <math math>\n|       definitionURL=\"u\"\n"
            "|       <math annotation-xml>\n|         encoding=\"TEXT/HTML\"\n|         <div>\n");
  bool flagged = false;
  // Only one annotation-xml exists, so keeping the flag of the last one seen is the flag of that
  // element; its encoding matches despite being upper case.
  for (const Node& n : doc.nodes) {
    if (const auto* e = n.element(); e && e->name.local_name == "annotation-xml")
      flagged = e->mathml_annotation_xml_integration_point;
  }
  EXPECT_TRUE(flagged);
}

}  // namespace
}  // namespace kestrane::document
