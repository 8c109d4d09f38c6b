// End-to-end captures: the engine's default pipeline over Debian's Chromium, pages served from
// 127.0.0.1 and localhost by the test server.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "core/capture_service/capture.hpp"
#include "core/pipeline/offline_verification.hpp"
#include "core/runtime/kestrane.hpp"
#include "testing/core/test_support.hpp"
#include "document/artifact/inspect.hpp"
#include "document/artifact/verify.hpp"
#include "model/error/error.hpp"
#include "model/policy/profile.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/e2e_support.hpp"

namespace kestrane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::CaptureResult;
using model::request::CaptureRequest;

constexpr std::uint32_t kViewportWidth = 800;
constexpr std::uint32_t kViewportHeight = 600;

// Every record that was not embedded, with its error, for failure messages.
std::string failed_records(const model::ArtifactManifest& manifest) {
  std::string out;
  for (const auto& record : manifest.resource_records) {
    if (const auto* failed = std::get_if<model::FailedOutcome>(&record.outcome.value))
      out += record.requested_url.str() + ": " + failed->error.code.str() + " " + failed->error.message + "\n";
  }
  return out;
}

std::string solid_png(std::uint32_t size, std::array<std::uint8_t, 4> color) {
  return png_encode(size, size, [color](std::uint32_t, std::uint32_t) { return color; });
}

// The fidelity page: a cross-site frame (localhost inside 127.0.0.1) holding a nested frame, a srcdoc
// frame, @import and url() in CSS, a web font, SVG <use>, an SVG image with &nbsp;, a canvas, a blob:
// image, a lazy image below the fold and an input typed by script. Nothing animates.
std::string fidelity_page(const testing::HttpServer& server) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Fidelity</title>
<link rel="stylesheet" href="/style.css">
<style>body{margin:8px;font:16px/1.25 "Liberation Sans",sans-serif;color:#222}iframe{border:1px solid #888}</style>
</head><body>
<h1 class="webfont">Kestrane fidelity</h1>
<div class="bg">background</div>
<svg width="0" height="0" style="position:absolute"><symbol id="dot" viewBox="0 0 10 10"><circle cx="5" cy="5" r="5" fill="teal"/></symbol></svg>
<svg width="40" height="40"><use href="#dot"/></svg>
<img id="svgimg" src="/pic.svg" width="80" height="40" alt="">
<canvas id="cv" width="60" height="30"></canvas>
<img id="blobimg" width="40" height="40" alt="">
<input id="q" value="">
<br>
<iframe id="cross" src=")" + server.url("/frame.html", "localhost") + R"(" width="320" height="140"></iframe>
<iframe id="inline" srcdoc="&lt;p style='margin:4px;color:purple'&gt;inline frame&lt;/p&gt;" width="200" height="40"></iframe>
<div style="height:2400px"></div>
<img id="lazy" loading="lazy" src="/lazy.png" width="50" height="50" alt="">
<script>
const c = document.getElementById('cv').getContext('2d');
c.fillStyle = '#c0392b'; c.fillRect(0, 0, 60, 30); c.fillStyle = '#fff'; c.fillRect(10, 10, 20, 10);
const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="orange"/></svg>';
document.getElementById('blobimg').src = URL.createObjectURL(new Blob([svg], {type: 'image/svg+xml'}));
document.getElementById('q').value = 'typed by script';
</script>
</body></html>)";
}

