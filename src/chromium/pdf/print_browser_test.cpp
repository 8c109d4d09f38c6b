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
  for (int i = 0; i < 300; ++i) long_document += "<h2>Section " + std::to_string(i) + "</h2><p>" + std::string(400, 'w') + "</p>";
  server.serve("/doc", "<!doctype html><title>d</title><body><figure><img src=x width=40 height=30></figure>"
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

}  // namespace
}  // namespace kestrane::chromium::pdf
