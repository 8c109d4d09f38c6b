// The collector host against real Chromium: a real collector's round trip in small chunks, and pages
// that define their own `__kestraneCollector` answering with forged data.
#include "chromium/page/collector_host.hpp"

#include "base/json/writer.hpp"
#include "chromium/collector/collector_script.hpp"
#include "chromium/collector/host_checks.hpp"
#include "testing/chromium/page_browser_fixture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::page {

using kestrane::testing::run_awaitable;

namespace {

namespace json = base::json;
using test_fixture::PageFixture;

// A single capture id used by every test here. The page's "capture" mode answers the handshake
// with a different id.
const model::CaptureId kCapture = model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV").value();

// Bounds for a top-level frame, where only the chunk size varies. The budgets are wide enough that
// none of the pages served here reaches them.
browser::CollectionBounds bounds(std::uint64_t chunk_bytes) {
  browser::CollectionBounds b;
  b.maximum_chunk_bytes = chunk_bytes;
  b.remaining_nodes = 100000;
  b.remaining_payload_bytes = 1 << 20;
  b.remaining_frames = 4;
  b.frame_depth = 0;
  b.maximum_frame_depth = 4;
  return b;
}

// A stand-in collector that follows the protocol unless `mode` (the page's query) forges one thing.
constexpr const char* kForgedCollector = R"JS(
(function () {
  const mode = location.search.slice(1);
  const calls = [];
  const observation = {
    doctype: "html", html: "<html><body>forged</body></html>", requestedUrl: location.href, finalUrl: location.href,
    baseUrl: location.href, title: "", encoding: "UTF-8",
    viewport: { width: 1, height: 1, deviceScaleFactor: "1", scrollX: "0", scrollY: "0" },
    frames: 1, nodes: 3, subtreeNodes: 3, warnings: [], visualFallbacks: [], selection: { ranges: 0, nodes: 0 },
    frameOwners: mode === "owners" ? [{ originalPath: [0], retainedPath: [0] }, { originalPath: [0], retainedPath: [1] }] : [],
  };
  const bytes = new TextEncoder().encode(JSON.stringify(observation));
  const crcTable = [];
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crcTable.push(c >>> 0);
  }
  const crc32 = (data) => {
    let c = 0xffffffff;
    for (const b of data) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
  let chunkBytes = 0;
  window.__kestraneCollector = {
    calls,
    call: async function (method, args) {
      calls.push(method);
      if (method === "handshake") {
        const [captureId, host, requested, maximumChunkBytes] = args;
        return {
          protocol: { major: 1, minor: 5 },
          captureId: mode === "capture" ? "cap_01ARZ3NDEKTSV4RRFFQ69G5FAW" : captureId,
          hostBuildSha256: mode === "digest" ? "0".repeat(64) : host,
          collectorBuildSha256: "1".repeat(64),
          requestedCapabilities: mode === "capabilities" ? requested.slice(1) : requested.slice().reverse(),
          availableCapabilities: requested,
          maximumChunkBytes,
        };
      }
      if (method === "prepare") {
        const options = args[0];
        chunkBytes = options.maximumChunkBytes;
        if (mode === "limit-error") {
          return { type: "error", payload: { captureId: options.captureId, code: "kestrane.frame.nodes",
                   message: "frame exceeds its node limit", details: { attempted: 9, limit: 3 } } };
        }
        if (mode === "error-other-capture") {
          return { type: "error", payload: { captureId: "cap_01ARZ3NDEKTSV4RRFFQ69G5FAW", code: "kestrane.frame.nodes",
                   message: "x", details: {} } };
        }
        const digest = hex(await crypto.subtle.digest("SHA-256", bytes));
        const encodedBytes = mode === "overlong" ? options.maximumPayloadBytes + 1 : bytes.length;
        return { captureId: options.captureId, frameId: options.frameId,
                 chunks: Math.max(1, Math.ceil(encodedBytes / chunkBytes)), encodedBytes,
                 payloadSha256: mode === "payload-digest" ? "f".repeat(64) : digest };
      }
      if (method === "read") {
        const [captureId, frameId, sequence] = args;
        const total = Math.max(1, Math.ceil(bytes.length / chunkBytes));
        const slice = Array.from(bytes.subarray(sequence * chunkBytes, (sequence + 1) * chunkBytes));
        const payload = mode === "overlong-chunk" ? slice.concat([32]) : slice;
        return { captureId, frameId, sequence, total, payloadLength: payload.length,
                 payloadCrc32: (crc32(payload) ^ (mode === "crc" ? 1 : 0)) >>> 0, payload };
      }
      if (method === "acknowledge") return mode === "acknowledge" ? 1 : true;
      if (method === "release") return true;
      throw new TypeError("unknown method");
    },
  };
})();
)JS";

