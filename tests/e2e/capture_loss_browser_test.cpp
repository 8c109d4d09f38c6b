// Ordinary pages that used to lose content silently or fail a capture as a whole: failing stylesheets,
// error documents, embedded objects, worker fetches, endless and slow subresources, endless polling. Each case is one
// page served from 127.0.0.1, captured by the engine over Debian's Chromium; after each case no browser
// process, profile, staging file or partial output may remain.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture_service/capture.hpp"
#include "core/engine/kestrane.hpp"
#include "core/pipeline/offline_verification.hpp"
#include "document/artifact/inspect.hpp"
#include "document/artifact/verify.hpp"
#include "document/document.hpp"
#include "model/error/error.hpp"
#include "model/policy/profile.hpp"
#include "testing/chromium.hpp"
#include "testing/core/test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/engine_fixture.hpp"

namespace kestrane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::policy::MissingResourcePolicy;
using model::request::CaptureRequest;

std::string failed_records(const model::ArtifactManifest& manifest) {
  std::string out;
  for (const auto& record : manifest.resource_records) {
    if (const auto* failed = std::get_if<model::FailedOutcome>(&record.outcome.value))
      out += record.requested_url.str() + ": " + failed->error.code.str() + " " + failed->error.message + "\n";
  }
  return out;
}

// What one case's capture gave.
struct Outcome {
  model::Result<model::CaptureReceipt> result;
  std::vector<std::string> warnings;  // codes, in order
  std::string bytes;                  // the artifact, on success
  std::optional<model::ArtifactManifest> manifest;
};

