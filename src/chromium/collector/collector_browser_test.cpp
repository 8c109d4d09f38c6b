// The in-page collector in headless Chromium: what a snapshot carries from a live page, its limits,
// and the chunked transfer through the host's assembler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chromium/collector/collector_test_support.hpp"
#include "testing/chromium.hpp"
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
  Element.prototype.getAttribute = function () { return 'patched'; };
  Object.defineProperty(HTMLInputElement.prototype, 'value', {get() { return 'patched value'; }, set() {}});
  Object.defineProperty(Node.prototype, 'firstChild', {get() { return null; }});
  String.prototype.charCodeAt = function () { return 65; };
  Object.prototype.toJSON = function () { return 'patched toJSON'; };
});
</script>
</body></html>)html";

constexpr const char* kChildPage = R"html(<!doctype html><html><head></head><body>
<input id="inner" value="child markup"><canvas id="childpaint" width="4" height="4"></canvas>
<script>document.getElementById('inner').value = 'child typed';</script></body></html>)html";

// The HTML without its repair markers (present when repair data was written).
std::string without_markers(std::string html) {
  const std::string marker = " data-kestrane-node=\"";
  for (std::size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at)) {
    html.erase(at, html.find('"', at + marker.size()) + 1 - at);
  }
  return html;
}

class CollectorBrowserTest : public kestrane::testing::ChromiumTest {
 protected:
  void SetUp() override {
    kestrane::testing::ChromiumTest::SetUp();
    ASSERT_TRUE(server.start());
    server.serve("/fidelity", kFidelityPage);
    server.serve("/child", kChildPage);
    server.serve("/plain", "<!doctype html><html><head><title>plain</title></head><body><p id=a>one</p>"
                           "<p id=b>two</p><canvas id=big width=2000 height=2000></canvas></body></html>");
    page.emplace(io, browser().websocket_url());
  }

  json::Value options(std::uint64_t chunk_bytes = 65536) {
    return collector_test::prepare_options(capture, 7, chunk_bytes);
  }

  // Prepares with `options` and reads the observation back in chunks of `chunk_bytes`.
  protocol::FrameObservation observe(const json::Value& prepare, std::uint64_t chunk_bytes) {
    CallOutcome prepared = page->prepare(prepare);
    EXPECT_EQ(prepared.exception, "");
    EXPECT_EQ(prepared.value["type"], json::Value()) << json::to_compact_string(prepared.value);
    auto payload = page->transfer(capture, 7, chunk_bytes);
    if (auto* failure = std::get_if<std::string>(&payload)) {
      ADD_FAILURE() << *failure;
      return {};
    }
    auto observation = protocol::frame_observation_from_payload(std::get<std::vector<std::uint8_t>>(payload));
    if (!observation) {
      ADD_FAILURE() << observation.error().to_string();
      return {};
    }
    return std::move(observation).value();
  }

  boost::asio::io_context io;
  kestrane::testing::HttpServer server;
  std::optional<PageWithCollector> page;
  model::CaptureId capture = model::CaptureId::generate(std::chrono::system_clock::now());
};

