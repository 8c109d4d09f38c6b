// Script-built apps captured under the default readiness (render-idle with the viewport sweep): each app
// starts itself after load (a worker, an idle callback, a router, a canvas) and the artifact must hold what
// it shows once started, as the live page shows it. Each case leaves nothing behind.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/capture_fixture.hpp"

namespace kestrane::e2e {
namespace {

// Debian's libjs-pdf: the PDF viewer web app (web/viewer.html) and its library (build/).
const fs::path kPdfJs = "/usr/share/javascript/pdf";

std::string page(std::string_view body) {
  return "<!doctype html><html><head><title>app</title></head><body>" + std::string(body) + "</body></html>";
}

// A PDF of `pages` letter-size pages, each saying "Page N" in Helvetica.
std::string pdf_document(int pages) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    const std::string text = "BT /F1 48 Tf 72 700 Td (Page " + std::to_string(i + 1) + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    const std::string digits = std::to_string(offset);
    out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".pdf") return "application/pdf";
  return "application/octet-stream";
}

// Serves the files under `root` at `prefix` (a path that ends with "/"); the rest is 404.
void serve_tree(testing::HttpServer& server, const fs::path& root, const std::string& prefix) {
  server.handle_unrouted([root, prefix](const testing::HttpRequest& request) {
    const std::string& path = request.path;
    if (path.rfind(prefix, 0) != 0 || path.find("..") != std::string::npos)
      return testing::HttpReply::text("not found", "text/plain", 404);
    const fs::path file = root / path.substr(prefix.size());
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return testing::HttpReply::text("not found", "text/plain", 404);
    return testing::HttpReply::text(testing::read_file(file), content_type(file));
  });
}

struct AppCase {
  std::string name;
  // Serves the app and what it loads; returns the path of the page to capture.
  std::function<std::string(testing::HttpServer&)> serve;
  std::vector<std::string> shown;  // in the artifact, each
};

void PrintTo(const AppCase& c, std::ostream* os) { *os << c.name; }

