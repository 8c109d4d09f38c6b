/*
 * Tests the PDF export's guard from several sides: whole hostile files go through
 * verify_kestrane_pdf, loaded documents through verify_parsed_pdf and object_is_passive, and raw
 * bytes through the envelope and URI checks, with a last test on the PdfSemantics summary. Each
 * case starts from test::tagged_pdf, a one-page tagged file. As the overrides show, its numbered
 * objects are 1 catalog, 2 page tree, 3 page, 4 structure tree root and 5 content stream. A case
 * replaces objects with PdfBuilder::set before building. Failing files are judged by the error's
 * flags, written "structure,content", so each case also pins which layer refused it.
 */
#include "export/pdf/safety.hpp"

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFWriter.hh>

#include "export/pdf/pdf.hpp"
#include "export/pdf/pdf_test_support.hpp"
#include "export/pdf/semantics.hpp"

namespace kestrane::exports::pdf {
namespace {

using test::PdfBuilder;
using test::stream_object;
using test::tagged_pdf;

// One gibibyte, 2^30 bytes, is the inflated size of every compression bomb below.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Builds `levels` dictionaries nested through /K, one innermost plus levels - 1 wrappers; for
// example, levels 3 gives "<< /K << /K << /V 1 >> >> >>". The hostile case uses 65 and the passing
// case 64, so together they pin the nesting bound between them.
std::string nested_dictionaries(int levels) {
  std::string out;
  for (int i = 1; i < levels; ++i) out += "<< /K ";
  out += "<< /V 1 >>";
  for (int i = 1; i < levels; ++i) out += " >>";
  return out;
}

// Builds a tagged file whose page carries one link annotation, object 7, with `action` pasted as
// its /A value. The action may be inline or a reference such as "8 0 R" that the caller then
// defines.
PdfBuilder with_annotation(std::string_view action) {
  PdfBuilder b = tagged_pdf("/Annots [7 0 R]");
  b.set(7, "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A " + std::string(action) + " >>");
  return b;
}

// Takes the builder by value, so defining object `number` here never changes the caller's builder.
std::string with_object(PdfBuilder b, int number, std::string body) {
  b.set(number, std::move(body));
  return b.build();
}

// Each hostile file ends in bounded time and memory with the verification error and the two flags:
// envelope (structure) and the checks of the parsed document (content).
TEST(PdfSafetyTest, HostileFilesFailVerificationWithTheirFlags) {
  // `flags` is the expected "structureValid,contentValid" text of the error's details.
  struct Case {
    std::string name;
    std::string pdf;
    std::string flags;
  };
  std::vector<Case> cases;
  // The action's /Next names the action itself, so following the chain never ends. The envelope
  // still passes, so only the content flag is false.
  cases.push_back({"GoTo action whose Next refers back to it",
                   with_object(with_annotation("8 0 R"), 8, "<< /S /GoTo /D [3 0 R /Fit] /Next 8 0 R >>"),
                   "true,false"});
  {
    PdfBuilder b = tagged_pdf();
    b.set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R >>");
    // Object 7 is an array whose second element is object 7 itself, so flattening the page's
    // contents would loop.
    b.set(7, "[5 0 R 7 0 R]");
    cases.push_back({"content array that contains itself", b.build(), "true,false"});
  }
  {
    PdfBuilder b = tagged_pdf();
    // A small Flate stream that inflates to 1 GiB; the case ends only if the guard stops before
    // expanding all of it.
    b.set(5, stream_object("/Filter /FlateDecode", test::flate_bomb(kGiB)));
    cases.push_back({"content stream inflating to 1 GiB", b.build(), "true,false"});
  }
  {
    PdfBuilder b = tagged_pdf();
    // The bomb is an object stream in which the cross-reference stream (object 8) lists object 6,
    // so reaching object 6 means inflating it.
    b.set(7, stream_object("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", test::flate_bomb(kGiB)));
    cases.push_back({"object stream inflating to 1 GiB", b.build_with_xref_stream(8, {{6, 7}}), "true,false"});
  }
  // Here the bomb is the cross-reference stream's own data, which must be inflated before any
  // object can be found.
  cases.push_back({"cross-reference stream inflating to 1 GiB",
                   tagged_pdf().build_with_xref_stream(8, {}, test::flate_bomb(kGiB)), "true,false"});
  {
    std::string pdf = tagged_pdf().build();
    // The table's subsection header now promises 9 entries for a table that has 7, yet the
    // envelope still passes.
    pdf = exports::test::replace_first(pdf, "xref\n0 7\n", "xref\n0 9\n");
    cases.push_back({"broken cross-reference table", pdf, "true,false"});
  }
  {
    PdfBuilder b = tagged_pdf();
    // A 2.0 header fails the envelope itself, so both flags are false.
    b.version = "2.0";
    cases.push_back({"2.0 header", b.build(), "false,false"});
  }
  {
    PdfBuilder b = tagged_pdf();
    // The only difference from the base file is an /Encrypt dictionary in the trailer.
    b.trailer_entries = "/Encrypt << /Filter /Standard /V 1 /R 2 /O <" + std::string(64, '0') + "> /U <" +
                        std::string(64, '0') + "> /P -4 >> /ID [<00112233> <00112233>]";
    cases.push_back({"encryption", b.build(), "true,false"});
  }
  // Object 7 is a JavaScript action that nothing refers to, and it still fails, so the check
  // covers objects a viewer would never reach.
  cases.push_back({"unreferenced JavaScript action",
                   with_object(tagged_pdf(), 7, "<< /S /JavaScript /JS (app.alert(1)) >>"), "true,false"});
  cases.push_back({"Launch action of a link", with_annotation("<< /S /Launch /F (calc) >>").build(), "true,false"});
  cases.push_back({"OpenAction", tagged_pdf("", "/OpenAction [3 0 R /Fit]").build(), "true,false"});
  cases.push_back(
      {"additional actions", tagged_pdf("/AA << /O << /S /GoTo /D [3 0 R /Fit] >> >>").build(), "true,false"});
  cases.push_back({"AcroForm", tagged_pdf("", "/AcroForm << /Fields [] >>").build(), "true,false"});
  // The URI is an indirect string object, which fails even though the same address passes when
  // written inline.
  cases.push_back({"indirect URI",
                   with_object(with_annotation("<< /S /URI /URI 8 0 R >>"), 8, "(https://example.com/)"),
                   "true,false"});
  cases.push_back(
      {"dictionaries nested 65 levels", with_object(tagged_pdf(), 7, nested_dictionaries(65)), "true,false"});
  // Bytes with no PDF header fail the envelope, so neither flag is set.
  cases.push_back({"not a PDF at all", std::string(100, 'x'), "false,false"});
  // Every hostile case must fail with the same verify code; the flags then tell which layer
  // refused it.
  for (const Case& c : cases) {
    auto verified = verify_kestrane_pdf(c.pdf);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().code, "kestrane.export.verify") << c.name;
    EXPECT_EQ(exports::test::flags_of(verified.error()), c.flags) << c.name;
  }
}

// The document checks alone (no metadata): what passes and what fails beside the hostile cases.
TEST(PdfSafetyTest, ParsedDocumentChecks) {
  struct Case {
    std::string name;
    std::string pdf;
    bool valid;
  };
  // Each case is loaded and checked by verify_parsed_pdf alone, so `valid` is the content verdict
  // without the envelope or metadata.
  const std::vector<Case> cases = {
      {"plain tagged page", tagged_pdf().build(), true},
      {"URI scheme written HTTPS", with_annotation("<< /S /URI /URI (HTTPS://example.com/) >>").build(), true},
      {"mailto and tel", with_annotation("[<< /S /URI /URI (mailto:a@b.c) >> << /S /URI /URI (tel:123) >>]").build(),
       true},
      {"URI with javascript scheme", with_annotation("<< /S /URI /URI (javascript:alert(1)) >>").build(), false},
      {"URI with a space", with_annotation("<< /S /URI /URI (https://a.b/c d) >>").build(), false},
      {"URI without scheme", with_annotation("<< /S /URI /URI (:nothing) >>").build(), false},
      {"GoTo cycle through Next",
       with_object(with_annotation("8 0 R"), 8, "<< /S /GoTo /D [3 0 R /Fit] /Next 8 0 R >>"), false},
      {"structure element with attributes in A",
       with_object(tagged_pdf(), 7, "<< /Type /StructElem /S /Span /A << /O /Layout >> >>"), true},
      {"dictionaries nested 64 levels", with_object(tagged_pdf(), 7, nested_dictionaries(64)), true},
      {"FileAttachment annotation",
       with_object(tagged_pdf(), 7, "<< /Type /Annot /Subtype /FileAttachment /Rect [0 0 1 1] >>"), false},
      {"page without contents",
       [] {
         PdfBuilder b = tagged_pdf();
         // A page may omit /Contents entirely.
         b.set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
         return b.build();
       }(),
       true},
      {"content with trailing operands",
       [] {
         PdfBuilder b = tagged_pdf();
         // The content stream ends with two operands that no operator consumes.
         b.set(5, stream_object("", "0 0 m 100 100 l S 1 2"));
         return b.build();
       }(),
       false},
      {"Pages given directly in the catalog",
       [] {
         PdfBuilder b = tagged_pdf();
         // An inline /Pages dictionary in place of a reference is refused.
         b.set(1, "<< /Type /Catalog /Pages << /Type /Pages /Kids [3 0 R] /Count 1 >> >>");
         return b.build();
       }(),
       false},
      {"Count that differs from the pages",
       [] {
         PdfBuilder b = tagged_pdf();
         // /Count says 2 while /Kids holds one page.
         b.set(2, "<< /Type /Pages /Kids [3 0 R] /Count 2 >>");
         return b.build();
       }(),
       false},
  };
  // Objects shared many ways over: 2^40 and 2^60 paths, each object walked once (every path passes, so
  // nothing stops the walk early).
  std::vector<Case> shared = cases;
  {
    // Objects 10 to 49 each list the next object twice in /Next, so the paths double at each of 40
    // steps: 2^40 paths, all ending at object 50. Only a walk that visits each object once can
    // finish.
    PdfBuilder b = with_annotation("10 0 R");
    for (int k = 10; k < 50; ++k) {
      b.set(k, "<< /S /GoTo /D [3 0 R /Fit] /Next [" + std::to_string(k + 1) + " 0 R " + std::to_string(k + 1) +
                   " 0 R] >>");
    }
    b.set(50, "<< /S /GoTo /D [3 0 R /Fit] >>");
    shared.push_back({"actions sharing their Next objects", b.build(), true});
  }
  {
    PdfBuilder b = tagged_pdf();
    b.set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 10 0 R >>");
    // Sixty arrays, 10 to 69, each hold the next array twice and end at the single stream 70,
    // which gives 2^60 paths through the page's contents.
    for (int k = 10; k < 70; ++k) b.set(k, "[" + std::to_string(k + 1) + " 0 R " + std::to_string(k + 1) + " 0 R]");
    b.set(70, stream_object("", "0 0 m 1 1 l S"));
    shared.push_back({"content arrays sharing their parts", b.build(), true});
  }
  for (const Case& c : shared) {
    // A document that fails to load is a test error rather than an invalid case, hence ASSERT.
    auto doc = load_pdf(c.pdf);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error();
    auto checked = verify_parsed_pdf(c.pdf, &*doc);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
  }
  // The cycle through Next is only a cycle when followed: the action alone, as a table object, passes.
  {
    PdfBuilder b = with_annotation("8 0 R");
    b.set(8, "<< /S /GoTo /D [3 0 R /Fit] /Next 8 0 R >>");
    auto doc = load_pdf(b.build());
    ASSERT_TRUE(doc);
    // shallowCopy detaches the starting dictionary from object 8, while its /Next still names 8 0
    // R.
    EXPECT_TRUE(object_is_passive(*doc, doc->qpdf().getObjectByID(8, 0).shallowCopy(), 0));
  }
}

// The guard reads what qpdf reads: object streams listed by a cross-reference stream, and the form qpdf
// writes itself (a PNG-predicted cross-reference stream, compressed object streams) load and pass.
TEST(PdfSafetyTest, ObjectStreamsWithinTheLimitLoad) {
  PdfBuilder b = tagged_pdf();
  // Object 6, a paragraph structure element, exists only inside the compressed object stream 7,
  // which the cross-reference stream 8 lists. Loading and verifying it shows the guard follows
  // that route.
  b.set(7, stream_object("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode",
                         test::flate("6 0 << /Type /StructElem /S /P /P 4 0 R /Pg 3 0 R >>")));
  const std::string listed = b.build_with_xref_stream(8, {{6, 7}});
  auto doc = load_pdf(listed);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(verify_parsed_pdf(listed, &*doc));

  QPDF source;
  source.setSuppressWarnings(true);
  const std::string plain = tagged_pdf().build();
  source.processMemoryFile("plain", plain.data(), plain.size());
  QPDFWriter writer(source);
  writer.setOutputMemory();
  // qpdf_o_generate makes qpdf pack objects into object streams, which it writes together with a
  // cross-reference stream.
  writer.setObjectStreamMode(qpdf_o_generate);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  const std::string generated(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  // Both asserts make sure the rewritten file really has the form under test before it is checked.
  ASSERT_NE(generated.find("/ObjStm"), std::string::npos);
  ASSERT_NE(generated.find("/Predictor"), std::string::npos);
  auto reloaded = load_pdf(generated);
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_TRUE(verify_parsed_pdf(generated, &*reloaded));
}

TEST(PdfSafetyTest, Envelope) {
  const std::string good = tagged_pdf().build();
  EXPECT_TRUE(pdf_envelope_valid(good));
  // Truncated to its first 15 bytes, the file fails.
  EXPECT_FALSE(pdf_envelope_valid(good.substr(0, 15)));
  // Space, carriage return, line feed and tab after the end marker are allowed; any other byte, as
  // on the next line, is not.
  EXPECT_TRUE(pdf_envelope_valid(good + " \r\n\t"));
  EXPECT_FALSE(pdf_envelope_valid(good + "x"));
  // The header line must end in a line feed, so a space after the version fails.
  EXPECT_FALSE(pdf_envelope_valid(exports::test::replace_first(good, "%PDF-1.7\n", "%PDF-1.7 ")));
  // The +10 skips "startxref\n", so `at` is where the offset digits begin. The next three cases
  // replace the offset with one containing a letter, a blank one, and one past the file's end.
  const auto at = good.rfind("startxref\n") + 10;
  EXPECT_FALSE(pdf_envelope_valid(good.substr(0, at) + "12a4\n%%EOF\n"));
  EXPECT_FALSE(pdf_envelope_valid(good.substr(0, at) + " \n%%EOF\n"));
  EXPECT_FALSE(pdf_envelope_valid(good.substr(0, at) + "99999999\n%%EOF\n"));
  // The cross-reference stream form passes as well.
  EXPECT_TRUE(pdf_envelope_valid(tagged_pdf().build_with_xref_stream(8)));
}

TEST(PdfSafetyTest, UriSchemes) {
  // The scheme is matched without regard to case, and the rest must be valid UTF-8 without DEL
  // (0x7f). A two-byte UTF-8 sequence passes and a stray 0xFF fails. ftp is not accepted, and a
  // bare host has no scheme at all.
  EXPECT_TRUE(pdf_uri_is_safe("HTTPS://example.com"));
  EXPECT_TRUE(pdf_uri_is_safe("https://example.com/\xC3\xA9"));
  EXPECT_FALSE(pdf_uri_is_safe("https://example.com/\x7f"));
  EXPECT_FALSE(pdf_uri_is_safe("ftp://example.com/"));
  EXPECT_FALSE(pdf_uri_is_safe("https://a\xff"));
  EXPECT_FALSE(pdf_uri_is_safe("example.com"));
}

TEST(PdfSemanticsTest, TaggingAndCounts) {
  auto inspect = [](const std::string& pdf) {
    auto doc = load_pdf(pdf);
    EXPECT_TRUE(doc) << doc.error();
    return PdfSemantics::inspect(*doc).value();
  };
  const PdfSemantics tagged = inspect(tagged_pdf().build());
  // The base file gives 1 page, 1 structure element, tagged, no outline and text-level structure.
  EXPECT_EQ(tagged, (PdfSemantics{1, 1, true, false, true}));
  {
    PdfBuilder b = tagged_pdf();
    // Without /MarkInfo the file counts as untagged, even with a structure tree.
    b.set(1, "<< /Type /Catalog /Pages 2 0 R /StructTreeRoot 4 0 R >>");
    EXPECT_FALSE(inspect(b.build()).tagged);
    // /Marked must be a direct true; an indirect reference to true is refused.
    b.set(1, "<< /Type /Catalog /Pages 2 0 R /StructTreeRoot 4 0 R /MarkInfo << /Marked 7 0 R >> >>");
    b.set(7, "true");
    EXPECT_FALSE(inspect(b.build()).tagged);
  }
  {
    PdfBuilder b = tagged_pdf("", "/Outlines 7 0 R");
    // A Figure and a Sect are structure elements but not text-level types, so the count is 2 and
    // has_text_structure is false.
    b.set(6, "<< /Type /StructElem /S /Figure /P 4 0 R >>");
    b.set(7, "<< /Type /Outlines /Count 0 >>");
    b.set(8, "<< /Type /StructElem /S /Sect >>");  // unreferenced, still counted
    const PdfSemantics s = inspect(b.build());
    EXPECT_EQ(s.structure_element_count, 2u);
    EXPECT_FALSE(s.has_text_structure);
    EXPECT_TRUE(s.has_document_outline);
  }
}

}  // namespace
}  // namespace kestrane::exports::pdf
