/*
 * Tests the MHTML export end to end. Encoding a sample artifact must reproduce a byte-exact
 * template, built here from the same sandboxed HTML and manifest, and must give the same text
 * twice. mime_base64 must wrap at 76 characters, and header blocks and part bodies must be read
 * strictly. verify_mhtml must refuse each altered text with the expected error code, and with
 * either a flags string or a message prefix. An artifact that needed structural repair must be
 * refused before any MHTML is made. lines_of wraps base64 on its own, so the template does not
 * depend on mime_base64.
 */
#include "export/mhtml.hpp"

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "base/bytes/sha256.hpp"
#include "document/artifact/inspect.hpp"
#include "document/artifact/sandboxed.hpp"
#include "export/test_support.hpp"

namespace kestrane::exports {
namespace {

using test::replace_first;

// Joins `width`-character slices with CR LF and adds none after the last slice, so 80 characters
// at width 76 give 76 + "\r\n" + 4; empty input gives an empty string.
std::string lines_of(std::string_view base64, std::size_t width) {
  std::string out;
  for (std::size_t at = 0; at < base64.size(); at += width) {
    if (at != 0) out += "\r\n";
    out += base64.substr(at, width);
  }
  return out;
}

TEST(MhtmlExport, TextFollowsTheTemplateAndIsDeterministic) {
  const auto s = test::sample_artifact();
  auto first = encode_mhtml(s.html, s.manifest);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, *encode_mhtml(s.html, s.manifest));
  ASSERT_TRUE(verify_mhtml(*first));

  const std::string sandboxed = *document::encode_sandboxed_html(s.html);
  // The expected boundary is derived from the sandboxed HTML rather than the raw page, so the test
  // recomputes it the same way the encoder's output implies.
  const std::string boundary = "kestrane-" + base::sha256_hex(sandboxed);
  // 9 characters of "kestrane-" plus the 64 hex digits of a SHA-256 digest.
  EXPECT_EQ(boundary.size(), 73u);
  const std::string location = s.manifest.source.final_url.str();
  const std::string expected =
      "From: <Saved by Kestrane>\r\n"
      "Subject: Kestrane capture\r\n"
      "MIME-Version: 1.0\r\n"
      "Snapshot-Content-Location: " +
      location +
      "\r\n"
      "Content-Type: multipart/related; type=\"text/html\"; boundary=\"" +
      boundary +
      "\"\r\n"
      "\r\n"
      "--" +
      boundary +
      "\r\n"
      "Content-Type: text/html; charset=\"utf-8\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Location: " +
      location +
      "\r\n"
      "\r\n" +
      lines_of(base::base64_encode(sandboxed), 76) +
      "\r\n"
      "--" +
      boundary +
      "\r\n"
      "Content-Type: application/vnd.kestrane.manifest+json\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Location: kestrane-manifest.json\r\n"
      "\r\n" +
      lines_of(base::base64_encode(*encode_manifest(s.manifest, false)), 76) +
      "\r\n"
      "--" +
      boundary + "--\r\n";
  EXPECT_EQ(*first, expected);

