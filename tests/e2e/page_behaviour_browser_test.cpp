// End-to-end captures of pages that reshape, interrupt or replace themselves: documents the parser
// reshapes on reading, dialogs, frames without a document, and pages that navigate after load. Each case
// ends the same way every run and leaves no browser, profile, staging file or partial output behind.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "document/artifact/inspect.hpp"
#include "testing/dump_dom.hpp"
#include "tests/e2e/capture_fixture.hpp"

namespace kestrane::e2e {
namespace {

// The serialised DOM between two markers of a page or an artifact.
std::string between(const std::string& dom, std::string_view from, std::string_view to) {
  const auto start = dom.find(from);
  const auto end = dom.find(to, start == std::string::npos ? 0 : start);
  if (start == std::string::npos || end == std::string::npos) return "<missing>" + dom;
  return dom.substr(start, end - start);
}

class PageBehaviourE2eTest : public CaptureE2eTest {
 protected:
  void TearDown() override {
    CaptureE2eTest::TearDown();
    expect_nothing_left_behind();
  }
};

TEST_F(PageBehaviourE2eTest, TreesTheParserWouldReshapeAreRebuiltOffline) {
  // A script builds what markup cannot express: the parser re-reads each of these differently (adoption
  // agency and reconstruction of formatting elements, foster parenting, implied end tags), so the artifact
  // needs structural repair and its markers come back copied on the cloned formatting elements.
  server.serve("/reshaped.html", R"(<!doctype html><html><head><title>reshaped</title></head><body>
<div id="root"></div><p id="end"></p><script>
function el(name, attrs, ...kids) {
  const e = document.createElement(name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  for (const k of kids) e.append(k);
  return e;
}
const root = document.getElementById('root');
root.append(
  el('p', {}, el('b', {class: 'k'}, 'bold ', el('div', {}, 'block in bold'), ' tail')),
  el('b', {}, 'x', el('p', {}, 'y'), 'z'),
  el('a', {href: '#a'}, 'outer', el('a', {href: '#b'}, 'inner'), 'after'),
  el('table', {}, el('b', {}, 'fostered', el('tbody', {}, el('tr', {}, el('td', {}, 'cell'))))),
  el('table', {}, el('div', {}, 'div in table')),
  el('p', {}, 'para', el('p', {}, 'in para')),
  el('ul', {}, el('li', {}, 'item', el('li', {}, 'in item'))),
  el('select', {}, el('option', {selected: ''}, 'one', el('option', {}, 'in option'))));
</script></body></html>)");
  const fs::path destination = out / "reshaped.html";
  const CaptureRequest request = request_for(server.url("/reshaped.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  EXPECT_NE(bytes.find("id=\"kestrane-repair-data\""), std::string::npos);
  expect_offline_silence(bytes, request);

  auto live = testing::dump_dom_url(server.url("/reshaped.html"));
  ASSERT_TRUE(live) << live.error();
  auto offline = testing::dump_dom_url("file://" + destination.string());
  ASSERT_TRUE(offline) << offline.error();
  const std::string expected = between(*live, "<div id=\"root\">", "<p id=\"end\">");
  EXPECT_NE(expected.find("<b class=\"k\">bold <div>block in bold</div> tail</b>"), std::string::npos) << expected;
  EXPECT_EQ(between(*offline, "<div id=\"root\">", "<p id=\"end\">"), expected);
  EXPECT_EQ(offline->find("data-kestrane-node=\""), std::string::npos) << "the repair program removes its markers";
}

TEST_F(PageBehaviourE2eTest, UnpairedSurrogatesInTheDomAreCapturedAsReplacementCharacters) {
  // Script can put half of a surrogate pair into text or an attribute (a string cut in the middle of an
  // emoji). The browser reports such text in its own messages as escapes of the lone half; the capture
  // reads each as U+FFFD, as the browser's UTF-8 conversion does, and keeps whole pairs.
  server.serve("/halves.html", R"(<!doctype html><html><head><title>halves</title></head><body><p id="end"></p>
<script>
const cut = '\ud83d\ude00 emoji'.slice(1);
const span = document.createElement('span');
span.id = 'cut';
span.textContent = 'trailing ' + cut + ' and leading \ud800 alone, whole \ud83d\ude00';
span.setAttribute('title', 'attribute \ud800 half');
document.body.insertBefore(span, document.getElementById('end'));
</script></body></html>)");
  const fs::path destination = out / "halves.html";
  const CaptureRequest request = request_for(server.url("/halves.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  EXPECT_NE(bytes.find("title=\"attribute \xEF\xBF\xBD half\""), std::string::npos);
  EXPECT_NE(bytes.find("trailing \xEF\xBF\xBD emoji and leading \xEF\xBF\xBD alone, whole \xF0\x9F\x98\x80"),
            std::string::npos);
  expect_offline_silence(bytes, request);
}

TEST_F(PageBehaviourE2eTest, DialogsAreDismissedAndCounted) {
  // An alert while the document is parsed, a confirm at load and a prompt during settling: each would hold
  // the page until the deadline. Dismissed, they answer as a person closing them would.
  server.serve("/dialogs.html", R"(<!doctype html><html><head><title>dialogs</title></head><body>
<p id="answers">none</p><script>
alert('while parsing');
addEventListener('load', () => {
  const confirmed = confirm('at load?');
  setTimeout(() => {
    document.getElementById('answers').textContent = confirmed + ' ' + prompt('after load', 'default');
  }, 300);
});
</script></body></html>)");
  const fs::path destination = out / "dialogs.html";
  CaptureRequest request = request_for(server.url("/dialogs.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  std::vector<std::string> codes;
  for (const auto& warning : run.result->warnings) codes.push_back(warning.code);
  ASSERT_EQ(codes, std::vector<std::string>{"kestrane.page.dialog_dismissed"});
  EXPECT_EQ(run.result->warnings[0].message, "The page opened 3 JavaScript dialogs; each was dismissed.");
  const std::string bytes = testing::read_file(destination);
  EXPECT_NE(bytes.find("<p id=\"answers\">false null</p>"), std::string::npos);
  expect_offline_silence(bytes, request);
}

TEST_F(PageBehaviourE2eTest, FramesThatProducedNoDocumentAreEmbeddedEmptyOrFailTheCapture) {
  // The page is on 127.0.0.1 under the standard policy, so "localhost" is refused; every other frame is
  // answered by the server with something that is no document the capture can take.
  server.serve("/child.html", "<!doctype html><p>child</p>");
  server.redirect("/to-refused", server.url("/child.html", "localhost"));
  server.serve("/no-content", testing::HttpReply::text("", "text/html", 204));
  server.serve("/empty-404", testing::HttpReply::text("", "text/html", 404));
  server.serve("/empty-500", testing::HttpReply::text("", "text/html", 500));
  testing::HttpReply download = testing::HttpReply::text("bytes", "application/octet-stream");
  download.headers.push_back({"Content-Disposition", "attachment; filename=\"x.bin\""});
  server.serve("/download", download);
  testing::HttpReply denied = testing::HttpReply::text("<!doctype html><p>denied</p>");
  denied.headers.push_back({"X-Frame-Options", "DENY"});
  server.serve("/xfo", denied);
  testing::HttpReply ancestors = testing::HttpReply::text("<!doctype html><p>no ancestors</p>");
  ancestors.headers.push_back({"Content-Security-Policy", "frame-ancestors 'none'"});
  server.serve("/ancestors", ancestors);

  struct Case {
    const char* name;
    std::string frame_url;
    const char* code;  // of the warning, and of the failure under "fail"
  };
  const Case cases[] = {
      {"refused", server.url("/child.html", "localhost"), "kestrane.navigation.address_blocked"},
      {"refused after a redirect", server.url("/to-refused"), "kestrane.frame.collection"},
      {"no content", server.url("/no-content"), nullptr},
      {"empty 404", server.url("/empty-404"), nullptr},
      {"empty 500", server.url("/empty-500"), nullptr},
      {"download", server.url("/download"), nullptr},
      {"X-Frame-Options", server.url("/xfo"), "kestrane.frame.collection"},
      {"frame-ancestors", server.url("/ancestors"), "kestrane.frame.collection"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = "/frame-" + std::to_string(n++) + ".html";
    server.serve(page, "<!doctype html><html><head><title>f</title></head><body><p>outer</p><iframe src=\"" +
                           c.frame_url + "\"></iframe></body></html>");
    for (const std::string profile : {"default", "strict"}) {
      testing::TempDir dir{"kestrane-e2e-frame-"};
      const fs::path destination = dir / "page.html";
      CaptureRequest request = request_for(server.url(page), profile, destination);
      request.network = model::policy::NetworkPolicy::standard();
      Run run = capture(request);
      std::vector<std::string> codes;
      if (run.result) {
        for (const auto& warning : run.result->warnings) codes.push_back(warning.code + ": " + warning.message);
      }
      if (c.code == nullptr) {
        // The frame holds an empty document of the page's origin, which the collector takes like any other.
        ASSERT_TRUE(run.result) << profile << " " << run.result.error();
        continue;
      }
      if (profile == "strict") {
        ASSERT_FALSE(run.result) << profile << ::testing::PrintToString(codes);
        EXPECT_EQ(run.result.error().code, c.code) << run.result.error().to_json();
        EXPECT_EQ(entries(dir.path()), 0u);
        continue;
      }
      ASSERT_TRUE(run.result) << profile << " " << run.result.error();
      // The collector's own note that it could not enter the frame may stand beside the warning naming it.
      std::erase_if(codes, [](const std::string& code) { return code.starts_with("kestrane.frame.cross_origin:"); });
      ASSERT_EQ(codes.size(), 1u) << ::testing::PrintToString(codes);
      EXPECT_EQ(codes[0].substr(0, codes[0].find(':')), c.code) << codes[0];
      EXPECT_NE(codes[0].find(c.frame_url.substr(c.frame_url.rfind('/'))), std::string::npos) << codes[0];
      const std::string bytes = testing::read_file(destination);
      auto manifest = document::inspect_html(bytes);
      ASSERT_TRUE(manifest);
      EXPECT_EQ(manifest->frames, 2u);
      expect_offline_silence(bytes, request);
    }
  }
}

TEST_F(PageBehaviourE2eTest, OfflineVerificationEndsOnRefusedFontsAndScriptWrittenFrames) {
  // A web font from a host the policy refuses, and an editor's live preview: a same-origin frame without
  // "src" whose document a script opens and writes but never closes.
  server.serve("/font.ttf", testing::HttpReply::text("not a font", "font/ttf"));
  server.serve("/fonts.html",
               "<!doctype html><html><head><title>fonts</title><style>@font-face{font-family:F;src:url(" +
                   server.url("/font.ttf", "localhost") +
                   ")}p{font-family:F,serif}</style></head><body><p>text in a refused font</p></body></html>");
  server.serve("/preview.html", R"(<!doctype html><html><head><title>preview</title></head><body>
<p>editor</p><iframe id="preview"></iframe><script>
addEventListener('load', () => {
  const doc = document.getElementById('preview').contentDocument;
  doc.open();
  doc.write('<!doctype html><p>live preview</p>');
});
</script></body></html>)");
  struct Case {
    const char* name;
    const char* path;
    const char* text;
  };
  for (const Case& c : {Case{"script-written frame", "/preview.html", "live preview"},
                        Case{"refused font", "/fonts.html", "text in a refused font"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"kestrane-e2e-offline-"};
    const fs::path destination = dir / "page.html";
    CaptureRequest request = request_for(server.url(c.path), "default", destination);
    request.network = model::policy::NetworkPolicy::standard();
    Run run = capture(request);
    ASSERT_TRUE(run.result) << run.result.error() << ::testing::PrintToString(run.types);
    EXPECT_EQ(run.result->verification.mode, model::policy::VerificationMode::Offline);
    const std::string bytes = testing::read_file(destination);
    EXPECT_NE(bytes.find(c.text), std::string::npos);
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

TEST_F(PageBehaviourE2eTest, PagesThatNavigateThemselvesAfterLoad) {
  // Each page replaces itself 300 ms after load. A destination the policy admits is followed and
  // captured; one it refuses fails with the refusal's code; a page that never stops refreshing ends at
  // the redirect limit.
  server.handle("/landed.html", [](const testing::HttpRequest& r) {
    return testing::HttpReply::text("<!doctype html><html><head><title>landed</title></head><body><p>landed by " +
                                    r.method + "</p></body></html>");
  });
  const std::string leave = "<script>addEventListener('load', () => setTimeout(() => {";
  server.serve("/by-location.html", "<!doctype html><title>a</title><p>first</p>" + leave +
                                        "location.href = '/landed.html'; }, 300));</script>");
  server.serve("/by-form.html",
               "<!doctype html><title>a</title><form method=post action=\"/landed.html\">"
               "<input name=q value=1></form>" +
                   leave + "document.forms[0].submit(); }, 300));</script>");
  server.serve("/by-meta.html",
               "<!doctype html><title>a</title><meta http-equiv=refresh content=\"0.3;url=/landed.html\"><p>first</p>");
  testing::HttpReply header = testing::HttpReply::text("<!doctype html><title>a</title><p>first</p>");
  header.headers.push_back({"Refresh", "0.3;url=/landed.html"});
  server.serve("/by-header.html", header);
  server.serve("/to-refused.html", "<!doctype html><title>a</title><p>first</p>" + leave + "location.href = '" +
                                       server.url("/landed.html", "localhost") + "'; }, 300));</script>");
  server.serve("/endless.html", "<!doctype html><title>a</title><meta http-equiv=refresh content=\"0.3\"><p>again</p>");

  struct Case {
    const char* name;
    const char* path;
    const char* code;  // null: captured
    const char* text;
  };
  const Case cases[] = {
      {"location", "/by-location.html", nullptr, "landed by GET"},
      {"form submit", "/by-form.html", nullptr, "landed by POST"},
      {"meta refresh", "/by-meta.html", nullptr, "landed by GET"},
      {"Refresh header", "/by-header.html", nullptr, "landed by GET"},
      {"refused destination", "/to-refused.html", "kestrane.navigation.address_blocked", nullptr},
      {"endless refresh", "/endless.html", "kestrane.navigation.redirect_limit", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"kestrane-e2e-nav-"};
    const fs::path destination = dir / "page.html";
    CaptureRequest request = request_for(server.url(c.path), "default", destination);
    request.network = model::policy::NetworkPolicy::standard();
    request.limits.redirects = 2;
    Run run = capture(request);
    if (c.code != nullptr) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().code, c.code) << run.result.error().to_json();
      EXPECT_EQ(entries(dir.path()), 0u);
      continue;
    }
    ASSERT_TRUE(run.result) << run.result.error() << ::testing::PrintToString(run.types);
    EXPECT_EQ(run.result->source.final_url.str(), server.url("/landed.html"));
    const std::string bytes = testing::read_file(destination);
    EXPECT_NE(bytes.find(c.text), std::string::npos);
    expect_offline_silence(bytes, request);
  }
}

}  // namespace
}  // namespace kestrane::e2e
