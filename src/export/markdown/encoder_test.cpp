/*
 * Tests the Markdown walker on its own and the whole encode_markdown path. `render` drives
 * MarkdownEncoder::render_children over a parsed body with its own Budget and Output, skipping
 * final trimming and verification, so raw fragments can be compared. `encode` goes through
 * encode_markdown with the sample manifest, so its results are trimmed, verified and carry their
 * assets. Most tests are tables of cases compared byte for byte. `expect_encoded` and
 * `expect_encoded_and_read` also write each bundle to a temporary directory, check it with cmark
 * and compare what an external reader command prints, so those tests need `cmark` and `cmark-gfm`
 * to be runnable.
 */
#include "export/markdown/encoder.hpp"

#include <gtest/gtest.h>

#include "document/artifact/artifact_test_support.hpp"
#include "export/markdown/markdown_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::exports::markdown {
namespace {

using test::data_url;

// 64 << 20 is 67,108,864 bytes. Only tests that pass their own `max_bytes` are meant to reach the
// byte limit.
constexpr std::uint64_t kRoomy = 64 << 20;

// The Markdown of a body rendered by the walk alone (no final trimming, no verification), so fragments
// that the verifier would refuse can be looked at too.
std::string render(std::string_view body) {
  const document::Document doc = document::Document::parse("<!doctype html><html><body>" + std::string(body));
  Budget budget(kRoomy);
  MarkdownEncoder encoder(budget, 100);
  Output out(budget);
  auto rendered = encoder.render_children(doc, *doc.find_html_element("body"), out, RenderMode::Block);
  EXPECT_TRUE(rendered) << rendered.error();
  return out.text();
}

// The head with a title is there so a body of "" is really empty. Defaults: no front matter, at
// most 100 assets, and the roomy byte budget.
model::Result<MarkdownBundle> encode(std::string_view body, bool front_matter = false, std::uint64_t max_assets = 100,
                                     std::uint64_t max_bytes = kRoomy) {
  return encode_markdown("<!doctype html><html><head><title>t</title></head><body>" + std::string(body),
                         document::test::sample_manifest(), front_matter, max_assets, max_bytes);
}

// Each case is a body fragment rendered by the walk alone, so trailing spaces and blank lines stay
// visible in the expected strings.
TEST(MarkdownEncoder, ElementsMapToTheirMarkdown) {
  struct Case {
    const char* html;
    const char* markdown;
  };
  const Case cases[] = {
      {"a <span> b</span>c", "a bc"},
      {"<span>a</span> <span>b</span>", "a b"},
      {"  lead\n\t and\u00a0trail  ", "lead and trail "},
      {"<p>x</p><h2>Title</h2>", "x\n\n## Title\n\n"},
      {"<h6>6 * 7</h6>", "###### 6 \\* 7\n\n"},
      {"<ul><li>a</li><li>b</li></ul>", "- a\n- b\n\n"},
      {"<ol start=5><li>a</li><li>b</li></ol>", "1. a\n2. b\n\n"},
      {"<ul>text<p>para</p><li>a</li></ul>", "- a\n\n"},
      {"<ul><li><p>a</p><p>b</p></li></ul>", "- ab\n\n"},
      {"<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n\n- b\n\n\n- c\n\n"},
      {"<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td><td>3</td></tr></table>",
       "| a | b |  |\n| --- | --- | --- |\n| 1 | 2 | 3 |\n\n"},
      {"<table><thead><tr><td> x|y </td></tr></thead><tbody><tr><td><table><tr><td>in</td></tr></table></td></tr>"
       "</tbody></table>",
       "| x\\|y |\n| --- |\n| | in | | --- | |\n\n"},
      {"x<table><tr></tr></table>y", "xy"},
      {"<pre><code>a *b*\n</code></pre>", "```\na *b*\n```\n\n"},
      {"<pre><a href=x>l</a></pre>", "```\nl\n```\n\n"},
      {"<code>a*b</code>", "`a*b`"},
      {"<blockquote><p>a</p><p>b</p></blockquote>", "> a\n> \n> b\n\n"},
      {"<blockquote>a<blockquote>b</blockquote></blockquote>", "> a\n> \n> > b\n\n"},
      {"<script>s()</script><style>x{}</style><template>t</template><noscript>n</noscript>", ""},
      {"<b>x</b> <i>y</i> <s>z</s> <strong>1</strong><em>2</em><del>3</del>", "**x** *y* ~~z~~ **1***2*~~3~~"},
      {"a<br>b", "a  \nb"},
      {"a<hr>b", "a\n\n---\n\nb"},
      {"<svg><text>t</text></svg><math><mi>m</mi></math>", "t m"},
      {"<a href=https://a.test/u><div>x</div></a>", "[x](https://a.test/u)"},
      {"<section><article>a</article><aside>b</aside></section>", "a\n\nb\n\n"},
      {"<iframe>fallback</iframe><frameset></frameset>", ""},
      {"<!-- c --><img alt='a*b' src='x y.png'><img>", "![a\\*b](x%20y.png)"},
  };
  // Streaming the HTML onto the expectation shows which case failed.
  for (const Case& c : cases) EXPECT_EQ(render(c.html), c.markdown) << c.html;
}

// With front matter on, an empty body still passes: the index is the front matter block and
// nothing else, even with a limit of zero assets.
TEST(MarkdownEncoder, FrontMatterQuotesTheSourceAndWritesTheOffset) {
  auto empty = encode_markdown("<!doctype html><body>", document::test::sample_manifest(), true, 0, kRoomy);
  ASSERT_TRUE(empty) << empty.error();
  // The policy digest is written as hex in quotes, and its value comes from the sample manifest.
  const std::string policy = document::test::sample_manifest().capture_policy_sha256.to_hex();
  EXPECT_EQ(empty->index,
            "---\nsource: \"https://a.test/\"\ncaptured_at: \"2023-11-14T22:13:20+00:00\"\n"
            "capture_policy_sha256: \"" +
                policy + "\"\n---\n");

  model::ArtifactManifest manifest = document::test::sample_manifest();
  manifest.source.final_url = model::RedactedUrl("https://a.test/a\"b\\c");
  // 120,000,000 nanoseconds is written as the fraction ".120". The sample manifest's whole-second
  // time has no fraction at all.
  manifest.captured_at = *base::UtcTime::from_unix(1700000000, 120'000'000);
  auto quoted = encode_markdown("<p>x</p>", manifest, true, 0, kRoomy);
  ASSERT_TRUE(quoted) << quoted.error();
  EXPECT_NE(quoted->index.find("source: \"https://a.test/a\\\"b\\\\c\"\n"), std::string::npos) << quoted->index;
  EXPECT_NE(quoted->index.find("\ncaptured_at: \"2023-11-14T22:13:20.120+00:00\"\n"), std::string::npos)
      << quoted->index;
  // One blank line separates the closing "---" from the body, and the body ends with a single line
  // feed.
  EXPECT_TRUE(quoted->index.ends_with("\"\n---\n\nx\n")) << quoted->index;

  // Without front matter an empty body gives an empty index, and the verifier refuses it with the
  // verify code. The flags string is compared exactly as flags_of reports it.
  auto bare = encode("");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().code, "kestrane.export.verify");
  EXPECT_EQ(exports::test::flags_of(bare.error()), "true,false");
  // Trailing spaces and blank lines after the last paragraph are trimmed down to one closing line
  // feed.
  auto text = encode("<p>x</p>  \n\n");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->index, "x\n");
}