  const auto other = test::sample_artifact("<p>Another page.</p>");
  auto second = encode_mhtml(other.html, other.manifest);
  ASSERT_TRUE(second);
  // The first 400 bytes hold the top-level header block, where the boundary first appears, so a
  // different page must already differ there.
  EXPECT_NE(second->substr(0, 400), first->substr(0, 400));  // the boundary follows the content
}

// Each 57 input bytes encode to exactly 76 characters (19 groups of 3 to 4). So 58 bytes add one
// padded 4-character group on a second line (76 + 2 + 4 = 82), and 114 bytes make two full lines
// joined by a single CR LF.
TEST(MhtmlExport, Base64LinesAreSeventySixCharacters) {
  EXPECT_EQ(mime_base64(""), "");
  EXPECT_EQ(mime_base64(std::string(57, 'a')), base::base64_encode(std::string(57, 'a')));  // one full line
  const std::string two = mime_base64(std::string(58, 'a'));
  ASSERT_EQ(two.find("\r\n"), 76u);
  EXPECT_EQ(two.size(), 76u + 2 + 4);
  EXPECT_EQ(mime_base64(std::string(114, 'a')).size(), 76u + 2 + 76);  // no CR LF after the last line
}

TEST(MhtmlExport, HeaderBlocksAreReadStrictly) {
  // Names come back lower-cased as map keys and values lose surrounding spaces; the block itself
  // has no trailing CR LF.
  auto ok = parse_mime_headers("Content-Type:  text/html \r\nX-A: b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("content-type"), "text/html");
  EXPECT_EQ(ok->at("x-a"), "b");
  // Refused in turn: empty block, no colon, space in a name, empty name, folded line, the same
  // name twice in different case, trailing CR LF, a non-ASCII byte pair in a name, and a lone CR.
  // The literal is split so that 'B' is not read as part of the hex escape.
  for (std::string_view bad :
       {"", "No colon", "Bad Name: x", ":empty", "A: b\r\n continued", "A: b\r\na: c", "A: b\r\n",
        "A\xc2\xa0"
        "B: x",
        "A: b\rc"}) {
    EXPECT_FALSE(parse_mime_headers(bad)) << bad;
  }
}

// The outer result fails on malformed base64, while an empty inner value is a refusal by size or
// type. The asserts tell the two apart by dereferencing once or not at all.
TEST(MhtmlExport, PartBodiesAreBoundedBeforeDecoding) {
  MimePart part{{{"content-location", "x"}, {"content-transfer-encoding", "base64"}, {"content-type", "t"}}, ""};
  part.body = "AAAA";
  // "AAAA" decodes to three zero bytes, exactly the limit of 3, so the next call with limit 2 is
  // refused.
  auto three = decode_mhtml_part(part, "t", 3);
  ASSERT_TRUE(three && *three);
  EXPECT_EQ(**three, std::string(3, '\0'));
  EXPECT_FALSE(*decode_mhtml_part(part, "t", 2));  // decoded bytes over the limit
  EXPECT_FALSE(*decode_mhtml_part(part, "other", 3));
  part.body = "AAAAAA";  // twice the limit: decoded, and refused as base64
  EXPECT_FALSE(decode_mhtml_part(part, "t", 3));
  part.body = "AAAAAAA";  // longer: refused before decoding
  EXPECT_FALSE(*decode_mhtml_part(part, "t", 3));
}

// Each case alters the good text at one spot, and verify_mhtml must accept it, or refuse it with
// the verify code and either a flags string or a message prefix.
TEST(MhtmlExport, TamperedTextsAreRefusedWithTheRightFinding) {
  const auto s = test::sample_artifact();
  const std::string good = *encode_mhtml(s.html, s.manifest);
  const std::string sandboxed = *document::encode_sandboxed_html(s.html);
  const std::string boundary = "kestrane-" + base::sha256_hex(sandboxed);
  const std::string html_body = mime_base64(sandboxed);
  const std::string manifest_text = *encode_manifest(s.manifest, false);
  const std::string manifest_body = mime_base64(manifest_text);
  const std::string closing = "--" + boundary + "--\r\n";
  const std::string manifest_part_start = "--" + boundary + "\r\nContent-Type: application/vnd.kestrane.manifest";
  auto other_boundary = good;
  // Every occurrence is swapped, so the text stays well formed but its boundary no longer matches
  // the hash of its content; this is the "false,true" case below.
  for (std::size_t at; (at = other_boundary.find(boundary)) != std::string::npos;) {
    other_boundary.replace(at, boundary.size(), "kestrane-" + base::sha256_hex("other"));
  }

  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;  // "ok", flags, or the start of the message
  };
  const std::vector<Case> cases = {
      {"upper-case header names",
       replace_first(replace_first(good, "MIME-Version:", "MIME-VERSION:"), "Content-Location: kestrane",
                     "CONTENT-LOCATION: kestrane"),
       "ok"},
      {"spaces around values", replace_first(good, "Subject: Kestrane capture", "Subject:    Kestrane capture  "),
       "ok"},
      {"header lines reordered",
       replace_first(good, "From: <Saved by Kestrane>\r\nSubject: Kestrane capture",
                     "Subject: Kestrane capture\r\nFrom: <Saved by Kestrane>"),
       "ok"},
      {"folded header", replace_first(good, "Subject: Kestrane capture", "Subject: Kestrane\r\n capture"),
       "false,false"},
      {"added top-level header", replace_first(good, "MIME-Version: 1.0\r\n", "MIME-Version: 1.0\r\nDate: x\r\n"),
       "false,false"},
      {"fourth header in a part",
       replace_first(good, "Content-Location: kestrane-manifest.json\r\n",
                     "Content-Location: kestrane-manifest.json\r\nX-Extra: 1\r\n"),
       "false,false"},
      {"wrong subject", replace_first(good, "Kestrane capture", "Other capture"), "false,false"},
      {"64-character lines", replace_first(good, html_body, lines_of(base::base64_encode(sandboxed), 64)),
       "false,false"},
      {"line feeds without carriage returns",
       [&] {
         // Drops the CR of each CR LF, leaving bare LF line ends inside the HTML part.
         std::string lf = html_body;
         for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
         return replace_first(good, html_body, lf);
       }(),
       "false,false"},
      {"an empty line after the last", replace_first(good, html_body, html_body + "\r\n"), "false,false"},
      {"character outside the alphabet", replace_first(good, html_body, "*" + html_body.substr(1)),
       "MHTML part is not valid base64: "},
      {"third part",
       replace_first(good, closing,
                     "--" + boundary +
                         "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
                         "Content-Location: x\r\n\r\neA==\r\n" +
                         closing),
       "false,false"},
      {"bytes after the closing delimiter", good + "\r\n", "false,false"},
      {"no closing delimiter", good.substr(0, good.size() - closing.size()), "false,false"},
      {"parts in the other order",
       replace_first(good,
                     good.substr(good.find("--" + boundary + "\r\n"),
                                 good.find(manifest_part_start) - good.find("--" + boundary + "\r\n")),
                     ""),
       "false,false"},
      {"boundary of another text", other_boundary, "false,true"},
      {"part location differs",
       replace_first(good, "\r\nContent-Location: " + s.manifest.source.final_url.str() + "\r\n",
                     "\r\nContent-Location: https://b.test/\r\n"),
       "false,true"},
      {"manifest with a final newline", replace_first(good, manifest_body, mime_base64(manifest_text + "\n")),
       "true,false"},
      {"snapshot location not the final URL",
       [&] {
         auto t = replace_first(good, "Snapshot-Content-Location: https://a.test/", "Snapshot-Content-Location: x");
         return replace_first(t, "Content-Location: https://a.test/", "Content-Location: x");
       }(),
       "true,false"},
      {"not UTF-8", replace_first(good, "Kestrane capture", "Kestrane \xff capture"),
       "MHTML output is not valid UTF-8: "},
      {"plain HTML", s.html, "false,false"},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share the same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_mhtml(c.bytes);
    if (c.expected == "ok") {
      EXPECT_TRUE(result) << result.error();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "kestrane.export.verify");
    // Flag strings such as "false,false" are 11 characters and every message prefix is longer, so
    // length 12 separates the two kinds of expectation.
    if (c.expected.size() < 12) {
      EXPECT_EQ(result.error().message, "Mhtml output failed format-specific verification");
      EXPECT_EQ(test::flags_of(result.error()), c.expected);
    } else {
      EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
    }
  }
}

// An artifact that needed structural repair has no sandboxed form, so encode_mhtml must fail with
// the sandbox code and a message naming the way out.
TEST(MhtmlExport, StructuralRepairArtifactHasNoSandboxedVariant) {
  const std::string html = test::repaired_artifact();
  const auto manifest = document::inspect_html(html).value();
  ASSERT_TRUE(manifest.structural_repair.applied);
  auto result = encode_mhtml(html, manifest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "kestrane.artifact.sandbox") << result.error();
  EXPECT_EQ(result.error().message,
            "MHTML cannot be made from this artifact: the page needed structural repair, which MHTML cannot run; "
            "export the other formats without mhtml");
}

}  // namespace
}  // namespace kestrane::exports