// Serves the pages these tests navigate to and reads the call log that the page-defined collector
// keeps.
class CollectorHostBrowserTest : public PageFixture {
 protected:
  // /page has a 200-character paragraph, so its payload spans many 64-byte chunks. /forged
  // installs window.__kestraneCollector before the body, and its query string selects the
  // behaviour.
  void SetUp() override {
    PageFixture::SetUp();
    // Stops before touching the server if the base fixture's setup failed fatally.
    if (HasFatalFailure()) return;
    server.serve("/page", "<!doctype html><title>t</title><body><p>" + std::string(200, 'x') + "</p></body>");
    server.serve("/forged", std::string("<!doctype html><script>") + kForgedCollector + "</script><body>forged</body>");
  }
  // Returns the method names the page's collector logged, in call order. Only the /forged page
  // defines calls, so this is used only with that page.
  std::vector<std::string> calls(ChromiumPage& page) {
    auto value = run_awaitable(io, page.evaluate("__kestraneCollector.calls"));
    std::vector<std::string> out;
    for (const json::Value& each : *value.value().as_array()) out.push_back(*each.as_string());
    return out;
  }
};

// Covers the real collector end to end: the handshake echoes, a multi-chunk transfer, the release,
// and the node-limit refusal.
TEST_F(CollectorHostBrowserTest, RealCollectorRoundTripInSmallChunks) {
  ChromiumPage& page = open_page(false, true);
  ASSERT_TRUE(navigate(page, server.url("/page")));
  // The echoed host digest must equal host_build_digest(). The collector's own build digest must
  // equal the one reported by collector_build_digest().
  auto handshake = run_awaitable(io, probe_collector_handshake(page, page.session_id(), kCapture, 64));
  ASSERT_TRUE(handshake) << handshake.error().to_string();
  EXPECT_EQ(handshake.value().collector_build_sha256.to_hex(), collector_build_digest());
  EXPECT_EQ(handshake.value().host_build_sha256, host_build_digest());

  // Frame id 7 is reused by the describe call below, which must find nothing once the payload has
  // been released.
  auto observed = run_awaitable(io, observe_frame(page, page.session_id(), model::FrameId{7}, kCapture, bounds(64),
                                                  model::policy::ContentPolicy{}));
  ASSERT_TRUE(observed) << observed.error().to_string();
  // More than 256 bytes means the transfer used more than four 64-byte chunks.
  EXPECT_GT(observed.value().payload_bytes, 64u * 4);
  EXPECT_NE(observed.value().observation.html.find(std::string(200, 'x')), std::string::npos);
  EXPECT_EQ(observed.value().observation.final_url, server.url("/page"));
  // Released: the stored payload is gone.
  json::Value describe = json::Array{json::Value(kCapture.str()), json::Value(7)};
  auto described = run_awaitable(io, page.collector_call_in_session(page.session_id(), "describe", describe));
  EXPECT_FALSE(described && described.value().is_object() && described.value().get("encodedBytes"));

  // One node over kMaximumObservationNodes. The refusal must carry the maximum as its limit
  // detail.
  browser::CollectionBounds too_many = bounds(64);
  too_many.remaining_nodes = 1'000'001;
  auto refused = run_awaitable(io, observe_frame(page, page.session_id(), model::FrameId{7}, kCapture, too_many,
                                                 model::policy::ContentPolicy{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.str(), "kestrane.input.limit");
  EXPECT_EQ(*refused.error().detail("limit"), json::Value(1000000));
}

// Checks that closed roots declared in markup are recorded by the collectors that hold them, and
// that page script cannot record roots itself.
TEST_F(CollectorHostBrowserTest, ClosedRootsTheParserDeclaredAreHandedToTheirCollectors) {
  // Closed roots declared in markup: one under 300 nested elements (deeper than one description reaches),
  // one nested inside it, one in a same-process frame; an open root is left to the collector itself.
  std::string deep;
  // These 300 opening divs and the matching 300 closing divs below wrap the section that holds the
  // outer closed root.
  for (int i = 0; i < 300; ++i) deep += "<div>";
  deep +=
      "<section><template shadowrootmode=\"closed\"><p>deep closed</p><div><template shadowrootmode=\"closed\">"
      "<p>nested closed</p></template></div></template></section>";
  for (int i = 0; i < 300; ++i) deep += "</div>";
  server.serve("/closed",
               "<!doctype html><body><div id=\"o\"><template shadowrootmode=\"open\"><p>open</p></template>"
               "</div><iframe srcdoc='<div><template shadowrootmode=\"closed\"><p>framed closed</p>"
               "</template></div>'></iframe>" +
                   deep + "</body>");
  ChromiumPage& page = open_page(false, true);
  ASSERT_TRUE(navigate(page, server.url("/closed")));
  // Expects exactly three: the deep root, the root nested in it and the framed root. The open root
  // is not counted because only closed roots are handed over.
  auto recorded = run_awaitable(io, record_closed_shadow_roots(page, page.session_id()));
  ASSERT_TRUE(recorded) << recorded.error().to_string();
  EXPECT_EQ(recorded.value(), 3u);

  // With 64 KiB chunks, the observed HTML must contain the text from each closed root and from the
  // open root.
  auto observed = run_awaitable(io, observe_frame(page, page.session_id(), model::FrameId{1}, kCapture, bounds(1 << 16),
                                                  model::policy::ContentPolicy{}));
  ASSERT_TRUE(observed) << observed.error().to_string();
  const std::string& html = observed.value().observation.html;
  for (const char* text : {"deep closed", "nested closed", "framed closed", "open"}) {
    EXPECT_NE(html.find(text), std::string::npos) << text;
  }
  // The page itself can hand over nothing but its own closed roots.
  auto refused = run_awaitable(
      io, page.evaluate("[document.body, document.getElementById('o').shadowRoot, {}].map((x) => {"
                        " try { __kestraneCollector.call('recordClosedShadowRoot', [x]); return 'recorded'; }"
                        " catch (e) { return 'refused'; } }).join()"));
  // An element, an open shadow root and a plain object must each throw when page script passes
  // them to recordClosedShadowRoot, so the joined result is three "refused".
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_EQ(refused.value(), json::Value("refused,refused,refused"));
}

// Each mode of the /forged page breaks one rule, and the host must fail with the matching code and
// message prefix.
TEST_F(CollectorHostBrowserTest, ForgedAnswersFailWithTheirCodes) {
  ChromiumPage& page = open_page(false, false);
  struct Case {
    const char* mode;
    const char* code;
    const char* message;  // prefix
    bool released;
  };
  // Each case gives the mode, the expected code, a message prefix and whether release was the last
  // call. An empty prefix matches any message. Modes caught in the handshake, the prepare or the
  // plan expect false; modes caught during chunk reading or parsing expect true.
  const Case cases[] = {
      {"faithful", nullptr, nullptr, true},
      {"digest", "kestrane.collector.protocol_shape", "collector handshake did not echo the host build digest", false},
      {"capture", "kestrane.collector.protocol_shape", "collector handshake belongs to another capture", false},
      {"capabilities", "kestrane.collector.protocol_shape", "collector handshake changed the requested capabilities",
       false},
      {"overlong", "kestrane.collector.payload_limit", "", false},
      {"overlong-chunk", "kestrane.collector.chunk_limit", "", true},
      {"crc", "kestrane.collector.chunk_checksum", "", true},
      {"payload-digest", "kestrane.collector.payload_checksum", "", true},
      {"acknowledge", "kestrane.collector.protocol_shape", "collector did not acknowledge a consumed chunk", true},
      {"owners", "kestrane.collector.protocol_shape", "collector frame owner paths must be unique", true},
      {"limit-error", "kestrane.frame.nodes", "frame exceeds its node limit", false},
      {"error-other-capture", "kestrane.collector.protocol_shape",
       "collector error response belongs to another capture", false},
  };
  // Each case navigates again, so the script reinstalls the collector with an empty call log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(navigate(page, server.url(std::string("/forged?") + c.mode)));
    // 16-byte chunks split the observation across many reads, so the checks on each chunk and on
    // acknowledgements run more than once.
    auto observed = run_awaitable(io, observe_frame(page, page.session_id(), model::FrameId{1}, kCapture, bounds(16),
                                                    model::policy::ContentPolicy{}));
    // The faithful case returns the requested capabilities reversed and still succeeds, so the
    // handshake comparison does not depend on their order.
    if (c.code == nullptr) {
      ASSERT_TRUE(observed) << observed.error().to_string();
      EXPECT_EQ(observed.value().observation.html, "<html><body>forged</body></html>");
    } else {
      ASSERT_FALSE(observed);
      EXPECT_EQ(observed.error().code.str(), c.code);
      EXPECT_EQ(observed.error().message.substr(0, std::strlen(c.message)), c.message) << observed.error().message;
    }
    // Whether release was sent is read from the collector's own log: it must be the last call
    // exactly when the case expects a release.
    std::vector<std::string> seen = calls(page);
    EXPECT_EQ(!seen.empty() && seen.back() == "release", c.released)
        << json::to_compact_string(json::Value(seen.size()));
  }
}

}  // namespace
}  // namespace kestrane::chromium::page
