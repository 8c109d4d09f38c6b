/*
 * Tests drop_uncarried_links on one tagged page whose annotation array is built separately for
 * each case. Afterwards the safety check runs on the same parsed document. Each case states the
 * 1-based page numbers expected back and whether the safety check then passes, so the table shows
 * both what is removed and what is left for the check to refuse.
 */
#include "export/pdf/links.hpp"

#include <gtest/gtest.h>

#include "export/pdf/document.hpp"
#include "export/pdf/pdf_test_support.hpp"
#include "export/pdf/safety.hpp"

namespace kestrane::exports::pdf {
namespace {

using test::PdfBuilder;
using test::tagged_pdf;

// The tagged page with annotations 7 and on as `annotations` lists them (extra objects from 9 on).
PdfBuilder with_links(std::string_view annots, std::vector<std::string> objects) {
  // Objects are numbered from 7 in list order, so a second entry becomes object 8; cases that
  // write 8 0 R depend on that.
  PdfBuilder b = tagged_pdf("/Annots " + std::string(annots));
  int number = 7;
  for (std::string& body : objects) b.set(number++, std::move(body));
  return b;
}

// Every link gets the same /Rect, so the final loop can confirm that the annotations keep their
// areas.
std::string link(std::string_view action) {
  return "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A " + std::string(action) + " >>";
}

// Which links lose their action, and whether the file then passes the safety check: only a lone URI
// action with a refused URI goes; every other refused thing stays and still fails the check.
TEST(PdfLinksTest, OnlyLinksWithARefusedUriLoseTheirAction) {
  struct Case {
    std::string name;
    PdfBuilder pdf;
    std::vector<std::uint64_t> pages;
    bool safe_after;
  };
  // Cases with no pages and safe_after false keep their action: a chained /Next, an extra key, a
  // URI by reference, a non-link annotation, or an unreferenced action object all stay for the
  // safety check.
  const std::vector<Case> cases = {
      {"file URI, as printed for a relative SVG link",
       with_links("[7 0 R]", {link("<< /Type /Action /S /URI /URI (file:///tmp/x.html) >>")}),
       {1},
       true},
      {"relative URI", with_links("[7 0 R]", {link("<< /S /URI /URI (../x.html) >>")}), {1}, true},
      {"URI with a space", with_links("[7 0 R]", {link("<< /S /URI /URI (https://a/b c) /IsMap false >>")}), {1}, true},
      {"action held as an object of its own",
       with_links("[7 0 R]", {link("8 0 R"), "<< /S /URI /URI (javascript:alert(1)) >>"}),
       {1},
       true},
      {"annotation written into the array",
       with_links("[" + link("<< /S /URI /URI (data:text/html,x) >>") + "]", {}),
       {1},
       true},
      {"a link kept beside a link left out",
       with_links("[7 0 R 8 0 R]",
                  {link("<< /S /URI /URI (https://example.org/) >>"), link("<< /S /URI /URI (file:///x) >>")}),
       {1},
       true},
      {"web URI", with_links("[7 0 R]", {link("<< /S /URI /URI (HTTPS://example.org/) >>")}), {}, true},
      {"GoTo", with_links("[7 0 R]", {link("<< /S /GoTo /D [3 0 R /Fit] >>")}), {}, true},
      {"refused URI with a chained action",
       with_links("[7 0 R]", {link("<< /S /URI /URI (file:///x) /Next << /S /JavaScript /JS (1) >> >>")}),
       {},
       false},
      {"refused URI with another entry",
       with_links("[7 0 R]", {link("<< /S /URI /URI (file:///x) /X 1 >>")}),
       {},
       false},
      {"refused URI held by reference",
       with_links("[7 0 R]", {link("<< /S /URI /URI 8 0 R >>"), "(file:///x)"}),
       {},
       false},
      {"JavaScript action", with_links("[7 0 R]", {link("<< /S /JavaScript /JS (1) >>")}), {}, false},
      {"refused URI on an annotation that is no link",
       with_links("[7 0 R]",
                  {"<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /A << /S /URI /URI (file:///x) >> >>"}),
       {},
       false},
      {"refused URI action elsewhere in the file",
       with_links("[]", {"<< /Type /Action /S /URI /URI (file:///x) >>"}),
       {},
       false},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.pdf.build();
    auto doc = load_pdf(bytes);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error();
    // Removal happens before the check, which receives the original bytes with the changed
    // document; safe_after being true shows that the check judges the removed actions through the
    // document.
    EXPECT_EQ(drop_uncarried_links(*doc), c.pages) << c.name;
    EXPECT_EQ(verify_parsed_pdf(bytes, &*doc).has_value(), c.safe_after) << c.name;
    // The annotations themselves stay, with their areas.
    QPDFObjectHandle page = doc->qpdf().getAllPages().at(0);
    // Removing /A leaves the rest of each annotation, so its /Rect remains.
    for (QPDFObjectHandle annotation : page.getKey("/Annots").aitems()) {
      EXPECT_TRUE(annotation.hasKey("/Rect")) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrane::exports::pdf
