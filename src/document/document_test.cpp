/*
 * Checks Document's node store and tree edits: node creation and its id limit, append and prepend
 * moving nodes between parents, calls with unknown ids that fail and change nothing, detach
 * against walk, walk order through template contents, lookups of HTML and SVG elements, copies
 * that share text buffers but not structure, and attribute_value. SmallTree builds one five-node
 * tree per test, and DocumentTestAccess writes the private node limit so a refusal can be provoked
 * on a small document.
 */
#include "document/document.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrane::document {

// Writes node_limit_ directly, so a test can make the next create_node go past the limit without
// growing the document that far.
struct DocumentTestAccess {
  static void set_node_limit(Document& doc, std::uint64_t limit) { doc.node_limit_ = limit; }
};

namespace {

// Dereferences the create_node result unchecked, so callers must stay under the node limit.
NodeId add(Document& doc, NodeData data) { return *doc.create_node(std::move(data)); }
NodeId add_element(Document& doc, Namespace ns, std::string_view name) {
  // A bare element with an empty prefix and no attributes; the last two fields are left at nullopt
  // and false.
  return add(doc, ElementData{QualifiedName{ns, {}, Text(name)}, {}, std::nullopt, false});
}

// root(0) with children a(1), b(2), c(3); d(4) under b.
class SmallTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = add(doc, DocumentData{});
    // The four elements are created before any linking, so after root 0 their ids are 1 to 4 in
    // the order a, b, c, d.
    for (const char* n : {"a", "b", "c", "d"}) ids.push_back(add_element(doc, Namespace::Html, n));
    // ASSERT inside SetUp stops the test at once if the fixture tree cannot be built.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(doc.append_child(root, ids[i]));
    ASSERT_TRUE(doc.append_child(ids[1], ids[3]));
  }
  // Returns a copy of the children, so the result is unaffected by later edits.
  std::vector<NodeId> kids(NodeId id) const { return doc.nodes[id].children; }
  Document doc;
  NodeId root = 0;
  std::vector<NodeId> ids;
};

TEST_F(SmallTree, CreateNodeReturnsTheNodeCount) {
  Document empty;
  // create_node returns the index the node takes in nodes: 0 for the first node, and 5 after the
  // fixture's five nodes.
  EXPECT_EQ(*empty.create_node(DocumentData{}), 0u);
  EXPECT_EQ(*doc.create_node(TextData{"x"}), 5u);
}