TEST(MarkdownEncoder, ImagesBecomeAssetsStoredOncePerDigestAndType) {
  // The same bytes are embedded under several media types below, so the asset path depends on both
  // the digest and the type.
  const std::string png = "\x89PNG\r\n\x1a\npixels";
  const std::string asset = "assets/" + base::sha256_hex(png);
  // Five images give four assets. The two PNGs carry identical bytes and share one path. The
  // octet-stream copy of those bytes gets ".bin", a different path. An SVG type with a charset
  // parameter still maps to ".svg". "data:,plain" has no type and no base64, so its stored bytes
  // are "plain" with ".bin".
  auto bundle =
      encode("<p><img alt='one' src='" + data_url("image/png", png) + "'> <img src='" + data_url("image/png", png) +
             "'></p><p><img alt='raw' src='" + data_url("application/octet-stream", png) + "'><img src='" +
             data_url("image/svg+xml;charset=utf-8", "<svg/>") + "'><img src='data:,plain'></p>");
  ASSERT_TRUE(bundle) << bundle.error();
  ASSERT_EQ(bundle->assets.size(), 4u);
  EXPECT_TRUE(bundle->assets.contains(asset + ".png"));
  EXPECT_TRUE(bundle->assets.contains(asset + ".bin"));
  EXPECT_TRUE(bundle->assets.contains("assets/" + base::sha256_hex(std::string_view("<svg/>")) + ".svg"));
  EXPECT_TRUE(bundle->assets.contains("assets/" + base::sha256_hex(std::string_view("plain")) + ".bin"));
  // Alt texts and the space between the two images are kept, and the second image, which has no
  // alt, is written "![]".
  EXPECT_TRUE(
      bundle->index.starts_with("![one](" + asset + ".png) ![](" + asset + ".png)\n\n![raw](" + asset + ".bin)"))
      << bundle->index;

  struct Extension {
    const char* type;
    const char* extension;
  };
  // Type matching ignores case ("IMAGE/GIF" gives gif). Both icon types give ico, jpeg gives jpg,
  // fonts keep their subtype, and an unknown or empty type falls back to bin.
  for (const Extension& e :
       {Extension{"image/jpeg", "jpg"}, Extension{"IMAGE/GIF", "gif"}, Extension{"image/webp", "webp"},
        Extension{"image/avif", "avif"}, Extension{"image/x-icon", "ico"}, Extension{"image/vnd.microsoft.icon", "ico"},
        Extension{"font/woff", "woff"}, Extension{"font/woff2", "woff2"}, Extension{"text/plain", "bin"},
        Extension{"", "bin"}}) {
    // The expected path hashes "abc", so "YWJj" is the base64 of those three bytes.
    auto one = encode("<img src='data:" + std::string(e.type) + ";base64,YWJj'>");
    ASSERT_TRUE(one) << e.type << ": " << one.error();
    // Each body holds exactly one image, so the map's first entry is that image's asset.
    EXPECT_EQ(one->assets.begin()->first, "assets/" + base::sha256_hex(std::string_view("abc")) + "." + e.extension);
  }
}