struct LossCase {
  std::string name;
  // Serves the page and what it loads; returns the path of the page to capture.
  std::function<std::string(testing::HttpServer&)> serve;
  MissingResourcePolicy missing = MissingResourcePolicy::Warn;
  std::string error_code;                     // empty: the capture must succeed
  std::map<std::string, long> warnings;       // code -> count the receipt must carry exactly
  std::function<void(const Outcome&)> check;  // further checks of a success
  std::uint64_t duration_ms = 60000;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

std::string page(std::string_view head, std::string_view body) {
  return "<!doctype html><html><head><title>t</title>" + std::string(head) + "</head><body>" + std::string(body) +
         "</body></html>";
}

// A 4x4 PNG whose colour follows `index`: no two images of a page share their bytes.
std::string numbered_png(int index) {
  return solid_png(
      4, {static_cast<std::uint8_t>(index & 0xff), static_cast<std::uint8_t>((index >> 8) & 0xff), 0x80, 0xff});
}

bool contains(const std::string& bytes, std::string_view text) { return bytes.find(text) != std::string::npos; }

const model::ResourceRecord* record_named(const model::ArtifactManifest& manifest, std::string_view file) {
  for (const auto& record : manifest.resource_records)
    if (fs::path(record.requested_url.str()).filename() == file) return &record;
  return nullptr;
}

std::vector<LossCase> loss_cases() {
  std::vector<LossCase> cases;

  // A stylesheet answered 404 or 503 is a failed resource, like an image; the good one stays inlined.
  const auto failing_sheets = [](testing::HttpServer& server) {
    server.serve("/gone.css", testing::HttpReply::text("missing", "text/plain", 404));
    server.serve("/busy.css", testing::HttpReply::text("p { color: red }", "text/css", 503));
    server.serve("/fine.css", "p.fine { color: rgb(1, 2, 3) }", "text/css");
    server.serve("/sheets.html",
                 page("<link rel=\"stylesheet\" href=\"/gone.css\"><link rel=\"stylesheet\" href=\"/busy.css\">"
                      "<link rel=\"stylesheet\" href=\"/fine.css\">",
                      "<p class=\"fine\">styled</p>"));
    return std::string("/sheets.html");
  };
  cases.push_back({"FailingStylesheetsWarn",
                   failing_sheets,
                   MissingResourcePolicy::Warn,
                   "",
                   {{"kestrane.resource.status", 2}},
                   [](const Outcome& o) {
                     EXPECT_EQ(o.manifest->resources.failed, 2u) << failed_records(*o.manifest);
                     for (const char* name : {"gone.css", "busy.css"}) {
                       const auto* record = record_named(*o.manifest, name);
                       ASSERT_NE(record, nullptr) << name;
                       EXPECT_TRUE(std::holds_alternative<model::FailedOutcome>(record->outcome.value)) << name;
                     }
                     EXPECT_TRUE(contains(o.bytes, "rgb(1, 2, 3)"));
                   }});
  cases.push_back(
      {"FailingStylesheetsFail", failing_sheets, MissingResourcePolicy::Fail, "kestrane.resource.status", {}, {}});

  // A main document answered with an error status is captured as shown, and the result says so.
  for (int status : {404, 503}) {
    const std::string path = "/error-" + std::to_string(status) + ".html";
    cases.push_back({"DocumentStatus" + std::to_string(status),
                     [path, status](testing::HttpServer& server) {
                       server.serve(path, testing::HttpReply::text(page("", "<p>error page body</p>"),
                                                                   "text/html; charset=utf-8", status));
                       return path;
                     },
                     MissingResourcePolicy::Warn,
                     "",
                     {{"kestrane.navigation.status", 1}},
                     [](const Outcome& o) { EXPECT_TRUE(contains(o.bytes, "error page body")); }});
  }

  // An object or embed showing an image shows it in the artifact too, at its size; an HTML object stays
  // inert and says so.
  cases.push_back({"ObjectAndEmbedImages",
                   [](testing::HttpServer& server) {
                     server.serve("/diagram.svg",
                                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\">"
                                  "<rect width=\"40\" height=\"30\" fill=\"#123456\"/></svg>",
                                  "image/svg+xml");
                     server.serve("/photo.png", solid_png(8, {0x20, 0x40, 0x60, 0xff}), "image/png");
                     server.serve("/inner.html", page("", "<p>inner document</p>"));
                     server.serve("/objects.html",
                                  page("",
                                       "<object id=\"svg\" type=\"image/svg+xml\" data=\"/diagram.svg\" "
                                       "width=\"200\" height=\"150\"></object>"
                                       "<embed id=\"png\" src=\"/photo.png\" width=\"64\" height=\"48\">"
                                       "<object id=\"doc\" data=\"/inner.html\" width=\"100\" height=\"50\">"
                                       "</object>"));
                     return std::string("/objects.html");
                   },
                   MissingResourcePolicy::Warn,
                   "",
                   {{"kestrane.object.inert", 1}},
                   [](const Outcome& o) {
                     auto doc = document::Document::parse(o.bytes);
                     std::map<std::string, std::string> shown;  // id -> element and size
                     for (document::NodeId id : doc.walk()) {
                       const document::ElementData* e = doc.nodes[id].element();
                       if (e == nullptr) continue;
                       const auto element_id = document::attribute_value(e->attrs, "id");
                       if (!element_id) continue;
                       const auto src = document::attribute_value(e->attrs, "src");
                       shown[std::string(*element_id)] =
                           std::string(e->name.local_name.view()) + " " +
                           std::string(document::attribute_value(e->attrs, "width").value_or("")) + "x" +
                           std::string(document::attribute_value(e->attrs, "height").value_or("")) + " " +
                           (src ? std::string(src->substr(0, 14)) : std::string());
                     }
                     EXPECT_EQ(shown["svg"], "img 200x150 data:image/svg");
                     EXPECT_EQ(shown["png"], "img 64x48 data:image/png");
                     EXPECT_EQ(shown["doc"].substr(0, 6), "object");
                   }});

  // Images the browser cannot decode (an error page where the image belongs, stray bytes) are broken on
  // the live page; each ends as its own failure instead of a broken image that never lets the offline
  // check come to rest.
  cases.push_back({"UndecodableImagesWarn",
                   [](testing::HttpServer& server) {
                     server.serve("/soft-404.png", page("", "<p>image not found</p>"), "text/html; charset=utf-8");
                     server.serve("/noise.bin", "\x13\x37not an image at all\x01\x02", "application/octet-stream");
                     server.serve("/fine.png", solid_png(8, {0x20, 0x40, 0x60, 0xff}), "image/png");
                     server.serve("/broken.html",
                                  page("",
                                       "<p>page with broken images</p><img src=\"/soft-404.png\" alt=\"a\">"
                                       "<img src=\"/noise.bin\" alt=\"b\"><img src=\"/fine.png\" alt=\"c\">"));
                     return std::string("/broken.html");
                   },
                   MissingResourcePolicy::Warn,
                   "",
                   {{"kestrane.resource.decode", 2}},
                   [](const Outcome& o) {
                     EXPECT_EQ(o.manifest->resources.failed, 2u) << failed_records(*o.manifest);
                     const auto* fine = record_named(*o.manifest, "fine.png");
                     ASSERT_NE(fine, nullptr);
                     EXPECT_TRUE(std::holds_alternative<model::EmbeddedOutcome>(fine->outcome.value));
                     EXPECT_FALSE(contains(o.bytes, "image not found"));
                   }});

  // One image whose server never finishes (head and part of the body sent) and one never answered at all:
  // each ends as its own failure, the rest of the page is captured.
  const auto endless = [](testing::HttpServer& server) {
    testing::HttpReply partial;
    partial.content_type = "image/png";
    partial.chunks = {solid_png(8, {1, 2, 3, 255}).substr(0, 20)};
    partial.never_finish = true;
    server.serve("/endless.png", partial);
    testing::HttpReply silent;
    silent.never_respond = true;
    server.serve("/silent.png", silent);
    server.serve("/fine.png", solid_png(8, {0x20, 0x40, 0x60, 0xff}), "image/png");
    server.serve("/endless.html", page("",
                                       "<p>page around endless images</p><img src=\"/endless.png\" alt=\"\">"
                                       "<img src=\"/silent.png\" alt=\"\"><img src=\"/fine.png\" alt=\"\">"));
    return std::string("/endless.html");
  };
  cases.push_back({"EndlessImagesWarn",
                   endless,
                   MissingResourcePolicy::Warn,
                   "",
                   {{"kestrane.resource.load", 2}},
                   [](const Outcome& o) {
                     EXPECT_EQ(o.manifest->resources.failed, 2u) << failed_records(*o.manifest);
                     const auto* fine = record_named(*o.manifest, "fine.png");
                     ASSERT_NE(fine, nullptr);
                     EXPECT_TRUE(std::holds_alternative<model::EmbeddedOutcome>(fine->outcome.value));
                     EXPECT_TRUE(contains(o.bytes, "page around endless images"));
                   }});
  cases.push_back({"EndlessImagesFail", endless, MissingResourcePolicy::Fail, "kestrane.resource.load", {}, {}});

  // A viewer whose dedicated worker loads the document: the worker starts its fetch once the page's own
  // network has gone quiet (inside the quiet window), the answer takes longer than that window, and the
  // page shows what the worker posts back. The artifact holds what the page showed.
  cases.push_back(
      {"WorkerFetchedDocument",
       [](testing::HttpServer& server) {
         server.serve("/viewer-worker.js", R"(
setTimeout(async () => postMessage(await (await fetch('/document.txt')).text()), 250);
)",
                      "text/javascript");
         testing::HttpReply document = testing::HttpReply::text("document text the worker loaded", "text/plain");
         document.delay = 1500ms;
         server.serve("/document.txt", document);
         server.serve("/viewer.html",
                      page("",
                           "<p id=\"doc\">loading</p><script>const doc = document.getElementById('doc');"
                           "new Worker('/viewer-worker.js').onmessage = (e) => { doc.textContent = e.data; };"
                           "</script>"));
         return std::string("/viewer.html");
       },
       MissingResourcePolicy::Warn,
       "",
       {},
       [](const Outcome& o) { EXPECT_TRUE(contains(o.bytes, "<p id=\"doc\">document text the worker loaded</p>")); }});
  // A live page that polls its server every 200 ms never lets the network go quiet: the capture takes
  // it as it stands once the settling waits reach their bound, instead of waiting out its deadline.
  cases.push_back({"PollingPage",
                   [](testing::HttpServer& server) {
                     server.serve("/tick", "tick", "text/plain");
                     server.serve("/live.html", page("",
                                                     "<p id=\"live\">live ticker</p><script>setInterval(() => "
                                                     "fetch('/tick?' + Date.now()), 200);</script>"));
                     return std::string("/live.html");
                   },
                   MissingResourcePolicy::Warn,
                   "",
                   {},
                   [](const Outcome& o) { EXPECT_TRUE(contains(o.bytes, "<p id=\"live\">live ticker</p>")); },
                   120000});
  // Image-heavy pages: every image the page loaded is in the artifact, byte for byte, from the page's own
  // response, however slowly the server or the machine answers. Under "fail" a single missing image
  // would fail the capture, so success itself says none was dropped; the records say how each was had.
  const auto image_heavy = [](int images) {
    return [images](const Outcome& o) {
      std::map<std::string, const model::ResourceRecord*> by_file;
      for (const auto& record : o.manifest->resource_records)
        by_file[fs::path(record.requested_url.str()).filename().string()] = &record;
      for (int i = 0; i < images; ++i) {
        const std::string file = "many" + std::to_string(i) + ".png";
        const auto found = by_file.find(file);
        ASSERT_NE(found, by_file.end()) << file << " has no record\n" << failed_records(*o.manifest);
        const auto* embedded = std::get_if<model::EmbeddedOutcome>(&found->second->outcome.value);
        ASSERT_NE(embedded, nullptr) << file << " is " << found->second->outcome.kind();
        EXPECT_EQ(embedded->digest, model::ContentDigest::sha256(numbered_png(i))) << file;
        ASSERT_TRUE(found->second->provenance) << file;
        EXPECT_EQ(found->second->provenance->source, model::ResourceRetrievalSource::ObservedResponse) << file;
      }
    };
  };
  const auto serve_images = [](int images, std::chrono::milliseconds slowest, bool close = false) {
    return [images, slowest, close](testing::HttpServer& server) {
      std::string body = "<p>many images</p>";
      for (int i = 0; i < images; ++i) {
        const std::string path = "/many" + std::to_string(i) + ".png";
        const std::string png = numbered_png(i);
        testing::HttpReply reply = testing::HttpReply::text(png, "image/png");
        // A throttled server: answers spread over `slowest`, so responses keep arriving until the end.
        if (slowest.count() > 0) reply.delay = std::chrono::milliseconds(slowest.count() * ((i * 7) % images) / images);
        // An HTTP/1.0 server that closes every connection: no response holds a socket of the browser's
        // pool, so the pauses of many responses pile up at once.
        if (close)
          reply.raw = "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(png.size()) +
                      "\r\nConnection: close\r\n\r\n" + png;
        server.serve(path, reply);
        body += "<img src=\"" + path + "\" width=\"4\" height=\"4\" alt=\"\">";
      }
      server.serve("/many.html", page("", body));
      return std::string("/many.html");
    };
  };
  // The deadline is generous: these cases are about what a slow capture keeps, not how fast it runs.
  cases.push_back(
      {"ImageHeavyPage", serve_images(400, 0ms), MissingResourcePolicy::Fail, "", {}, image_heavy(400), 300000});
  cases.push_back({"ImageHeavyPageServerClosingEveryConnection",
                   serve_images(800, 0ms, true),
                   MissingResourcePolicy::Fail,
                   "",
                   {},
                   image_heavy(800),
                   300000});
  cases.push_back({"ImageHeavyPageSlowServer",
                   serve_images(200, 1500ms),
                   MissingResourcePolicy::Fail,
                   "",
                   {},
                   image_heavy(200),
                   300000});
  return cases;
}

