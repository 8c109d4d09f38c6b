// The in-page collector in headless Chromium: what a snapshot carries from a live page, its limits,
// and the chunked transfer through the host's assembler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/chromium.hpp"
#include "testing/chromium/collector_test_support.hpp"
#include "testing/http_server.hpp"

namespace kestrane::chromium {
namespace {

using collector_test::CallOutcome;
using collector_test::PageWithCollector;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = base::json;

// Everything the markup alone does not show, set after load, and a page that patches the built-ins
// the collector relies on before the snapshot.
constexpr const char* kFidelityPage = R"html(<!doctype html>
<html><head><title>Fidelity &#x1F600;</title><style id="empty"></style></head>
<body>
<input id="typed" value="markup">
<input id="secret" type="password" value="from markup">
<input id="box" type="checkbox">
<select id="pick"><option value="a" selected>A</option><option value="b">B</option></select>
<div id="host"></div>
<canvas id="paint" width="20" height="10" aria-label="drawing"></canvas>
<div id="misnest"></div>
<p class="used">text &amp; more</p>
<iframe id="child" src="/child"></iframe>
<script>
addEventListener('load', () => {
  document.getElementById('typed').value = 'typed by script';
  document.getElementById('secret').value = 'hunter2';
  document.getElementById('box').checked = true;
  document.getElementById('pick').value = 'b';
  const root = document.getElementById('host').attachShadow({mode: 'closed'});
  root.innerHTML = '<span class="inside">closed content</span>';
  const context = document.getElementById('paint').getContext('2d');
  context.fillStyle = 'rgb(255, 0, 0)';
  context.fillRect(0, 0, 20, 10);
  document.getElementById('empty').sheet.insertRule('.used { color: rgb(1, 2, 3); }');
  const sheet = new CSSStyleSheet();
  sheet.replaceSync('.adopted { color: rgb(4, 5, 6); }');
  document.adoptedStyleSheets = [sheet];
  const cell = document.createElement('td');
  cell.textContent = 'cell';
  document.getElementById('misnest').appendChild(cell);

  Array.prototype.map = function () { throw new Error('patched map'); };
  Array.prototype.push = function () { throw new Error('patched push'); };
  Array.prototype.join = function () { return 'patched join'; };
  JSON.stringify = function () { return '"patched"'; };
  Map.prototype.get = function () { return 'patched'; };
  Map.prototype.set = function () { throw new Error('patched set'); };
  Set.prototype.has = function () { return true; };
  TextEncoder.prototype.encodeInto = function () { return {read: 0, written: 0}; };
  Object.defineProperty(crypto, 'subtle', {get() { throw new Error('patched subtle'); }});
  SubtleCrypto.prototype.digest = function () { return Promise.resolve(new ArrayBuffer(32)); };
  Uint8Array.prototype.toBase64 = function () { return 'patched'; };
  window.btoa = function () { return 'patched'; };
  String.fromCharCode = function () { return 'patched'; };
  Element.prototype.getAttribute = function () { return 'patched'; };
  Object.defineProperty(HTMLInputElement.prototype, 'value', {get() { return 'patched value'; }, set() {}});
  Object.defineProperty(Node.prototype, 'firstChild', {get() { return null; }});
  String.prototype.charCodeAt = function () { return 65; };
  Object.prototype.toJSON = function () { return 'patched toJSON'; };
});
</script>
</body></html>)html";

// Served as the iframe of the fidelity page. Its script changes the input after parse, so the
// parent's snapshot shows whether the child frame's live state was captured.
constexpr const char* kChildPage = R"html(<!doctype html><html><head></head><body>
<input id="inner" value="child markup"><canvas id="childpaint" width="4" height="4"></canvas>
<script>document.getElementById('inner').value = 'child typed';</script></body></html>)html";

// Codes only, in the order the collector reported them, so tests can compare the whole list with
// one expectation.
std::vector<std::string> warning_codes(const collector_protocol::FrameObservation& observation) {
  std::vector<std::string> codes;
  for (const auto& warning : observation.warnings) codes.push_back(warning.code);
  return codes;
}

// Each search resumes one past the last hit, so overlapping matches count: "aaa" holds "aa" twice.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The HTML without its repair markers (present when repair data was written).
std::string without_markers(std::string html) {
  const std::string marker = " data-kestrane-node=\"";
  // The search restarts at the same position, because the erase shifts the following text into it.
  for (std::size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at)) {
    // Erases from the marker's leading space through its closing quote: `<p
    // data-kestrane-node="3">` becomes `<p>`.
    html.erase(at, html.find('"', at + marker.size()) + 1 - at);
  }
  return html;
}

// Each test gets its own HTTP server and a page with the collector, connected to the shared test
// browser's websocket. It also gets a capture id that every prepare and transfer in the test uses.
class CollectorBrowserTest : public kestrane::testing::ChromiumTest {
 protected:
  void SetUp() override {
    kestrane::testing::ChromiumTest::SetUp();
    // A server that fails to start aborts SetUp, and gtest then skips the test body.
    ASSERT_TRUE(server.start());
    server.serve("/fidelity", kFidelityPage);
    server.serve("/child", kChildPage);
    server.serve("/plain",
                 "<!doctype html><html><head><title>plain</title></head><body><p id=a>one</p>"
                 "<p id=b>two</p><canvas id=big width=2000 height=2000></canvas></body></html>");
    // Opened after the routes are registered; tests navigate it themselves.
    page.emplace(io, browser().websocket_url());
  }

  // Prepare options for this fixture's capture and frame 7; `chunk_bytes` is the third argument of
  // prepare_options, 65536 by default.
  json::Value options(std::uint64_t chunk_bytes = 65536) {
    return collector_test::prepare_options(capture, 7, chunk_bytes);
  }

