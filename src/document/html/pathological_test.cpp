// Hostile nesting and misnesting: parsing stays linear (timing lives in the benchmark) and the trees are right.
#include <gtest/gtest.h>

#include <string>

#include "document/document.hpp"
#include "document/html/tokenizer.hpp"
#include "document/html/tree_builder.hpp"
#include "document/serialize.hpp"

namespace kestrane::document {
namespace {

// Reserving first means the million-copy inputs are built without reallocating.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Depth of the deepest element with the given local name, following first children down from body.
std::size_t chain_depth(const Document& doc, std::string_view name, NodeId& last) {
  // Starts at body and steps down while the first child is an HTML element with the given name.
  // last receives the final node reached: the deepest match, or body itself when the depth is 0.
  NodeId id = *doc.find_html_element("body");
  std::size_t depth = 0;
  while (true) {
    const auto& kids = doc.nodes[id].children;
    if (kids.empty() || !doc.nodes[kids[0]].is_html_element(name)) break;
    id = kids[0];
    ++depth;
  }
  last = id;
  return depth;
}

TEST(Pathological, MillionNestedDivs) {
  constexpr std::size_t kDepth = 1'000'000;
  // The trailing x becomes the only child of the innermost div.
  const std::string html = repeat("<div>", kDepth) + "x";
  Document doc = Document::parse(html);
  NodeId deepest = 0;
  EXPECT_EQ(chain_depth(doc, "div", deepest), kDepth);
  ASSERT_EQ(doc.nodes[deepest].children.size(), 1u);
  EXPECT_EQ(std::get<TextData>(doc.nodes[doc.nodes[deepest].children[0]].data).contents, "x");
  // Walk and serialiser use explicit stacks: no recursion at this depth.
  std::size_t walked = 0;
  // Counts the ids the walk yields that are in range. Matching nodes.size() means the walk
  // produced as many valid ids as there are nodes.
  for (NodeId id : doc.walk()) walked += id < doc.nodes.size();
  EXPECT_EQ(walked, doc.nodes.size());
  const std::string out = serialize_document(doc);
  // The serialiser reproduces the full nesting with every end tag, adding the implied html, head
  // and body.
  EXPECT_EQ(out,
            "<html><head></head><body>" + repeat("<div>", kDepth) + "x" + repeat("</div>", kDepth) + "</body></html>");
}

TEST(Pathological, UnclosedFormattingElements) {
  constexpr std::size_t kCount = 100'000;
  // No b is ever closed, so each one nests inside the previous and x and the p end up inside the
  // last.
  Document doc = Document::parse(repeat("<b>", kCount) + "x<p>y");
  NodeId deepest = 0;
  EXPECT_EQ(chain_depth(doc, "b", deepest), kCount);
  // The paragraph opens inside the innermost b; its text needs no reconstruction.
  ASSERT_EQ(doc.nodes[deepest].children.size(), 2u);
  EXPECT_TRUE(doc.nodes[doc.nodes[deepest].children[1]].is_html_element("p"));
}

TEST(Pathological, ReconstructionIsBoundedByTheNoahsArk) {
  // Each paragraph closes the formatting elements and the next one reopens at most three identical ones.
  constexpr std::size_t kCount = 20'000;
  // Fifty nested italics come first, then 20,000 paragraphs, each opened and closed inside them.
  Document doc = Document::parse(repeat("<i>", 50) + repeat("<p>x</p>", kCount));
  std::size_t paragraphs = 0, italics = 0;
  for (const Node& n : doc.nodes) {
    paragraphs += n.is_html_element("p");
    // Only attached i elements are counted, so nodes without a parent are left out of the total.
    italics += n.is_html_element("i") && n.parent.has_value();
  }
  EXPECT_EQ(paragraphs, kCount);
  // The + 0u makes the expected value unsigned to match the size_t count.
  EXPECT_EQ(italics, 50 + 0u);  // paragraphs open inside the italics, nothing needs reopening
}

TEST(Pathological, HeavyFosterParenting) {
  constexpr std::size_t kCount = 100'000;
  // Text and spans cannot go directly into a table with no cells, so each is placed before the
  // table in body.
  Document doc = Document::parse("<table>" + repeat("x<span>y</span>", kCount) + "</table>");
  const NodeId body = *doc.find_html_element("body");
  const auto& kids = doc.nodes[body].children;
  // There are kCount texts and kCount spans, plus the table itself: 200,001 children.
  ASSERT_EQ(kids.size(), 2 * kCount + 1);
  EXPECT_TRUE(doc.nodes[kids.back()].is_html_element("table"));
  EXPECT_TRUE(doc.nodes[kids.back()].children.empty());
  // The moved nodes keep source order: even positions hold the text "x" and odd positions hold a
  // span.
  for (std::size_t i = 0; i < 2 * kCount; i += 2) {
    ASSERT_EQ(std::get<TextData>(doc.nodes[kids[i]].data).contents, "x") << i;
    ASSERT_TRUE(doc.nodes[kids[i + 1]].is_html_element("span")) << i;
  }
}

// Inputs whose naive handling walks the whole stack or the whole formatting list for every tag.
TEST(Pathological, DeepMisnestingStaysConsistent) {
  // Expected node counts assume the document, html, head and body nodes. For example, kN b
  // elements plus one text node gives kN + 5, and unmatched end tags add nothing, giving kN + 4.
  constexpr std::size_t kN = 20'000;
  std::string distinct_formatting;
  for (std::size_t i = 0; i < kN; ++i) distinct_formatting += "<b id=" + std::to_string(i) + ">";
  struct Case {
    const char* name;
    std::string html;
    std::size_t nodes;
  };
  const Case cases[] = {
      {"distinct formatting elements", distinct_formatting + "x", kN + 5},
      {"unmatched end tags under deep inline elements", repeat("<span>", kN) + repeat("</em>", kN), kN + 4},
      {"unmatched end tags under deep custom elements", repeat("<x-a>", kN) + repeat("</x-b>", kN), kN + 4},
      {"list items under deep blocks", repeat("<div>", kN) + repeat("<li></li>", kN), 2 * kN + 4},
      {"foreign end tags under deep foreign elements", "<svg>" + repeat("<g>", kN) + repeat("</x>", kN), kN + 5},
      {"formatting end tags across deep blocks", "<b>" + repeat("<div>", kN) + repeat("</b>", kN), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document doc = Document::parse(c.html);
    if (c.nodes != 0) {
      EXPECT_EQ(doc.nodes.size(), c.nodes);
    }
    for (NodeId id = 0; id < doc.nodes.size(); ++id) {
      // Every child listed by a node points back to that node.
      for (NodeId child : doc.nodes[id].children) ASSERT_EQ(doc.nodes[child].parent, id);
    }
    // The repaired tree is well nested: written out and read again it is the same tree.
    const std::string out = serialize_document(doc);
    // Reparsing the output and serialising again must give the same text, a fixed point.
    EXPECT_EQ(serialize_document(Document::parse(out)), out);
  }
}

// Attribute comparisons the tree builder makes on one input: a measure of work that does not depend on
// the machine's speed.
std::uint64_t attribute_comparisons(std::string_view html) {
  // The stages are wired by hand so the builder's counter can be read after the run. The input is
  // preprocessed first. The builder and tokenizer refer to each other, so the tokenizer is
  // attached after both exist and before run().
  const std::string input = detail::preprocess_input(html);
  Document doc;
  detail::TreeBuilder builder(doc);
  detail::Tokenizer tokenizer(input, builder);
  builder.set_tokenizer(&tokenizer);
  tokenizer.run();
  return builder.attribute_comparisons();
}

std::string numbered_tags(std::string_view open, std::size_t n) {
  std::string out;
  // Each tag carries a distinct attribute name; for example, open "<body b" and n = 2 give "<body
  // b0=1><body b1=1>".
  for (std::size_t i = 0; i < n; ++i) out += std::string(open) + std::to_string(i) + "=1>";
  return out;
}

std::string formatting_with_attributes(std::size_t tags, std::size_t attrs) {
  // Builds tags identical b tags, each with attrs attributes a0 to a(attrs - 1). For example, (2,
  // 2) gives "<b a0=v a1=v><b a0=v a1=v>x".
  std::string tag = "<b";
  for (std::size_t i = 0; i < attrs; ++i) tag += " a" + std::to_string(i) + "=v";
  return repeat(tag + ">", tags) + "x";
}

TEST(Pathological, AttributeComparisonsGrowLinearly) {
  // Doubling the input must about double the comparisons (sorting may add a little), never quadruple them.
  struct Case {
    const char* name;
    std::string (*make)(std::size_t n);
  };
  const Case cases[] = {
      {"repeated body tags", [](std::size_t n) { return "<body>" + numbered_tags("<body b", n); }},
      {"repeated html tags", [](std::size_t n) { return numbered_tags("<html h", n); }},
      {"repeated body tags with one attribute", [](std::size_t n) { return "<body a=1>" + repeat("<body a=2>", n); }},
      {"equal formatting elements with many attributes",
       [](std::size_t n) { return formatting_with_attributes(10, n / 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t small = attribute_comparisons(c.make(4'000));
    const std::uint64_t big = attribute_comparisons(c.make(8'000));
    // A nonzero count shows the counter is really incremented; otherwise the bound below would
    // hold vacuously.
    EXPECT_GT(small, 0u);
    // Going from 4,000 to 8,000, linear work about doubles and quadratic work about quadruples; a
    // factor of 3 separates the two with room for sorting.
    EXPECT_LE(big, 3 * small) << small << " then " << big;
  }
  // The merge still keeps the first value of each name and appends the new names in order.
  const Document doc = Document::parse("<body a=1><body b=2 a=3><body c=4 b=5><html x=1><html x=2 y=3>");
  const auto& body = doc.nodes[*doc.find_html_element("body")].element()->attrs;
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body[0].name.local_name, "a");
  EXPECT_EQ(body[0].value, "1");
  EXPECT_EQ(body[1].name.local_name, "b");
  EXPECT_EQ(body[1].value, "2");
  EXPECT_EQ(body[2].name.local_name, "c");
  const auto& html = doc.nodes[*doc.find_html_element("html")].element()->attrs;
  ASSERT_EQ(html.size(), 2u);
  EXPECT_EQ(html[0].value, "1");
  EXPECT_EQ(html[1].name.local_name, "y");
}

TEST(Pathological, NodeReservationIsBoundedByTheInput) {
  // A "<" in script text is no node: the arena reserved up front stays small next to the input.
  struct Case {
    const char* name;
    std::string html;
  };
  const Case cases[] = {
      {"script of less-than signs", "<script>" + repeat("<", 1 << 20) + "</script>"},
      {"text of less-than signs", repeat("< ", 1 << 19)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document doc = Document::parse(c.html);
    // Reserved node storage may be at most 16 bytes per input byte plus 4,096 bytes of slack.
    EXPECT_LE(doc.nodes.capacity() * sizeof(Node), 16 * c.html.size() + 4096);
  }
}

TEST(Pathological, ManyAttributesAndDuplicates) {
  std::string tag = "<p";
  // Names a0 to a24999 each appear twice. At i = 7 the tag gets a7=7, and at i = 25007 the repeat
  // a7=25007 is dropped.
  for (int i = 0; i < 50'000; ++i) tag += " a" + std::to_string(i % 25'000) + "=" + std::to_string(i);
  Document doc = Document::parse(tag + ">");
  const auto& attrs = doc.nodes[*doc.find_html_element("p")].element()->attrs;
  ASSERT_EQ(attrs.size(), 25'000u);
  // Attributes keep the order of first appearance, so index 7 is a7 with its first value.
  EXPECT_EQ(attrs[7].value, "7");  // the first occurrence wins
}

}  // namespace
}  // namespace kestrane::document

namespace kestrane::document {
namespace {

// Random soups of the markup that drives the trickiest rules (tables, formatting, foreign content,
// templates, select, frameset): the tree invariants hold and the output parses again.
TEST(Pathological, RandomMarkupKeepsTheTreeConsistent) {
  static const char* const kPieces[] = {"<table>",
                                        "</table>",
                                        "<tr>",
                                        "<td>",
                                        "</td>",
                                        "<th>",
                                        "<tbody>",
                                        "<caption>",
                                        "<col>",
                                        "<colgroup>",
                                        "<b>",
                                        "</b>",
                                        "<i>",
                                        "</i>",
                                        "<a href=x>",
                                        "</a>",
                                        "<nobr>",
                                        "<font color=red>",
                                        "</font>",
                                        "<p>",
                                        "</p>",
                                        "<div>",
                                        "</div>",
                                        "<li>",
                                        "<dd>",
                                        "<h1>",
                                        "</h2>",
                                        "<svg>",
                                        "</svg>",
                                        "<math>",
                                        "<mi>",
                                        "<mtext>",
                                        "<foreignObject>",
                                        "<desc>",
                                        "<annotation-xml encoding=text/html>",
                                        "<template>",
                                        "</template>",
                                        "<select>",
                                        "</select>",
                                        "<option>",
                                        "<optgroup>",
                                        "<button>",
                                        "<form>",
                                        "</form>",
                                        "<input>",
                                        "<textarea>",
                                        "</textarea>",
                                        "<script>",
                                        "</script>",
                                        "<style>",
                                        "<noscript>",
                                        "<frameset>",
                                        "<frame>",
                                        "<head>",
                                        "<body>",
                                        "</body>",
                                        "</html>",
                                        "<html a=b>",
                                        "<!--c-->",
                                        "<![CDATA[x]]>",
                                        "<!DOCTYPE html>",
                                        "text",
                                        " ",
                                        "\n",
                                        "&amp;",
                                        "&#0;",
                                        "\0",
                                        "<marquee>",
                                        "<applet>",
                                        "</object>",
                                        "<ruby><rt>",
                                        "<br>",
                                        "</br>",
                                        "<image>",
                                        "<plaintext>",
                                        "<xmp>",
                                        "<iframe>",
                                        "<hr>",
                                        "<pre>\n",
                                        "<listing>",
                                        "</p></p>"};
  // Fixed nonzero seed: a zero state would stay zero under these xorshift steps.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  constexpr std::size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);
  for (int doc_index = 0; doc_index < 400; ++doc_index) {
    std::string html;
    // Each document has 5 to 64 pieces.
    const std::size_t pieces = 5 + next() % 60;
    for (std::size_t i = 0; i < pieces; ++i) {
      const char* piece = kPieces[next() % kPieceCount];
      // For the piece "\0", strlen would give 0, so its length is forced to 1 to append the NUL
      // byte itself.
      html.append(piece, piece[0] == '\0' ? 1 : std::char_traits<char>::length(piece));
    }
    const Document doc = Document::parse(html);
    // listed counts how many times each node appears in some node's children.
    std::vector<int> listed(doc.nodes.size(), 0);
    for (NodeId id = 0; id < doc.nodes.size(); ++id) {
      for (NodeId child : doc.nodes[id].children) {
        // This bound check comes first, so the listed[child] increment below never indexes out of
        // range.
        ASSERT_LT(child, doc.nodes.size()) << html;
        ASSERT_EQ(doc.nodes[child].parent, id) << html;
        ++listed[child];
      }
    }
    for (NodeId id = 0; id < doc.nodes.size(); ++id) {
      // Each node with a parent is listed exactly once, and parentless nodes, the root and
      // detached ones alike, are listed nowhere.
      ASSERT_EQ(listed[id], doc.nodes[id].parent ? 1 : 0) << html;
    }
    ASSERT_FALSE(doc.nodes[doc.root].parent);
    const std::string out = serialize_document(doc);
    const Document again = Document::parse(out);
    // The serialised output must still parse to a tree with an html element.
    EXPECT_TRUE(again.find_html_element("html")) << html;
  }
}

}  // namespace
}  // namespace kestrane::document