// Each fault is reported through both its error code and its exact message, so callers can tell
// malformed input apart from limits and from verification.
TEST(MarkdownEncoder, ImageFaultsAndLimitsHaveTheirCodes) {
  const std::string abc = "<img src='data:image/png;base64,YWJj'>";
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t max_assets;
    std::uint64_t max_bytes;
    const char* code;
    const char* message;
  };
  // Malformed data URLs give the asset code, and the base64 error names the offset of the first
  // bad character ('!' at index 2 of "YW!j"). A limit of zero assets gives the files code. With
  // only 2 bytes allowed, "YWJj!!!!" reports size rather than bad base64, so the byte limit is hit
  // before decoding would fail. In "asset beyond the budget" the text fits and only the asset does
  // not. A non-data source, or "DATA:" in capitals, is not taken as an asset and the verifier
  // refuses the image.
  const Case cases[] = {
      {"no comma", "<img src='data:image/png;base64'>", 10, kRoomy, "kestrane.export.markdown_asset",
       "embedded Markdown image is malformed: data URL has no comma"},
      {"bad base64", "<img src='data:image/png;base64,YW!j'>", 10, kRoomy, "kestrane.export.markdown_asset",
       "embedded Markdown image body is malformed: invalid base64: invalid character at offset 2"},
      {"no room for an asset", abc, 0, kRoomy, "kestrane.export.files",
       "Markdown bundle exceeds the asset count limit"},
      {"image one byte over the limit", "<img src='data:image/png;base64,YWJj!!!!'>", 10, 2, "kestrane.export.size",
       "Markdown bundle exceeds the aggregate byte limit"},
      {"asset beyond the budget", "<p>long text here</p>" + abc, 10, 18, "kestrane.export.size",
       "Markdown bundle exceeds the aggregate byte limit"},
      {"text beyond the budget", "<p>" + std::string(64, 'x') + "</p>", 10, 32, "kestrane.export.size",
       "Markdown bundle exceeds the aggregate byte limit"},
      {"not an asset", "<img src='https://a.test/x.png'>", 10, kRoomy, "kestrane.export.verify",
       "Markdown output failed format-specific verification"},
      {"upper-case scheme is not data", "<img src='DATA:,x'>", 10, kRoomy, "kestrane.export.verify",
       "Markdown output failed format-specific verification"},
  };
  for (const Case& c : cases) {
    auto bundle = encode(c.body, false, c.max_assets, c.max_bytes);
    ASSERT_FALSE(bundle) << c.name;
    EXPECT_EQ(bundle.error().code, c.code) << c.name;
    EXPECT_EQ(bundle.error().message, c.message) << c.name;
  }
  // A reference to an asset already held is not counted again, and an exact fit passes.
  auto again = encode(abc + abc, false, 1);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->assets.size(), 1u);
  // The exact fit is the index length plus the asset's 3 bytes. The second reference adds only
  // text, and the limit is inclusive: one byte less fails.
  const std::uint64_t exact = again->index.size() + 3;
  EXPECT_TRUE(encode(abc + abc, false, 1, exact));
  EXPECT_FALSE(encode(abc + abc, false, 1, exact - 1));
}

// Each image embeds a different decimal string, so every one of them has its own digest and asset.
TEST(MarkdownEncoder, TenThousandImagesFitTheAssetLimitAndOneMoreDoesNot) {
  std::string body;
  for (int i = 0; i < 10'000; ++i) body += "<img src='" + data_url("image/gif", std::to_string(i)) + "'>";
  // A limit of 10,000 admits exactly 10,000 assets. The 10,001st image fails with the files code,
  // not the size code.
  auto full = encode(body, false, 10'000);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->assets.size(), 10'000u);
  body += "<img src='" + data_url("image/gif", "one more") + "'>";
  auto over = encode(body, false, 10'000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "kestrane.export.files");
  EXPECT_EQ(over.error().message, "Markdown bundle exceeds the asset count limit");
}

// A srcdoc frame is rendered into the same Output with the same encoder, so its copy of the image
// reuses the top document's asset. A frame with only `src` gives nothing, and its fallback text
// "no" is dropped.
TEST(MarkdownEncoder, FrameDocumentsShareTheAssetsAndTheBudget) {
  const std::string png = data_url("image/png", "same bytes");
  auto bundle = encode("<p>top <img src='" + png + "'></p><iframe srcdoc=\"<p>inside <img src='" + png +
                       "'></p>\"></iframe><iframe src=x>no</iframe><p>end</p>");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->assets.size(), 1u);
  const std::string asset = bundle->assets.begin()->first;
  EXPECT_EQ(bundle->index, "top ![](" + asset + ")\n\ninside ![](" + asset + ")\n\nend\n");

  // Frames inside frames, each level escaped once more, render in document order.
  std::string inner = "<p>level 150</p>";
  for (int level = 149; level >= 1; --level) {
    std::string escaped;
    for (char c : inner) {
      if (c == '&')
        escaped += "&amp;";
      else if (c == '"')
        escaped += "&quot;";
      else
        escaped += c;
    }
    inner = "<p>level " + std::to_string(level) + "</p><iframe srcdoc=\"" + escaped + "\"></iframe>";
  }
  auto deep = encode(inner);
  ASSERT_TRUE(deep) << deep.error();
  // The outermost frame is level 1, so document order runs from 1 to 150 with one blank line
  // between paragraphs.
  EXPECT_TRUE(deep->index.starts_with("level 1\n\nlevel 2\n\n")) << deep->index.substr(0, 40);
  EXPECT_TRUE(deep->index.ends_with("level 149\n\nlevel 150\n"));

  // With 64 bytes allowed, the frame's 100 characters overflow the shared budget. This shows that
  // frame text counts against the same limit.
  auto tight = encode("<iframe srcdoc='<p>" + std::string(100, 'x') + "</p>'></iframe>", false, 0, 64);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().code, "kestrane.export.size");
}

// Every element kind here is nested tens of thousands of levels deep and must still encode,
// because the walk keeps its own stack.
TEST(MarkdownEncoder, DeepDocumentsAreEncodedNotRefused) {
  // Far deeper than a recursive walk could go on a thread's stack.
  constexpr int kDepth = 100'000;
  struct Case {
    const char* open;
    const char* close;
  };
  for (const Case& c : {Case{"<div>", "</div>"}, Case{"<span>", "</span>"}, Case{"<em>", "</em>"},
                        Case{"<ul><li>", "</li></ul>"}, Case{"<table><tr><td>", "</td></tr></table>"},
                        Case{"<blockquote>", "</blockquote>"}, Case{"<a href=#x>", "</a>"}}) {
    // Tables and block quotes use 3,000 levels (see the inline note), while the other kinds use
    // 100,000.
    const int depth = std::string_view(c.open).starts_with("<table") || std::string_view(c.open).starts_with("<block")
                          ? 3'000  // each level copies what is inside it: quadratic, but not deep on the stack
                          : kDepth;
    std::string html;
    for (int i = 0; i < depth; ++i) html += c.open;
    html += "deep";
    for (int i = 0; i < depth; ++i) html += c.close;
    auto bundle = encode(html);
    ASSERT_TRUE(bundle) << c.open << ": " << bundle.error();
    // Only the innermost word is checked, not the exact Markdown, since deep lists and links
    // produce long runs of syntax.
    EXPECT_NE(bundle->index.find("deep"), std::string::npos) << c.open;
  }
}