  // The default options with `changes` applied.
  json::Value options_with(std::initializer_list<std::pair<const char*, json::Value>> changes) {
    json::Value out = options();
    // insert_or_assign replaces a default key as well as adding a new one, so any default can be
    // overridden.
    for (const auto& [key, value] : changes) out.as_object()->insert_or_assign(key, value);
    return out;
  }

  // Navigates to `html` served at `path` and observes it with `prepare`.
  collector_protocol::FrameObservation observe_page(const std::string& path, const std::string& html,
                                                    const json::Value& prepare) {
    server.serve(path, html);
    EXPECT_TRUE(page->navigate(server.url(path)));
    return observe(prepare, 65536);
  }

  // Prepares with `options` and reads the observation back in chunks of `chunk_bytes`.
  collector_protocol::FrameObservation observe(const json::Value& prepare, std::uint64_t chunk_bytes) {
    // A successful prepare must neither throw nor return a value with a "type" member; a refused
    // prepare answers with a typed collector message, as EachLimitIsAnsweredWithItsCode checks.
    CallOutcome prepared = page->prepare(prepare);
    EXPECT_EQ(prepared.exception, "");
    EXPECT_EQ(prepared.value["type"], json::Value()) << json::to_compact_string(prepared.value);
    // Reads the prepared payload back for frame 7 in chunks of `chunk_bytes`; a failure comes back
    // as a string instead of the bytes.
    auto payload = page->transfer(capture, 7, chunk_bytes);
    if (auto* failure = std::get_if<std::string>(&payload)) {
      ADD_FAILURE() << *failure;
      // On failure the test is marked failed but continues with an empty observation, so the
      // caller's expectations report what is missing.
      return {};
    }
    auto observation = collector_protocol::frame_observation_from_payload(std::get<std::vector<std::uint8_t>>(payload));
    if (!observation) {
      ADD_FAILURE() << observation.error().to_string();
      return {};
    }
    return std::move(observation).value();
  }

  boost::asio::io_context io;
  kestrane::testing::HttpServer server;
  std::optional<PageWithCollector> page;
  // Generated once per test; the same id is used for every prepare, read and release in it, so a
  // later prepare replaces an earlier one.
  model::CaptureId capture = model::CaptureId::generate(std::chrono::system_clock::now());
};