TEST_F(SmallTree, NodeLimitRefusesWithoutAdding) {
  // With the limit equal to the current size of 5, the next id, 5, is out of range.
  DocumentTestAccess::set_node_limit(doc, doc.nodes.size());
  auto r = doc.create_node(TextData{"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "kestrane.transform.node_limit");
  EXPECT_EQ(r.error().message, "document exceeds the supported node identifier range");
  ASSERT_NE(r.error().detail("reason"), nullptr);
  EXPECT_EQ(*r.error().detail("reason")->as_string(), "out of range integral type conversion attempted");
  // The refused call adds nothing, so nodes still holds the fixture's five nodes.
  EXPECT_EQ(doc.nodes.size(), 5u);
}

TEST_F(SmallTree, AppendAndPrependMoveNodes) {
  // Last child appended again: unchanged; first of three: moved to the end.
  ASSERT_TRUE(doc.append_child(root, ids[2]));
  EXPECT_EQ(kids(root), (std::vector<NodeId>{ids[0], ids[1], ids[2]}));
  ASSERT_TRUE(doc.append_child(root, ids[0]));
  EXPECT_EQ(kids(root), (std::vector<NodeId>{ids[1], ids[2], ids[0]}));
  // Prepend a node of another parent: removed there, first here.
  ASSERT_TRUE(doc.prepend_child(ids[2], ids[3]));
  EXPECT_TRUE(kids(ids[1]).empty());
  EXPECT_EQ(kids(ids[2]), (std::vector<NodeId>{ids[3]}));
  EXPECT_EQ(doc.nodes[ids[3]].parent, ids[2]);
}

TEST_F(SmallTree, UnknownIdsFailAndChangeNothing) {
  // nodes.size() is the first id that names no node.
  const NodeId past = static_cast<NodeId>(doc.nodes.size());
  struct Case {
    bool prepend;
    NodeId parent, child;
    const char* message;
  };
  const Case cases[] = {
      {false, past, ids[0], "document append references an unknown node"},
      {false, root, past, "document append references an unknown node"},
      {true, past, ids[0], "document prepend references an unknown node"},
      {true, root, past, "document prepend references an unknown node"},
  };
  for (const Case& c : cases) {
    auto r = c.prepend ? doc.prepend_child(c.parent, c.child) : doc.append_child(c.parent, c.child);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.transform.node");
    EXPECT_EQ(r.error().message, c.message);
    // Every failing case is checked against the untouched fixture tree, so moving the child before
    // the bad parent is found would show here.
    EXPECT_EQ(kids(root), (std::vector<NodeId>{ids[0], ids[1], ids[2]}));
    EXPECT_EQ(doc.nodes[ids[0]].parent, root);
  }
}

TEST_F(SmallTree, DetachedNodeStaysButIsNotWalked) {
  doc.detach(ids[1]);
  // An id past the end is ignored, with no error.
  doc.detach(999);  // ignored
  std::vector<NodeId> order;
  for (NodeId id : doc.walk()) order.push_back(id);
  // Walking b and d is skipped once b has no parent, though both stay stored.
  EXPECT_EQ(order, (std::vector<NodeId>{root, ids[0], ids[2]}));
  EXPECT_EQ(doc.nodes.size(), 5u);
  EXPECT_FALSE(doc.nodes[ids[1]].parent);
  // Detach keeps the detached subtree, so d is still b's child.
  EXPECT_EQ(kids(ids[1]), (std::vector<NodeId>{ids[3]}));
}

TEST(DocumentWalk, TemplateContentComesBeforeChildren) {
  Document doc = Document::parse("<body><template><div></div></template>");
  const NodeId tpl = *doc.find_html_element("template");
  const NodeId span = add_element(doc, Namespace::Html, "span");
  ASSERT_TRUE(doc.append_child(tpl, span));
  std::vector<std::string> names;
  for (NodeId id : doc.walk()) {
    const Node& n = doc.nodes[id];
    names.push_back(n.element()                                    ? n.element()->name.local_name.str()
                    : std::holds_alternative<DocumentData>(n.data) ? "#doc"
                                                                   : "?");
  }
  // The template's content document and its div are walked before the template's own child span.
  EXPECT_EQ(names, (std::vector<std::string>{"#doc", "html", "head", "body", "template", "#doc", "div", "span"}));
}

TEST(DocumentFind, HtmlAndSvgElements) {
  Document doc = Document::parse("<p><svg><g/></svg>");
  // Names are matched exactly, so "BODY" does not find the parsed body element.
  EXPECT_FALSE(doc.find_html_element("BODY"));
  ASSERT_TRUE(doc.find_html_element("body"));
  EXPECT_TRUE(doc.nodes[*doc.find_html_element("body")].is_html_element("body"));
  // An HTML-namespace "svg" placed first is not the SVG root.
  const NodeId fake = add_element(doc, Namespace::Html, "svg");
  // The fake comes first in document order, so find_svg_root must check the namespace and not only
  // the local name.
  ASSERT_TRUE(doc.prepend_child(*doc.find_html_element("body"), fake));
  auto svg = doc.find_svg_root();
  ASSERT_TRUE(svg);
  EXPECT_NE(*svg, fake);
  EXPECT_EQ(doc.nodes[*svg].element()->name.ns, Namespace::Svg);
}

TEST(DocumentCopy, SharesTextButNotStructure) {
  Document a = Document::parse("<p title=t>hello");
  Document b = a;
  const NodeId p = *a.find_html_element("p");
  const NodeId text = a.nodes[p].children[0];
  EXPECT_TRUE(std::get<TextData>(a.nodes[text].data)
                  .contents.shares_buffer_with(std::get<TextData>(b.nodes[text].data).contents));
  EXPECT_TRUE(a.nodes[p].element()->attrs[0].value.shares_buffer_with(b.nodes[p].element()->attrs[0].value));
  // Detaching in the copy leaves the original's children as they were.
  b.detach(text);
  // The text buffers were shared, yet appending in b leaves a's text as "hello".
  std::get<TextData>(b.nodes[text].data).contents.append(" world");
  EXPECT_EQ(a.nodes[p].children.size(), 1u);
  EXPECT_EQ(std::get<TextData>(a.nodes[text].data).contents, "hello");
  EXPECT_EQ(std::get<TextData>(b.nodes[text].data).contents, "hello world");
}

TEST(AttributeValue, FirstPlainAttributeWithExactName) {
  std::vector<Attribute> attrs = {
      {{Namespace::XLink, "xlink", "href"}, "ns"},
      {QualifiedName::plain("HREF"), "upper"},
      {QualifiedName::plain("href"), "first"},
      {QualifiedName::plain("href"), "second"},
  };
  // The XLink-namespaced href and the upper-case HREF are passed over, and the first of the
  // duplicate hrefs wins.
  EXPECT_EQ(attribute_value(attrs, "href"), "first");
  EXPECT_FALSE(attribute_value(attrs, "src"));
}

}  // namespace
}  // namespace kestrane::document