// Pages as documentation sites write them: code spans wrapped by the editor (the browser shows the line
// feed as a space), code samples and line breaks inside table cells, and alt texts of several paragraphs.
std::string documentation_page(int sections) {
  // Every section embeds these same bytes, so the whole page needs one asset however many sections
  // it has.
  const std::string chart = data_url("image/png", "\x89PNG\r\n\x1a\nchart");
  std::string html = "<header><nav><a href='/'>Home</a> | <a href='/docs'>Docs</a></nav></header><main>";
  for (int i = 0; i < sections; ++i) {
    const std::string n = std::to_string(i);
    html += "<section><h2>Step " + n +
            ": install the widget</h2>"
            "<p>Add the loader to the page's head:\n<code>&lt;script src=\"widget" +
            n +
            ".js\"&gt;&lt;/script&gt;\n"
            "&lt;link rel=\"stylesheet\" href=\"widget.css\"&gt;</code>\nand reload. Options are read from\n"
            "<code>window.widget = {\n\n  &lt;b&gt;debug: true\n}</code> before start-up.</p>"
            "<pre><code>&lt;div class=\"widget\"&gt;\n  # not a heading\n  &lt;!-- a comment "
            "--&gt;\n&lt;/div&gt;\n</code></pre>"
            "<table><thead><tr><th>Option</th><th>Example</th><th>Notes</th></tr></thead><tbody>"
            "<tr><td><code>wrap</code></td><td><pre>&lt;div class=\"wrap\"&gt;\n  text\n&lt;/div&gt;</pre></td>"
            "<td>first line<br>&lt;second&gt; line</td></tr>"
            "<tr><td>list</td><td><ul><li>one</li><li>&lt;two&gt;</li></ul></td><td><p>a</p><p>b</p></td></tr>"
            "</tbody></table>"
            "<figure><img alt=\"Bar chart of monthly sales, step " +
            n + ".\n\nSource: internal report\n  &lt;draft&gt;\" src=\"" + chart +
            "\"><figcaption>Sales</figcaption></figure>"
            "<blockquote><p>Note: keep <code>debug</code>\noff in production.</p></blockquote>"
            "<ol><li>Save</li><li>Reload <a href=\"https://example.test/a b\">the page</a></li></ol></section>";
  }
  // The footer's entity is decoded by the parser before the walk sees it.
  return html + "</main><footer>&copy; Example</footer>";
}

// Forty sections give forty image references to a single asset. cmark_problems returns an empty
// string when cmark reads the bundle with nothing to report, and it counts the images it reads.
TEST(MarkdownEncoder, OrdinaryPagesPassTheirOwnVerifierAndReadBackWithCmark) {
  const std::string page = documentation_page(40);
  auto bundle = encode(page, true);
  ASSERT_TRUE(bundle) << bundle.error();
  kestrane::testing::TempDir dir("kestrane-markdown-");
  test::write_bundle(dir.path(), *bundle);
  int images = 0;
  EXPECT_EQ(test::cmark_problems(dir.path(), &images), "");
  EXPECT_EQ(images, 40);
  EXPECT_EQ(bundle->assets.size(), 1u);
}

// Line feeds inside a code span, a table cell or an alt text are written as spaces: left as they were,
// the next line could open an HTML block or an empty line end the paragraph, and the export's own
// verifier refused ordinary pages.
TEST(MarkdownEncoder, LineFeedsInsideInlineCodeCellsAndAltTextsStayOnTheirLine) {
  const std::string png = data_url("image/png", "p");
  const std::string asset = "![](assets/" + base::sha256_hex(std::string_view("p")) + ".png)";
  struct Case {
    const char* name;
    std::string html;
    std::string markdown;
  };
  // Worked cases: an empty line inside a code span becomes two spaces ("a  <b>"). A lone CR and a
  // CR LF pair each become one space. The alt "a\n   \nb" becomes five spaces (1 + 3 + 1). Each CR
  // LF pair in an alt is one space, so "a&#13;\n&#13;\n*" becomes "a  \*". A pre inside a table
  // cell is written as an inline ``` span on the cell's line. `asset.substr(4)` drops the leading
  // "![](" and keeps the path with its ")".
  const Case cases[] = {
      {"code span with a tag on its second line",
       "<p>Add <code>&lt;script&gt;&lt;/script&gt;\n&lt;link rel=x&gt;</code> now</p>",
       "Add `<script></script> <link rel=x>` now\n"},
      {"code span with an empty line", "<p>Use <code>a\n\n&lt;b&gt;</code> now</p>", "Use `a  <b>` now\n"},
      {"code span with a comment line", "<p>Use <code>a\n&lt;!-- x --&gt;</code> now</p>", "Use `a <!-- x -->` now\n"},
      {"code span with CR", "<p>Use <code>a&#13;&lt;div&gt;\r\nb</code> now</p>", "Use `a <div> b` now\n"},
      {"code span of a line feed", "<p><code>\n</code></p>", "`   `\n"},
      {"pre in a table cell", "<table><tr><td><pre>&lt;div&gt;\nx\n&lt;/div&gt;</pre></td></tr></table>",
       "| ``` <div> x </div> ``` |\n| --- |\n"},
      {"list in a table cell", "<table><tr><td>x<ul><li>&lt;a&gt;</li></ul></td></tr></table>",
       "| x  - \\<a\\> |\n| --- |\n"},
      {"break in a table cell", "<table><tr><td>a<br><code>&lt;div&gt;</code></td></tr></table>",
       "| a   `<div>` |\n| --- |\n"},
      {"image after a heading in a table cell", "<table><tr><td>a<h3>b</h3><img src='" + png + "'></td></tr></table>",
       "| a  ### b  " + asset + " |\n| --- |\n"},
      {"alt with an empty line", "<p><img alt='a\n\nb' src='" + png + "'></p>", "![a  b](" + asset.substr(4) + "\n"},
      {"alt with a line of spaces", "<p><img alt='a\n   \nb' src='" + png + "'></p>",
       "![a     b](" + asset.substr(4) + "\n"},
      {"alt with CR LF", "<p><img alt='a&#13;\n&#13;\n*' src='" + png + "'></p>",
       "![a  \\*](" + asset.substr(4) + "\n"},
  };
  // Each case is written to its own numbered directory so that cmark reports stay separate.
  kestrane::testing::TempDir dir("kestrane-markdown-");
  int n = 0;
  for (const Case& c : cases) {
    auto bundle = encode(c.html);
    ASSERT_TRUE(bundle) << c.name << ": " << bundle.error() << " " << exports::test::flags_of(bundle.error());
    EXPECT_EQ(bundle->index, c.markdown) << c.name;
    const auto at = dir.path() / std::to_string(n++);
    test::write_bundle(at, *bundle);
    EXPECT_EQ(test::cmark_problems(at), "") << c.name;
  }
}