TEST_F(CollectorBrowserTest, SnapshotCarriesLiveStateDespitePatchedBuiltIns) {
  ASSERT_TRUE(page->navigate(server.url("/fidelity")));
  // Small chunks: the payload crosses many chunk boundaries, each checked by CRC and the whole by SHA-256.
  collector_protocol::FrameObservation observation = observe(options(1000), 1000);
  const std::string html = without_markers(observation.html);

  // The title's character reference is resolved and the title is returned as UTF-8 bytes.
  EXPECT_EQ(observation.title, "Fidelity \xF0\x9F\x98\x80");
  EXPECT_EQ(observation.doctype, "<!DOCTYPE html>");
  EXPECT_EQ(observation.final_url, server.url("/fidelity"));
  // The attribute shows the value set by the load script, not the markup's value.
  EXPECT_THAT(html, HasSubstr(R"(<input id="typed" value="typed by script">)"));
  // The password input loses its value attribute entirely, whether the value came from markup or
  // from script.
  EXPECT_THAT(html, HasSubstr(R"(<input id="secret" type="password">)"));
  EXPECT_THAT(html, Not(HasSubstr("value=\"hunter2\"")));
  // The live checked state is written as an attribute, along with the checkbox's value.
  EXPECT_THAT(html, HasSubstr(R"(<input id="box" type="checkbox" value="on" checked="">)"));
  // The selection made by script moves the selected attribute from the first option to the second.
  EXPECT_THAT(html, HasSubstr(R"(<option value="a">A</option><option value="b" selected="">B</option>)"));
  // A closed shadow root is written as an open declarative template, with an extra attribute
  // recording its real mode.
  EXPECT_THAT(html, HasSubstr(R"(<template shadowrootmode="open" data-kestrane-shadow-mode="closed">)"
                              R"(<span class="inside">closed content</span></template>)"));
  // The painted canvas becomes an image with the canvas's attributes, alt text from aria-label,
  // and a data URL.
  EXPECT_THAT(html, HasSubstr(R"(<img id="paint" width="20" height="10" aria-label="drawing" alt="drawing" )"
                              R"(src="data:image/png;base64,iVBORw0KGgo)"));
  EXPECT_THAT(html, HasSubstr(R"(data-kestrane-canvas="")"));
  EXPECT_THAT(html, Not(HasSubstr("<canvas id=\"paint\"")));
  EXPECT_THAT(html, HasSubstr(R"(<style id="empty">.used { color: rgb(1, 2, 3); }</style>)"));
  // Adopted sheets are written as a style element at the end of the body.
  EXPECT_THAT(html, HasSubstr(R"(<style data-kestrane-adopted="">.adopted { color: rgb(4, 5, 6); }</style></body>)"));
  EXPECT_THAT(html, HasSubstr("text &amp; more"));
  // The misnested cell cannot survive a re-parse: the markers stay and the repair data ends the head.
  EXPECT_THAT(observation.html, HasSubstr(R"(<div id="misnest" data-kestrane-node="15"><td data-kestrane-node="16">)"));
  EXPECT_THAT(html, HasSubstr(R"(<script id="kestrane-repair-data" type="application/vnd.kestrane.repair+json">)"
                              R"({"documentElement":{"kind":"element","marker":"0",)"));
  EXPECT_THAT(html, HasSubstr(R"({"kind":"element","marker":"16","namespace":"http://www.w3.org/1999/xhtml",)"
                              R"("name":"td","children":[{"kind":"text","value":"cell"}],"templateContent":[]})"));
  // The same-process child frame is inlined, its own state captured.
  EXPECT_THAT(html, HasSubstr("srcdoc=\"&lt;html data-kestrane-scroll-x=&quot;0&quot;"));
  EXPECT_THAT(html, HasSubstr("value=&quot;child typed&quot;"));
  EXPECT_THAT(html, HasSubstr("data-kestrane-frame-base=\"" + server.url("/child") + "\""));
  // Two frames: the top document and its one same-process child.
  EXPECT_EQ(observation.frames, 2u);
  EXPECT_GT(observation.subtree_nodes, observation.nodes);
  ASSERT_EQ(observation.frame_owners.size(), 1u);
  // The only frame owner is child 0 both in the live page and in the written snapshot.
  EXPECT_EQ(observation.frame_owners[0].original_path, std::vector<std::uint32_t>{0});
  EXPECT_EQ(observation.frame_owners[0].retained_path, std::vector<std::uint32_t>{0});
  // One warning in all, the password redaction; none of the page's patched built-ins produced a
  // warning or broke the snapshot.
  ASSERT_EQ(observation.warnings.size(), 1u);
  EXPECT_EQ(observation.warnings[0].code, "kestrane.form.password_redacted");
  EXPECT_EQ(observation.warnings[0].message, "A password value was redacted.");

  // The policy that keeps passwords gets the typed value and no warning.
  json::Value keep = options();
  keep.as_object()->insert_or_assign("preservePasswordValues", true);
  collector_protocol::FrameObservation kept = observe(keep, 65536);
  EXPECT_THAT(without_markers(kept.html), HasSubstr(R"(<input id="secret" type="password" value="hunter2">)"));
  EXPECT_TRUE(kept.warnings.empty());
}

// Each case overrides one prepare option on the plain page and expects a collector error response
// with the matching code rather than a thrown exception.
TEST_F(CollectorBrowserTest, EachLimitIsAnsweredWithItsCode) {
  ASSERT_TRUE(page->navigate(server.url("/plain")));
  struct Case {
    const char* name;
    const char* key;
    json::Value value;
    const char* code;
    json::Value details;
  };
  const std::vector<Case> cases = {
      {"payload", "maximumPayloadBytes", 100, "kestrane.collector.payload_limit",
       json::Object{{"attempted", 101}, {"limit", 100}}},
      {"payload zero", "maximumPayloadBytes", 0, "kestrane.collector.payload_limit", json::Object{{"limit", 0}}},
      {"nodes", "maximumNodes", 5, "kestrane.frame.nodes", json::Object{{"attempted", 6}, {"limit", 5}}},
      {"frames", "maximumFrames", 0, "kestrane.frame.limit", json::Object{{"attempted", 1}, {"limit", 0}}},
      {"depth", "frameDepth", 5, "kestrane.frame.depth", json::Object{{"attempted", 5}, {"limit", 4}}},
      // The canvas's PNG bound does not fit although the markup does.
      {"canvas", "maximumPayloadBytes", 100000, "kestrane.collector.payload_limit", json::Value()},
      {"selector invalid", "selector", "[[", "kestrane.selector.invalid", json::Value()},
      {"selector not found", "selector", "#nothing", "kestrane.selector.not_found", json::Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value prepare = options();
    prepare.as_object()->insert_or_assign(c.key, c.value);
    CallOutcome outcome = page->prepare(prepare);
    ASSERT_EQ(outcome.exception, "");
    auto message = collector_protocol::collector_message_from_value(outcome.value);
    ASSERT_TRUE(message) << json::to_compact_string(outcome.value);
    auto* reply = std::get_if<collector_protocol::CollectorErrorResponse>(&message.value());
    ASSERT_NE(reply, nullptr) << json::to_compact_string(outcome.value);
    EXPECT_EQ(outcome.value["payload"]["code"], json::Value(c.code));
    EXPECT_EQ(outcome.value["payload"]["captureId"], json::Value(capture.str()));
    // A null details value means the case checks only the code and the capture id.
    if (!c.details.is_null()) {
      EXPECT_EQ(outcome.value["payload"]["details"], c.details);
    }
  }
  // Nothing was stored by a refused prepare.
  EXPECT_THAT(page->call(collector_protocol::CollectorCommand::describe(capture, model::FrameId{7})).exception,
              HasSubstr("observation is not prepared"));
  json::Value zero_chunks = options(0);
  // A zero chunk size is rejected by a thrown exception, not by an error response.
  EXPECT_THAT(page->prepare(zero_chunks).exception, HasSubstr("maximumChunkBytes must be a positive safe integer"));
}

TEST_F(CollectorBrowserTest, ScopesReleaseAndInstallation) {
  ASSERT_TRUE(page->navigate(server.url("/plain")));
  json::Value selected = options();
  selected.as_object()->insert_or_assign("selector", "#b");
  // The selector scope keeps the selected paragraph and drops its sibling. The scoped snapshot
  // needs no repair markers, so the raw HTML has none.
  collector_protocol::FrameObservation scoped = observe(selected, 65536);
  EXPECT_THAT(scoped.html, HasSubstr("<p id=\"b\">two</p>"));
  EXPECT_THAT(scoped.html, Not(HasSubstr("one")));
  EXPECT_THAT(scoped.html, Not(HasSubstr("data-kestrane-node")));

  // Reading past the end, or with a sequence that is not a whole number, throws; release is idempotent.
  model::FrameId frame{7};
  // Only sequence 0 is checked to exist, and only before release; a read at 1 reports the chunk as
  // unavailable.
  EXPECT_THAT(page->call(collector_protocol::CollectorCommand::read(capture, frame, 1)).exception,
              HasSubstr("RangeError: observation chunk is unavailable"));
  // Bypasses CollectorCommand to pass a fractional sequence, which is rejected with the same
  // message.
  EXPECT_THAT(page->evaluate("__kestraneCollector.call('read', ['" + capture.str() + "', 7, 0.5])").exception,
              HasSubstr("observation chunk is unavailable"));
  // Releasing twice throws neither time.
  EXPECT_EQ(page->call(collector_protocol::CollectorCommand::release(capture, frame)).exception, "");
  EXPECT_EQ(page->call(collector_protocol::CollectorCommand::release(capture, frame)).exception, "");
  // After the release, even the first chunk is gone.
  EXPECT_THAT(page->call(collector_protocol::CollectorCommand::read(capture, frame, 0)).exception,
              HasSubstr("observation chunk is unavailable"));

  // A second evaluation of the program fails at the global and leaves the first collector working.
  std::string again = json::to_compact_string(json::Value(std::string(collector_script())));
  EXPECT_THAT(page->evaluate("(0, eval)(" + again + ")").exception, HasSubstr("__kestraneCollector"));
  // The handshake's reply carries the collector's build digest and echoes the requested
  // capabilities.
  CallOutcome handshake = page->evaluate("__kestraneCollector.call('handshake', ['c', 'h', ['none'], 9])");
  ASSERT_EQ(handshake.exception, "");
  EXPECT_EQ(handshake.value["collectorBuildSha256"], json::Value(std::string(collector_build_digest())));
  EXPECT_EQ(handshake.value["requestedCapabilities"], json::Value(json::Array{"none"}));
  // Unknown method names throw.
  EXPECT_THAT(page->evaluate("__kestraneCollector.call('nothing', [])").exception,
              HasSubstr("collector method is unavailable"));

  // Freezing twice keeps one style element and restores its text.
  ASSERT_EQ(page->evaluate("__kestraneCollector.call('freeze', [])").exception, "");
  // Empties the freeze style's text, then freezes again on the same page.
  ASSERT_EQ(page->evaluate("document.querySelector('style[data-kestrane-freeze]').textContent = ''; "
                           "__kestraneCollector.call('freeze', [])")
                .exception,
            "");
  CallOutcome styles = page->evaluate(
      "[document.querySelectorAll('style[data-kestrane-freeze]').length, "
      "document.querySelector('style[data-kestrane-freeze]').textContent.length]");
  // Still one freeze style, and its text is no longer empty; the length is compared with a fixed
  // value.
  EXPECT_EQ(json::to_compact_string(styles.value), "[1,119]");
}

// Animations of the element itself are pinned inline; those of its pseudo-elements become generated
// rules keyed by one marker per element. The live page stays paused.
TEST_F(CollectorBrowserTest, MotionIsFrozenAtItsPhaseForElementsAndPseudoElements) {
  // The page plants a style with the collector's animation-style attribute and gives #both its own
  // animation marker "9". The test can then show that the collector discards and replaces both.
  constexpr const char* kMotionPage = R"html(<!doctype html><html><head>
<style data-kestrane-animation-style>.planted { color: red }</style>
<style>
@keyframes turn { from { transform: rotate(0deg) } to { transform: rotate(360deg) } }
@keyframes fade { from { opacity: 1 } to { opacity: 0 } }
#both::before { content: "b"; animation: turn 1000s linear infinite; }
#both::after { content: "a"; animation: fade 1000s linear infinite; }
#own { animation: fade 1000s linear infinite; }
</style></head><body>
<div id="both" data-kestrane-animation="9">both</div><div id="own">own</div><div id="scripted">scripted</div>
<script>
document.getElementById('scripted').animate(
  [{backgroundColor: 'rgb(0, 0, 0)', '--angle': '0deg'}, {backgroundColor: 'rgb(0, 0, 255)', '--angle': '90deg'}],
  {duration: 1000000});
</script></body></html>)html";
  // Observed with the default options, so no trimming or hiding applies.
  collector_protocol::FrameObservation observation = observe_page("/motion", kMotionPage, options());
  const std::string html = without_markers(observation.html);

  // Both pseudo-elements share the element's one marker, which replaces the page's own value.
  EXPECT_THAT(html, HasSubstr(R"(<div id="both" data-kestrane-animation="0">both</div>)"));
  EXPECT_THAT(html, HasSubstr(R"([data-kestrane-animation="0"]::before{transform: matrix()"));
  EXPECT_THAT(html, HasSubstr(R"([data-kestrane-animation="0"]::after{opacity: )"));
  // With only one marker issued, both pseudo-elements of #both share it.
  EXPECT_THAT(html, Not(HasSubstr("data-kestrane-animation=\"1\"")));
  // Only the collector's own generated style survives; the page's look-alike is dropped.
  EXPECT_THAT(html, Not(HasSubstr(".planted")));
  EXPECT_EQ(occurrences(html, "<style data-kestrane-animation-style"), 1u);
  // The element's own CSS animation is pinned inline as an important declaration, followed by an
  // animation override.
  EXPECT_THAT(html, HasSubstr(R"(<div id="own" style="opacity: )"));
  EXPECT_THAT(html, HasSubstr("!important; animation: "));
  // Script animations: camel-case members become CSS names, custom properties stay as they are.
  EXPECT_THAT(html, HasSubstr(R"(<div id="scripted" style="background-color: rgb(0, 0, )"));
  EXPECT_THAT(html, HasSubstr("--angle: "));
  EXPECT_TRUE(observation.warnings.empty());

  // The live element keeps its pinned values (which end its CSS animation); the others stay paused.
  CallOutcome live = page->evaluate(
      "[document.getAnimations().length, document.getAnimations().every(a => a.playState === 'paused'), "
      "document.getElementById('own').style.getPropertyPriority('opacity')]");
  // The live document still has three animations, all paused, and #own keeps its important
  // opacity.
  EXPECT_EQ(json::to_compact_string(live.value), R"([3,true,"important"])");

  // A page that removes its own head cannot be frozen, and the freeze call throws.
  server.serve("/headless", "<!doctype html><p>x</p><script>document.head.remove()</script>");
  ASSERT_TRUE(page->navigate(server.url("/headless")));
  EXPECT_THAT(page->evaluate("__kestraneCollector.call('freeze', [])").exception,
              HasSubstr("render freeze requires an HTML head element"));
}

// A document whose root is an svg element (an SVG file): frozen through a style in its root, and written
// as the body of an HTML document that needs no repair, with its CDATA as text and its own document type
// replaced, its xml-stylesheet sheet in the head.
TEST_F(CollectorBrowserTest, AnSvgDocumentIsFrozenAndWrittenAsTheBodyOfAnHtmlDocument) {
  // Served as text/css, so the SVG's xml-stylesheet processing instruction loads it as a sheet.
  server.serve("/drawing.css", ".cool { fill: rgb(0, 0, 200) }", "text/css");
  // The SVG has an external doctype, a CDATA style with an animation, escaped text, and a
  // processing instruction; each is checked in the written HTML below.
  server.serve("/drawing.svg", R"(<?xml version="1.0"?>
<?xml-stylesheet type="text/css" href="/drawing.css"?>
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">
<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60"><title>Drawing</title>
<style><![CDATA[ @keyframes spin { to { transform: rotate(90deg) } } .warm { animation: spin 1000s linear infinite } ]]></style>
<rect class="warm" width="60" height="60"/><rect class="cool" x="60" width="60" height="60"/><text>a &lt; b</text>
<?page-instruction data?></svg>)",
               "image/svg+xml");
  ASSERT_TRUE(page->navigate(server.url("/drawing.svg")));
  // An SVG document has no HTML head, yet the freeze succeeds.
  CallOutcome frozen = page->evaluate("__kestraneCollector.call('freeze', [])");
  ASSERT_EQ(frozen.exception, "");
  // The freeze rules apply to the element the page does not animate (the animated one is pinned instead).
  CallOutcome live = page->evaluate(
      "[document.getAnimations().every(a => a.playState === 'paused'),"
      " getComputedStyle(document.querySelector('.cool')).animationPlayState, document.querySelectorAll("
      "'[data-kestrane-freeze]').length, document.documentElement.lastElementChild.namespaceURI]");
  // The freeze style is the root's last element child and is in the SVG namespace. The freeze
  // rules make the unanimated .cool rect paused too.
  EXPECT_EQ(json::to_compact_string(live.value), R"([true,"paused",1,"http://www.w3.org/2000/svg"])");
  // A second freeze still leaves exactly one freeze element.
  ASSERT_EQ(page->evaluate("__kestraneCollector.call('freeze', [])").exception, "");
  EXPECT_EQ(json::to_compact_string(page->evaluate("document.querySelectorAll('[data-kestrane-freeze]').length").value),
            "1");

  collector_protocol::FrameObservation observation = observe(options(), 65536);
  // The SVG's own doctype is replaced by a plain HTML doctype.
  EXPECT_EQ(observation.doctype, "<!doctype html>");
  EXPECT_EQ(observation.title, "Drawing");
  const std::string& html = observation.html;
  EXPECT_THAT(html, Not(HasSubstr("data-kestrane-node"))) << "the HTML parser rebuilds the tree";
  // The written head holds the SVG's title and a style; the svg element itself becomes the content
  // of the body.
  EXPECT_THAT(html, HasSubstr("<html data-kestrane-scroll-x=\"0\" data-kestrane-scroll-y=\"0\"><head><title>Drawing"
                              "</title><style>:where(html,body)"));
  // The xml-stylesheet sheet is copied into the head as a style, with the sheet's URL as its CSS
  // base.
  EXPECT_THAT(html, HasSubstr("<style data-kestrane-css-base=\"" + server.url("/drawing.css") +
                              "\">.cool { fill: rgb(0, 0, 200); }</style>"));
  EXPECT_THAT(html, HasSubstr(std::string("<style data-kestrane-freeze=\"\">") + "*,*::before,*::after{"));
  EXPECT_THAT(html, HasSubstr("</head><body><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\""));
  EXPECT_THAT(html, HasSubstr("<text>a &lt; b</text>"));
  // The SVG's own style stays an SVG style, its text from the CSSOM.
  EXPECT_THAT(html, HasSubstr("<style>@keyframes spin"));
  EXPECT_THAT(html, Not(HasSubstr("CDATA")));
  EXPECT_THAT(html, Not(HasSubstr("page-instruction")));
  EXPECT_THAT(html, HasSubstr("</svg></body></html>"));
}

// Style sheets come from the CSSOM; unused rules and font faces go only when asked; a cross-origin
// sheet stays a link with a warning.
TEST_F(CollectorBrowserTest, StyleSheetsAreCopiedAndTrimmedOnRequest) {
  // This sheet's font face is never used by the page, so it is the one removeUnusedFonts drops.
  server.serve("/linked.css", "@font-face { font-family: Linked; src: url(/linked.woff); }\n.present { margin: 0px; }",
               "text/css");
  server.serve("/off.css", ".present { border: 0px; }", "text/css");
  server.serve("/cross.css", ".present { padding: 0px; }", "text/css");
  // A different host name makes this sheet cross-origin to the page, so its rules cannot be read
  // through the CSSOM.
  const std::string cross = server.url("/cross.css", "localhost");
  const std::string styles_page = R"html(<!doctype html><html><head>
<link rel="stylesheet" href="/linked.css"><link rel="stylesheet" href="/off.css" id="off">
<link rel="stylesheet" href=")html" +
                                  cross + R"html(">
<style id="rules">
.present { color: red; }
.absent { color: blue; }
a:hover { color: green; }
@media screen { .absent { color: pink; } }
@font-face { font-family: "Fancy Face"; src: url(/fancy.woff); }
@font-face { font-family: Unused; src: url(/unused.woff); }
</style></head><body>
<p class="present" style="font-family: fancy face, serif">text</p><div id="host"></div>
<script>
addEventListener('load', () => {
  document.getElementById('off').sheet.disabled = true;
  const root = document.getElementById('host').attachShadow({mode: 'open'});
  root.innerHTML = '<span class="inner">inner</span>';
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(document.styleSheets[0].cssRules[0].cssText + ' .inner { color: red; } .nowhere { color: red; }');
  root.adoptedStyleSheets = [sheet];
});
</script></body></html>)html";
  // The expected serialization of the linked font face, with its url quoted.
  const std::string linked_face = R"(@font-face { font-family: Linked; src: url("/linked.woff"); })";

  struct Case {
    const char* name;
    bool remove;
  };
  // Both passes load the same page; removal of unused CSS and fonts is switched on together, or
  // left off together.
  for (const Case& c : {Case{"kept", false}, Case{"removed", true}}) {
    SCOPED_TRACE(c.name);
    collector_protocol::FrameObservation observation = observe_page(
        "/styles", styles_page, options_with({{"removeUnusedCss", c.remove}, {"removeUnusedFonts", c.remove}}));
    const std::string& html = observation.html;
    // Exactly one warning in both passes: the unreadable cross-origin sheet.
    EXPECT_EQ(warning_codes(observation), std::vector<std::string>{"kestrane.cssom.unreadable"});
    EXPECT_EQ(observation.warnings[0].message, "A stylesheet could not be read through the CSS Object Model.");
    EXPECT_THAT(html, HasSubstr("<link rel=\"stylesheet\" href=\"" + cross + "\""));
    // The cross-origin sheet stays a link; none of its rules are copied.
    EXPECT_THAT(html, Not(HasSubstr("padding")));
    // The script-disabled sheet is still copied, as a style element with media "not all".
    EXPECT_THAT(html, HasSubstr(R"(<style data-kestrane-cssom="" media="not all" data-kestrane-css-base=")" +
                                server.url("/off.css") + R"(">.present { border: 0px; }</style>)"));
    EXPECT_THAT(html,
                HasSubstr(R"(<style data-kestrane-cssom="" data-kestrane-css-base=")" + server.url("/linked.css") +
                          "\">" + (c.remove ? "" : linked_face + "\n") + ".present { margin: 0px; }</style>"));
    EXPECT_THAT(html, HasSubstr(".present { color: red; }\n"));
    EXPECT_THAT(html, HasSubstr("a:hover { color: green; }\n@media screen {"));
    EXPECT_THAT(html, HasSubstr(".absent { color: pink; }"));  // nested in a media rule: never dropped
    // Kept in both passes: the paragraph names this face in different case, "fancy face", and the
    // face still counts as used.
    EXPECT_THAT(html, HasSubstr(R"(@font-face { font-family: "Fancy Face"; src: url("/fancy.woff"); })"));
    EXPECT_EQ(html.find(".absent { color: blue; }") != std::string::npos, !c.remove);
    EXPECT_EQ(html.find("font-family: Unused") != std::string::npos, !c.remove);
    // The shadow root's adopted sheet does not repeat the document's linked font face.
    EXPECT_THAT(html, HasSubstr(std::string(R"(<template shadowrootmode="open"><span class="inner">inner</span>)"
                                            R"(<style data-kestrane-adopted="">.inner { color: red; })") +
                                (c.remove ? "" : "\n.nowhere { color: red; }") + "</style></template>"));
  }
}

TEST_F(CollectorBrowserTest, SelectionAndSelectorScopesCutTheBody) {
  constexpr const char* kScopePage =
      "<!doctype html><html><head><title>scope</title></head><body>"
      "<div id=\"outer\"><p id=\"a\">one <b>bold</b></p><p id=\"b\">two</p></div>"
      "<p id=\"c\">three</p></body></html>";
  // The selection scope with all other options at their defaults.
  json::Value selection = options_with({{"captureScope", "selection"}});

  // No range, then only a collapsed one: everything is kept and nothing is counted.
  for (const char* select :
       {"getSelection().removeAllRanges()", "getSelection().collapse(document.getElementById('a').firstChild, 1)"}) {
    SCOPED_TRACE(select);
    server.serve("/scope", kScopePage);
    ASSERT_TRUE(page->navigate(server.url("/scope")));
    ASSERT_EQ(page->evaluate(select).exception, "");
    collector_protocol::FrameObservation whole = observe(selection, 65536);
    EXPECT_THAT(whole.html, HasSubstr("<p id=\"c\">three</p>"));
    EXPECT_THAT(whole.html, Not(HasSubstr("data-kestrane-selection")));
    // Without a non-collapsed range the whole body is kept, with no selection marker and zero
    // selection counts.
    EXPECT_EQ(whole.selection, (collector_protocol::SelectionObservation{0, 0}));
  }

  // A range from inside "bold" to inside "two" keeps the intersected nodes and their ancestors only.
  ASSERT_EQ(page->evaluate("getSelection().setBaseAndExtent(document.querySelector('b').firstChild, 1, "
                           "document.getElementById('b').firstChild, 1)")
                .exception,
            "");
  collector_protocol::FrameObservation selected = observe(selection, 65536);
  // The body is marked as a selection; #a keeps only the <b> the range touches, and #c is dropped.
  EXPECT_THAT(selected.html, HasSubstr(R"(<body data-kestrane-selection=""><div id="outer"><p id="a"><b>bold</b></p>)"
                                       R"(<p id="b">two</p></div></body>)"));
  // The head is outside the cut and stays whole.
  EXPECT_THAT(selected.html, HasSubstr("<title>scope</title>"));
  EXPECT_EQ(selected.selection, (collector_protocol::SelectionObservation{1, 5}));
  // The page scope ignores the selection.
  collector_protocol::FrameObservation page_scope = observe(options(), 65536);
  EXPECT_THAT(page_scope.html, HasSubstr("one <b>bold</b>"));
  EXPECT_EQ(page_scope.selection, (collector_protocol::SelectionObservation{0, 0}));

  struct Case {
    const char* selector;
    const char* kept;
    const char* dropped;
  };
  // "html" keeps everything, so nothing is checked as dropped. "title" keeps the head and leaves
  // an empty body. "b" keeps only its ancestors in the body.
  for (const Case& c : {Case{"html", "<p id=\"c\">three</p>", ""},
                        Case{"title", "<head><title>scope</title></head><body></body>", "one"},
                        Case{"b", "<body><div id=\"outer\"><p id=\"a\"><b>bold</b></p></div></body>", "three"}}) {
    SCOPED_TRACE(c.selector);
    collector_protocol::FrameObservation scoped = observe(options_with({{"selector", c.selector}}), 65536);
    EXPECT_THAT(scoped.html, HasSubstr(c.kept));
    if (*c.dropped) {
      EXPECT_THAT(scoped.html, Not(HasSubstr(c.dropped)));
    }
  }
}

// A playing video becomes its current frame, one without data its poster, any other a visual fallback
// that the host can position for a screenshot.
TEST_F(CollectorBrowserTest, VideosBecomeFramesPostersOrVisualFallbacks) {
  // The canvas is repainted every 20 ms and streamed into #live. window.playing resolves with the
  // video width once the video has frame data.
  constexpr const char* kVideoPage = R"html(<!doctype html><html><head></head><body style="margin:0">
<canvas id="source" width="8" height="6"></canvas>
<video id="live" muted autoplay aria-label="live clip"></video>
<video id="poster" poster="/poster.png" controls></video>
<video id="bare" style="position:absolute; left:100px; top:1500px; width:40px; height:30px"></video>
<video id="hidden" style="display:none"></video>
<div style="height:3000px"></div>
<script>
const source = document.getElementById('source');
const drawing = source.getContext('2d');
let tick = 0;
setInterval(() => { drawing.fillStyle = tick++ % 2 ? 'red' : 'blue'; drawing.fillRect(0, 0, 8, 6); }, 20);
const live = document.getElementById('live');
live.srcObject = source.captureStream();
window.playing = new Promise(resolve => {
  const check = () => live.readyState >= 2 && live.videoWidth > 0 ? resolve(live.videoWidth) : setTimeout(check, 20);
  check();
});
</script></body></html>)html";
  server.serve("/video", kVideoPage);
  ASSERT_TRUE(page->navigate(server.url("/video")));
  // The resolved width, 8, is the source canvas's width, so the live video has a frame to capture
  // when the snapshot runs.
  ASSERT_EQ(json::to_compact_string(page->evaluate("window.playing").value), "8");
  collector_protocol::FrameObservation observation = observe(options(), 65536);
  const std::string& html = observation.html;

  // The playing video is replaced by an image of its current frame.
  EXPECT_THAT(html, Not(HasSubstr("<video id=\"live\"")));
  EXPECT_THAT(html, HasSubstr(R"(width="8" height="6" alt="live clip" data-kestrane-media="video" )"
                              R"(src="data:image/png;base64,iVBORw0KGgo)"));
  EXPECT_THAT(html, HasSubstr(R"(" data-kestrane-media-frame="">)"));
  // Without a source the poster stands in, at the element's client size and without its controls.
  EXPECT_THAT(html, HasSubstr(R"(<img id="poster" data-kestrane-current-time="0" width="300" height="150" alt="" )"
                              R"(data-kestrane-media="video" src=")" +
                              server.url("/poster.png") + R"(" data-kestrane-media-poster="">)"));
  // With neither data nor poster, the image takes its size from the element's style box (40 by 30)
  // and gets fallback id "0".
  EXPECT_THAT(html,
              HasSubstr(R"(<img id="bare" style="position:absolute; left:100px; top:1500px; width:40px; )"
                        R"(height:30px" data-kestrane-current-time="0" width="40" height="30" alt="" )"
                        R"(data-kestrane-media="video" data-kestrane-visual-fallback="0" data-kestrane-video="">)"));
  // A video with no box keeps its element and says why.
  EXPECT_THAT(html, HasSubstr(R"(<video id="hidden" style="display:none" data-kestrane-current-time="0"></video>)"));
  EXPECT_EQ(warning_codes(observation), std::vector<std::string>{"kestrane.video.empty_bounds"});
  EXPECT_EQ(observation.warnings[0].message, "The video bitmap has no visible capture bounds.");
  ASSERT_EQ(observation.visual_fallbacks.size(), 1u);
  // The one fallback record repeats the style box as strings: x 100, y 1500, 40 by 30.
  EXPECT_EQ(observation.visual_fallbacks[0],
            (collector_protocol::VisualFallback{"0", collector_protocol::VisualFallbackKind::Video, "100", "1500", "40",
                                                "30"}));

  // Positioning returns the same box and scrolls the page so that y 1500 can be shown, leaving
  // scrollY non-zero.
  CallOutcome position = page->evaluate("__kestraneCollector.call('positionVisualFallback', ['0'])");
  EXPECT_EQ(json::to_compact_string(position.value), R"({"x":"100","y":"1500","width":"40","height":"30"})");
  EXPECT_THAT(json::to_compact_string(page->evaluate("scrollY").value), Not("0"));
  // Every prepare starts a fresh registry, even one that is refused.
  ASSERT_EQ(page->prepare(options_with({{"maximumPayloadBytes", 0}})).exception, "");
  EXPECT_THAT(page->evaluate("__kestraneCollector.call('positionVisualFallback', ['0'])").exception,
              HasSubstr("visual fallback target is unavailable"));
}

// Canvases without a 2D context inside same-process frames get namespaced fallback ids in top-level
// document coordinates, and are positioned through their frames.
TEST_F(CollectorBrowserTest, VisualFallbacksOfInlineFramesArePositionedThroughTheirFrames) {
  // The canvas takes a bitmaprenderer context, so it has no 2D context to paint from and needs a
  // visual fallback.
  server.serve("/opaque",
               "<!doctype html><html><head></head><body style=\"margin:0\"><canvas id=\"opaque\" "
               "width=\"10\" height=\"10\" style=\"position:absolute; left:5px; top:7px\"></canvas>"
               "<script>document.getElementById('opaque').getContext('bitmaprenderer')</script></body></html>");
  // Each frame's canvas sits at (5, 7) inside its frame, so in top-level coordinates the fallbacks
  // land at (55, 67) and (305, 2007).
  constexpr const char* kFramesPage = R"html(<!doctype html><html><head></head><body style="margin:0; height:3000px">
<iframe src="/opaque" style="position:absolute; left:50px; top:60px; width:100px; height:100px; border:0"></iframe>
<iframe src="/opaque" style="position:absolute; left:300px; top:2000px; width:100px; height:100px; border:0"></iframe>
<canvas id="unseen" style="display:none"></canvas>
<script>document.getElementById('unseen').getContext('bitmaprenderer')</script>
</body></html>)html";
  collector_protocol::FrameObservation observation = observe_page("/frames", kFramesPage, options());
  using collector_protocol::VisualFallbackKind;
  // Fallback ids take the form inline-<frame index>-<fallback index in that frame>.
  EXPECT_EQ(observation.visual_fallbacks, (std::vector<collector_protocol::VisualFallback>{
                                              {"inline-0-0", VisualFallbackKind::Canvas, "55", "67", "10", "10"},
                                              {"inline-1-0", VisualFallbackKind::Canvas, "305", "2007", "10", "10"}}));
  EXPECT_THAT(observation.html, HasSubstr("data-kestrane-visual-fallback=&quot;inline-1-0&quot; "
                                          "data-kestrane-canvas=&quot;&quot;"));
  // The undisplayed top-level canvas keeps its element and adds only the canvas empty-bounds
  // warning.
  EXPECT_THAT(observation.html, HasSubstr("<canvas id=\"unseen\" style=\"display:none\"></canvas>"));
  EXPECT_EQ(warning_codes(observation), std::vector<std::string>{"kestrane.canvas.empty_bounds"});
  // Three frames: the top document and the two inlined /opaque children.
  EXPECT_EQ(observation.frames, 3u);

  // The far frame is positioned first, then the near one.
  for (const char* id : {"inline-1-0", "inline-0-0"}) {
    SCOPED_TRACE(id);
    CallOutcome position =
        page->evaluate(std::string("__kestraneCollector.call('positionVisualFallback', ['") + id + "'])");
    ASSERT_EQ(position.exception, "");
    // Character 7 of "inline-N-0" is the frame digit, so "inline-1-0" selects the second recorded
    // fallback.
    const collector_protocol::VisualFallback& recorded = observation.visual_fallbacks[id[7] - '0'];
    EXPECT_EQ(position.value,
              (json::Value(json::Object{{"x", recorded.x}, {"y", recorded.y}, {"width", "10"}, {"height", "10"}})));
  }
}

