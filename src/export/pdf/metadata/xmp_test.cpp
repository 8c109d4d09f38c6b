/*
 * Tests that encode_xmp and decode_xmp round-trip a full metadata record through one canonical
 * packet, and that decode_xmp refuses malformed, oversized or non-canonical packets with the code
 * "kestrane.export.pdf_metadata" and a known message prefix. Refusal inputs are mostly built by
 * editing one canonical packet with replace_first, so each differs from a valid packet in a single
 * spot. The remaining tests cover the record model: text normalization, per-field limits, language
 * tags, capture-time conversion, PdfMetadata::create, and SourceMetadata::from_html reading an
 * HTML head with its fallbacks.
 */
#include "export/pdf/metadata/xmp.hpp"

#include <gtest/gtest.h>

#include "document/artifact/artifact_test_support.hpp"
#include "export/test_support.hpp"

namespace kestrane::exports::pdf::metadata {
namespace {

using exports::test::replace_first;

// Fills every optional source field, two warning codes and a browser revision, so a round trip has
// every element of the packet to carry; the test assumes create accepts this record.
PdfMetadata full_record() {
  model::ArtifactManifest manifest = document::test::sample_manifest();
  manifest.warning_codes = {"kestrane.resource.missing", "kestrane.frame.skipped"};
  manifest.browser.revision = "1234";
  SourceMetadata source;
  // Mixes XML-special characters, quotes and raw non-ASCII and control bytes, so the encoder must
  // escape them and the decoder must restore the exact bytes.
  source.title = "A <title> & \"quotes\" \xC3\xA9\x01";
  source.authors = {"Ann", "Bob"};
  source.description = "About it";
  source.keywords = {"a", "b"};
  source.language = "en-US";
  source.rights = "(c) Ann";
  source.site_name = "Site";
  source.generator = "Gen 1";
  source.published_date = "2024-01-01";
  source.modified_date = "2024-02-01";
  return PdfMetadata::create(source, manifest, model::ContentDigest::sha256("html"),
                             PdfSemantics{3, 12, true, false, true}, "1.4")
      .value();
}

TEST(XmpTest, RoundTripsEveryFieldAndIsCanonical) {
  const PdfMetadata record = full_record();
  const std::string packet = encode_xmp(record).value();
  // The packet must open with the xpacket processing instruction immediately followed by the
  // xmpmeta root, with nothing in between.
  EXPECT_TRUE(packet.starts_with("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta "));
  EXPECT_TRUE(packet.ends_with("</x:xmpmeta><?xpacket end=\"w\"?>"));
  // Each of <, >, & and " in the title must appear as its predefined entity inside the
  // default-language alternative.
  EXPECT_NE(packet.find("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">A &lt;title&gt; &amp; &quot;quotes&quot;"),
            std::string::npos);
  auto back = decode_xmp(packet);
  ASSERT_TRUE(back) << back.error();
  // Equality of the decoded record with the original shows that no field is lost or altered.
  EXPECT_EQ(*back, record);

  // "und" gives single-item alternatives; empty lists leave their properties out.
  PdfMetadata plain = record;
  plain.source.language = "und";
  plain.source.authors.clear();
  plain.source.keywords.clear();
  plain.warning_codes.clear();
  const std::string plain_packet = encode_xmp(plain).value();
  // With language "und" the alternatives carry no xml:lang="und" attribute.
  EXPECT_EQ(plain_packet.find("xml:lang=\"und\""), std::string::npos);
  // Cleared authors and keywords remove their whole properties rather than writing empty
  // containers.
  EXPECT_EQ(plain_packet.find("dc:creator"), std::string::npos);
  EXPECT_EQ(plain_packet.find("pdf:Keywords"), std::string::npos);
  EXPECT_EQ(decode_xmp(plain_packet).value(), plain);
  // Records differing only in the order of their subjects differ.
  PdfMetadata reordered = record;
  std::swap(reordered.source.keywords[0], reordered.source.keywords[1]);
  // Record equality compares lists in order, so a swapped keyword pair is a different record.
  EXPECT_FALSE(reordered == record);
}

TEST(XmpTest, RefusesPacketsWithTheirMessages) {
  const std::string packet = encode_xmp(full_record()).value();
  // Yields the root plus count empty children, so count + 1 elements in all.
  auto elements = [](std::size_t count) {
    std::string body;
    for (std::size_t i = 0; i < count; ++i) body += "<a/>";
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + body + "</x:xmpmeta>";
  };
  // Yields the root plus depth nested a elements. With depth 128 and a non-empty innermost
  // element, 129 elements are open at once; a self-closing innermost element is never held open,
  // so only 128 are.
  auto nested = [](std::size_t depth, bool empty_innermost) {
    std::string out = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
    for (std::size_t i = 1; i < depth; ++i) out += "<a>";
    out += empty_innermost ? "<a/>" : "<a></a>";
    for (std::size_t i = 1; i < depth; ++i) out += "</a>";
    return out + "</x:xmpmeta>";
  };
  // The root plus 16,896 children gives 16,897 elements, one over kXmpElementLimit.
  const std::string one_too_many = elements(16'896);  // with the root: 16,897 elements
  struct Case {
    std::string name;
    std::string input;
    std::string message;
  };
  // A comment, a second prefix bound to the same namespace, or an empty creator Seq all decode to
  // a valid record but do not re-encode to the same bytes, so they fail as inconsistent. The
  // digest case matches only a prefix because its message continues with details.
  const std::vector<Case> cases = {
      {"DOCTYPE with an entity",
       "<!DOCTYPE x [<!ENTITY e \"aaaaaaaaaa\">]><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">&e;</x:xmpmeta>",
       "XMP contains an unsupported XML construct"},
      {"CDATA", replace_first(packet, "<dc:format>application/pdf", "<dc:format><![CDATA[application/pdf]]>"),
       "XMP contains an unsupported XML construct"},
      {"undefined entity", replace_first(packet, "<dc:format>application/pdf", "<dc:format>&nbsp;"),
       "XMP reference is invalid: undefined entity `&nbsp;`"},
      {"start tag at depth 129", nested(128, false), "XMP document exceeds structural limits"},
      {"16,897 elements", one_too_many, "XMP document exceeds structural limits"},
      {"empty input", "", "XMP root element is missing"},
      {"only the processing instructions", "<?xpacket begin=\"\"?><?xpacket end=\"w\"?>",
       "XMP root element is missing"},
      {"ends inside an element", packet.substr(0, packet.find("<dc:format>")), "XMP element nesting is incomplete"},
      {"root in another namespace", "<x:xmpmeta xmlns:x=\"adobe:ns:other/\"></x:xmpmeta>",
       "XMP root element has the wrong namespace"},
      {"unbound prefix", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><q:a></q:a></x:xmpmeta>",
       "XMP namespace prefix is unbound: q"},
      {"text outside the root", "text<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>",
       "XMP text appears outside the root element"},
      {"two roots",
       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>",
       "XMP contains multiple root elements"},
      {"mismatched end tag", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><a></b></x:xmpmeta>",
       "XMP element nesting is invalid"},
      {"two titles", replace_first(packet, "<dc:format>", "<dc:title><rdf:Alt></rdf:Alt></dc:title><dc:format>"),
       "XMP field title is duplicated"},
      {"Tagged written True", replace_first(packet, "<kestrane:Tagged>true<", "<kestrane:Tagged>True<"),
       "XMP field Tagged is invalid"},
      {"FrameCount past 32 bits", replace_first(packet, "<kestrane:FrameCount>1<", "<kestrane:FrameCount>4294967296<"),
       "XMP field FrameCount is invalid"},
      {"two languages", replace_first(packet, "<rdf:li>en-US</rdf:li>", "<rdf:li>en-US</rdf:li><rdf:li>de</rdf:li>"),
       "XMP language array must contain one value"},
      {"no language", replace_first(packet, "<dc:language><rdf:Bag><rdf:li>en-US</rdf:li></rdf:Bag></dc:language>", ""),
       "XMP field language is missing"},
      {"comment", replace_first(packet, "<dc:format>", "<!-- c --><dc:format>"),
       "XMP metadata fields are inconsistent"},
      {"other prefixes for the same namespaces",
       replace_first(replace_first(packet, "xmlns:dc=", "xmlns:d2=\"http://purl.org/dc/elements/1.1/\" xmlns:dc="),
                     "<dc:format>application/pdf</dc:format>", "<d2:format>application/pdf</d2:format>"),
       "XMP metadata fields are inconsistent"},
      {"empty creator sequence",
       replace_first(packet, "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq>",
                     "<dc:creator><rdf:Seq></rdf:Seq>"),
       "XMP metadata fields are inconsistent"},
      {"upper-case digest", replace_first(packet, "<kestrane:CapturePolicySHA256>", "<kestrane:CapturePolicySHA256>F"),
       "XMP digest is invalid: "},
  };
  for (const Case& c : cases) {
    auto decoded = decode_xmp(c.input);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().code, "kestrane.export.pdf_metadata") << c.name;
    // Only a prefix is compared, since some messages append the offending token or value.
    EXPECT_TRUE(decoded.error().message.starts_with(c.message)) << c.name << ": " << decoded.error().message;
  }
  // The limits themselves pass stage 1 (they then fail later, on the fields).
  for (const std::string& input : {elements(16'895), nested(128, true), nested(127, false)}) {
    auto decoded = decode_xmp(input);
    ASSERT_FALSE(decoded);
    // Any failure here must come from a later stage, not from the limits.
    EXPECT_NE(decoded.error().message, "XMP document exceeds structural limits");
  }
}

TEST(PdfMetadataModelTest, NormalizedText) {
  NormalizedText a;
  // Runs of whitespace collapse to one space and both ends are trimmed.
  a.push("  a\n\tb  ", 100);
  EXPECT_EQ(a.text, "a b");
  NormalizedText b;
  b.push("a", 100);
  // Whitespace at the start of a later push becomes a single separating space.
  b.push(" b", 100);
  EXPECT_EQ(b.text, "a b");
  NormalizedText c;
  c.push("a", 100);
  // Pushes with no whitespace between them are joined directly.
  c.push("b", 100);
  EXPECT_EQ(c.text, "ab");
  NormalizedText d;
  d.push("ab cd", 3);
  // A limit of 3 keeps "ab", without a trailing space or a partial second word.
  EXPECT_EQ(d.text, "ab");
}

TEST(PdfMetadataModelTest, FieldRules) {
  // A list holds at most 128 items and refuses empty items.
  EXPECT_TRUE(list_is_valid(std::vector<std::string>(128, "a")));
  EXPECT_FALSE(list_is_valid(std::vector<std::string>(129, "a")));
  EXPECT_FALSE(list_is_valid({"a", ""}));
  std::string four_byte;
  for (int i = 0; i < 1024; ++i) four_byte += "\xF0\x9F\x98\x80";
  // 1,024 four-byte sequences (4,096 bytes) pass while 1,025 single bytes fail, so the item limit
  // is not a byte count.
  EXPECT_TRUE(list_is_valid({four_byte}));
  EXPECT_FALSE(list_is_valid({std::string(1025, 'a')}));
  // An optional field may be absent or hold 1 to 16,384 characters; an empty string is refused.
  EXPECT_TRUE(optional_field_is_valid(std::string(16'384, 'a')));
  EXPECT_FALSE(optional_field_is_valid(std::string(16'385, 'a')));
  EXPECT_FALSE(optional_field_is_valid(std::string()));
  EXPECT_TRUE(optional_field_is_valid(std::nullopt));
  // Surrounding spaces are accepted. Empty subtags, underscores, a nine-letter subtag and
  // non-ASCII letters are refused.
  for (const char* tag : {"en", "en-US", "zh-Hant-TW", "x-private1", " de "})
    EXPECT_TRUE(language_tag_is_valid(tag)) << tag;
  for (std::string tag : {"", "en_US", "-en", "en-", "en--US", "abcdefghi", "\xC3\xA9n"}) {
    EXPECT_FALSE(language_tag_is_valid(tag)) << tag;
  }
  EXPECT_FALSE(language_tag_is_valid(std::string(65, 'a')));
  std::vector<std::string> list;
  // Entries are whitespace-normalized before the duplicate check, and entries that are blank after
  // normalization are dropped.
  push_unique(list, "  two   words ");
  push_unique(list, "two words");
  push_unique(list, " \t ");
  EXPECT_EQ(list, std::vector<std::string>{"two words"});

  // Only a UTC offset, written either "+00:00" or "Z", with seconds converts. A fraction is
  // dropped, but a bare "." with no digits is refused.
  EXPECT_EQ(PdfMetadata::captured_at_pdf("2024-05-01T12:03:04.123+00:00"), "D:20240501120304Z");
  EXPECT_EQ(PdfMetadata::captured_at_pdf("2024-05-01T12:03:04Z"), "D:20240501120304Z");
  EXPECT_EQ(PdfMetadata::captured_at_pdf("2024-05-01T12:03:04+01:00"), std::nullopt);
  EXPECT_EQ(PdfMetadata::captured_at_pdf("2024-05-01T12:03Z"), std::nullopt);
  EXPECT_EQ(PdfMetadata::captured_at_pdf("2024-05-01T12:03:04.Z"), std::nullopt);
}

TEST(PdfMetadataModelTest, CreateValidatesAndDerivesTexts) {
  model::ArtifactManifest manifest = document::test::sample_manifest();
  // The generator name and version carry stray spaces that create trims, as the expected producer
  // string shows.
  manifest.generator = {" Kestrane ", "0.0.6 "};
  manifest.browser.version = "1.2";
  SourceMetadata source;
  source.title = "T";
  source.language = "en";
  auto record = PdfMetadata::create(source, manifest, {}, {}, "1.4");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->producer(), "Kestrane 0.0.6 with chromium 1.2");
  EXPECT_EQ(record->captured_at, "2023-11-14T22:13:20+00:00");
  const auto fields = record->info_fields();
  // info_fields has 13 entries in a fixed order. Index 6 holds the capture time in PDF date form,
  // and index 1 holds the authors, absent here.
  ASSERT_EQ(fields.size(), 13u);
  EXPECT_EQ(fields[6].value, "D:20231114221320Z");
  EXPECT_EQ(fields[1].value, std::nullopt);  // no authors

  const auto fails_with = [&](model::ArtifactManifest m, SourceMetadata s, std::string_view message) {
    auto r = PdfMetadata::create(std::move(s), m, {}, {}, "1.4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  };
  auto warnings = manifest;
  // 16,385 warning codes exceed the count limit; the next assignment tests a single code over
  // 1,024 characters.
  warnings.warning_codes.assign(16'385, "w");
  fails_with(warnings, source, "PDF warning metadata contains an invalid code or exceeds its limits");
  warnings.warning_codes = {std::string(1'025, 'w')};
  fails_with(warnings, source, "PDF warning metadata contains an invalid code or exceeds its limits");
  warnings.warning_codes.assign(16'384, "kestrane.resource.missing");
  // 16,384 codes, each of normal length, are accepted.
  EXPECT_TRUE(PdfMetadata::create(source, warnings, {}, {}, "1.4"));
  auto site = source;
  site.site_name = std::string(1'025, 's');
  // A site name over 1,024 characters is refused with the required-field message.
  fails_with(manifest, site, "PDF metadata contains an invalid required field");
  auto description = source;
  description.description = std::string(16'384, 'd');
  // A description at the 16,384 limit is accepted.
  EXPECT_TRUE(PdfMetadata::create(description, manifest, {}, {}, "1.4"));
}

TEST(SourceMetadataTest, ReadsTheHeadWithItsFallbacks) {
  const model::ArtifactManifest manifest = document::test::sample_manifest();
  auto read = [&](std::string_view html) { return SourceMetadata::from_html(html, manifest); };
  // The head title wins over og:title, and the body title is ignored. The keywords meta name
  // matches despite case and spaces; its content splits on ';' and ',' and is deduplicated.
  // og:description is taken, while a meta with property "description" and name "x" is not.
  const auto s = read(
      "<html lang='en-US'><head><meta property='og:title' content='OG'>"
      "<meta name=' KeyWords ' content=' a ; b, a ,c '><meta name='author' content='Ann'>"
      "<meta property='og:description' content='social'><meta name='x' property='description' content='no'>"
      "<title> Head  title </title></head><body><title>Body</title></body></html>");
  EXPECT_EQ(s.title, "Head title");
  EXPECT_EQ(s.language, "en-US");
  EXPECT_EQ(s.keywords, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.authors, std::vector<std::string>{"Ann"});
  EXPECT_EQ(s.description, "social");
  // A blank head title falls back to og:title.
  EXPECT_EQ(read("<head><title> </title><meta property='og:title' content='OG'></head>").title, "OG");
  // Without any title the manifest's URL is used.
  EXPECT_EQ(read("<p>nothing</p>").title, "https://a.test/");
  // An invalid lang attribute falls back to the manifest's locale.
  EXPECT_EQ(read("<html lang='en US'><p>x</p>").language, "en-US");  // the manifest's locale
  std::string many = "<head>";
  for (int i = 0; i < 130; ++i) many += "<meta name=keywords content='k" + std::to_string(i) + "'>";
  // 130 keyword metas are cut to the 128-item list limit.
  EXPECT_EQ(read(many).keywords.size(), 128u);
}

TEST(SourceMetadataTest, DeepDocumentsAndNestedFramesUseNoRecursion) {
  const model::ArtifactManifest manifest = document::test::sample_manifest();
  std::string deep = "<html><head><meta name=author content=Deep></head><body>";
  // 100,000 unclosed divs would exhaust the stack of a recursive reader. With no title in the
  // head, the title found after them is used.
  for (int i = 0; i < 100'000; ++i) deep += "<div>";
  deep += "<title>inner</title>";
  const auto s = SourceMetadata::from_html(deep, manifest);
  EXPECT_EQ(s.authors, std::vector<std::string>{"Deep"});
  EXPECT_EQ(s.title, "inner");

  // Frames nested in frames, the innermost carrying the metadata.
  std::string frame = "<html lang=de><head><title>Inner</title><meta name=description content=Framed></head></html>";
  // Each of the 12 levels escapes the previous document's & and " into the next srcdoc attribute,
  // so the innermost document is unescaped 12 times before its title, language and description are
  // read.
  for (int level = 0; level < 12; ++level) {
    std::string escaped;
    for (char c : frame) escaped += c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    frame = "<body><iframe srcdoc=\"" + escaped + "\"></iframe></body>";
  }
  const auto framed = SourceMetadata::from_html(frame, manifest);
  EXPECT_EQ(framed.title, "Inner");
  EXPECT_EQ(framed.language, "de");
  EXPECT_EQ(framed.description, "Framed");
}

}  // namespace
}  // namespace kestrane::exports::pdf::metadata