// Inside a code block or span an element gives its text as it reads, never Markdown syntax or escapes:
// inside the fence they would be literal, and an image there would leave its asset unshown, which the
// export's own verifier refused.
// Encodes `html` (which must pass the export's own verifier), compares its Markdown and checks the bundle,
// written at `at`, with cmark. False when encoding failed.
bool expect_encoded(const char* name, const std::string& html, const std::string& markdown,
                    const std::filesystem::path& at) {
  auto bundle = encode(html);
  if (!bundle) {
    ADD_FAILURE() << name << ": " << bundle.error() << " " << exports::test::flags_of(bundle.error());
    return false;
  }
  EXPECT_EQ(bundle->index, markdown) << name;
  test::write_bundle(at, *bundle);
  EXPECT_EQ(test::cmark_problems(at), "") << name;
  return true;
}

// Inside code the walk switches to Raw mode. Images cannot be shown inside a fence, so they are
// written just before it as their own paragraph, or just before a code span.
TEST(MarkdownEncoder, ElementsInsideCodeGiveTheirTextAndImagesStandBeside) {
  const std::string png = data_url("image/png", "p");
  const std::string image = "](assets/" + base::sha256_hex(std::string_view("p")) + ".png)";
  struct Case {
    const char* name;
    std::string html;
    std::string markdown;
  };
  // Worked cases: two images in a pre's code go before the fence separated by a space, and their
  // alt "*" is escaped because it is outside the fence. A two-column table whose first column
  // counts 1, 2 (" 2 " once trimmed) is a gutter and is dropped, leaving only the code lines.
  // Numbers 1, 3 do not count up, so both columns stay, joined by a tab. Content with a run of 5
  // backquotes gets a fence of 6. A lone CR in a quoted pre ends a line.
  const Case cases[] = {
      {"image in pre", "<pre><img alt='badge' src='" + png + "'>let s1 = 1;\n</pre>",
       "![badge" + image + "\n\n```\nlet s1 = 1;\n```\n"},
      {"images in code in pre", "<pre><code>a<img src='" + png + "'>b<img alt='*' src='" + png + "'></code></pre>",
       "![" + image + " ![\\*" + image + "\n\n```\nab\n```\n"},
      {"image in a code span", "<p>run <code><img alt=i src='" + png + "'>make</code></p>",
       "run ![i" + image + "`make`\n"},
      {"line-numbered table in code in pre",
       "<pre><code><table><tr><td>1</td><td>let a = 1;</td></tr><tr><td> 2 </td><td>let b = a | 2;</td></tr>"
       "</table></code></pre>",
       "```\nlet a = 1;\nlet b = a | 2;\n```\n"},
      {"gutter and code as one row of two blocks",
       "<pre><code><table><tbody><tr><td><pre>9\n10\n</pre></td><td><pre>a *x*\n  b\n</pre></td></tr></tbody></table>"
       "</code></pre>",
       "```\na *x*\n  b\n```\n"},
      {"gutter drawn by style sheets, an empty code line kept",
       "<pre><code><table><tr><td data-line-number=1><div></div></td><td>x = 1</td></tr><tr><td></td><td></td></tr>"
       "<tr><td></td><td>y</td></tr></table></code></pre>",
       "```\nx = 1\n\ny\n```\n"},
      {"numbers that are not a gutter stay",
       "<pre><table><tr><td>1</td><td>a</td></tr><tr><td>3</td><td>b</td></tr></table></pre>",
       "```\n1\ta\n3\tb\n```\n"},
      {"a table of one column stays", "<pre><table><tr><td>1</td></tr><tr><td>2</td></tr></table></pre>",
       "```\n1\n2\n```\n"},
      {"highlighter spans",
       "<pre><code class=language-js><span class=k>let</span> <span class=v>x</span> = <span class=n>1</span>;"
       "\n</code></pre>",
       "```\nlet x = 1;\n```\n"},
      {"breaks as line ends", "<pre><code><span>a</span><br><span>b</span><br></code></pre>", "```\na\nb\n```\n"},
      {"a block per line", "<pre><div class=line>a</div><div class=line>  b</div>c</pre>", "```\na\n  b\nc\n```\n"},
      {"nested inline elements",
       "<pre><a href=x><b>l</b></a> <em>*e*</em> <del>d</del> <code>c</code> <s>[</s><svg><text>t</text></svg></pre>",
       "```\nl *e* d c [t\n```\n"},
      {"link in a code span", "<p><code><a href=x>f</a>()</code></p>", "`f()`\n"},
      {"heading and list in pre", "<pre><h1>T</h1><ul><li>a</li><li>b</li></ul></pre>", "```\nT\na\nb\n```\n"},
      {"definition list in pre", "<pre><dl><dt>term one</dt><dd>meaning one</dd></dl></pre>",
       "```\nterm one\nmeaning one\n```\n"},
      {"figure in pre", "<pre><figure>let x = 1;<figcaption>Listing 1</figcaption></figure></pre>",
       "```\nlet x = 1;\nListing 1\n```\n"},
      {"script and template in pre", "<pre>a<script>x</script><template>t</template>b</pre>", "```\nab\n```\n"},
      {"frame document in pre", "<pre><iframe srcdoc='<p>x <b>y</b></p>'></iframe></pre>", "```\nx y\n```\n"},
      {"backquotes longer than a fence", "<pre>a ```` b\n`````</pre>", "``````\na ```` b\n`````\n``````\n"},
      {"lone CR in a quoted code block", "<blockquote><pre>a&#13;&lt;div&gt;&#13;\nb</pre></blockquote>",
       "> ```\n> a\n> <div>\n> b\n> ```\n"},
  };
  kestrane::testing::TempDir dir("kestrane-markdown-");
  int n = 0;
  for (const Case& c : cases) expect_encoded(c.name, c.html, c.markdown, dir.path() / std::to_string(n++));
  // A walk started inside code keeps only an image's alt text.
  const document::Document doc = document::Document::parse("<img alt='a*b' src='" + png + "'>");
  Budget budget(kRoomy);
  MarkdownEncoder encoder(budget, 100);
  Output out(budget);
  ASSERT_TRUE(encoder.render_children(doc, *doc.find_html_element("body"), out, RenderMode::Raw));
  EXPECT_EQ(out.text(), "a*b");
}