TEST_F(CollectorBrowserTest, HiddenElementsInTheBodyAreRemovedOnRequest) {
  constexpr const char* kHiddenPage = R"html(<!doctype html><html><head><title>kept</title></head><body>
<p id="shown" data-kestrane-scroll-left="5">shown</p><p id="gone" style="display:none">gone</p>
<div style="display:none"><span>inner</span></div>
<iframe id="f1" style="display:none" srcdoc="<p>first</p>"></iframe><iframe id="f2" srcdoc="<p>second</p>"></iframe>
</body></html>)html";
  struct Case {
    bool remove;
    std::vector<collector_protocol::FrameOwnerObservation> owners;
  };
  // Without removal, both iframes are child 0 and child 1 in both paths. With removal, #f1 is
  // gone, so #f2 is child 1 in the live page but child 0 in the snapshot.
  for (const Case& c : {Case{false, {{{0}, {0}}, {{1}, {1}}}}, Case{true, {{{1}, {0}}}}}) {
    SCOPED_TRACE(c.remove);
    collector_protocol::FrameObservation observation =
        observe_page("/hidden", kHiddenPage, options_with({{"removeHiddenElements", c.remove}}));
    // Removal leaves adjacent text nodes that a parse would merge, hence repair markers.
    const std::string html = without_markers(observation.html);
    // The title stays in both passes, because removal applies only inside the body.
    EXPECT_THAT(html, HasSubstr("<title>kept</title>"));        // display none, but not in the body
    EXPECT_THAT(html, HasSubstr("<p id=\"shown\">shown</p>"));  // a planted scroll mark is dropped
    EXPECT_THAT(html, HasSubstr("second"));
    // Each hidden item, including the undisplayed iframe, is absent exactly when removal was
    // requested.
    for (const char* hidden : {"id=\"gone\"", "<span>inner</span>", "id=\"f1\""}) {
      EXPECT_EQ(html.find(hidden) == std::string::npos, c.remove) << hidden;
    }
    EXPECT_EQ(observation.frame_owners, c.owners);
  }
}

}  // namespace
}  // namespace kestrane::chromium
