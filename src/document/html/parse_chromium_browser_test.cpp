// Differential test: the trees this parser builds against Chromium's DOM for the same pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "document/document.hpp"
#include "document/html/tree_dump_test_support.hpp"
#include "document/serialize.hpp"
#include "testing/dump_dom.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::document {
namespace {

// Pages shaped like real sites, heavy on the repairs real markup needs. No script changes the DOM and
// nothing nests deeper than Chromium's parser depth cap (512).
const std::vector<std::string>& pages() {
  // Built once and kept, so an index into pages() names the same page when the files are written
  // and when results are compared.
  static const std::vector<std::string> p = {
      // Article: misnested formatting, unclosed paragraphs and list items, entities, comments, figure.
      "<!DOCTYPE html>\n<html lang=en><head><meta charset=utf-8><title>News &ndash; Today</title>"
      "<link rel=stylesheet href=a.css><style>p > a { color: red }</style>"
      "<script>var ok = 1 < 2 && 3 > 2;</script></head>\n<body class=article>"
      "<header><nav><ul><li><a href=/>Home<li><a href=/world>World</a><li>Sport</ul></nav></header>"
      "<main><article><h1>Title <small>sub</h1><p>First <b>bold <i>both</b> italic</i> plain."
      "<p>Second &amp; &copy &notit; &#x1F600; &#128512;<br/><img src=x.png alt='A \"quote\"'>"
      "<figure><img src=y.jpg><figcaption>Caption</figure><p>After<blockquote>Quote<p>inner</blockquote>"
      "<h2>Part<h3>Sub</h2><dl><dt>Term<dd>Def<dt>Term2</dl><pre>\ncode\n  indented</pre>"
      "<a href=1>one <a href=2>two</a></article><aside><p>Side</aside></main><!-- footer next -->"
      "<footer><p>&copy; 2024 <address>Somewhere</address></footer></body></html><!-- trailing -->",
      // Tables: missing sections, foster parenting, nested tables, forms, captions and colgroups.
      "<!DOCTYPE html><title>Tables</title><table class=grid><caption>Cap<colgroup><col span=2><col>"
      "<thead><tr><th>A<th>B<tbody><tr><td>1<td>2<tr><td colspan=2>wide</table>"
      "<table>stray text<tr><td>x</td>more<td>y</table>"
      "<table><form action=/f><tr><td><input name=q><input type=hidden name=h></form></table>"
      "<table><tr><td><table><tr><td>nested</table></td><td>after</td></tr></table>"
      "<table><div>block in table</div><tr><td>cell</table><p>done",
      // Foreign content, templates, select and forms.
      "<!DOCTYPE html><html><head><template id=t><tr><td>row</td></tr></template></head><body>"
      "<svg viewbox='0 0 10 10' xmlns:xlink='http://www.w3.org/1999/xlink'><defs><lineargradient id=g>"
      "<stop offset=0 /></lineargradient><clippath id=c><rect width=1 height=1 /></clippath></defs>"
      "<use xlink:href=#g /><foreignobject><p>html in svg</p></foreignobject><title>T</title>"
      "<text>txt<tspan>span</tspan></text></svg>"
      "<math><mi>x</mi><mo>=</mo><mfrac><mn>1</mn><mn>2</mn></mfrac>"
      "<annotation-xml encoding='text/html'><b>html</b></annotation-xml></math>"
      "<p>a<svg><p>breakout</svg>"
      "<select name=s><optgroup label=g><option value=1 selected>One<option>Two</optgroup><option>Three</select>"
      "<select><button>b</button><div>d</div><option>o</select>"
      "<font><select><option>a</option></font></select>"
      "<textarea>\n  <b>not bold</b></textarea><template><div>tpl <b>x</b></div></template>"
      "<noscript><p>raw when scripting</p></noscript><iframe src=about:blank>fallback</iframe>"
      "<ruby>漢<rp>(</rp><rt>kan</rt><rp>)</rp></ruby><details><summary>S</summary>D</details></body>",
      // Legacy quirks page: no doctype, table inside an open paragraph, font and center, stray tags.
      "<html><head><meta http-equiv=Content-Type content='text/html; charset=utf-8'></head>"
      "<body bgcolor=white><center><font face=Arial size=2><p>Para<table><tr><td>in p</table>"
      "<b>bold<p>new para</b> tail</font></center><br></br></p><image src=z.gif><isindex>"
      "<title>late title</title><meta name=late><body onload=x()>extra body attrs"
      "<marquee>m</marquee><nobr>a<nobr>b</nobr><xmp><b>&amp;</b></xmp><listing>\nl</listing>"
      "<plaintext>everything <b>after</b> is text",
      // Frameset document.
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Frameset//EN\" \"http://www.w3.org/TR/html4/frameset.dtd\">"
      "<html><head><title>Frames</title></head><frameset cols='20%,*'><frame src=a.html>"
      "<frameset rows='50%,50%'><frame src=b.html><frame src=c.html></frameset>"
      "<noframes><body>No frames</body></noframes></frameset></html>",
  };
  return p;
}

std::string file_url(const std::filesystem::path& p) { return "file://" + p.string(); }

// Loads each URL in its own iframe, one after another, waits for its load event, dumps the
// document and removes the frame. The tree text follows dump_tree's format: "| " plus two spaces
// per level, "svg " or "math " before foreign names, and prefixed, name-sorted attributes. A
// template's content appears under a "content" line. compatMode and the root's outerHTML come back
// too. URLS is declared by the text the test puts in front.
constexpr const char* kDumpScript = R"js(
const HTML = 'http://www.w3.org/1999/xhtml';
function dump(doc) {
  const out = [];
  const pad = d => '| ' + '  '.repeat(d);
  const attrName = a => {
    switch (a.namespaceURI) {
      case 'http://www.w3.org/1999/xlink': return 'xlink ' + a.localName;
      case 'http://www.w3.org/XML/1998/namespace': return 'xml ' + a.localName;
      case 'http://www.w3.org/2000/xmlns/': return 'xmlns ' + a.localName;
      default: return a.localName;
    }
  };
  const walk = (node, d) => { for (const c of node.childNodes) one(c, d); };
  const one = (n, d) => {
    if (n.nodeType === 1) {
      const ns = n.namespaceURI;
      const pre = ns === 'http://www.w3.org/2000/svg' ? 'svg ' : ns === 'http://www.w3.org/1998/Math/MathML' ? 'math ' : '';
      out.push(pad(d) + '<' + pre + n.localName + '>');
      const attrs = [...n.attributes].map(a => [attrName(a), a.value]).sort((x, y) => x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0);
      for (const [k, v] of attrs) out.push(pad(d + 1) + k + '="' + v + '"');
      if (ns === HTML && n.localName === 'template') { out.push(pad(d + 1) + 'content'); walk(n.content, d + 2); }
      walk(n, d + 1);
    } else if (n.nodeType === 3) {
      out.push(pad(d) + '"' + n.data + '"');
    } else if (n.nodeType === 8) {
      out.push(pad(d) + '<!-- ' + n.data + ' -->');
    } else if (n.nodeType === 10) {
      const ids = (n.publicId || n.systemId) ? ' "' + n.publicId + '" "' + n.systemId + '"' : '';
      out.push(pad(d) + '<!DOCTYPE ' + n.name + ids + '>');
    }
  };
  walk(doc, 0);
  return { tree: out.join('\n') + '\n', quirks: doc.compatMode, html: doc.documentElement.outerHTML };
}
const results = [];
for (const url of URLS) {
  const f = document.createElement('iframe');
  const loaded = new Promise(r => f.onload = r);
  f.src = url;
  document.body.appendChild(f);
  await loaded;
  results.push(dump(f.contentDocument));
  f.remove();
}
return results;
)js";