// A row of the tables below: the body, its Markdown, and the HTML an independent reader makes of it.
struct ReadCase {
  const char* name;
  std::string html;
  std::string markdown;
  std::string read;
};

// Encodes every case (which must pass the export's own verifier), compares its Markdown, checks the bundle
// with cmark and compares what `reader` (a command reading Markdown from its standard input) renders.
void expect_encoded_and_read(const std::vector<ReadCase>& cases, const std::string& reader) {
  kestrane::testing::TempDir dir("kestrane-markdown-");
  int n = 0;
  for (const ReadCase& c : cases) {
    const auto at = dir.path() / std::to_string(n++);
    if (!expect_encoded(c.name, c.html, c.markdown, at)) continue;
    int status = 0;
    const std::string read = exports::test::run_command(reader + " < '" + (at / "index.md").string() + "'", status);
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(read, c.read) << c.name;
  }
}

// An image without a source shows nothing (a lightbox placeholder that a script fills in): it is left
// out and only its alt text stays, where an empty destination made the export refuse the page.
TEST(MarkdownEncoder, ImagesWithoutASourceLeaveOnlyTheirAltText) {
  const std::string png = data_url("image/png", "p");
  const std::string asset = "assets/" + base::sha256_hex(std::string_view("p")) + ".png";
  const std::string image = "](" + asset + ")";
  expect_encoded_and_read(
      {
          {"hidden placeholder", "<p>Gallery</p><div style='display:none'><img alt='' id=lbimg></div>", "Gallery\n",
           "<p>Gallery</p>\n"},
          {"no attributes", "<p>a <img> b</p>", "a b\n", "<p>a b</p>\n"},
          {"alt text kept as text", "<p>see <img alt=' 1. *big*\n photo' src=''>!</p>", "see 1\\. \\*big\\* photo\\!\n",
           "<p>see 1. *big* photo!</p>\n"},
          {"beside shown images", "<p><img alt=a src='" + png + "'><img alt=b><img alt=c src='" + png + "'></p>",
           "![a" + image + "b![c" + image + "\n",
           "<p><img src=\"" + asset + "\" alt=\"a\" />b<img src=\"" + asset + "\" alt=\"c\" /></p>\n"},
          {"in a code block", "<pre><img alt='copy'>x = 1\n</pre>", "copy\n\n```\nx = 1\n```\n",
           "<p>copy</p>\n<pre><code>x = 1\n</code></pre>\n"},
      },
      "cmark");
}

// A bar inside a code span in a table cell: GFM ends the cell at every unescaped bar, code spans
// included, and reads "\|" there as the bar.
TEST(MarkdownEncoder, BarsInCodeInsideTableCellsAreEscaped) {
  expect_encoded_and_read(
      {
          {"code span",
           "<table><tr><th>Type</th></tr><tr><td><code>str | None</code> or <code>||</code></td></tr></table>",
           "| Type |\n| --- |\n| `str \\| None` or `\\|\\|` |\n",
           "<table>\n<thead>\n<tr>\n<th>Type</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td><code>str | None</code> or "
           "<code>||</code></td>\n</tr>\n</tbody>\n</table>\n"},
          {"code block in a cell", "<table><tr><td><pre>a | b\n</pre></td></tr></table>",
           "| ``` a \\| b ``` |\n| --- |\n",
           "<table>\n<thead>\n<tr>\n<th><code>a | b</code></th>\n</tr>\n</thead>\n</table>\n"},
          {"outside a table the bar stays", "<p><code>a | b</code></p>", "`a | b`\n", "<p><code>a | b</code></p>\n"},
      },
      "cmark-gfm -e table");
}