class CaptureE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_tmp_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ASSERT_TRUE(server.start());
    serve_fidelity();
    auto engine = core::KestraneBuilder()
                      .browser_path(fs::path(testing::kChromiumExecutable))
                      .browser_source(model::BrowserSourcePolicy::System)
                      .browser_installation(model::BrowserInstallationPolicy::ExistingOnly)
                      .cache_dir(tmp.path() / "browsers")
                      .network_policy(loopback_policy())
                      .build();
    ASSERT_TRUE(engine) << engine.error();
    engine_.emplace(std::move(*engine));
  }
  void TearDown() override {
    if (engine_) (void)kestrane::testing::run_awaitable(rt, engine_->close());
    engine_.reset();
    server.stop();
    if (previous_tmp_) ::setenv("TMPDIR", previous_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  static model::policy::NetworkPolicy loopback_policy() {
    model::policy::NetworkRules rules;
    rules.allow_loopback = true;
    return model::policy::NetworkPolicy::custom(rules);
  }

  void serve_fidelity() {
    const std::string font = testing::read_file("/usr/share/fonts/truetype/liberation/LiberationSerif-Bold.ttf");
    server.serve("/fidelity.html", fidelity_page(server));
    server.serve("/style.css",
                 "@import url(\"/imported.css\");\n"
                 "@font-face{font-family:Webfont;src:url(/font.ttf) format(\"truetype\")}\n"
                 ".webfont{font-family:Webfont,serif}\n"
                 ".bg{width:160px;height:24px;background:url(/bg.png)}\n",
                 "text/css");
    server.serve("/imported.css", "h1{color:#1a4d8f;margin:0 0 8px}\n", "text/css");
    server.serve("/font.ttf", font, "font/ttf");
    server.serve("/bg.png", solid_png(8, {0x2e, 0xcc, 0x71, 0xff}), "image/png");
    server.serve("/lazy.png", solid_png(16, {0x8e, 0x44, 0xad, 0xff}), "image/png");
    server.serve("/pic.svg",
                 "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY nbsp \"&#160;\">]>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"80\" height=\"40\">"
                 "<rect width=\"80\" height=\"40\" fill=\"gold\"/><text x=\"4\" y=\"25\" font-size=\"14\">a&nbsp;b</text></svg>",
                 "image/svg+xml");
    server.serve("/frame.html",
                 "<!doctype html><html><body style=\"margin:4px;background:#eef\"><p style=\"margin:0\">cross-site frame</p>"
                 "<iframe src=\"/nested.html\" width=\"240\" height=\"60\"></iframe></body></html>");
    server.serve("/nested.html",
                 "<!doctype html><html><body style=\"margin:2px\"><p style=\"margin:0\">nested two levels</p>"
                 "<img src=\"/bg.png\" width=\"20\" height=\"20\" alt=\"\"></body></html>");
  }

  // A request for `url` under the named profile, written to `destination`, loopback admitted.
  CaptureRequest request_for(const std::string& url, const std::string& profile, const fs::path& destination) {
    auto builder = CaptureRequest::builder(url);
    EXPECT_TRUE(builder);
    CaptureRequest request = std::move(builder->request());
    auto named = model::policy::CaptureProfile::named(profile);
    EXPECT_TRUE(named);
    named->apply_to(request);
    request.network = loopback_policy();
    request.environment.viewport = {kViewportWidth, kViewportHeight, 1};
    request.limits.duration = 60000;
    request.output = model::request::FileOutput{model::PortablePath(destination.string())};
    return request;
  }

  struct Run {
    CaptureResult result;
    std::vector<std::string> events;  // JSON of every event, in sequence order
    std::vector<std::string> types;
  };

  Run capture(CaptureRequest request, std::function<void(const core::CaptureJob&)> while_running = {}) {
    auto service = engine_->capture_service();
    auto job = kestrane::testing::run_awaitable(rt, service.start(std::move(request)));
    if (!job) return {base::err(job.error()), {}, {}};
    if (while_running) while_running(*job);
    Run run{kestrane::testing::run_awaitable(rt, job->result()), {}, {}};
    auto events = job->events();
    std::optional<core::CaptureEvent> e;
    while (events.poll(e) == core::CaptureEvents::Poll::Ready) {
      run.events.push_back(e->to_json());
      run.types.emplace_back(e->type());
    }
    return run;
  }

  // Loads the artifact offline in a fresh page of the engine and returns what the browser saw of the
  // network; the server must see nothing meanwhile.
  void expect_offline_silence(const std::string& bytes, const CaptureRequest& request) {
    server.clear_log();
    auto static_report = document::verify_static(bytes);
    ASSERT_TRUE(static_report) << static_report.error();
    auto job = std::make_shared<core::JobState>(model::CaptureId::generate(std::chrono::system_clock::now()),
                                                std::make_shared<core::JobControl>(async::CancellationToken()),
                                                nullptr);
    auto report = kestrane::testing::run_awaitable(rt, core::pipeline::verify_offline(engine_->runtime(), job, request, bytes,
                                                                     *static_report));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->network_requests, 0u);
    EXPECT_TRUE(server.requests().empty()) << server.requests().front().target;
  }

  static std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  async::Runtime rt{{.worker_threads = 3}};
  testing::TempDir tmp{"kestrane-e2e-"};
  testing::TempDir out{"kestrane-e2e-out-"};
  testing::HttpServer server;
  std::optional<core::Kestrane> engine_;
  std::optional<std::string> previous_tmp_;
};

