/*
 * Checks the serializer in three ways: against parsed pages, against hand-built trees the parser
 * cannot produce, and against a sink that fails after a set number of writes. The fixture starts
 * from the document parsed from an empty string, which supplies html, head and body, and edits it
 * through create_node and append_child.
 */
#include "document/serialize.hpp"

#include <gtest/gtest.h>

#include "document/html/tree_dump_test_support.hpp"

namespace kestrane::document {
namespace {

constexpr const char* kEmpty = "<html><head></head><body></body></html>";

TEST(Serialize, ParsedDocuments) {
  struct Case {
    const char* html;
    std::string expected;
  };
  // Each input is parsed and the whole document serialized. The cases cover doctype identifier
  // forms, escaping in text and attributes, raw text elements, foreign attribute prefixes,
  // template contents and void elements.
  const Case cases[] = {
      {"", kEmpty},
      {"<!DOCTYPE html>", std::string("<!DOCTYPE html>") + kEmpty},
      {"<!DOCTYPE html SYSTEM \"about:legacy-compat\">",
       std::string("<!DOCTYPE html SYSTEM \"about:legacy-compat\">") + kEmpty},
      {"<!DOCTYPE html PUBLIC \"p&\" 's\"'>", std::string("<!DOCTYPE html PUBLIC \"p&amp;\" \"s&quot;\">") + kEmpty},
      {"<p title='a\"&\xC2\xA0<>'>a\"&\xC2\xA0<>'",
       "<html><head></head><body><p title=\"a&quot;&amp;&nbsp;&lt;&gt;\">a\"&amp;&nbsp;&lt;&gt;'</p></body></html>"},
      {"<style>a>b&c</style><script>if(a<b&&c)x()</script>",
       "<html><head><style>a>b&c</style><script>if(a<b&&c)x()</script></head><body></body></html>"},
      {"<noscript>a<b&</noscript><textarea>x<&</textarea><xmp><&</xmp>",
       "<html><head><noscript>a&lt;b&amp;</noscript></head><body><textarea>x&lt;&amp;</textarea><xmp><&</xmp></body></"
       "html>"},
      {"<svg><use xlink:href=#a xml:space=preserve xmlns=http://www.w3.org/2000/svg xmlns:xlink=x /></svg>",
       "<html><head></head><body><svg><use xlink:href=\"#a\" xml:space=\"preserve\" "
       "xmlns=\"http://www.w3.org/2000/svg\" "
       "xmlns:xlink=\"x\"></use></svg></body></html>"},
      {"<template><p>in</p></template>x", "<html><head><template><p>in</p></template></head><body>x</body></html>"},
      {"<!--c--><br><img src=a><input>", "<!--c--><html><head></head><body><br><img src=\"a\"><input></body></html>"},
  };
  for (const Case& c : cases) EXPECT_EQ(serialize_document(Document::parse(c.html)), c.expected) << c.html;
}

// Edits the parser cannot produce.
class EditedDocument : public ::testing::Test {
 protected:
  // Creates a node and appends it under parent. A failed append marks the test failed but still
  // returns the id.
  NodeId add(NodeData data, NodeId parent) {
    NodeId id = *doc.create_node(std::move(data));
    EXPECT_TRUE(doc.append_child(parent, id));
    return id;
  }
  NodeId element(Namespace ns, const char* name, NodeId parent, std::vector<Attribute> attrs = {}) {
    return add(ElementData{QualifiedName{ns, {}, name}, std::move(attrs), std::nullopt, false}, parent);
  }
  // Parsing an empty string still yields a body, so find_html_element can locate it.
  Document doc = Document::parse("");
  NodeId body = *doc.find_html_element("body");
};

// The img's text child is dropped because void elements write no children. The SVG br gets an end
// tag because only HTML names are void, and the SVG-namespace attribute takes the
// unknown_namespace prefix.
TEST_F(EditedDocument, VoidAndForeignElements) {
  NodeId img = element(Namespace::Html, "img", body);
  add(TextData{"lost"}, img);
  NodeId svg = element(Namespace::Svg, "svg", body, {{QualifiedName{Namespace::Svg, "svg", "x"}, "1"}});
  element(Namespace::Svg, "br", svg);
  add(ProcessingInstructionData{"xml-stylesheet", "href=a"}, body);
  EXPECT_EQ(serialize_subtree(doc, body),
            "<body><img><svg unknown_namespace:x=\"1\"><br></br></svg><?xml-stylesheet href=a></body>");
}

// serialize_subtree takes the script from the tree as the parent, so the text stays raw.
// serialize_node with a null parent escapes the same text.
TEST_F(EditedDocument, RawTextDependsOnTheParentName) {
  NodeId script = element(Namespace::Html, "script", body);
  NodeId text = add(TextData{"a<b"}, script);
  EXPECT_EQ(serialize_subtree(doc, text), "a<b");
  base::BufferSink sink;
  ASSERT_TRUE(serialize_node(doc, text, nullptr, sink));
  EXPECT_EQ(sink.str(), "a&lt;b");
  // A script outside the HTML namespace is not raw text.
  NodeId svg_script = element(Namespace::Svg, "script", body);
  NodeId t2 = add(TextData{"a<b"}, svg_script);
  EXPECT_EQ(serialize_subtree(doc, t2), "a&lt;b");
}

// Ids at and past nodes.size() name no node, so both calls succeed and write nothing.
TEST_F(EditedDocument, UnknownIdWritesNothing) {
  base::BufferSink sink;
  EXPECT_TRUE(serialize_node(doc, static_cast<NodeId>(doc.nodes.size()), nullptr, sink));
  EXPECT_TRUE(serialize_children(doc, static_cast<NodeId>(doc.nodes.size()) + 7, nullptr, sink));
  EXPECT_EQ(sink.size(), 0u);
}

// The same title and text come out with either entity, depending on xml_safe.
TEST(Serialize, XmlSafeModeWritesNumericNoBreakSpace) {
  Document doc = Document::parse(
      "<p title='\xC2\xA0'>a\xC2\xA0"
      "b");
  const NodeId p = *doc.find_html_element("p");
  EXPECT_EQ(serialize_subtree(doc, p, {.xml_safe = true}), "<p title=\"&#160;\">a&#160;b</p>");
  EXPECT_EQ(serialize_subtree(doc, p), "<p title=\"&nbsp;\">a&nbsp;b</p>");
}

// Accepts a fixed number of writes, then fails.
class FailingSink final : public base::ByteSink {
 public:
  // The first ok_writes calls succeed; from then on each call fails and is counted. With ok_writes
  // 0, the very first write fails.
  explicit FailingSink(int ok_writes) : left_(ok_writes) {}
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override {
    if (left_-- <= 0) {
      ++failed_writes;
      return false;
    }
    data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  std::string data;
  int failed_writes = 0;

 private:
  int left_;
};

// Tries each count of allowed writes from 0 upward. While serialization fails, exactly one write
// must have failed and the bytes received must be a strict prefix of the full output. The first
// count that succeeds must yield the full output, and it ends the loop.
TEST(Serialize, StopsAtTheFirstFailedWrite) {
  Document doc = Document::parse("<p class=a>x&y</p><div>z</div>");
  const std::string full = serialize_document(doc);
  for (int n = 0; n < 40; ++n) {
    FailingSink sink(n);
    const bool ok = serialize_children(doc, doc.root, nullptr, sink);
    if (ok) {
      EXPECT_EQ(sink.data, full);
      break;
    }
    EXPECT_EQ(sink.failed_writes, 1) << n;
    EXPECT_EQ(full.compare(0, sink.data.size(), sink.data), 0) << n;  // a prefix of the whole output
    EXPECT_LT(sink.data.size(), full.size());
  }
}

// Serializing and parsing again must give the same tree dump. The page covers implied end tags,
// tables, template contents, foreign content and leading newlines in pre and textarea.
TEST(Serialize, ReparsingTheOutputGivesTheSameTree) {
  const char* pages[] = {
      "<!DOCTYPE html><html lang=en><head><title>T &amp; t</title><meta charset=utf-8>"
      "<style>p>a{color:red}</style></head><body><h1 id=x>Head</h1><p>One<br>two &lt;3"
      "<ul><li>a<li>b</ul><table><tr><td>1<td>2</table><form><input name=q value='\"'></form>"
      "<svg viewBox='0 0 2 2'><circle r=1 /></svg><template><tr><td>t</td></tr></template>"
      "<pre>\nkeep</pre><textarea>\nx</textarea><!-- end --></body></html>",
  };
  for (const char* page : pages) {
    Document a = Document::parse(page);
    Document b = Document::parse(serialize_document(a));
    EXPECT_EQ(testing::dump_tree(a), testing::dump_tree(b));
  }
}

// An SVG img is not void, because the list applies to the HTML namespace alone.
TEST(IsVoidElement, HtmlNamespaceOnly) {
  EXPECT_TRUE(is_void_element(QualifiedName::html("wbr")));
  EXPECT_FALSE(is_void_element(QualifiedName::html("div")));
  EXPECT_FALSE(is_void_element(QualifiedName{Namespace::Svg, {}, "img"}));
}

}  // namespace
}  // namespace kestrane::document