std::vector<AppCase> app_cases() {
  std::vector<AppCase> cases;
  // A viewer whose dedicated worker runs a long top level (a large parser) before it says it is ready; only
  // then does the page fetch its document. Nothing is in flight and nothing changes meanwhile.
  cases.push_back({"SlowStartingWorker",
                   [](testing::HttpServer& server) {
                     server.serve("/parser-worker.js", R"(
const end = Date.now() + 3000; while (Date.now() < end) {}
postMessage('ready');
)",
                                  "text/javascript");
                     server.serve("/document.txt", "document text the viewer shows", "text/plain");
                     server.serve("/viewer.html", page("<p id=\"doc\">loading</p><script>"
                                                       "new Worker('/parser-worker.js').onmessage = async () => {"
                                                       "  document.getElementById('doc').textContent ="
                                                       "      await (await fetch('/document.txt')).text(); };"
                                                       "</script>"));
                     return std::string("/viewer.html");
                   },
                   {"<p id=\"doc\">document text the viewer shows</p>"}});
  // Debian's PDF viewer opening a three-page PDF from the same server.
  cases.push_back(
      {"PdfViewer",
       [](testing::HttpServer& server) {
         serve_tree(server, kPdfJs, "/pdfjs/");
         server.serve("/doc.pdf", testing::HttpReply::text(pdf_document(3), "application/pdf"));
         return std::string("/pdfjs/web/viewer.html?file=/doc.pdf");
       },
       {"id=\"numPages\" class=\"toolbarLabel\">of 3<", "data-page-number=\"1\"", "<div class=\"canvasWrapper\""}});
  // A client-side router: the first frame picks the route, the view is fetched and rendered, and a list
  // grows when its end scrolls into view.
  cases.push_back({"ClientSideRouter",
                   [](testing::HttpServer& server) {
                     testing::HttpReply view =
                         testing::HttpReply::text(R"({"title":"Inbox","item":"message"})", "application/json");
                     view.delay = 700ms;
                     server.serve("/api/inbox.json", view);
                     server.serve("/router.html", page(R"(<main id="view">starting</main><script>
const view = document.getElementById('view');
async function render() {
  const data = await (await fetch('/api/' + (location.hash || '#/inbox').slice(2) + '.json')).json();
  view.innerHTML = '<h1 id="title"></h1><ul id="list"></ul><div id="end"></div>';
  document.getElementById('title').textContent = data.title;
  let shown = 0;
  const more = () => { for (let i = 0; i < 10; i++) document.getElementById('list').insertAdjacentHTML(
      'beforeend', '<li style="height:100px">' + data.item + ' ' + ++shown + '</li>'); };
  more();
  new IntersectionObserver((seen) => { if (seen[0].isIntersecting && shown < 30) more(); })
      .observe(document.getElementById('end'));
}
addEventListener('hashchange', render);
requestAnimationFrame(() => { history.replaceState(null, '', '#/inbox'); render(); });
</script>)"));
                     return std::string("/router.html");
                   },
                   {"<h1 id=\"title\">Inbox</h1>", "<li style=\"height:100px\">message 10</li>"}});
  // An app that starts in an idle callback and renders each section once it is seen: the first one at least,
  // as the live page shows it (the sweep may have passed before the app built the others).
  cases.push_back({"IdleStartAndSectionsRenderedWhenSeen",
                   [](testing::HttpServer& server) {
                     server.serve("/idle.html", page(R"(<div id="app">booting</div><script>
requestIdleCallback(() => {
  const app = document.getElementById('app');
  app.textContent = '';
  for (let i = 1; i <= 4; i++) app.insertAdjacentHTML('beforeend', '<section style="height:700px">placeholder</section>');
  const seen = new IntersectionObserver((entries) => {
    for (const e of entries) if (e.isIntersecting) {
      e.target.textContent = 'section rendered';
      seen.unobserve(e.target);
    }
  });
  for (const s of app.children) seen.observe(s);
}, {timeout: 2000});
</script>)"));
                     return std::string("/idle.html");
                   },
                   {"<div id=\"app\"><section style=\"height:700px\">section rendered</section>"}});
  // A canvas app that draws after a pause and redraws, at the new size, whenever the window is resized.
  cases.push_back({"CanvasRedrawnOnResize",
                   [](testing::HttpServer& server) {
                     server.serve("/canvas.html", page(R"(<canvas id="c"></canvas><p id="status">drawing</p><script>
const c = document.getElementById('c');
function draw() {
  c.width = innerWidth; c.height = 200;
  const g = c.getContext('2d');
  g.fillStyle = 'rgb(200,30,30)'; g.fillRect(0, 0, c.width, c.height);
  document.getElementById('status').textContent = 'drawn at ' + c.width;
}
addEventListener('resize', () => requestAnimationFrame(draw));
setTimeout(() => requestAnimationFrame(draw), 800);
</script>)"));
                     return std::string("/canvas.html");
                   },
                   {"<p id=\"status\">drawn at 800</p>", "<img id=\"c\" width=\"800\" height=\"200\""}});
  return cases;
}

class ScriptAppTest : public CaptureE2eTest, public ::testing::WithParamInterface<AppCase> {
 protected:
  void TearDown() override {
    CaptureE2eTest::TearDown();
    expect_nothing_left_behind();
  }
};

TEST_P(ScriptAppTest, ArtifactShowsTheStartedApp) {
  const AppCase& c = GetParam();
  const std::string path = c.serve(server);
  const fs::path destination = out / "app.html";
  CaptureRequest request = request_for(server.url(path), "default", destination);
  request.limits.duration = 120000;
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  for (const std::string& shown : c.shown)
    EXPECT_TRUE(bytes.find(shown) != std::string::npos) << "the artifact does not show " << shown;
  expect_offline_silence(bytes, request);
}

std::string case_name(const ::testing::TestParamInfo<AppCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Apps, ScriptAppTest, ::testing::ValuesIn(app_cases()), case_name);

}  // namespace
}  // namespace kestrane::e2e