class CaptureLossTest : public ::testing::TestWithParam<LossCase>, protected EngineFixture {
 protected:
  CaptureLossTest() : EngineFixture("kestrane-e2e-loss-") {}

  void SetUp() override { start_engine(); }

  void TearDown() override {
    stop_engine();
    expect_nothing_left_behind();
  }

  CaptureRequest request_for(const std::string& url, const LossCase& c, const fs::path& destination) {
    auto builder = CaptureRequest::builder(url);
    EXPECT_TRUE(builder);
    CaptureRequest request = std::move(builder->request());
    auto named = model::policy::CaptureProfile::named("default");
    EXPECT_TRUE(named);
    named->apply_to(request);
    request.network = loopback_policy();
    request.environment.viewport = {800, 600, 1};
    request.limits.duration = c.duration_ms;
    request.content.missing_resources = c.missing;
    request.output = model::request::FileOutput{model::PortablePath(destination.string())};
    return request;
  }

  // The artifact reopened offline in a fresh page: no request reaches the network or the server.
  void expect_offline_silence(const std::string& bytes, const CaptureRequest& request) {
    server.clear_log();
    auto static_report = document::verify_static(bytes);
    ASSERT_TRUE(static_report) << static_report.error();
    auto job =
        std::make_shared<core::JobState>(model::CaptureId::generate(std::chrono::system_clock::now()),
                                         std::make_shared<core::JobControl>(async::CancellationToken()), nullptr);
    auto report = kestrane::testing::run_awaitable(
        rt, core::pipeline::verify_offline(engine_->runtime(), job, request, bytes, *static_report));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->network_requests, 0u);
    EXPECT_TRUE(server.requests().empty()) << server.requests().front().target;
  }

  testing::TempDir out{"kestrane-e2e-loss-out-"};
};