// Each page goes to its own file, and the URL list keeps page order, so results[i] belongs to
// pages()[i]. A trailing comma in a JavaScript array literal is allowed.
TEST(ParseAgainstChromium, TreesMatchTheBrowserDom) {
  kestrane::testing::TempDir dir;
  std::string urls = "const URLS = [";
  for (std::size_t i = 0; i < pages().size(); ++i) {
    const auto path = dir / ("page" + std::to_string(i) + ".html");
    kestrane::testing::write_file(path, pages()[i]);
    urls += "'" + file_url(path) + "',";
  }
  urls += "];\n";
  kestrane::testing::DumpDomOptions options;
  // Lets a page loaded from a file URL reach the documents of iframes loaded from other file URLs,
  // which contentDocument needs.
  options.extra_flags = {"--allow-file-access-from-files"};
  options.virtual_time_budget = std::chrono::milliseconds(10000);
  // The script runs with the URLS declaration in front, and its returned array comes back as JSON
  // text.
  auto json = kestrane::testing::evaluate_in_chromium(urls + kDumpScript, options);
  ASSERT_TRUE(json) << json.error();
  auto parsed = base::json::parse(*json);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const auto& results = *parsed->as_array();
  ASSERT_EQ(results.size(), pages().size());
  for (std::size_t i = 0; i < pages().size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    // The parser reads the page string itself, the same bytes that were written to the file.
    const Document doc = Document::parse(pages()[i]);
    EXPECT_EQ(testing::dump_tree(doc), *results[i]["tree"].as_string());
    // compatMode is BackCompat only in quirks mode and CSS1Compat otherwise, so a limited-quirks
    // parse must also read CSS1Compat.
    EXPECT_EQ(doc.quirks_mode == QuirksMode::Quirks ? "BackCompat" : "CSS1Compat", *results[i]["quirks"].as_string());
    // The serialiser agrees with the browser's, except that noscript text is escaped here (it is raw text
    // only for a parser with scripting on), so pages with noscript are compared as trees only.
    if (pages()[i].find("<noscript>") == std::string::npos) {
      // The html element's serialisation includes the element itself, as the documentElement's
      // outerHTML does.
      EXPECT_EQ(serialize_subtree(doc, *doc.find_html_element("html")), *results[i]["html"].as_string());
    }
  }
}

}  // namespace
}  // namespace kestrane::document