TEST_F(CaptureE2eTest, FidelityPageIsCapturedVerifiedAndLooksTheSame) {
  const fs::path destination = out / "fidelity.html";
  const CaptureRequest request = request_for(server.url("/fidelity.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const model::CaptureReceipt& receipt = *run.result;

  // The receipt's digest is the file's.
  const std::string bytes = testing::read_file(destination);
  const auto& file = std::get<model::ReceiptArtifact::File>(receipt.artifact.value);
  EXPECT_EQ(file.sha256, model::ContentDigest(base::sha256(bytes)));
  EXPECT_EQ(file.bytes, bytes.size());
  EXPECT_EQ(receipt.verification.mode, model::policy::VerificationMode::Offline);
  EXPECT_EQ(entries(out.path()), 1u) << "no staged leftovers";

  // The manifest lists every resource, each embedded one with its digest.
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_GE(manifest->frames, 4u);
  EXPECT_EQ(manifest->resource_records.size(), manifest->resources.discovered);
  std::set<std::string> embedded;
  for (const auto& record : manifest->resource_records) {
    const auto* outcome = std::get_if<model::EmbeddedOutcome>(&record.outcome.value);
    EXPECT_NE(outcome, nullptr) << failed_records(*manifest);
    if (!outcome) continue;
    EXPECT_EQ(outcome->digest.to_hex().size(), 64u);
    EXPECT_NE(outcome->digest, model::ContentDigest());
    embedded.insert(fs::path(record.requested_url.str()).filename().string());
  }
  // Linked stylesheets arrive inlined by the collector; what they reference is resolved as resources.
  for (const char* name : {"imported.css", "font.ttf", "bg.png", "pic.svg", "lazy.png"})
    EXPECT_TRUE(embedded.count(name)) << name << " is missing from the manifest";
  EXPECT_EQ(manifest->resources.embedded, manifest->resource_records.size());
  EXPECT_NE(bytes.find("typed by script"), std::string::npos);
  EXPECT_NE(bytes.find("nested two levels"), std::string::npos);
  EXPECT_NE(bytes.find("inline frame"), std::string::npos);
  EXPECT_EQ(bytes.find("src=\"blob:"), std::string::npos);

  // Events in the order of the stages.
  const std::vector<std::string> milestones = {"capture.started",  "browser.ready",        "navigation.started",
                                               "readiness.changed", "frame.collected",     "transform.started",
                                               "artifact.encoding", "verification.started", "capture.succeeded"};
  std::vector<std::string> seen;
  for (const auto& type : run.types)
    if (std::find(milestones.begin(), milestones.end(), type) != milestones.end() &&
        (seen.empty() || seen.back() != type))
      seen.push_back(type);
  EXPECT_EQ(seen, milestones);
  const auto first_resource = std::find(run.types.begin(), run.types.end(), "resource.discovered");
  ASSERT_NE(first_resource, run.types.end());
  EXPECT_LT(std::find(run.types.begin(), run.types.end(), "readiness.changed"), first_resource);
  EXPECT_GT(std::find(run.types.begin(), run.types.end(), "transform.started"), first_resource);
  EXPECT_EQ(run.types.back(), "capture.succeeded");

  expect_offline_silence(bytes, request);

  // The artifact offline looks like the live page.
  ScreenshotOptions shot{kViewportWidth, kViewportHeight, {"--virtual-time-budget=5000"}};
  auto live = screenshot(server.url("/fidelity.html"), shot);
  ASSERT_TRUE(live) << live.error();
  server.stop();
  auto offline = screenshot("file://" + destination.string(), shot);
  ASSERT_TRUE(offline) << offline.error();
  const double share = differing_pixel_share(*live, *offline, 24);
  EXPECT_LT(share, 0.01) << share * 100 << " % of the pixels differ";
  RecordProperty("differing_pixel_percent", std::to_string(share * 100));
}

TEST_F(CaptureE2eTest, FailingSubresourcesWarnUnderDefaultAndFailUnderStrict) {
  // Each capture gets pages and images of its own.
  for (const std::string run : {"default", "strict"}) {
    server.serve("/gone-" + run + ".png", testing::HttpReply::text("missing", "text/plain", 404));
    server.serve("/busy-" + run + ".png", testing::HttpReply::text("busy", "text/plain", 503));
    server.serve("/broken-" + run + ".html",
                 "<!doctype html><html><head></head><body><p>partial page</p><img src=\"/gone-" + run +
                     ".png\" alt=\"\"><img src=\"/busy-" + run + ".png\" alt=\"\"></body></html>");
  }

  const fs::path kept = out / "default.html";
  const CaptureRequest warned = request_for(server.url("/broken-default.html"), "default", kept);
  Run run = capture(warned);
  ASSERT_TRUE(run.result) << run.result.error();
  std::vector<std::string> codes;
  for (const auto& warning : run.result->warnings) codes.push_back(warning.code);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "kestrane.resource.status"), 2) << ::testing::PrintToString(codes);
  EXPECT_EQ(std::count(run.types.begin(), run.types.end(), "warning"), static_cast<long>(codes.size()));
  const std::string bytes = testing::read_file(kept);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->resources.failed, 2u) << failed_records(*manifest);
  expect_offline_silence(bytes, warned);

  testing::TempDir strict_dir{"kestrane-e2e-strict-"};
  const fs::path refused = strict_dir / "strict.html";
  Run strict = capture(request_for(server.url("/broken-strict.html"), "strict", refused));
  ASSERT_FALSE(strict.result);
  EXPECT_EQ(strict.result.error().code, "kestrane.resource.status") << strict.result.error().to_json();
  EXPECT_EQ(strict.types.back(), "capture.failed");
  EXPECT_EQ(entries(strict_dir.path()), 0u) << "nothing at the destination, no staged leftovers";
}

