// Code blocks as documentation sites and highlighters write them, captured by Chromium and exported to
// Markdown: the export passes its own verifier again from disk, reads back with cmark, and the fence
// holds the code's text as it reads.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/kestrane.hpp"
#include "export/markdown/markdown_test_support.hpp"
#include "model/policy/profile.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/engine_fixture.hpp"

namespace kestrane::e2e {
namespace {

namespace fs = std::filesystem;
using kestrane::testing::run_awaitable;
using model::exports::ArtifactFormat;
using model::exports::FormatSpec;

constexpr std::string_view kBadge =
    "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='12'><rect width='40' height='12' fill='#4c1'/></svg>";

class MarkdownExportE2eTest : public ::testing::Test, protected EngineFixture {
 protected:
  void SetUp() override {
    start_engine();
    server.serve("/badge.svg", std::string(kBadge), "image/svg+xml");
  }
  void TearDown() override { stop_engine(); }

  // Serves `body` as a page, captures it (offline-verified), exports it to Markdown and verifies the
  // stored bundle again; returns the bundle's index.md ("" after a failure, which is reported).
  std::string export_page(const std::string& body) {
    server.serve("/page.html", "<!doctype html><html><head><meta charset=utf-8><title>Code</title></head><body>" +
                                   body + "</body></html>");
    const fs::path html = out.path() / "page.html";
    auto builder = model::request::CaptureRequest::builder(server.url("/page.html"));
    EXPECT_TRUE(builder);
    if (!builder) return {};
    model::request::CaptureRequest request = std::move(builder->request());
    auto named = model::policy::CaptureProfile::named("default");
    EXPECT_TRUE(named);
    named->apply_to(request);
    request.network = loopback_policy();
    request.limits.duration = 60000;
    request.output = model::request::FileOutput{model::PortablePath(html.string())};
    auto job = run_awaitable(rt, engine_->capture_service().start(std::move(request)));
    EXPECT_TRUE(job) << job.error();
    if (!job) return {};
    auto receipt = run_awaitable(rt, job->result());
    EXPECT_TRUE(receipt) << receipt.error();
    if (!receipt) return {};

    const core::ArtifactService service = engine_->artifact_service();
    model::exports::ExportRequest export_request;
    export_request.output_directory = model::PortablePath((out.path() / "export").string());
    export_request.base_name = "page";
    export_request.formats = {FormatSpec{model::exports::MarkdownOptions{false}}};
    export_request.conflict = model::policy::ConflictPolicy::Fail;
    auto exported = run_awaitable(
        rt, service.export_artifact(core::ArtifactInput::path(model::PortablePath(html.string())), export_request));
    EXPECT_TRUE(exported) << exported.error() << " " << exports::test::flags_of(exported.error());
    if (!exported) return {};
    const auto& bundle = exported->artifacts.at(0);
    auto again = run_awaitable(rt, service.verify_format(bundle.path, ArtifactFormat::Markdown));
    EXPECT_TRUE(again) << again.error();
    EXPECT_EQ(exports::markdown::test::cmark_problems(bundle.path.str(), &images), "");
    return testing::read_file(fs::path(bundle.path.str()) / "index.md");
  }

