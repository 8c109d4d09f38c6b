// End-to-end captures: the engine's default pipeline over Debian's Chromium, pages served from
// 127.0.0.1 and localhost by the test server.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/bytes/sha256.hpp"
#include "core/capture_service/capture.hpp"
#include "core/engine/kestrane.hpp"
#include "core/pipeline/offline_verification.hpp"
#include "document/artifact/inspect.hpp"
#include "document/artifact/verify.hpp"
#include "model/error/error.hpp"
#include "model/policy/profile.hpp"
#include "testing/chromium.hpp"
#include "testing/core/test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/capture_fixture.hpp"
#include "tests/e2e/e2e_support.hpp"

namespace kestrane::e2e {
namespace {

// Captures the richest page under the default profile and checks it from four sides: the receipt
// against the bytes on disk, the manifest carried inside the artifact, the order of the progress
// events, and a pixel comparison of the offline artifact with the live page.
TEST_F(CaptureE2eTest, FidelityPageIsCapturedVerifiedAndLooksTheSame) {
  const fs::path destination = out / "fidelity.html";
  const CaptureRequest request = request_for(server.url("/fidelity.html"), "default", destination);
  // The Run holds the receipt or the error in result, and the event type names in types; the test
  // reads types in order, so later position checks depend on that order.
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const model::CaptureReceipt& receipt = *run.result;

  // The receipt's digest is the file's.
  const std::string bytes = testing::read_file(destination);
  // std::get throws if the artifact is not the File alternative; gtest reports the exception as a
  // failure of this test.
  const auto& file = std::get<model::ReceiptArtifact::File>(receipt.artifact.value);
  // The digest is computed from the file read back from disk, so the receipt must describe what
  // was actually written, not an earlier in-memory form.
  EXPECT_EQ(file.sha256, model::ContentDigest(base::sha256(bytes)));
  EXPECT_EQ(file.bytes, bytes.size());
  EXPECT_EQ(receipt.verification.mode, model::policy::VerificationMode::Offline);
  // Only the finished artifact may sit in the output directory; a staged or temporary file left
  // behind would raise the count above one.
  EXPECT_EQ(entries(out.path()), 1u) << "no staged leftovers";

  // The manifest lists every resource, each embedded one with its digest.
  auto manifest = document::inspect_html(bytes);
  // The manifest is parsed out of the artifact's own bytes, so every check below reads what a
  // later reader of the file would see.
  ASSERT_TRUE(manifest) << manifest.error();
  // A lower bound, not an exact count: the page must yield at least four frames.
  EXPECT_GE(manifest->frames, 4u);
  // Every resource the capture discovered has a record, so nothing is silently dropped between
  // discovery and the manifest.
  EXPECT_EQ(manifest->resource_records.size(), manifest->resources.discovered);
  std::set<std::string> embedded;
  for (const auto& record : manifest->resource_records) {
    // get_if yields null for a record whose outcome is not embedded; the continue below then skips
    // the digest checks, so a failed record gives one readable failure listing the failed records
    // instead of a null dereference.
    const auto* outcome = std::get_if<model::EmbeddedOutcome>(&record.outcome.value);
    EXPECT_NE(outcome, nullptr) << failed_records(*manifest);
    if (!outcome) continue;
    // A SHA-256 digest is 32 bytes, hence 64 hex characters.
    EXPECT_EQ(outcome->digest.to_hex().size(), 64u);
    // Rejects the default-constructed digest, so a record holding a placeholder instead of a real
    // hash fails.
    EXPECT_NE(outcome->digest, model::ContentDigest());
    embedded.insert(fs::path(record.requested_url.str()).filename().string());
  }
  // Linked stylesheets arrive inlined by the collector; what they reference is resolved as resources.
  for (const char* name : {"imported.css", "font.ttf", "bg.png", "pic.svg", "lazy.png"})
    EXPECT_TRUE(embedded.count(name)) << name << " is missing from the manifest";
  // With every record embedded, the embedded counter must equal the number of records; a mismatch
  // means the counters and the records disagree.
  EXPECT_EQ(manifest->resources.embedded, manifest->resource_records.size());
  // Text written by script, text from frames nested two levels deep and text from an inline frame
  // must all be in the artifact.
  EXPECT_NE(bytes.find("typed by script"), std::string::npos);
  EXPECT_NE(bytes.find("nested two levels"), std::string::npos);
  EXPECT_NE(bytes.find("inline frame"), std::string::npos);
  // blob: URLs only resolve inside the browsing session that made them, so none may survive in the
  // file.
  EXPECT_EQ(bytes.find("src=\"blob:"), std::string::npos);

  // Events in the order of the stages.
  const std::vector<std::string> milestones = {"capture.started",   "browser.ready",        "navigation.started",
                                               "readiness.changed", "frame.collected",      "transform.started",
                                               "artifact.encoding", "verification.started", "capture.succeeded"};
  // Keeps the milestones in order and folds consecutive repeats into one: types capture.started,
  // frame.collected, frame.collected, transform.started gives capture.started, frame.collected,
  // transform.started. A milestone that comes back after another one would appear twice and break
  // the equality.
  std::vector<std::string> seen;
  for (const auto& type : run.types)
    if (std::find(milestones.begin(), milestones.end(), type) != milestones.end() &&
        (seen.empty() || seen.back() != type))
      seen.push_back(type);
  EXPECT_EQ(seen, milestones);
  // Resource discovery must happen, and must fall after the page became ready and before the
  // transform began; comparing iterators into one vector compares positions.
  const auto first_resource = std::find(run.types.begin(), run.types.end(), "resource.discovered");
  ASSERT_NE(first_resource, run.types.end());
  EXPECT_LT(std::find(run.types.begin(), run.types.end(), "readiness.changed"), first_resource);
  EXPECT_GT(std::find(run.types.begin(), run.types.end(), "transform.started"), first_resource);
  // The terminal event closes the stream; nothing may be emitted after success.
  EXPECT_EQ(run.types.back(), "capture.succeeded");

  expect_offline_silence(bytes, request);

  // The artifact offline looks like the live page.
  ScreenshotOptions shot{kViewportWidth, kViewportHeight, {"--virtual-time-budget=5000"}};
  auto live = screenshot(server.url("/fidelity.html"), shot);
  ASSERT_TRUE(live) << live.error();
  // The server is stopped before the offline shot, so anything the artifact fails to hold cannot
  // be fetched again and shows as differing pixels.
  server.stop();
  auto offline = screenshot("file://" + destination.string(), shot);
  ASSERT_TRUE(offline) << offline.error();
  // The share of pixels that differ between the two images, with 24 passed as the comparison's
  // tolerance argument; under 1 % counts as looking the same.
  const double share = differing_pixel_share(*live, *offline, 24);
  EXPECT_LT(share, 0.01) << share * 100 << " % of the pixels differ";
  // Records the measured percentage as a test property in the gtest report, so the margin is
  // visible even when the test passes.
  RecordProperty("differing_pixel_percent", std::to_string(share * 100));
}

// One broken page captured twice: the default profile keeps the artifact with warnings, the strict
// profile refuses it and leaves nothing behind.
TEST_F(CaptureE2eTest, FailingSubresourcesWarnUnderDefaultAndFailUnderStrict) {
  // Each capture gets pages and images of its own.
  for (const std::string run : {"default", "strict"}) {
    // The profile name is part of each path, so the URLs checked below show which capture asked
    // for them. The 404 and the 503 are two different failing statuses that must both give a
    // status warning.
    server.serve("/gone-" + run + ".png", testing::HttpReply::text("missing", "text/plain", 404));
    server.serve("/busy-" + run + ".png", testing::HttpReply::text("busy", "text/plain", 503));
    server.serve("/broken-" + run + ".html",
                 "<!doctype html><html><head></head><body><p>partial page</p><img src=\"/gone-" + run +
                     ".png\" alt=\"\"><img src=\"/busy-" + run + ".png\" alt=\"\"></body></html>");
  }

  // Only the default capture writes into out; the strict one gets a directory of its own further
  // down.
  const fs::path kept = out / "default.html";
  const CaptureRequest warned = request_for(server.url("/broken-default.html"), "default", kept);
  Run run = capture(warned);
  ASSERT_TRUE(run.result) << run.result.error();
  // Collects every warning code, and the URL of each warning that names one, for the checks below.
  std::vector<std::string> codes;
  std::set<std::string> named;
  for (const auto& warning : run.result->warnings) {
    codes.push_back(warning.code);
    if (warning.url) named.insert(warning.url->str());
  }
  // std::count returns a signed difference type, compared here with two: one warning for the 404
  // image and one for the 503 image.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "kestrane.resource.status"), 2) << ::testing::PrintToString(codes);
  // Each warning names its resource, as the manifest's record does.
  EXPECT_EQ(named, (std::set<std::string>{server.url("/gone-default.png"), server.url("/busy-default.png")}));
  // Each warning in the result is also announced as one event of type warning; the cast matches
  // the signed type std::count returns.
  EXPECT_EQ(std::count(run.types.begin(), run.types.end(), "warning"), static_cast<long>(codes.size()));
  const std::string bytes = testing::read_file(kept);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  // The kept artifact records both images as failed in its manifest.
  EXPECT_EQ(manifest->resources.failed, 2u) << failed_records(*manifest);
  expect_offline_silence(bytes, warned);

  // A fresh directory, so the entry count of zero checked below concerns the strict run alone and
  // is not disturbed by the default artifact in out.
  testing::TempDir strict_dir{"kestrane-e2e-strict-"};
  const fs::path refused = strict_dir / "strict.html";
  Run strict = capture(request_for(server.url("/broken-strict.html"), "strict", refused));
  ASSERT_FALSE(strict.result);
  // The strict failure carries the same code the default run gave as a warning.
  EXPECT_EQ(strict.result.error().code, "kestrane.resource.status") << strict.result.error().to_json();
  // No artifact is left to look into: the failure itself says which resource it was.
  const base::json::Value* url = strict.result.error().detail("url");
  ASSERT_TRUE(url != nullptr && url->as_string() != nullptr) << strict.result.error().to_json();
  // Either image is accepted, since the test does not fix which of the two failures is reported.
  EXPECT_TRUE(url->as_string()->str() == server.url("/gone-strict.png") ||
              url->as_string()->str() == server.url("/busy-strict.png"))
      << strict.result.error().to_json();
  // The capture ends on a failure event, with nothing emitted after it.
  EXPECT_EQ(strict.types.back(), "capture.failed");
  EXPECT_EQ(entries(strict_dir.path()), 0u) << "nothing at the destination, no staged leftovers";
}

// A page using one SVG symbol from a separate file and one from its own markup: the external one
// must be reported, as a warning under default and as the failure under strict.
TEST_F(CaptureE2eTest, SvgIconsUsedFromAnotherFileAreReportedMissing) {
  // The browser draws a use element's external reference only from a same-origin file, never from the
  // data: URL an artifact would hold: the icon cannot survive, and the capture must say so.
  server.serve("/sprite.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\"><symbol id=\"star\" viewBox=\"0 0 10 10\">"
               "<path d=\"M5 0L6 4L10 4L7 6L8 10L5 7L2 10L3 6L0 4L4 4Z\"/></symbol></svg>",
               "image/svg+xml");
  // The second svg references #dot within the same page; that reference must survive and raise no
  // warning.
  server.serve(
      "/icons.html",
      "<!doctype html><html><head></head><body><svg width=\"40\" height=\"40\"><use href=\"/sprite.svg#star\"/>"
      "</svg><svg width=\"40\" height=\"40\"><defs><circle id=\"dot\" cx=\"20\" cy=\"20\" r=\"9\"/></defs>"
      "<use href=\"#dot\"/></svg></body></html>");
  // The fragment is part of the URL the warning and the error must name.
  const std::string sprite = server.url("/sprite.svg#star");

  const CaptureRequest warned = request_for(server.url("/icons.html"), "default", out / "icons.html");
  Run run = capture(warned);
  ASSERT_TRUE(run.result) << run.result.error();
  // Exactly one warning: the in-page #dot reference adds none.
  ASSERT_EQ(run.result->warnings.size(), 1u);
  EXPECT_EQ(run.result->warnings[0].code, "kestrane.resource.rewrite");
  // The warning URL is compared as a RedactedUrl built from the same string, fragment included.
  EXPECT_EQ(run.result->warnings[0].url, model::RedactedUrl(sprite));
  const std::string bytes = testing::read_file(out / "icons.html");
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  // The sprite appears in the manifest as one failed record.
  EXPECT_EQ(manifest->resources.failed, 1u) << failed_records(*manifest);
  EXPECT_NE(bytes.find("href=\"#dot\""), std::string::npos) << "a reference into the page itself stays";
  expect_offline_silence(bytes, warned);

  testing::TempDir strict_dir{"kestrane-e2e-sprite-"};
  // Under strict the same page fails, naming the sprite URL, and its own directory stays empty.
  Run strict = capture(request_for(server.url("/icons.html"), "strict", strict_dir / "icons.html"));
  ASSERT_FALSE(strict.result);
  EXPECT_EQ(strict.result.error().code, "kestrane.resource.rewrite") << strict.result.error().to_json();
  const base::json::Value* url = strict.result.error().detail("url");
  ASSERT_TRUE(url != nullptr && url->as_string() != nullptr) << strict.result.error().to_json();
  EXPECT_EQ(url->as_string()->str(), sprite);
  EXPECT_EQ(entries(strict_dir.path()), 0u);
}

// An SVG file shown as a page, in frames and in object and embed elements: the artifact is HTML, so the
// SVG document becomes the body of one and must look as the browser showed it, its script's work kept and
// the script gone. The styled file has an XML prolog, a DTD, CDATA sections and an xml-stylesheet sheet.
TEST_F(CaptureE2eTest, SvgDocumentsAreCapturedAsTheBrowserShowsThem) {
  testing::HttpServer other;  // localhost: another site, so its frame has a target of its own
  // The second server is reached as localhost below, so its frame is another site than the page at
  // 127.0.0.1.
  ASSERT_TRUE(other.start());
  const std::string plain =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"60\"><rect width=\"120\" height=\"60\"/></svg>";
  // The script's comparison sits inside CDATA, so its < and && need no escaping; the artifact must
  // keep the circle the script adds while dropping the script and every CDATA marker.
  const std::string styled = R"(<?xml version="1.0" encoding="UTF-8"?>
<?xml-stylesheet type="text/css" href="/svg.css"?>
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 100"><title>Styled drawing</title>
<style><![CDATA[ .warm { fill: #c0392b } text { font: 14px sans-serif } ]]></style>
<rect class="warm" x="10" y="10" width="80" height="50"/><rect class="cool" x="100" y="10" width="40" height="50"/>
<text x="10" y="85">a &amp; b &lt; c</text>
<script><![CDATA[
  const circle = document.createElementNS("http://www.w3.org/2000/svg", "circle");
  circle.setAttribute("id", "drawn-by-script");
  circle.setAttribute("cx", "170"); circle.setAttribute("cy", "35"); circle.setAttribute("r", "20");
  circle.setAttribute("fill", "#27ae60");
  if (1 < 2 && true) document.documentElement.appendChild(circle);
]]></script></svg>)";
  // Both servers serve the same files, so the root-relative /svg.css inside styled.svg resolves on
  // whichever origin loaded it.
  for (testing::HttpServer* each : {&server, &other}) {
    each->serve("/plain.svg", plain, "image/svg+xml");
    each->serve("/styled.svg", styled, "image/svg+xml");
    each->serve("/svg.css", ".cool { fill: #2980b9 }", "text/css");
  }
  // A sheet of another origin: its rules are out of the collector's reach, so the resolver fetches it,
  // unless the document's policy kept the browser from applying it.
  testing::HttpReply foreign;
  foreign.content_type = "image/svg+xml";
  // The stylesheet instruction names the sheet on the localhost server, another origin than the
  // page at 127.0.0.1.
  foreign.body = "<?xml-stylesheet type=\"text/css\" href=\"" + other.url("/svg.css", "localhost") +
                 "\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 100\">"
                 "<rect class=\"cool\" x=\"10\" y=\"10\" width=\"180\" height=\"80\"/></svg>";
  // The two SVG routes share one body; the second is registered after the Content-Security-Policy
  // header is added, and style-src 'self' there bars the localhost sheet.
  server.serve("/foreign-sheet.svg", foreign);
  foreign.headers.emplace_back("Content-Security-Policy", "style-src 'self'");
  server.serve("/refused-sheet.svg", foreign);
  // One page holding a same-origin frame, a cross-site frame, an object and an embed, each showing
  // an SVG document.
  server.serve("/embeds.html",
               "<!doctype html><html><head><title>embeds</title></head><body><p>svg documents</p>"
               "<iframe src=\"/styled.svg\" width=\"220\" height=\"120\"></iframe>"
               "<iframe src=\"" +
                   other.url("/styled.svg", "localhost") +
                   "\" width=\"220\" height=\"120\"></iframe>"
                   "<object data=\"/plain.svg\" type=\"image/svg+xml\" width=\"130\" height=\"70\"></object>"
                   "<embed src=\"/plain.svg\" type=\"image/svg+xml\" width=\"130\" height=\"70\">"
                   "</body></html>");
  // Each case names a page and texts its artifact must hold; the colours are the computed forms of
  // the fill values, and the refused sheet's case only keeps the rect's class.
  const struct {
    const char* path;
    std::vector<const char*> kept;  // texts the artifact holds
  } cases[] = {
      {"/plain.svg", {"<svg", "width=\"120\""}},
      {"/styled.svg",
       {"<title>Styled drawing</title>", "drawn-by-script", "rgb(192, 57, 43)", "rgb(41, 128, 185)",
        "a &amp; b &lt; c"}},
      {"/embeds.html", {"svg documents", "drawn-by-script"}},
      {"/foreign-sheet.svg", {"href=\"data:text/css;base64,LmNvb2wgeyBmaWxsOiAjMjk4MGI5IH0=\""}},  // svg.css
      {"/refused-sheet.svg", {"<rect class=\"cool\""}},
  };
  ScreenshotOptions shot{kViewportWidth, kViewportHeight, {"--virtual-time-budget=5000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The destination is named after the path: /plain.svg gives out/plain.svg.html.
    const fs::path destination = out / (std::string(c.path).substr(1) + ".html");
    const CaptureRequest request = request_for(server.url(c.path), "default", destination);
    Run run = capture(request);
    ASSERT_TRUE(run.result) << run.result.error();
    const std::string bytes = testing::read_file(destination);
    for (const char* text : c.kept) EXPECT_NE(bytes.find(text), std::string::npos) << text;
    // The script's source text must be gone even though the element it created is kept.
    EXPECT_EQ(bytes.find("createElementNS"), std::string::npos) << "the SVG's script is not kept";
    EXPECT_EQ(bytes.find("CDATA"), std::string::npos);
    EXPECT_EQ(bytes.find("data-kestrane-node"), std::string::npos) << "the HTML parser rebuilds the tree";
    auto manifest = document::inspect_html(bytes);
    ASSERT_TRUE(manifest) << manifest.error();
    // No case may leave a failed resource, including the sheet of another origin and the one the
    // policy refused.
    EXPECT_EQ(manifest->resources.failed, 0u) << failed_records(*manifest);
    expect_offline_silence(bytes, request);

    // Live and offline shots are compared per case; the server stays up here, since later cases
    // still need it.
    auto live = screenshot(server.url(c.path), shot);
    ASSERT_TRUE(live) << live.error();
    auto offline = screenshot("file://" + destination.string(), shot);
    ASSERT_TRUE(offline) << offline.error();
    const double share = differing_pixel_share(*live, *offline, 24);
    EXPECT_LT(share, 0.01) << share * 100 << " % of the pixels differ";
  }
}

// A loopback port that refuses connections: bound and held without listening, so no other test or
// process can take it while the case runs.
class RefusingPort {
 public:
  // Binding without listening holds the port, and a connection to it is refused because nothing
  // accepts on it.
  RefusingPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::address_v4::loopback(), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  // io_ is declared before socket_ because members are built in declaration order and socket_ is
  // constructed from io_.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// A refused connection gives a resource warning for an image and a navigation failure for the main
// document, each with the message connection refused.
TEST_F(CaptureE2eTest, ARefusedConnectionIsReportedAsRefused) {
  // The port stays held for the whole test, so every request below meets the same refusal.
  const RefusingPort port;
  const std::string refused = "127.0.0.1:" + std::to_string(port.port());
  server.serve("/refused-image.html", "<!doctype html><html><head></head><body><p>page</p><img src=\"http://" +
                                          refused + "/pic.png\" alt=\"\"></body></html>");
  Run page = capture(request_for(server.url("/refused-image.html"), "default", out / "refused-image.html"));
  ASSERT_TRUE(page.result) << page.result.error();
  // The image is the only failing resource, so there is exactly one warning.
  ASSERT_EQ(page.result->warnings.size(), 1u);
  const model::CaptureWarning& warning = page.result->warnings.at(0);
  EXPECT_EQ(warning.code, "kestrane.resource.load");
  EXPECT_EQ(warning.message, "resource could not be loaded: connection refused");
  EXPECT_EQ(warning.url, model::RedactedUrl("http://" + refused + "/pic.png"));

  // The main document, forwarded (http) and tunnelled (https).
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    testing::TempDir dir{"kestrane-e2e-refused-"};
    Run run = capture(request_for(scheme + "://" + refused + "/", "default", dir / "refused.html"));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().code, "kestrane.navigation.failed") << run.result.error().to_json();
    // The message must be exactly navigation failed: connection refused, not a generic failure.
    EXPECT_EQ(run.result.error().message, "navigation failed: connection refused") << run.result.error().to_json();
    EXPECT_EQ(entries(dir.path()), 0u);
  }
}

// One image asked for in two ways and fetched once more by script must still give two embedded
// records and no failures, under the strict profile.
TEST_F(CaptureE2eTest, AnImageRequestedTwiceWithOtherHeadersIsEmbedded) {
  // The page shows one image twice, once as a plain request and once in CORS mode (two requests of one
  // address that differ in their headers and get the same answer), and a script fetches it once more
  // (an answer the capture does not read). The image is embedded from what the page received, under the
  // strict profile too.
  const std::string png = solid_png(8, {0x20, 0x40, 0x60, 0xff});
  server.serve("/logo.png", png, "image/png");
  server.serve("/twice.html", R"(<!doctype html><html><head><title>twice</title></head><body>
<img src="/logo.png" width="8" height="8" alt="plain"><img src="/logo.png" crossorigin="anonymous" width="8" height="8" alt="cors">
<p id="state">fetching</p><script>
fetch('/logo.png', {cache: 'no-store'}).then(r => r.arrayBuffer())
  .then(b => { document.getElementById('state').textContent = 'fetched ' + b.byteLength; });
</script></body></html>)");
  const fs::path destination = out / "twice.html";
  // Strict turns any failed resource into a failed capture, so a success here means nothing
  // failed.
  const CaptureRequest request = request_for(server.url("/twice.html"), "strict", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  // The script wrote fetched N where N is the PNG's byte count, so this shows its fetch finished
  // before the capture and that its result is kept.
  EXPECT_NE(bytes.find("fetched " + std::to_string(png.size())), std::string::npos);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  // Two embedded records, one per img request; the script's fetch adds no record.
  EXPECT_EQ(manifest->resources.embedded, 2u) << failed_records(*manifest);
  EXPECT_EQ(manifest->resources.failed, 0u) << failed_records(*manifest);
  expect_offline_silence(bytes, request);
}

// Frames in inert templates and in a shadow root must be counted once each, neither dropped nor
// doubled.
TEST_F(CaptureE2eTest, FramesInTemplatesAndShadowRootsAreCountedOnce) {
  // A live child frame, a frame inside a shadow root and two inside the page's own inert templates (one
  // naming a document it never loads): the collector counts the first two, frame rendering embeds the
  // others, and the verifier sees all four.
  server.serve("/framed-child.html", "<!doctype html><p>child frame</p>");
  // The page holds two templates, one live frame and a shadow host whose frame a script adds.
  server.serve("/framed.html",
               "<!doctype html><html><head><title>framed</title></head><body>"
               "<template><iframe srcdoc=\"<p>in template</p>\"></iframe></template>"
               "<template><iframe src=\"/framed-child.html\"></iframe></template>"
               "<iframe src=\"/framed-child.html\"></iframe><div id=\"host\"></div>"
               "<script>document.getElementById('host').attachShadow({mode: 'open'}).innerHTML ="
               " '<iframe srcdoc=\"<p>in shadow</p>\"></iframe>';</script></body></html>");
  const fs::path destination = out / "framed.html";
  const CaptureRequest request = request_for(server.url("/framed.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  // Five is exact, so a frame counted by both the collector and the frame rendering would fail the
  // check.
  EXPECT_EQ(manifest->frames, 5u);
  // The inline frame inside the template keeps its text in the artifact.
  EXPECT_NE(bytes.find("in template"), std::string::npos);
  expect_offline_silence(bytes, request);
}

// Cross-site frames before, inside, two shadow roots deep and after the roots, with a closed root
// holding an inline frame in between.
TEST_F(CaptureE2eTest, CrossSiteFramesInsideShadowRootsAreEmbeddedInTheirOwners) {
  // Cross-site frames around, inside and two shadow roots deep, and a closed root holding an inline frame
  // before the last one: every cross-site child is captured through its own target and lands in its owner.
  for (const char* name : {"light-a", "shadow-one", "shadow-two", "light-b"}) {
    server.serve(std::string("/") + name + ".html", std::string("<!doctype html><p>child ") + name + "</p>");
  }
  const auto child = [&](const char* name) { return server.url(std::string("/") + name + ".html", "localhost"); };
  server.serve("/shadowed.html",
               "<!doctype html><html><head><title>shadowed</title></head><body>"
               "<iframe src=\"" +
                   child("light-a") +
                   "\"></iframe><div id=\"host\"></div><div id=\"closed\"></div>"
                   "<iframe src=\"" +
                   child("light-b") +
                   "\"></iframe><script>"
                   "const open = document.getElementById('host').attachShadow({mode: 'open'});"
                   "open.innerHTML = '<iframe src=\"" +
                   child("shadow-one") +
                   "\"></iframe><div id=\"inner\"></div>';"
                   "open.getElementById('inner').attachShadow({mode: 'open'}).innerHTML = '<iframe src=\"" +
                   child("shadow-two") +
                   "\"></iframe>';"
                   "document.getElementById('closed').attachShadow({mode: 'closed'}).innerHTML ="
                   " '<iframe srcdoc=\"<p>closed inline</p>\"></iframe>';</script></body></html>");
  const fs::path destination = out / "shadowed.html";
  const CaptureRequest request = request_for(server.url("/shadowed.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  // Six is exact: the page, its four cross-site children and the closed root's inline frame, each
  // counted once.
  EXPECT_EQ(manifest->frames, 6u);
  for (const char* text : {"child light-a", "child shadow-one", "child shadow-two", "child light-b", "closed inline"}) {
    EXPECT_NE(bytes.find(text), std::string::npos) << text;
  }
  // Each child sits in its own owner: the shadow root's frames inside the host's declarative root.
  const auto host = bytes.find("id=\"host\"");
  const auto closed = bytes.find("id=\"closed\"");
  ASSERT_NE(host, std::string::npos);
  ASSERT_NE(closed, std::string::npos);
  // light-a precedes the host, both shadow children sit between the host and the closed div, and
  // light-b follows the closed div.
  EXPECT_LT(bytes.find("child light-a"), host);
  for (const char* text : {"child shadow-one", "child shadow-two"}) {
    EXPECT_GT(bytes.find(text), host) << text;
    EXPECT_LT(bytes.find(text), closed) << text;
  }
  EXPECT_GT(bytes.find("child light-b"), closed);
  expect_offline_silence(bytes, request);
}

// A closed root declared through a template with shadowrootmode has no attachShadow call; its
// content must still be copied and the frame after it still matched.
TEST_F(CaptureE2eTest, ClosedShadowRootsDeclaredInMarkupAreCopiedWithTheirFrames) {
  // The parser attaches a declarative closed root without calling attachShadow; its text and inline frame
  // must land in the copy, and the cross-site frame after it must still be matched to its owner.
  server.serve("/after.html", "<!doctype html><p>child after</p>");
  server.serve("/declared.html",
               "<!doctype html><html><head><title>declared</title></head><body><p>before</p>"
               "<div id=\"decl\"><template shadowrootmode=\"closed\"><p>closed declared text</p>"
               "<iframe srcdoc=\"<p>declared inline</p>\"></iframe></template><span>light child</span></div>"
               "<iframe src=\"" +
                   server.url("/after.html", "localhost") + "\"></iframe></body></html>");
  const fs::path destination = out / "declared.html";
  const CaptureRequest request = request_for(server.url("/declared.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  // Three: the page, the declared inline frame and the cross-site frame after the host.
  EXPECT_EQ(manifest->frames, 3u);
  const auto host = bytes.find("id=\"decl\"");
  const auto light = bytes.find("light child");
  const auto text = bytes.find("closed declared text");
  const auto after = bytes.find("child after");
  ASSERT_NE(host, std::string::npos);
  ASSERT_NE(text, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  // The copied root keeps its closed mode as an attribute on the copy.
  EXPECT_NE(bytes.find("data-kestrane-shadow-mode=\"closed\""), std::string::npos);
  // The copied root is the host's last child, after its light content and before the next frame.
  EXPECT_LT(host, light);
  EXPECT_LT(light, text);
  EXPECT_GT(bytes.find("declared inline"), text);
  EXPECT_LT(bytes.find("declared inline"), after);
  expect_offline_silence(bytes, request);
}

// One closed root built by script and one declared in markup, each holding a cross-site frame,
// between two light cross-site frames.
TEST_F(CaptureE2eTest, CrossSiteFramesInsideClosedShadowRootsAreEmbeddedInTheirOwners) {
  // One closed root made by a script, one declared in markup, each holding a cross-site frame, between two
  // light cross-site frames: every child is matched to its owner through the closed roots.
  for (const char* name : {"light-a", "scripted", "declared", "light-b"}) {
    server.serve(std::string("/") + name + ".html", std::string("<!doctype html><p>child ") + name + "</p>");
  }
  const auto child = [&](const char* name) { return server.url(std::string("/") + name + ".html", "localhost"); };
  server.serve("/closed.html",
               "<!doctype html><html><head><title>closed</title></head><body>"
               "<iframe src=\"" +
                   child("light-a") +
                   "\"></iframe><div id=\"scripted\"></div>"
                   "<div id=\"declared\"><template shadowrootmode=\"closed\"><iframe src=\"" +
                   child("declared") + "\"></iframe></template></div><iframe src=\"" + child("light-b") +
                   "\"></iframe><script>"
                   "document.getElementById('scripted').attachShadow({mode: 'closed'}).innerHTML ="
                   " '<iframe src=\"" +
                   child("scripted") + "\"></iframe>';</script></body></html>");
  const fs::path destination = out / "closed.html";
  const CaptureRequest request = request_for(server.url("/closed.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  // Five is exact: the page and its four cross-site children.
  EXPECT_EQ(manifest->frames, 5u);
  std::vector<std::size_t> positions;
  for (const char* text :
       {"child light-a", "id=\"scripted\"", "child scripted", "id=\"declared\"", "child declared", "child light-b"}) {
    positions.push_back(bytes.find(text));
    EXPECT_NE(positions.back(), std::string::npos) << text;
  }
  // Sorted positions mean each child follows its host and precedes the next light frame, in the
  // order the page declares them.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  expect_offline_silence(bytes, request);
}

// A frame on another port of the same host is another origin but the same site; it must be
// captured with its script's output and its own image.
TEST_F(CaptureE2eTest, SameSiteCrossOriginFrameIsCapturedWithItsResources) {
  // Another port of the same host: the frame's origin is not its parent's, yet its site is.
  testing::HttpServer other;
  ASSERT_TRUE(other.start());
  other.serve("/pic.png", solid_png(4, {0x34, 0x98, 0xdb, 0xff}), "image/png");
  other.serve("/inner.html",
              "<!doctype html><html><body><h1>inner heading</h1><img src=\"/pic.png\" alt=\"\"><script>"
              "const p = document.createElement('p'); p.textContent = 'added by ' + 'script';"
              " document.body.append(p);</script></body></html>");
  server.serve("/same-site.html", "<!doctype html><html><body><p>outer page</p><iframe src=\"" +
                                      other.url("/inner.html") + "\"></iframe></body></html>");
  const fs::path destination = out / "same-site.html";
  const CaptureRequest request = request_for(server.url("/same-site.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  std::vector<std::string> codes;
  for (const auto& warning : run.result->warnings) codes.push_back(warning.code);
  // The capture must give no warnings at all; the codes are printed if it does.
  EXPECT_TRUE(codes.empty()) << ::testing::PrintToString(codes);
  const std::string bytes = testing::read_file(destination);
  for (const char* text : {"outer page", "inner heading", "added by script"})
    EXPECT_NE(bytes.find(text), std::string::npos) << text;
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  // Two frames: the page and the inner frame.
  EXPECT_EQ(manifest->frames, 2u);
  // The inner frame's image is the only resource, and it must be embedded.
  ASSERT_EQ(manifest->resource_records.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<model::EmbeddedOutcome>(manifest->resource_records[0].outcome.value))
      << failed_records(*manifest);
  expect_offline_silence(bytes, request);
}

// A file page inside the allowed root is captured with its image; the same page outside it is
// refused before the browser starts.
TEST_F(CaptureE2eTest, FileCapturesInsideAndOutsideTheAllowedRoots) {
  testing::TempDir site{"kestrane-e2e-site-"};
  testing::TempDir elsewhere{"kestrane-e2e-elsewhere-"};
  fs::create_directories(site / "img");
  testing::write_file(site / "img" / "dot.png", solid_png(4, {0x34, 0x98, 0xdb, 0xff}));
  const std::string page =
      "<!doctype html><html><body><p>local file page</p><img src=\"img/dot.png\" alt=\"\"></body></html>";
  testing::write_file(site / "index.html", page);
  testing::write_file(elsewhere / "index.html", page);

  const fs::path inside_out = out / "inside.html";
  CaptureRequest inside = request_for("file://" + (site / "index.html").string(), "default", inside_out);
  // Only the site directory is allowed; its relative image img/dot.png falls inside it.
  inside.content.allowed_file_roots = {model::PortablePath(site.path().string())};
  Run ok = capture(inside);
  ASSERT_TRUE(ok.result) << ok.result.error();
  const std::string bytes = testing::read_file(inside_out);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->resource_records.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<model::EmbeddedOutcome>(manifest->resource_records[0].outcome.value))
      << failed_records(*manifest);
  expect_offline_silence(bytes, inside);

  const fs::path outside_out = out / "outside.html";
  CaptureRequest outside = request_for("file://" + (elsewhere / "index.html").string(), "default", outside_out);
  // Same allowed roots, but the page lies in the other directory, so the input itself is outside
  // them.
  outside.content.allowed_file_roots = {model::PortablePath(site.path().string())};
  Run refused = capture(outside);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().code, "kestrane.input.file_root");
  EXPECT_EQ(refused.result.error().message, "resource file path is outside the configured roots");
  // A refusal leaves no artifact at the destination.
  EXPECT_FALSE(fs::exists(outside_out));
  // Refused before any browser work.
  EXPECT_EQ(std::find(refused.types.begin(), refused.types.end(), "browser.ready"), refused.types.end());
}

// 1024 paragraphs of 207 bytes each make about 212 KB of markup, past a limit of 131072 bytes, so
// the collector must stop at the limit.
TEST_F(CaptureE2eTest, APageLargerThanTheArtifactLimitFailsAtThatLimit) {
  std::string page = "<!doctype html><html><head><title>large</title></head><body>";
  for (int i = 0; i < 1024; ++i) page += "<p>" + std::string(200, 'x') + "</p>";
  page += "</body></html>";
  server.serve("/large.html", page);
  const fs::path destination = out / "large.html";
  CaptureRequest request = request_for(server.url("/large.html"), "default", destination);
  request.limits.artifact_bytes = 131072;
  Run run = capture(std::move(request));
  ASSERT_FALSE(run.result);
  const model::KestraneError& error = run.result.error();
  EXPECT_EQ(error.code, "kestrane.collector.payload_limit") << error;
  // The limit is reached while collecting the page, and the error says so in its stage.
  EXPECT_EQ(error.stage, model::ErrorStage::Collection);
  EXPECT_NE(error.message.find("artifact limit of 131072 bytes"), std::string::npos) << error.message;
  EXPECT_NE(error.message.find("limits.artifact_bytes"), std::string::npos) << error.message;
  ASSERT_TRUE(error.details.count("attempted") && error.details.count("limit")) << error;
  // as_u64 gives an optional; a missing or non-integer value compares as less than any number, so
  // it fails the check rather than passing it.
  EXPECT_GT(error.details.at("attempted").as_u64(), std::optional<std::uint64_t>(131072));
  EXPECT_EQ(error.details.at("limit").as_u64(), std::optional<std::uint64_t>(131072));
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(entries(out.path()), 0u);
}

// A page past a limit fails with that limit's code, and its message names the value and where it is raised.
TEST_F(CaptureE2eTest, APagePastADocumentLimitNamesThatLimit) {
  struct Case {
    std::string name;
    std::string path;
    std::function<void(CaptureRequest&)> limit;
    std::string code;
    model::ErrorStage stage;
    std::vector<std::string> says;
    std::uint64_t value;
  };
  // Two cases hit the resource limit, once with a body of known length and once with a chunked
  // body; the third hits the node limit on the same page.
  const std::vector<Case> cases = {
      {"declared body",
       "/many.html",
       [](CaptureRequest& r) { r.limits.resource_bytes = 65536; },
       "kestrane.resource.limit",
       model::ErrorStage::Resource,
       {"resource limit of 65536 bytes", "limits.resource_bytes", "limits.resourceBytes"},
       65536},
      {"chunked body",
       "/chunked.html",
       [](CaptureRequest& r) { r.limits.resource_bytes = 65536; },
       "kestrane.resource.limit",
       model::ErrorStage::Resource,
       {"resource limit of 65536 bytes", "limits.resource_bytes", "limits.resourceBytes"},
       65536},
      {"nodes",
       "/many.html",
       [](CaptureRequest& r) { r.limits.nodes = 100; },
       "kestrane.frame.nodes",
       model::ErrorStage::Collection,
       {"node limit of 100 nodes", "limits.nodes"},
       100},
  };
  std::string page = "<!doctype html><html><head><title>many</title></head><body>";
  // Each line is 64 bytes, so 2048 lines make 131072 bytes of paragraphs, twice the 65536-byte
  // resource limit, and 2048 paragraph elements, far past a node limit of 100.
  for (int i = 0; i < 2048; ++i) page += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n";
  page += "</body></html>";
  server.serve("/many.html", page);
  testing::HttpReply chunked;
  // The same page cut into 8192-byte chunks: about 131145 bytes give 16 full chunks and a short
  // last one, so the body arrives in pieces rather than as one reply.
  for (std::size_t at = 0; at < page.size(); at += 8192) chunked.chunks.push_back(page.substr(at, 8192));
  server.serve("/chunked.html", chunked);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares one destination; each must fail without writing it, so later cases find
    // the directory empty.
    const fs::path destination = out / "many.html";
    CaptureRequest request = request_for(server.url(c.path), "default", destination);
    // Each case changes only its own limit on a fresh request.
    c.limit(request);
    Run run = capture(std::move(request));
    ASSERT_FALSE(run.result);
    const model::KestraneError& error = run.result.error();
    EXPECT_EQ(error.code, c.code) << error;
    EXPECT_EQ(error.stage, c.stage) << error;
    for (const std::string& part : c.says) EXPECT_NE(error.message.find(part), std::string::npos) << error.message;
    ASSERT_TRUE(error.details.count("attempted") && error.details.count("limit")) << error;
    EXPECT_GT(error.details.at("attempted").as_u64(), std::optional<std::uint64_t>(c.value));
    EXPECT_EQ(error.details.at("limit").as_u64(), std::optional<std::uint64_t>(c.value));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(entries(out.path()), 0u);
  }
}

// A server that never answers keeps the capture waiting until its duration limit runs out.
TEST_F(CaptureE2eTest, ADeadlinePassedWhileNavigatingNamesThatStage) {
  testing::HttpReply stalled;
  stalled.never_respond = true;
  server.serve("/stalled.html", stalled);
  const fs::path destination = out / "stalled.html";
  CaptureRequest request = request_for(server.url("/stalled.html"), "default", destination);
  // The limit is set on the request alone; the server itself never times out.
  request.limits.duration = 3000;
  Run run = capture(std::move(request));
  ASSERT_FALSE(run.result);
  const model::KestraneError& error = run.result.error();
  EXPECT_EQ(error.code, "kestrane.runtime.timeout") << error;
  // A browser slow to start is still starting when the deadline passes.
  const bool navigating = std::find(run.types.begin(), run.types.end(), "navigation.started") != run.types.end();
  // The stage reflects how far the capture got: Navigation once navigation started, otherwise
  // Browser.
  EXPECT_EQ(error.stage, navigating ? model::ErrorStage::Navigation : model::ErrorStage::Browser) << error;
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(entries(out.path()), 0u);
}

// Cancelling while the main document hangs must end the capture as cancelled and leave nothing
// behind.
TEST_F(CaptureE2eTest, CancellationDuringAStalledNavigation) {
  testing::HttpReply stalled;
  stalled.never_respond = true;
  server.serve("/stalled.html", stalled);
  const fs::path destination = out / "stalled.html";
  // The callback receives the running job; it cancels only after the server has seen the request,
  // so the cancel lands during navigation and not before it.
  Run run = capture(request_for(server.url("/stalled.html"), "default", destination), [&](const core::CaptureJob& job) {
    // A failed ASSERT here only returns from the callback; the test then goes on with the cancel
    // unsent.
    ASSERT_TRUE(server.wait_for_hits("/stalled.html", 1, 30s));
    job.request_cancel();
  });
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().code, "kestrane.runtime.cancelled");
  // The last event is capture.cancelled, not a timeout or a failure.
  EXPECT_EQ(run.types.back(), "capture.cancelled");
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(entries(out.path()), 0u);
}

}  // namespace
}  // namespace kestrane::e2e