TEST_F(CaptureE2eTest, FramesInTemplatesAndShadowRootsAreCountedOnce) {
  // A live child frame, a frame inside a shadow root and two inside the page's own inert templates (one
  // naming a document it never loads): the collector counts the first two, frame rendering embeds the
  // others, and the verifier sees all four.
  server.serve("/framed-child.html", "<!doctype html><p>child frame</p>");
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
  EXPECT_EQ(manifest->frames, 5u);
  EXPECT_NE(bytes.find("in template"), std::string::npos);
  expect_offline_silence(bytes, request);
}

TEST_F(CaptureE2eTest, CrossSiteFramesInsideShadowRootsAreEmbeddedInTheirOwners) {
  // Cross-site frames around, inside and two shadow roots deep, and a closed root holding an inline frame
  // before the last one: every cross-site child is captured through its own target and lands in its owner.
  for (const char* name : {"light-a", "shadow-one", "shadow-two", "light-b"}) {
    server.serve(std::string("/") + name + ".html", std::string("<!doctype html><p>child ") + name + "</p>");
  }
  const auto child = [&](const char* name) { return server.url(std::string("/") + name + ".html", "localhost"); };
  server.serve("/shadowed.html",
               "<!doctype html><html><head><title>shadowed</title></head><body>"
               "<iframe src=\"" + child("light-a") + "\"></iframe><div id=\"host\"></div><div id=\"closed\"></div>"
               "<iframe src=\"" + child("light-b") + "\"></iframe><script>"
               "const open = document.getElementById('host').attachShadow({mode: 'open'});"
               "open.innerHTML = '<iframe src=\"" + child("shadow-one") + "\"></iframe><div id=\"inner\"></div>';"
               "open.getElementById('inner').attachShadow({mode: 'open'}).innerHTML = '<iframe src=\"" +
               child("shadow-two") + "\"></iframe>';"
               "document.getElementById('closed').attachShadow({mode: 'closed'}).innerHTML ="
               " '<iframe srcdoc=\"<p>closed inline</p>\"></iframe>';</script></body></html>");
  const fs::path destination = out / "shadowed.html";
  const CaptureRequest request = request_for(server.url("/shadowed.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->frames, 6u);
  for (const char* text : {"child light-a", "child shadow-one", "child shadow-two", "child light-b", "closed inline"}) {
    EXPECT_NE(bytes.find(text), std::string::npos) << text;
  }
  // Each child sits in its own owner: the shadow root's frames inside the host's declarative root.
  const auto host = bytes.find("id=\"host\"");
  const auto closed = bytes.find("id=\"closed\"");
  ASSERT_NE(host, std::string::npos);
  ASSERT_NE(closed, std::string::npos);
  EXPECT_LT(bytes.find("child light-a"), host);
  for (const char* text : {"child shadow-one", "child shadow-two"}) {
    EXPECT_GT(bytes.find(text), host) << text;
    EXPECT_LT(bytes.find(text), closed) << text;
  }
  EXPECT_GT(bytes.find("child light-b"), closed);
  expect_offline_silence(bytes, request);
}

TEST_F(CaptureE2eTest, ClosedShadowRootsDeclaredInMarkupAreCopiedWithTheirFrames) {
  // The parser attaches a declarative closed root without calling attachShadow; its text and inline frame
  // must land in the copy, and the cross-site frame after it must still be matched to its owner.
  server.serve("/after.html", "<!doctype html><p>child after</p>");
  server.serve("/declared.html",
               "<!doctype html><html><head><title>declared</title></head><body><p>before</p>"
               "<div id=\"decl\"><template shadowrootmode=\"closed\"><p>closed declared text</p>"
               "<iframe srcdoc=\"<p>declared inline</p>\"></iframe></template><span>light child</span></div>"
               "<iframe src=\"" + server.url("/after.html", "localhost") + "\"></iframe></body></html>");
  const fs::path destination = out / "declared.html";
  const CaptureRequest request = request_for(server.url("/declared.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->frames, 3u);
  const auto host = bytes.find("id=\"decl\"");
  const auto light = bytes.find("light child");
  const auto text = bytes.find("closed declared text");
  const auto after = bytes.find("child after");
  ASSERT_NE(host, std::string::npos);
  ASSERT_NE(text, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  EXPECT_NE(bytes.find("data-kestrane-shadow-mode=\"closed\""), std::string::npos);
  // The copied root is the host's last child, after its light content and before the next frame.
  EXPECT_LT(host, light);
  EXPECT_LT(light, text);
  EXPECT_GT(bytes.find("declared inline"), text);
  EXPECT_LT(bytes.find("declared inline"), after);
  expect_offline_silence(bytes, request);
}

TEST_F(CaptureE2eTest, CrossSiteFramesInsideClosedShadowRootsAreEmbeddedInTheirOwners) {
  // One closed root made by a script, one declared in markup, each holding a cross-site frame, between two
  // light cross-site frames: every child is matched to its owner through the closed roots.
  for (const char* name : {"light-a", "scripted", "declared", "light-b"}) {
    server.serve(std::string("/") + name + ".html", std::string("<!doctype html><p>child ") + name + "</p>");
  }
  const auto child = [&](const char* name) { return server.url(std::string("/") + name + ".html", "localhost"); };
  server.serve("/closed.html",
               "<!doctype html><html><head><title>closed</title></head><body>"
               "<iframe src=\"" + child("light-a") + "\"></iframe><div id=\"scripted\"></div>"
               "<div id=\"declared\"><template shadowrootmode=\"closed\"><iframe src=\"" + child("declared") +
               "\"></iframe></template></div><iframe src=\"" + child("light-b") + "\"></iframe><script>"
               "document.getElementById('scripted').attachShadow({mode: 'closed'}).innerHTML ="
               " '<iframe src=\"" + child("scripted") + "\"></iframe>';</script></body></html>");
  const fs::path destination = out / "closed.html";
  const CaptureRequest request = request_for(server.url("/closed.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->frames, 5u);
  std::vector<std::size_t> positions;
  for (const char* text : {"child light-a", "id=\"scripted\"", "child scripted", "id=\"declared\"", "child declared",
                           "child light-b"}) {
    positions.push_back(bytes.find(text));
    EXPECT_NE(positions.back(), std::string::npos) << text;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  expect_offline_silence(bytes, request);
}

TEST_F(CaptureE2eTest, FileCapturesInsideAndOutsideTheAllowedRoots) {
  testing::TempDir site{"kestrane-e2e-site-"};
  testing::TempDir elsewhere{"kestrane-e2e-elsewhere-"};
  fs::create_directories(site / "img");
  testing::write_file(site / "img" / "dot.png", solid_png(4, {0x34, 0x98, 0xdb, 0xff}));
  const std::string page = "<!doctype html><html><body><p>local file page</p><img src=\"img/dot.png\" alt=\"\"></body></html>";
  testing::write_file(site / "index.html", page);
  testing::write_file(elsewhere / "index.html", page);

  const fs::path inside_out = out / "inside.html";
  CaptureRequest inside = request_for("file://" + (site / "index.html").string(), "default", inside_out);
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
  outside.content.allowed_file_roots = {model::PortablePath(site.path().string())};
  Run refused = capture(outside);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().code, "kestrane.input.file_root");
  EXPECT_EQ(refused.result.error().message, "resource file path is outside the configured roots");
  EXPECT_FALSE(fs::exists(outside_out));
  // Refused before any browser work.
  EXPECT_EQ(std::find(refused.types.begin(), refused.types.end(), "browser.ready"), refused.types.end());
}

TEST_F(CaptureE2eTest, CancellationDuringAStalledNavigation) {
  testing::HttpReply stalled;
  stalled.never_respond = true;
  server.serve("/stalled.html", stalled);
  const fs::path destination = out / "stalled.html";
  Run run = capture(request_for(server.url("/stalled.html"), "default", destination), [&](const core::CaptureJob& job) {
    ASSERT_TRUE(server.wait_for_hits("/stalled.html", 1, 30s));
    job.request_cancel();
  });
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().code, "kestrane.runtime.cancelled");
  EXPECT_EQ(run.types.back(), "capture.cancelled");
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(entries(out.path()), 0u);
}

}  // namespace
}  // namespace kestrane::e2e