  testing::TempDir out{"kestrane-e2e-out-"};
  int images = 0;
};

// A badge inside a code block (as documentation sites put badges and copy buttons there): the image
// is shown beside the block, the fence holds only the code, and the bundle verifies.
TEST_F(MarkdownExportE2eTest, ImageInsideACodeBlockIsShownBesideIt) {
  const std::string index = export_page("<pre><img src=\"badge.svg\" alt=\"badge\">let s1 = 1;\n</pre>");
  ASSERT_FALSE(index.empty());
  EXPECT_EQ(images, 1);
  EXPECT_TRUE(index.starts_with("![badge](assets/")) << index;
  EXPECT_TRUE(index.ends_with(".svg)\n\n```\nlet s1 = 1;\n```\n")) << index;
}

// A line-numbered block as highlighters build it (a table inside the code): the fence holds the code's
// lines, without the line numbers, Markdown table syntax or escapes.
TEST_F(MarkdownExportE2eTest, LineNumberedCodeTableBecomesTheCodesLines) {
  const std::string index = export_page(
      "<pre><code><table><tr><td>1</td><td>let a = 1;</td></tr><tr><td>2</td><td>let b = a | 2;</td></tr>"
      "</table></code></pre>");
  ASSERT_FALSE(index.empty());
  EXPECT_EQ(index, "```\nlet a = 1;\nlet b = a | 2;\n```\n");
}

// A gallery as real pages build it: a lightbox placeholder image without a source (filled in by a
// script on click) and an image whose URL fails. Neither shows anything, and the page still exports.
TEST_F(MarkdownExportE2eTest, GalleryWithSourcelessAndFailingImagesExports) {
  const std::string index = export_page(
      "<p>Gallery</p><img src=\"badge.svg\" alt=\"shown\"> <img src=\"missing.png\" alt=\"lost photo\">"
      "<div id=\"lightbox\" style=\"display:none\"><img alt=\"\" id=\"lbimg\"><img alt=\"Next\"></div>");
  ASSERT_FALSE(index.empty());
  // The failed image is the capture's empty stand-in, an asset like any other; the placeholders leave
  // only the alt text they have.
  EXPECT_EQ(images, 2);
  EXPECT_TRUE(index.starts_with("Gallery\n\n![shown](assets/")) << index;
  EXPECT_NE(index.find(".svg) ![lost photo](assets/"), std::string::npos) << index;
  EXPECT_TRUE(index.ends_with(".svg)\n\nNext\n")) << index;
}

// A definition list and a figure inside a code block, as tutorials lay out a listing and its caption:
// each term, meaning and caption is a line of its own, as the browser shows them.
TEST_F(MarkdownExportE2eTest, DefinitionListsAndFiguresInsideCodeGiveSeparateLines) {
  const std::string index = export_page(
      "<pre><dl><dt>term one</dt><dd>meaning one</dd></dl></pre>"
      "<pre><figure>let x = 1;<figcaption>Listing 1</figcaption></figure></pre>");
  ASSERT_FALSE(index.empty());
  EXPECT_EQ(index, "```\nterm one\nmeaning one\n```\n\n```\nlet x = 1;\nListing 1\n```\n");
}

// What the page shows apart stays apart, and a link is written only where a reader can follow it: a
// select gives the option it shows (as a script left it), a list box its options, SVG texts and links are
// runs apart, and a link without a target or to a data: URL gives its text. They exported "alphabetagamma",
// "onetwo", "[nohref]()" and a path "data%3Atext/plain,hi" that names nothing.
TEST_F(MarkdownExportE2eTest, ControlsSvgTextAndUnfollowableLinksExportAsThePageShowsThem) {
  const std::string index = export_page(
      "<p>Pick <select><option>alpha</option><option selected>beta</option><option>gamma</option></select> now</p>"
      "<p>Then<select id=late><option>one</option><option>two</option><option>three</option></select>and"
      "<select multiple size=3><option>red</option><option selected>green</option><option>blue</option></select></p>"
      "<p><svg width=200 height=40><a href=\"https://example.test/one\"><text x=10 y=20>one</text></a>"
      "<a href=\"https://example.test/two\"><text x=100 y=20>two</text></a></svg></p>"
      "<p><a>nohref</a> <a href=\"data:text/plain,hi\">hi</a></p>"
      "<script>document.getElementById('late').selectedIndex = 2;</script>");
  ASSERT_FALSE(index.empty());
  EXPECT_EQ(index,
            "Pick beta now\n\nThen three and red, **green**, blue\n\n"
            "[one](https://example.test/one) [two](https://example.test/two)\n\nnohref hi\n");
}

}  // namespace
}  // namespace kestrane::e2e
