// Pages whose scripts leave text nodes the HTML parser merges or drops, beside one whose script builds
// what the parser cannot: only that one needs structural repair. The others are artifacts like those of
// static pages: no repair data, an MHTML export, an offline proof, and the live page's pixels.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/artifact_service/artifact_service.hpp"
#include "document/artifact/inspect.hpp"
#include "tests/e2e/capture_fixture.hpp"

namespace kestrane::e2e {
namespace {

using kestrane::testing::run_awaitable;
using model::exports::ArtifactFormat;
using model::exports::FormatSpec;

struct TextCase {
  std::string name;
  std::string script;  // run while the page loads
  std::string shown;   // what the artifact holds of it
  bool repaired;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

std::vector<TextCase> text_cases() {
  return {
      {"EmptyTextNodes",
       "for (const id of ['words', 'empty']) document.getElementById(id).appendChild(document.createTextNode(''));",
       "<p id=\"words\">some words</p><p id=\"empty\"></p>", false},
      {"AdjacentTextNodes",
       "const p = document.getElementById('empty'); p.append('a'); p.append('b');\n"
       "document.getElementById('words').append(' and', '', ' more');",
       "<p id=\"words\">some words and more</p><p id=\"empty\">ab</p>", false},
      {"DivInsideParagraph",
       "document.getElementById('empty').appendChild(document.createElement('div')).append('in', ' a div');",
       "in a div</div>", true},
  };
}

// An empty paragraph is drawn in colour: an empty text node must not change what :empty matches.
std::string text_page(const std::string& script) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>text nodes</title>
<style>body{margin:16px;font:32px/1.4 "Liberation Sans",sans-serif;color:#123}
p{border:2px solid #468;padding:4px;min-height:16px}p:empty{background:#fc6}</style></head>
<body><p id="words">some words</p><p id="empty"></p><script>)" +
         script + "</script></body></html>";
}

class TextNodesE2eTest : public CaptureE2eTest, public ::testing::WithParamInterface<TextCase> {
 protected:
  void TearDown() override {
    CaptureE2eTest::TearDown();
    expect_nothing_left_behind();
  }
};

TEST_P(TextNodesE2eTest, OnlyVisibleDifferencesNeedRepair) {
  const TextCase& c = GetParam();
  server.serve("/text.html", text_page(c.script));
  const fs::path destination = out / "text.html";
  CaptureRequest request = request_for(server.url("/text.html"), "default", destination);
  request.limits.duration = 120000;  // the capture's offline proof included, on a loaded machine
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->verification.mode, model::policy::VerificationMode::Offline);
  const std::string bytes = testing::read_file(destination);
  EXPECT_NE(bytes.find(c.shown), std::string::npos) << bytes;
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->structural_repair.applied, c.repaired);
  EXPECT_EQ(bytes.find("id=\"kestrane-repair-data\"") != std::string::npos, c.repaired);
  EXPECT_EQ(bytes.find("data-kestrane-node=") != std::string::npos, c.repaired);

  const core::ArtifactService service = engine_->artifact_service();
  const auto input = core::ArtifactInput::path(model::PortablePath(destination.string()));
  auto verified = run_awaitable(rt, service.verify(input, model::policy::VerificationMode::Offline));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->network_requests, 0u);

  model::exports::ExportRequest mhtml;
  mhtml.output_directory = model::PortablePath((out / "export").string());
  mhtml.base_name = "text";
  mhtml.formats = {FormatSpec{FormatSpec::Mhtml{}}};
  auto exported = run_awaitable(rt, service.export_artifact(input, mhtml));
  std::vector<fs::path> shown{destination};
  if (c.repaired) {
    EXPECT_FALSE(exported) << "a page that needs repair has no MHTML";
  } else {
    ASSERT_TRUE(exported) << exported.error();
    ASSERT_EQ(exported->artifacts.size(), 1u);
    const auto& written = exported->artifacts[0];
    auto again = run_awaitable(rt, service.verify_format(written.path, ArtifactFormat::Mhtml));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, written.verification);
    shown.emplace_back(written.path.str());
  }

  // The artifact (and its MHTML) show the live page's pixels, every one.
  ScreenshotOptions shot{kViewportWidth, kViewportHeight, {"--virtual-time-budget=5000"}};
  auto live = screenshot(server.url("/text.html"), shot);
  ASSERT_TRUE(live) << live.error();
  server.stop();
  for (const fs::path& file : shown) {
    auto offline = screenshot("file://" + file.string(), shot);
    ASSERT_TRUE(offline) << offline.error();
    EXPECT_EQ(differing_pixel_share(*live, *offline, 0), 0.0) << file.filename();
  }
}

std::string case_name(const ::testing::TestParamInfo<TextCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Pages, TextNodesE2eTest, ::testing::ValuesIn(text_cases()), case_name);

}  // namespace
}  // namespace kestrane::e2e
