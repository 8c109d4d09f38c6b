// An encoded artifact opened in real Chromium: the state program runs under the artifact's own policy,
// scroll positions come back, captured form values show from the markup, the console stays free of
// policy violations and the page makes no request beyond its own document.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/bytes/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "chromium/transport/client.hpp"
#include "chromium/transport/test_support.hpp"
#include "chromium/transport/typed_commands.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "document/artifact/verify.hpp"
#include "document/serialize.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::document {
namespace {

namespace json = base::json;
using boost::asio::awaitable;
using chromium::CdpClient;

// The explicit length keeps the embedded NUL bytes, which the C-string constructor would stop at.
// The base64 text serves both as the img data URL and, decoded, as the manifest's embedded record,
// so both describe the same bytes.
const std::string kPixel = base::base64_encode(
    std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
                "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae"
                "B`\x82",
                70));

// The manifest declares two frames and a view state of "0", "800", which the test reads back as
// scrollX 0 and scrollY 800. The 5000px spacer makes the page tall enough to reach that offset.
// The box is 100px high around 1000px of content, so its scroll-top of 120 is reachable.
std::string artifact_page() {
  auto m = test::sample_manifest();
  m.frames = 2;
  m.view_state = {"0", "800"};
  auto pixel = base::base64_decode(kPixel);
  test::add_embedded(m, 1, std::string(pixel->begin(), pixel->end()), "image/png");
  const std::string frame =
      "<!DOCTYPE html><html data-kestrane-scroll-x=\"0\" data-kestrane-scroll-y=\"50\"><body style=\"margin:0\">"
      "<div style=\"height:2000px\">frame</div></body></html>";
  Document doc = Document::parse(
      "<!DOCTYPE html><html><head><title>artifact</title><style>body{margin:0}</style></head><body>"
      "<div id=box style=\"height:100px;overflow:auto\" data-kestrane-scroll-top=120><div style=\"height:1000px\">"
      "</div></div><form><input id=name value=Ada><textarea id=note>captured text</textarea>"
      "<input id=agree type=checkbox checked><select id=pick><option>a<option selected>b</select></form>"
      "<img id=pixel><iframe id=frame data-kestrane-frame-id=2></iframe><div style=\"height:5000px\"></div>"
      "</body></html>");
  // `src` and `srcdoc` are added after parsing, so the data URL and the frame markup become
  // attribute values rather than parsed markup. The frame's own scroll-y of 50 is what the test
  // expects inside the iframe.
  for (NodeId id : doc.walk()) {
    ElementData* e = doc.nodes[id].element();
    if (e == nullptr) continue;
    if (e->name.is_html("img")) e->attrs.push_back(html_attribute("src", "data:image/png;base64," + kPixel));
    if (e->name.is_html("iframe")) e->attrs.push_back(html_attribute("srcdoc", frame));
  }
  return test::encode_html(serialize_document(doc), m);
}

struct Opened {
  json::Value state;
  std::vector<std::string> requests;  // URLs of every network request the page started
  std::vector<std::string> console;   // log entries and exceptions
};