TEST_P(CaptureLossTest, EndsTheSameWayEveryRun) {
  const LossCase& c = GetParam();
  const std::string path = c.serve(server);
  const fs::path destination = out / "artifact.html";
  const CaptureRequest request = request_for(server.url(path), c, destination);
  auto service = engine_->capture_service();
  auto job = kestrane::testing::run_awaitable(rt, service.start(CaptureRequest(request)));
  ASSERT_TRUE(job) << job.error();
  Outcome outcome{kestrane::testing::run_awaitable(rt, job->result()), {}, {}, {}};

  if (!c.error_code.empty()) {
    ASSERT_FALSE(outcome.result) << "the capture succeeded";
    EXPECT_EQ(outcome.result.error().code, c.error_code) << outcome.result.error().to_json();
    EXPECT_TRUE(fs::is_empty(out.path())) << "no output, no staged leftovers";
    return;
  }
  ASSERT_TRUE(outcome.result) << outcome.result.error().to_json();
  for (const auto& warning : outcome.result->warnings) outcome.warnings.push_back(warning.code);
  for (const auto& [code, count] : c.warnings)
    EXPECT_EQ(std::count(outcome.warnings.begin(), outcome.warnings.end(), code), count)
        << code << " in " << ::testing::PrintToString(outcome.warnings);
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1) << "no staged leftovers";
  outcome.bytes = testing::read_file(destination);
  auto manifest = document::inspect_html(outcome.bytes);
  ASSERT_TRUE(manifest) << manifest.error();
  outcome.manifest = std::move(*manifest);
  if (c.check) c.check(outcome);
  expect_offline_silence(outcome.bytes, request);
}

std::string case_name(const ::testing::TestParamInfo<LossCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Pages, CaptureLossTest, ::testing::ValuesIn(loss_cases()), case_name);

}  // namespace
}  // namespace kestrane::e2e
