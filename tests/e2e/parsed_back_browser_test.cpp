// Pages whose scripts leave a DOM the HTML parser would read back differently, or not at all differently in
// what the page shows: text nodes it merges or drops, noscript content (raw text under scripting), form
// controls whose state the scripts set, and structure only a script can build. Only that last needs
// structural repair; the others are artifacts like those of static pages, with an MHTML export. Every
// artifact has an offline proof and shows the live page's pixels, its controls' state included.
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

struct PageCase {
  std::string name;
  std::string head;    // markup at the end of the head
  std::string body;    // markup before the script
  std::string script;  // run while the page loads
  std::string shown;   // what the artifact holds of it
  bool repaired;
  bool controls = false;  // the browser draws the form controls of an MHTML archive disabled
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kParagraphs = R"(<p id="words">some words</p><p id="empty"></p>)";
// A block inside a paragraph: only a script can build it, and the page then needs repair.
constexpr const char* kDivInParagraph =
    "\ndocument.body.appendChild(document.createElement('p')).appendChild(document.createElement('div'))"
    ".append('block');";
constexpr const char* kControls =
    R"(<form><select id="size"><option>small</option><option selected>medium</option><option>large</option></select>
<select id="tags" multiple size="3"><option>a</option><option selected>b</option><option>c</option></select>
<input type="checkbox" id="on"><input type="checkbox" id="off" checked>
<input type="radio" name="r" id="first" checked><input type="radio" name="r" id="second">
<input id="text" value="markup"><textarea id="notes">markup</textarea></form>)";
constexpr const char* kSetControls =
    "const $ = (id) => document.getElementById(id);\n"
    "$('size').value = 'small'; $('tags').options[0].selected = true; $('tags').options[1].selected = false;\n"
    "$('on').checked = true; $('off').checked = false; $('second').checked = true;\n"
    "$('text').value = 'typed'; $('notes').value = 'typed';";

std::vector<PageCase> page_cases() {
  return {
      {"EmptyTextNodes", "", kParagraphs,
       "for (const id of ['words', 'empty']) document.getElementById(id).appendChild(document.createTextNode(''));",
       "<p id=\"words\">some words</p><p id=\"empty\"></p>", false},
      {"AdjacentTextNodes", "", kParagraphs,
       "const p = document.getElementById('empty'); p.append('a'); p.append('b');\n"
       "document.getElementById('words').append(' and', '', ' more');",
       "<p id=\"words\">some words and more</p><p id=\"empty\">ab</p>", false},
      {"DivInsideParagraph", "", kParagraphs,
       "document.getElementById('empty').appendChild(document.createElement('div')).append('in', ' a div');",
       "in a div</div>", true},
      // Neither the fallback nor its stylesheet link is content: the artifact keeps the elements empty.
      {"Noscript", "<noscript><link rel=stylesheet href=x.css></noscript>",
       R"(<noscript><p class="warn">Please enable JavaScript & reload</p></noscript>)" + std::string(kParagraphs), "",
       "<body><noscript></noscript><p id=\"words\">", false},
      {"SelectOnRepairedPage", "",
       "<select><option value=all selected>All crates</option><option>core</option><option>test</option></select>",
       kDivInParagraph, "<option value=\"all\" selected=\"\"", true},
      {"ControlsSetByScript", "", kControls, kSetControls, "<input id=\"text\" value=\"typed\"", false, true},
      {"ControlsSetByScriptOnRepairedPage", "", kControls, std::string(kSetControls) + kDivInParagraph,
       "<input id=\"text\" value=\"typed\"", true, true},
  };
}

// An empty paragraph is drawn in colour: an empty text node must not change what :empty matches.
std::string page(const PageCase& c) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>parsed back</title>
<style>body{margin:16px;font:32px/1.4 "Liberation Sans",sans-serif;color:#123}
p{border:2px solid #468;padding:4px;min-height:16px}p:empty{background:#fc6}</style>)" +
         c.head + "</head><body>" + c.body + "<script>" + c.script + "</script></body></html>";
}

class ParsedBackE2eTest : public CaptureE2eTest, public ::testing::WithParamInterface<PageCase> {
 protected:
  void TearDown() override {
    CaptureE2eTest::TearDown();
    expect_nothing_left_behind();
  }
};

TEST_P(ParsedBackE2eTest, ShowsTheLivePageRepairingOnlyVisibleDifferences) {
  const PageCase& c = GetParam();
  server.serve("/page.html", page(c));
  const fs::path destination = out / "page.html";
  CaptureRequest request = request_for(server.url("/page.html"), "default", destination);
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
  mhtml.base_name = "page";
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
    if (!c.controls) shown.emplace_back(written.path.str());
  }

  // The artifact (and its MHTML) show the live page's pixels, every one, the controls' state included.
  ScreenshotOptions shot{kViewportWidth, kViewportHeight, {"--virtual-time-budget=5000"}};
  auto live = screenshot(server.url("/page.html"), shot);
  ASSERT_TRUE(live) << live.error();
  server.stop();
  for (const fs::path& file : shown) {
    auto offline = screenshot("file://" + file.string(), shot);
    ASSERT_TRUE(offline) << offline.error();
    EXPECT_EQ(differing_pixel_share(*live, *offline, 0), 0.0) << file.filename();
  }
}

std::string case_name(const ::testing::TestParamInfo<PageCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Pages, ParsedBackE2eTest, ::testing::ValuesIn(page_cases()), case_name);

}  // namespace
}  // namespace kestrane::e2e