// Opens a blank target, attaches in flattened mode to get a session id, and subscribes to the
// navigation, activity and offline channels before any command that can produce events. It then
// enables the domains and navigates.
awaitable<model::Result<Opened>> open_artifact(const CdpClient& client, std::string url) {
  chromium::CreateTargetCommand create;
  create.url = "about:blank";
  KESTRANE_CO_TRY_ASSIGN(chromium::CreateTargetResult target, co_await client.execute(create, std::nullopt));
  json::Value attach = json::Object{{"targetId", target.target_id}, {"flatten", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value attached, co_await client.command("Target.attachToTarget", attach, std::nullopt));
  const std::string session = *attached["sessionId"].as_string();
  chromium::PageEvents events = client.page_events(session);
  chromium::CdpEventReceiver navigation = events.channels().navigation.subscribe();
  chromium::CdpEventReceiver activity = events.channels().activity.subscribe();
  chromium::CdpEventReceiver offline = events.channels().offline.subscribe();
  json::Value empty = json::Object{};
  for (const char* domain : {"Page.enable", "Network.enable", "Log.enable", "Runtime.enable"}) {
    KESTRANE_CO_TRY(co_await client.command(domain, empty, session));
  }
  json::Value navigate = json::Object{{"url", url}};
  KESTRANE_CO_TRY(co_await client.command("Page.navigate", navigate, session));
  // Waits for the load event. A failed receive, such as a lagging receiver, becomes a
  // cdp_event_lag error rather than a hang.
  while (true) {
    auto event = co_await navigation.recv();
    if (!event) co_return base::err(model::KestraneError("kestrane.browser.cdp_event_lag", event.error().text()));
    if (event.value().method_name() == "Page.loadEventFired") break;
  }
  // The state program's second pass runs on an animation frame after load.
  json::Value settle = json::Object{
      {"expression", "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100))))"},
      {"awaitPromise", true}};
  KESTRANE_CO_TRY(co_await client.command("Runtime.evaluate", settle, session));
  // Reads every checked value in one evaluation. `JSON.stringify` with returnByValue makes the
  // result a single string that is parsed below.
  json::Value read =
      json::Object{{"expression",
                    "JSON.stringify({x: scrollX, y: scrollY, box: document.getElementById('box').scrollTop,"
                    " frame: document.getElementById('frame').contentWindow.scrollY,"
                    " name: document.getElementById('name').value, note: document.getElementById('note').value,"
                    " agree: document.getElementById('agree').checked, pick: document.getElementById('pick').value,"
                    " pixel: document.getElementById('pixel').naturalWidth})"},
                   {"returnByValue", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value result, co_await client.command("Runtime.evaluate", read, session));
  Opened out;
  // Text that is not JSON becomes a cdp_shape error.
  auto state = json::parse(*result["result"]["value"].as_string());
  if (!state) co_return base::err(model::KestraneError("kestrane.browser.cdp_shape", state.error().text()));
  out.state = std::move(state).value();
  // Drains the activity channel without waiting; `try_recv` stops at the first result that is not
  // an event. Only requestWillBeSent entries are counted.
  while (true) {
    auto next = activity.try_recv();
    const auto* event = std::get_if<chromium::CdpEvent>(&next);
    if (event == nullptr) break;
    if (event->method_name() != "Network.requestWillBeSent") continue;
    // data: URLs are announced as requests too but never reach the network.
    const std::string& request = *event->params_value()["request"]["url"].as_string();
    if (!request.starts_with("data:")) out.requests.push_back(request);
  }
  // Log entries and uncaught exceptions both land in `console`, which the test expects to stay
  // empty.
  while (true) {
    auto next = offline.try_recv();
    const auto* event = std::get_if<chromium::CdpEvent>(&next);
    if (event == nullptr) break;
    if (event->method_name() == "Log.entryAdded") {
      const json::Value& entry = event->params_value()["entry"];
      out.console.push_back(entry["level"].as_string()->str() + ": " + entry["text"].as_string()->str());
    } else if (event->method_name() == "Runtime.exceptionThrown") {
      out.console.push_back("exception: " + json::to_compact_string(event->params_value()));
    }
  }
  co_return out;
}

// The fixture supplies `browser()`; `io` drives every `run_awaitable` call in the test.
class ArtifactBrowserTest : public kestrane::testing::ChromiumTest {
 protected:
  boost::asio::io_context io;
};

// `verify_static` must accept the artifact first. Serving it over HTTP lets the server's own
// request count confirm that nothing beyond the document was fetched.
TEST_F(ArtifactBrowserTest, OpensOfflineWithItsStateRestoredAndNoRequest) {
  const std::string artifact = artifact_page();
  ASSERT_TRUE(verify_static(artifact));
  kestrane::testing::HttpServer server;
  ASSERT_TRUE(server.start());
  server.serve("/artifact.html", artifact);
  const std::string url = server.url("/artifact.html");

  auto client = kestrane::testing::run_awaitable(io, CdpClient::connect(browser().websocket_url()));
  ASSERT_TRUE(client) << client.error().to_string();
  auto opened = kestrane::testing::run_awaitable(io, open_artifact(client.value(), url));
  ASSERT_TRUE(opened) << opened.error().to_string();
  const json::Value& s = opened->state;
  // y comes from the manifest's view state, box from data-kestrane-scroll-top, and frame from the
  // iframe document's own attribute.
  EXPECT_EQ(s["y"].as_double(), 800.0) << json::to_compact_string(s);
  EXPECT_EQ(s["x"].as_double(), 0.0);
  EXPECT_EQ(s["box"].as_double(), 120.0);
  EXPECT_EQ(s["frame"].as_double(), 50.0);
  EXPECT_EQ(*s["name"].as_string(), "Ada");
  EXPECT_EQ(*s["note"].as_string(), "captured text");
  EXPECT_EQ(s["agree"].as_bool(), true);
  EXPECT_EQ(*s["pick"].as_string(), "b");
  EXPECT_EQ(s["pixel"].as_double(), 1.0);  // the data: image rendered under the policy
  EXPECT_TRUE(opened->console.empty()) << ::testing::PrintToString(opened->console);
  // Only the document's own URL may appear; any fetched resource would add a URL here and a second
  // request at the server.
  EXPECT_EQ(opened->requests, std::vector<std::string>{url});
  EXPECT_EQ(server.requests().size(), 1u);
  // Closes the CDP connection and expects that to succeed.
  EXPECT_TRUE(kestrane::testing::run_awaitable(io, client.value().close()));
}

}  // namespace
}  // namespace kestrane::document