TEST_F(CollectorBrowserTest, SnapshotCarriesLiveStateDespitePatchedBuiltIns) {
  ASSERT_TRUE(page->navigate(server.url("/fidelity")));
  // Small chunks: the payload crosses many chunk boundaries, each checked by CRC and the whole by SHA-256.
  protocol::FrameObservation observation = observe(options(1000), 1000);
  const std::string html = without_markers(observation.html);

  EXPECT_EQ(observation.title, "Fidelity \xF0\x9F\x98\x80");
  EXPECT_EQ(observation.doctype, "<!DOCTYPE html>");
  EXPECT_EQ(observation.final_url, server.url("/fidelity"));
  EXPECT_THAT(html, HasSubstr(R"(<input id="typed" value="typed by script">)"));
  EXPECT_THAT(html, HasSubstr(R"(<input id="secret" type="password">)"));
  EXPECT_THAT(html, Not(HasSubstr("value=\"hunter2\"")));
  EXPECT_THAT(html, HasSubstr(R"(<input id="box" type="checkbox" value="on" checked="">)"));
  EXPECT_THAT(html, HasSubstr(R"(<option value="a">A</option><option value="b" selected="">B</option>)"));
  EXPECT_THAT(html, HasSubstr(R"(<template shadowrootmode="open" data-kestrane-shadow-mode="closed">)"
                              R"(<span class="inside">closed content</span></template>)"));
  EXPECT_THAT(html, HasSubstr(R"(<img id="paint" width="20" height="10" aria-label="drawing" alt="drawing" )"
                              R"(src="data:image/png;base64,iVBORw0KGgo)"));
  EXPECT_THAT(html, HasSubstr(R"(data-kestrane-canvas="")"));
  EXPECT_THAT(html, Not(HasSubstr("<canvas id=\"paint\"")));
  EXPECT_THAT(html, HasSubstr(R"(<style id="empty">.used { color: rgb(1, 2, 3); }</style>)"));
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
  EXPECT_EQ(observation.frames, 2u);
  EXPECT_GT(observation.subtree_nodes, observation.nodes);
  ASSERT_EQ(observation.frame_owners.size(), 1u);
  EXPECT_EQ(observation.frame_owners[0].original_path, std::vector<std::uint32_t>{0});
  EXPECT_EQ(observation.frame_owners[0].retained_path, std::vector<std::uint32_t>{0});
  ASSERT_EQ(observation.warnings.size(), 1u);
  EXPECT_EQ(observation.warnings[0].code, "kestrane.form.password_redacted");
  EXPECT_EQ(observation.warnings[0].message, "A password value was redacted.");

  // The policy that keeps passwords gets the typed value and no warning.
  json::Value keep = options();
  keep.as_object()->insert_or_assign("preservePasswordValues", true);
  protocol::FrameObservation kept = observe(keep, 65536);
  EXPECT_THAT(without_markers(kept.html), HasSubstr(R"(<input id="secret" type="password" value="hunter2">)"));
  EXPECT_TRUE(kept.warnings.empty());
}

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
    auto message = protocol::collector_message_from_value(outcome.value);
    ASSERT_TRUE(message) << json::to_compact_string(outcome.value);
    auto* reply = std::get_if<protocol::CollectorErrorResponse>(&message.value());
    ASSERT_NE(reply, nullptr) << json::to_compact_string(outcome.value);
    EXPECT_EQ(outcome.value["payload"]["code"], json::Value(c.code));
    EXPECT_EQ(outcome.value["payload"]["captureId"], json::Value(capture.str()));
    if (!c.details.is_null()) {
      EXPECT_EQ(outcome.value["payload"]["details"], c.details);
    }
  }
  // Nothing was stored by a refused prepare.
  EXPECT_THAT(page->call(protocol::CollectorCommand::describe(capture, model::FrameId{7})).exception,
              HasSubstr("observation is not prepared"));
  json::Value zero_chunks = options(0);
  EXPECT_THAT(page->prepare(zero_chunks).exception, HasSubstr("maximumChunkBytes must be a positive safe integer"));
}

TEST_F(CollectorBrowserTest, ScopesReleaseAndInstallation) {
  ASSERT_TRUE(page->navigate(server.url("/plain")));
  json::Value selected = options();
  selected.as_object()->insert_or_assign("selector", "#b");
  protocol::FrameObservation scoped = observe(selected, 65536);
  EXPECT_THAT(scoped.html, HasSubstr("<p id=\"b\">two</p>"));
  EXPECT_THAT(scoped.html, Not(HasSubstr("one")));
  EXPECT_THAT(scoped.html, Not(HasSubstr("data-kestrane-node")));

  // Reading past the end, or with a sequence that is not a whole number, throws; release is idempotent.
  model::FrameId frame{7};
  EXPECT_THAT(page->call(protocol::CollectorCommand::read(capture, frame, 1)).exception,
              HasSubstr("RangeError: observation chunk is unavailable"));
  EXPECT_THAT(page->evaluate("__kestraneCollector.call('read', ['" + capture.str() + "', 7, 0.5])").exception,
              HasSubstr("observation chunk is unavailable"));
  EXPECT_EQ(page->call(protocol::CollectorCommand::release(capture, frame)).exception, "");
  EXPECT_EQ(page->call(protocol::CollectorCommand::release(capture, frame)).exception, "");
  EXPECT_THAT(page->call(protocol::CollectorCommand::read(capture, frame, 0)).exception,
              HasSubstr("observation chunk is unavailable"));

  // A second evaluation of the program fails at the global and leaves the first collector working.
  std::string again = json::to_compact_string(json::Value(std::string(collector_script())));
  EXPECT_THAT(page->evaluate("(0, eval)(" + again + ")").exception, HasSubstr("__kestraneCollector"));
  CallOutcome handshake = page->evaluate("__kestraneCollector.call('handshake', ['c', 'h', ['none'], 9])");
  ASSERT_EQ(handshake.exception, "");
  EXPECT_EQ(handshake.value["collectorBuildSha256"], json::Value(std::string(collector_build_digest())));
  EXPECT_EQ(handshake.value["requestedCapabilities"], json::Value(json::Array{"none"}));
  EXPECT_THAT(page->evaluate("__kestraneCollector.call('nothing', [])").exception,
              HasSubstr("collector method is unavailable"));

  // Freezing twice keeps one style element and restores its text.
  ASSERT_EQ(page->evaluate("__kestraneCollector.call('freeze', [])").exception, "");
  ASSERT_EQ(page->evaluate("document.querySelector('style[data-kestrane-freeze]').textContent = ''; "
                           "__kestraneCollector.call('freeze', [])").exception, "");
  CallOutcome styles = page->evaluate(
      "[document.querySelectorAll('style[data-kestrane-freeze]').length, "
      "document.querySelector('style[data-kestrane-freeze]').textContent.length]");
  EXPECT_EQ(json::to_compact_string(styles.value), "[1,119]");
}

}  // namespace
}  // namespace kestrane::chromium
