// Links of captured pages, as a reader follows them from the artifact on disk, from its Markdown export and
// as a crawl does: each leads where it led on the live page, whatever base element, frame or shadow root
// it sat in.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/scheduler/frontier.hpp"
#include "document/artifact/inspect.hpp"
#include "document/document.hpp"
#include "export/markdown/encoder.hpp"
#include "tests/e2e/capture_fixture.hpp"

namespace kestrane::e2e {
namespace {

// The href of every link, the action of every form and the formaction of every button or input carrying an
// id, frame documents (srcdoc) included; "<none>" without one. An SVG link lists each of its href attributes
// by name ("xlink:href=...").
std::map<std::string, std::string> links_by_id(const std::string& html) {
  std::map<std::string, std::string> links;
  std::vector<std::string> documents{html};
  while (!documents.empty()) {
    const document::Document doc = document::Document::parse(documents.back());
    documents.pop_back();
    for (document::NodeId id : doc.walk()) {
      const document::ElementData* element = doc.nodes[id].element();
      if (element == nullptr) continue;
      const std::string_view name = element->name.local_name.view();
      if (name == "iframe") {
        if (auto srcdoc = document::attribute_value(element->attrs, "srcdoc")) documents.emplace_back(*srcdoc);
      } else if (element->name.ns == document::Namespace::Svg && name == "a") {
        auto key = document::attribute_value(element->attrs, "id");
        if (!key) continue;
        std::string& hrefs = links[std::string(*key)];
        for (const document::Attribute& attribute : element->attrs) {
          if (attribute.name.local_name.view() != "href") continue;
          if (!hrefs.empty()) hrefs += " ";
          hrefs += attribute.name.ns == document::Namespace::XLink ? "xlink:href=" : "href=";
          hrefs += attribute.value.view();
        }
      } else if (name == "a" || name == "area" || name == "form" || name == "button" || name == "input") {
        auto key = document::attribute_value(element->attrs, "id");
        const char* attribute = name == "form" ? "action" : name == "button" || name == "input" ? "formaction" : "href";
        auto href = document::attribute_value(element->attrs, attribute);
        if (key) links[std::string(*key)] = href ? std::string(*href) : "<none>";
      }
    }
  }
  return links;
}

class LinksE2eTest : public CaptureE2eTest {};

TEST_F(LinksE2eTest, LinksAreWrittenAsTheUrlsTheLiveDocumentResolvedThemTo) {
  // A chapter whose base element points elsewhere, with links in a shadow root, an image map, a srcdoc
  // frame (the parent's base), a same-origin frame and a cross-site frame (each its own document's base).
  const std::string origin = server.origin();
  const std::string far = server.origin("localhost");
  server.serve("/book/chapter/one.html", R"html(<!doctype html><html><head><meta charset="utf-8"><title>one</title>
<base href="/docs/guide/"></head><body id="top">
<a id="next" href="next.html">next</a> <a id="up" href="../other/">other</a> <a id="top-link" href="#top">top</a>
<a id="same" href="">same</a> <a id="query" href="?page=2">page 2</a>
<a id="mail" href="mailto:author@example.com">mail</a> <a id="bad" href="http://[bad">bad</a>
<a id="script" href="javascript:void(0)">script</a> <a id="own" href="//reader:word@127.0.0.1/private/">own</a>
<map name="m"><area id="area" href="part.html" shape="rect" coords="0,0,8,8" alt="part"></map>
<div id="host"></div>
<svg width="8" height="8"><a id="svg-plain" href="plain.html"><rect width="4" height="4"/></a>
<a id="svg-xlink" xlink:href="../up.html"><rect width="4" height="4"/></a>
<a id="svg-top" href="#top"><rect width="4" height="4"/></a></svg>
<form id="send" action="send.php"></form> <form id="itself" action=""></form> <form id="no-action"></form>
<form action="/a"><button id="button-send" formaction="send.php">Send</button>
<input id="input-up" type="submit" formaction="../up.php"> <input id="input-image" type="image" formaction="img.php">
<button id="button-itself" formaction="">Here</button> <input id="input-top" type="submit" formaction="#top">
<button id="button-mail" formaction="mailto:author@example.com">Mail</button> <button id="button-plain">Plain</button>
<input id="input-own" type="submit" formaction="//reader:word@127.0.0.1/private/"></form>
<iframe srcdoc="<a id=srcdoc href=srcdoc.html>srcdoc</a>"></iframe>
<iframe src="/book/frame/inner.html"></iframe>
<iframe src=")html" + far + R"html(/book/frame/far.html"></iframe>
<script>document.getElementById('host').attachShadow({mode: 'open'}).innerHTML =
  '<a id="shadow" href="shadow.html">shadow</a>';</script>
</body></html>)html");
  server.serve("/book/frame/inner.html", R"(<!doctype html><html><head><title>inner</title></head><body>
<a id="sibling" href="sibling.html">sibling</a> <a id="back" href="../chapter/one.html#top">back</a></body></html>)");
  server.serve("/book/frame/far.html", R"(<!doctype html><html><head><title>far</title></head><body>
<a id="far" href="far-next.html">far</a></body></html>)");
  const std::map<std::string, std::string> expected = {
      {"next", origin + "/docs/guide/next.html"},
      {"up", origin + "/docs/other/"},
      {"top-link", "#top"},
      {"same", origin + "/docs/guide/"},
      {"query", origin + "/docs/guide/?page=2"},
      {"mail", "mailto:author@example.com"},
      {"bad", "http://[bad"},
      {"script", "<none>"},
      {"own", "http://reader:word@127.0.0.1/private/"},
      {"area", origin + "/docs/guide/part.html"},
      {"svg-plain", "href=" + origin + "/docs/guide/plain.html"},
      {"svg-xlink", "xlink:href=" + origin + "/docs/up.html"},
      {"svg-top", "href=#top"},
      {"send", origin + "/docs/guide/send.php"},
      {"itself", origin + "/book/chapter/one.html"},  // an empty action is the document's URL, not the base
      {"no-action", "<none>"},
      {"button-send", origin + "/docs/guide/send.php"},  // a submitter's own action, not its form's
      {"input-up", origin + "/docs/up.php"},
      {"input-image", origin + "/docs/guide/img.php"},
      {"button-itself", origin + "/book/chapter/one.html"},
      {"input-top", "#top"},
      {"button-mail", "mailto:author@example.com"},
      {"button-plain", "<none>"},
      {"input-own", "http://reader:word@127.0.0.1/private/"},
      {"shadow", origin + "/docs/guide/shadow.html"},
      {"srcdoc", origin + "/docs/guide/srcdoc.html"},
      {"sibling", origin + "/book/frame/sibling.html"},
      {"back", origin + "/book/chapter/one.html#top"},
      {"far", far + "/book/frame/far-next.html"},
  };
  const std::string page = server.url("/book/chapter/one.html");
  // Read through credentials, the page resolves every relative link with them; no link may carry them.
  const std::string with_credentials = "http://user:secret@" + page.substr(std::string_view("http://").size());
  for (const std::string& url : {page, with_credentials}) {
    SCOPED_TRACE(url);
    const fs::path destination = out / "one.html";
    CaptureRequest request = request_for(url, "default", destination);
    request.output =
        model::request::FileOutput{model::PortablePath(destination.string()), model::policy::ConflictPolicy::Replace};
    Run run = capture(request);
    ASSERT_TRUE(run.result) << run.result.error();
    const std::string bytes = testing::read_file(destination);
    EXPECT_EQ(links_by_id(bytes), expected);
    EXPECT_EQ(bytes.find("user:secret"), std::string::npos);

    auto seed = base::Url::parse(page);
    ASSERT_TRUE(seed);
    auto crawled = core::scheduler::crawl_page_links(bytes, *seed, *seed, true);
    ASSERT_TRUE(crawled) << crawled.error();
    std::vector<std::string> hrefs;
    for (const auto& link : *crawled) hrefs.push_back(link.href());
    EXPECT_EQ(hrefs,
              (std::vector<std::string>{
                  origin + "/book/chapter/one.html", origin + "/docs/guide/", origin + "/docs/guide/?page=2",
                  origin + "/docs/guide/next.html", origin + "/docs/guide/part.html", origin + "/docs/guide/plain.html",
                  origin + "/docs/guide/shadow.html", origin + "/docs/other/", origin + "/docs/up.html"}));

    auto manifest = document::inspect_html(bytes);
    ASSERT_TRUE(manifest) << manifest.error();
    auto markdown = exports::markdown::encode_markdown(bytes, *manifest, false, 100, 1 << 24);
    ASSERT_TRUE(markdown) << markdown.error();
    for (const std::string& link :
         {"[next](" + origin + "/docs/guide/next.html)", std::string("[top](#top)"),
          "[srcdoc](" + origin + "/docs/guide/srcdoc.html)", "[far](" + far + "/book/frame/far-next.html)"}) {
      EXPECT_NE(markdown->index.find(link), std::string::npos) << link << "\n" << markdown->index;
    }
  }
}

TEST_F(LinksE2eTest, LinksNeverTakeFromTheDocumentUrlASecretTheManifestRedacts) {
  // Captured through a URL holding a token, a link or form whose own text is empty would take the token
  // from the document's URL; it keeps its text, which the crawler reads against the real URL. A link that
  // wrote the token itself keeps it: that is the page's own markup.
  const std::string origin = server.origin();
  server.serve("/self-link.html", R"html(<!doctype html><html><head><meta charset="utf-8"><title>self</title></head>
<body><a id="self" href="">self</a> <a id="mine" href="?token=mine&amp;q=2">mine</a>
<a id="next" href="next.html">next</a> <a id="query" href="?q=2">query</a>
<svg width="8" height="8"><a id="svg-self" href=""><rect width="4" height="4"/></a>
<a id="svg-xlink-self" xlink:href=""><rect width="4" height="4"/></a></svg>
<form id="itself" action=""></form> <form id="send" action="send.php"></form>
<form><button id="button-self" formaction="">self</button>
<input id="input-send" type="submit" formaction="send.php"></form>
<iframe srcdoc="<a id=srcdoc-self href=''>srcdoc</a>"></iframe>
</body></html>)html");
  struct Case {
    std::string url;
    std::string secret;
    std::map<std::string, std::string> links;
  };
  const std::vector<Case> cases = {
      {server.url("/self-link.html?token=s3cr3tv4lue&q=1"),
       "s3cr3tv4lue",
       {{"self", ""},
        {"mine", origin + "/self-link.html?token=mine&q=2"},
        {"next", origin + "/next.html"},
        {"query", origin + "/self-link.html?q=2"},
        {"svg-self", "href="},
        {"svg-xlink-self", "xlink:href="},
        {"itself", ""},
        {"send", origin + "/send.php"},
        {"button-self", ""},
        {"input-send", origin + "/send.php"},
        {"srcdoc-self", ""}}},
      // A fragment of name=value pairs is redacted like a query; only an empty action or formaction takes it along.
      {server.url("/self-link.html?q=1#access_token=f4agm3nt"),
       "f4agm3nt",
       {{"self", origin + "/self-link.html?q=1"},
        {"mine", origin + "/self-link.html?token=mine&q=2"},
        {"next", origin + "/next.html"},
        {"query", origin + "/self-link.html?q=2"},
        {"svg-self", "href=" + origin + "/self-link.html?q=1"},
        {"svg-xlink-self", "xlink:href=" + origin + "/self-link.html?q=1"},
        {"itself", ""},
        {"send", origin + "/send.php"},
        {"button-self", ""},
        {"input-send", origin + "/send.php"},
        {"srcdoc-self", origin + "/self-link.html?q=1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const fs::path destination = out / "self.html";
    CaptureRequest request = request_for(c.url, "default", destination);
    request.output =
        model::request::FileOutput{model::PortablePath(destination.string()), model::policy::ConflictPolicy::Replace};
    Run run = capture(request);
    ASSERT_TRUE(run.result) << run.result.error();
    const std::string bytes = testing::read_file(destination);
    EXPECT_EQ(links_by_id(bytes), c.links);
    EXPECT_EQ(bytes.find(c.secret), std::string::npos);
    auto manifest = document::inspect_html(bytes);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->source.requested_url.str().find(c.secret), std::string::npos);

    // The crawler reads the kept text against the page's real URL: no page named after the marker.
    auto page = base::Url::parse(c.url);
    ASSERT_TRUE(page);
    auto crawled = core::scheduler::crawl_page_links(bytes, *page, *page, true);
    ASSERT_TRUE(crawled) << crawled.error();
    std::vector<std::string> hrefs;
    for (const auto& link : *crawled) hrefs.push_back(link.href());
    const std::string itself = c.url.substr(0, c.url.find('#'));
    std::vector<std::string> expected = {origin + "/next.html", itself, origin + "/self-link.html?q=2",
                                         origin + "/self-link.html?token=mine&q=2"};
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(hrefs, expected);
  }
}

}  // namespace
}  // namespace kestrane::e2e