// Emphasis is written around its visible text only: delimiters next to white space or around nothing
// stay literal (an empty strong alone even reads as a thematic break), and adjacent emphasis of one kind
// is one pair ("*a**b*" is not one emphasis).
TEST(MarkdownEncoder, EmphasisWrapsItsVisibleTextAndJoinsItsSiblings) {
  expect_encoded_and_read(
      {
          {"empty inside a word", "<p>one<b></b>two</p>", "onetwo\n", "<p>onetwo</p>\n"},
          {"empty alone", "<p>x</p><p><b></b></p><p><em> </em></p><p>y</p>", "x\n\ny\n", "<p>x</p>\n<p>y</p>\n"},
          {"white space kept between words", "<p>a<i> </i>b</p>", "a b\n", "<p>a b</p>\n"},
          {"trailing space", "<p><b>bold </b>text</p>", "**bold** text\n", "<p><strong>bold</strong> text</p>\n"},
          {"spaces on both sides", "<p>and<i> spaced </i>end</p>", "and *spaced* end\n",
           "<p>and <em>spaced</em> end</p>\n"},
          {"space after space or at the start", "<p>a <b> b</b> <i> c</i></p><p><i> x</i></p>", "a **b** *c*\n\n*x*\n",
           "<p>a <strong>b</strong> <em>c</em></p>\n<p><em>x</em></p>\n"},
          {"adjacent strong", "<p><b>a</b><b>b</b></p>", "**ab**\n", "<p><strong>ab</strong></p>\n"},
          {"adjacent emphasis with punctuation",
           "<p><strong>items</strong> (<em>list</em><em>[</em><em>Item</em><em>]</em>) - The items.</p>",
           "**items** \\(*list\\[Item\\]*\\) \\- The items\\.\n",
           "<p><strong>items</strong> (<em>list[Item]</em>) - The items.</p>\n"},
          {"one kind as two names", "<p><i>a</i><em>b</em><s>c</s><del>d</del></p>", "*ab*~~cd~~\n",
           "<p><em>ab</em>~~cd~~</p>\n"},
          {"different kinds stay apart", "<p><b>a</b><i>b</i></p>", "**a***b*\n",
           "<p><strong>a</strong><em>b</em></p>\n"},
          {"white space between stays apart", "<p><b>a</b> <b>b</b></p>", "**a** **b**\n",
           "<p><strong>a</strong> <strong>b</strong></p>\n"},
          {"break at the end", "<p><b>a<br></b>b</p>", "**a**  \nb\n", "<p><strong>a</strong><br />\nb</p>\n"},
          {"nested", "<p><b>x <i>y</i></b><b>z</b></p>", "**x *y*z**\n", "<p><strong>x <em>y</em>z</strong></p>\n"},
      },
      "cmark");
}

// A highlighter's line-numbered block laid out as a table of one row (a gutter cell and a code cell,
// each holding a pre) is the code's fenced block, not a one-row table with the code on one line.
TEST(MarkdownEncoder, LineNumberedCodeTablesBecomeFencedCode) {
  expect_encoded_and_read(
      {
          {"pygments layout",
           "<div class=highlight><table class=highlighttable><tr><td class=linenos><div class=linenodiv><pre>1\n2\n3"
           "</pre></div></td><td class=code><div class=highlight><pre><span class=k>fn</span> main() {\n"
           "    println!(\"{} | {}\", 1, 2);\n}</pre></div></td></tr></table></div>",
           "```\nfn main() {\n    println!(\"{} | {}\", 1, 2);\n}\n```\n",
           "<pre><code>fn main() {\n    println!(&quot;{} | {}&quot;, 1, 2);\n}\n</code></pre>\n"},
          {"numbers in spans from 9",
           "<table><tr><td><pre><span>9</span>\n<span>10</span></pre></td><td><pre>a\nb"
           "</pre></td></tr></table>",
           "```\na\nb\n```\n", "<pre><code>a\nb\n</code></pre>\n"},
          {"numbers not counting up stay a table",
           "<table><tr><td><pre>1\n3</pre></td><td><pre>a\nb</pre></td></tr></table>",
           "| ``` 1 3 ``` | ``` a b ``` |\n| --- | --- |\n",
           "<p>| <code>1 3</code> | <code>a b</code> |\n| --- | --- |</p>\n"},
          {"two rows stay a table",
           "<table><tr><td><pre>1</pre></td><td><pre>a</pre></td></tr>"
           "<tr><td><pre>2</pre></td><td><pre>b</pre></td></tr></table>",
           "| ``` 1 ``` | ``` a ``` |\n| --- | --- |\n| ``` 2 ``` | ``` b ``` |\n",
           "<p>| <code>1</code> | <code>a</code> |\n| --- | --- |\n| <code>2</code> | <code>b</code> |</p>\n"},
          {"a gutter without pre stays a table", "<table><tr><td>1</td><td><pre>a</pre></td></tr></table>",
           "| 1 | ``` a ``` |\n| --- | --- |\n", "<p>| 1 | <code>a</code> |\n| --- | --- |</p>\n"},
      },
      "cmark");
}

// Figures, their captions and definition lists are blocks: their parts no longer run together on one
// line.
TEST(MarkdownEncoder, FiguresAndDefinitionListsAreBlocks) {
  const std::string png = data_url("image/png", "p");
  const std::string asset = "assets/" + base::sha256_hex(std::string_view("p")) + ".png";
  const std::string image = "](" + asset + ")";
  expect_encoded_and_read(
      {
          {"figures",
           "<figure><img src='" + png +
               "' alt=diagram><figcaption>Figure 1: flow</figcaption></figure>"
               "<figure><img src='" +
               png + "' alt=second><figcaption>Figure 2</figcaption></figure>",
           "![diagram" + image + "\n\nFigure 1\\: flow\n\n![second" + image + "\n\nFigure 2\n",
           "<p><img src=\"" + asset + "\" alt=\"diagram\" /></p>\n<p>Figure 1: flow</p>\n<p><img src=\"" + asset +
               "\" alt=\"second\" /></p>\n<p>Figure 2</p>\n"},
          {"definition list", "<dl><dt>--verbose</dt><dd>Print more.</dd><dt>--quiet</dt><dd>Print less.</dd></dl>",
           "\\-\\-verbose\n\nPrint more\\.\n\n\\-\\-quiet\n\nPrint less\\.\n",
           "<p>--verbose</p>\n<p>Print more.</p>\n<p>--quiet</p>\n<p>Print less.</p>\n"},
          {"inline inside a list item", "<ul><li><dl><dt>a</dt><dd>b</dd></dl></li></ul>", "- ab\n",
           "<ul>\n<li>ab</li>\n</ul>\n"},
      },
      "cmark");
}

