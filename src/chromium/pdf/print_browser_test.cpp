// Printing to PDF in real Chromium: the bytes of a real document, and the byte limit of a large one.
#include "chromium/pdf/print.hpp"

#include "testing/chromium/page_browser_fixture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::pdf {

using kestrane::testing::run_awaitable;

namespace {

using page::test_fixture::PageFixture;

TEST_F(PageFixture, PrintsAPdfAndRefusesOneOverTheLimit) {
  std::string long_document = "<!doctype html><body>";
  for (int i = 0; i < 300; ++i)
    long_document += "<h2>Section " + std::to_string(i) + "</h2><p>" + std::string(400, 'w') + "</p>";
  server.serve("/doc",
               "<!doctype html><title>d</title><body><figure><img src=x width=40 height=30></figure>"
               "<a href=\"#top\" id=top>top</a><a href=\"javascript:void 0\">js</a></body>");
  server.serve("/long", long_document);
  page::ChromiumPage& page = open_page(false, false);
  ASSERT_TRUE(navigate(page, server.url("/doc")));
  auto pdf = run_awaitable(io, print_to_pdf(page, server.url("/doc"), false, true, 64 << 20));
  ASSERT_TRUE(pdf) << pdf.error().to_string();
  ASSERT_GT(pdf.value().size(), 5u);
  EXPECT_EQ(std::string(pdf.value().begin(), pdf.value().begin() + 5), "%PDF-");
  // The preparation ran: the in-page link became a bare fragment, the script link lost its href.
  auto links = run_awaitable(io, page.evaluate("[...document.links].map(a => a.getAttribute('href')).join(',') + "
                                               "'|' + document.querySelectorAll('a:not([href])').length"));
  EXPECT_EQ(links.value(), base::json::Value("#top|1"));

  ASSERT_TRUE(navigate(page, server.url("/long")));
  auto limited = run_awaitable(io, print_to_pdf(page, server.url("/long"), false, false, 4096));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code.str(), "kestrane.artifact.size");
  EXPECT_EQ(*limited.error().detail("limit"), base::json::Value(4096));
}

// About `pages` printed pages (at the page's width) of flowing text.
std::string long_flowing_document(int pages, std::string_view body_style = "") {
  std::string document = "<!doctype html><title>long</title><body style=\"" + std::string(body_style) + "\">";
  for (int i = 0; i < pages; ++i) {
    document += "<h2>Chapter " + std::to_string(i) + "</h2>";
    for (int p = 0; p < 8; ++p) {
      document += "<p>";
      for (int w = 0; w < 60; ++w) document += "word" + std::to_string((i * 7 + p * 13 + w) % 97) + " ";
      document += "</p>";
    }
  }
  return document;
}

std::size_t page_count(const std::vector<std::uint8_t>& pdf) {
  const std::string text(pdf.begin(), pdf.end());
  std::size_t count = 0;
  for (std::size_t at = text.find("/Type /Page"); at != std::string::npos; at = text.find("/Type /Page", at + 1)) {
    if (text.compare(at, 12, "/Type /Pages") != 0) ++count;
  }
  return count;
}

// The time printing is given grows with the document: the estimate from the page's own measure stays
// within a factor of two of the pages the browser prints, for a page as wide as a screen and a narrow one.
TEST_F(PageFixture, PrintedPagesAreEstimatedFromTheLaidOutDocument) {
  server.serve("/long", long_flowing_document(200));
  server.serve("/narrow", long_flowing_document(60, "width:300px"));
  for (const char* path : {"/long", "/narrow"}) {
    page::ChromiumPage& page = open_page(false, false);
    ASSERT_TRUE(navigate(page, server.url(path)));
    auto measured = run_awaitable(io, page.evaluate(std::string(document_extent_expression())));
    ASSERT_TRUE(measured) << measured.error().to_string();
    const std::uint64_t estimate = estimated_pages(read_document_extent(measured.value()));
    auto pdf = run_awaitable(io, print_to_pdf(page, server.url(path), false, false, 64 << 20));
    ASSERT_TRUE(pdf) << pdf.error().to_string();
    const std::size_t printed = page_count(pdf.value());
    EXPECT_GE(printed, 100u) << path;
    EXPECT_GE(estimate * 2, printed) << path;
    EXPECT_LE(estimate, printed * 2) << path;
  }
}

}  // namespace
}  // namespace kestrane::chromium::pdf