// A select gives what it shows, set apart from the text around it: a drop-down its one option (the
// selected one, else the first not disabled), a list box its options apart, the selected ones strong.
// Its options' text ran together with the words around it.
TEST(MarkdownEncoder, SelectsGiveWhatTheyShow) {
  expect_encoded_and_read(
      {
          {"drop-down",
           "<p>Pick <select><option>alpha</option><option selected>beta</option><option>gamma</option>"
           "</select> now</p>",
           "Pick beta now\n", "<p>Pick beta now</p>\n"},
          {"first enabled option, its label",
           "<p>Size<select><option disabled>none</option><optgroup label=g disabled><option>tiny</option></optgroup>"
           "<optgroup label=h><option label=' Small\n one '>s</option><option>Large</option></optgroup></select>!</p>",
           "Size Small one \\!\n", "<p>Size Small one !</p>\n"},
          {"the last option marked selected",
           "<p><select><option selected>a</option><option selected>b</option>"
           "</select></p>",
           "b\n", "<p>b</p>\n"},
          {"nothing to show", "<p>a<select></select>b<select><option disabled>x</option></select></p>", "a b\n",
           "<p>a b</p>\n"},
          {"list box",
           "<p>Pick <select multiple><option selected>alpha</option><option>be  ta</option>"
           "<option selected>*g*</option></select> now</p>",
           "Pick **alpha**, be ta, **\\*g\\*** now\n",
           "<p>Pick <strong>alpha</strong>, be ta, <strong>*g*</strong> now</p>\n"},
          {"list box by size",
           "<p><select size=' +2'><option>a</option><option>&#160;</option><option>b</option>"
           "</select><select size=1><option>c</option></select></p>",
           "a, b c\n", "<p>a, b c</p>\n"},
          {"inside code",
           "<pre>x = <select><option>1</option><option selected>2 </option></select>;</pre>"
           "<p><code><select multiple><option>a*</option><option selected>b</option></select></code></p>",
           "```\nx = 2;\n```\n\n`a*, b`\n", "<pre><code>x = 2;\n</code></pre>\n<p><code>a*, b</code></p>\n"},
      },
      "cmark");
}

// SVG text elements, and spans placed by `x` or `y`, are drawn apart: they are kept apart by a space,
// where they ran together into one word; SVG links are links.
TEST(MarkdownEncoder, SvgTextRunsStayApartAndSvgLinksAreLinks) {
  expect_encoded_and_read(
      {
          {"texts", "<p><svg><text x=0 y=10>one</text><text x=50 y=10>two</text></svg></p>", "one two\n",
           "<p>one two</p>\n"},
          {"beside text", "<p>a<svg><text>b</text></svg>c</p>", "a b c\n", "<p>a b c</p>\n"},
          {"placed spans",
           "<p><svg><text><tspan x=0 y=10>Line</tspan><tspan x=0 y=30>two</tspan> x<tspan dy=-5>2"
           "</tspan></text></svg></p>",
           "Line two x2\n", "<p>Line two x2</p>\n"},
          {"links",
           "<p><svg><a href='https://a.test/1'><text>one</text></a><a xlink:href='https://a.test/2' "
           "xmlns:xlink='http://www.w3.org/1999/xlink'><text>two</text></a><a><text>three</text></a></svg></p>",
           "[one](https://a.test/1) [two](https://a.test/2) three\n",
           "<p><a href=\"https://a.test/1\">one</a> <a href=\"https://a.test/2\">two</a> three</p>\n"},
      },
      "cmark");
}

// A link is written only where a reader of the bundle can follow it; elsewhere its text stays. Without a
// target it was "[t]()", and a data:, javascript: or relative target a path that names nothing.
TEST(MarkdownEncoder, LinksOnlyWhereAReaderCanFollowThem) {
  expect_encoded_and_read(
      {
          {"unfollowable",
           "<p><a>none</a> <a href='data:text/plain,hi'>data</a> <a href='javascript:x'>script</a> "
           "<a href='blob:https://a.test/1'>blob</a> <a href='../up.html'>up</a> <a href='//a.test/x'>net</a> "
           "<a href='ftp://a.test/f'>ftp</a></p>",
           "none data script blob up net ftp\n", "<p>none data script blob up net ftp</p>\n"},
          {"followable",
           "<p><a href=' https://a.test/a b\n'>web</a> <a href='MAILTO:me@a.test'>mail</a> <a href='tel:+1'>call"
           "</a> <a href='#top'>top</a> <a href=''>self</a></p>",
           "[web](https://a.test/a%20b) [mail](MAILTO:me@a.test) [call](tel:+1) [top](#top) [self]()\n",
           "<p><a href=\"https://a.test/a%20b\">web</a> <a href=\"MAILTO:me@a.test\">mail</a> <a href=\"tel:+1\">call"
           "</a> <a href=\"#top\">top</a> <a href=\"\">self</a></p>\n"},
          {"spaces at the edges stand outside", "<p>a<a href='https://a.test/'> b </a>c <a href='#x'><br>d</a></p>",
           "a [b](https://a.test/) c [  \nd](#x)\n",
           "<p>a <a href=\"https://a.test/\">b</a> c <a href=\"#x\"><br />\nd</a></p>\n"},
          {"blocks in a link without target", "<a><p>x</p></a><p>y</p>", "x\n\ny\n", "<p>x</p>\n<p>y</p>\n"},
      },
      "cmark");
}

// Both runs must give the same index and the same asset map, paths and bytes alike, with front
// matter included.
TEST(MarkdownEncoder, EncodingIsDeterministic) {
  const std::string body =
      "<h1>T</h1><p>a <img src='" + data_url("image/gif", "g") + "'></p><table><tr><td>c</td></tr></table>";
  auto first = encode(body, true);
  auto second = encode(body, true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->index, second->index);
  EXPECT_EQ(first->assets, second->assets);
}

}  // namespace
}  // namespace kestrane::exports::markdown
