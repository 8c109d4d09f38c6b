/*
 * These tests check the ZIP export from several sides. Fixed header bytes are read back at known
 * offsets. The system's `unzip` and `zipinfo` are run against a written file. `verify_zip` is fed
 * archives built by a separate writer, each altered in one way, to confirm each is refused with
 * the expected verdict or error message.
 */
#include "export/zip.hpp"

#include <gtest/gtest.h>

#include "base/bytes/crc32.hpp"
#include "base/bytes/deflate.hpp"
#include "export/test_support.hpp"
#include "testing/chromium/zip_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::exports {
namespace {

using chromium::managed::testing::zip_bytes;
using chromium::managed::testing::ZipMember;

// Little-endian readers local to the test, so the fixed fields are checked without the exporter's
// own helpers.
std::uint32_t u16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

// A file member that the test writer deflates, instead of storing it.
ZipMember deflated(std::string name, std::string data) {
  auto m = ZipMember::file(std::move(name), std::move(data));
  m.deflate = true;
  return m;
}

// The exact manifest bytes the exporter writes, used as the expected member contents.
std::string manifest_member(const model::ArtifactManifest& manifest) { return *encode_manifest(manifest, true); }

TEST(ZipExport, ArchiveIsDeterministicWithFixedHeaderFields) {
  const auto s = test::sample_artifact();
  auto first = encode_zip(s.html, s.manifest);
  ASSERT_TRUE(first) << first.error();
  auto second = encode_zip(s.html, s.manifest);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  ASSERT_TRUE(verify_zip(*first));

  const std::string& z = *first;
  // Local header of index.html at offset 0.
  EXPECT_EQ(u32(z, 0), 0x04034b50u);
  EXPECT_EQ(u16(z, 6), 0u);        // flags
  EXPECT_EQ(u16(z, 8), 8u);        // Deflate
  EXPECT_EQ(u16(z, 10), 0u);       // 00:00:00
  EXPECT_EQ(u16(z, 12), 0x0021u);  // 1980-01-01
  EXPECT_EQ(u32(z, 14), base::crc32(s.html));
  // Offset 22 is the uncompressed size. The compressed size at 18 depends on the Deflate output
  // and is not fixed.
  EXPECT_EQ(u32(z, 22), s.html.size());
  EXPECT_EQ(u16(z, 28), 0u);  // no extra field
  EXPECT_EQ(z.substr(30, 10), "index.html");
  // End record: two entries, no comment, ends the archive.
  const std::size_t end = z.size() - 22;
  EXPECT_EQ(u32(z, end), 0x06054b50u);
  EXPECT_EQ(u16(z, end + 10), 2u);
  EXPECT_EQ(u16(z, end + 20), 0u);
  // Offset 16 in the end record is the central directory's start.
  const std::size_t central = u32(z, end + 16);
  for (std::size_t entry = central, i = 0; i < 2; ++i) {
    EXPECT_EQ(u32(z, entry), 0x02014b50u);
    // 0x0314 is host 3 (Unix) in the high byte and version 20 (0x14) in the low byte.
    EXPECT_EQ(u16(z, entry + 4), 0x0314u);  // made on Unix
    EXPECT_EQ(u16(z, entry + 30), 0u);      // extra
    EXPECT_EQ(u16(z, entry + 32), 0u);      // comment
    EXPECT_EQ(u32(z, entry + 38), 0100644u << 16);
    // Each entry is 46 bytes plus its name, since extra and comment lengths are both 0.
    entry += 46 + u16(z, entry + 28);
  }
}

// Needs `unzip` and `zipinfo` on the PATH; the path is single-quoted for the shell.
TEST(ZipExport, IndependentReadersAcceptTheArchive) {
  const auto s = test::sample_artifact();
  auto archive = encode_zip(s.html, s.manifest);
  ASSERT_TRUE(archive);
  kestrane::testing::TempDir dir;
  const auto path = dir / "capture.zip";
  kestrane::testing::write_file(path, *archive);

  int status = 0;
  // `-tq` tests every member's data quietly. Exit status 0 means no errors.
  test::run_command("unzip -tq '" + path.string() + "'", status);
  EXPECT_EQ(status, 0);
  const std::string listing = test::run_command("zipinfo '" + path.string() + "'", status);
  ASSERT_EQ(status, 0) << listing;
  int members = 0;
  std::size_t from = 0;
  for (std::size_t at; (at = listing.find('\n', from)) != std::string::npos; from = at + 1) {
    const std::string line = listing.substr(from, at - from);
    // In the long listing, only entry lines start with the permission string, and a regular file's
    // starts with "-".
    if (!line.starts_with("-")) continue;
    ++members;
    // Each field checks a fixed header value: permissions, Unix host, Deflate normal, and the
    // 1980-01-01 00:00 timestamp.
    for (const char* field : {"-rw-r--r--", " unx ", " defN ", " 80-Jan-01 00:00 "}) {
      EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
    }
  }
  EXPECT_EQ(members, 2) << listing;
  EXPECT_NE(listing.find(" index.html\n"), std::string::npos);
  EXPECT_NE(listing.find(" kestrane-manifest.json\n"), std::string::npos);

  // `-p` writes the member to standard output, so the exact bytes can be compared.
  const std::string extracted = test::run_command("unzip -p '" + path.string() + "' kestrane-manifest.json", status);
  EXPECT_EQ(extracted, manifest_member(s.manifest));
}

TEST(ZipExport, TamperedArchivesAreRefusedWithTheRightFinding) {
  const auto s = test::sample_artifact();
  auto changed_manifest = s.manifest;
  changed_manifest.warning_codes.push_back("kestrane.warning.test");
  const std::string manifest = manifest_member(s.manifest);
  const std::string good = zip_bytes({deflated("index.html", s.html), deflated("kestrane-manifest.json", manifest)});
  ASSERT_TRUE(verify_zip(good)) << verify_zip(good).error();

  auto with_comment = good;
  // The second-to-last byte is the low byte of the end record's comment length. Setting it to 3
  // and appending three bytes makes a well-formed comment that the structure check refuses.
  with_comment[with_comment.size() - 2] = 3;
  with_comment += "hey";
  auto symlink = deflated("kestrane-manifest.json", manifest);
  // Octal 0120000 is the symlink file type, here combined with mode 0644.
  symlink.unix_mode = 0120644;
  auto bad_crc = deflated("index.html", s.html);
  bad_crc.crc = 1;
  auto claims_large = deflated("kestrane-manifest.json", manifest);
  // Only the declared size lies, so the declared-size check must fire before any inflation.
  claims_large.declared_size = kManifestMemberLimit + 1;
  auto manifest_bomb = deflated("kestrane-manifest.json", "");
  // About a megabyte of compressed input that inflates to 1 GiB. The declared size of 10 passes
  // the header check, so only the bounded read loop stops it.
  manifest_bomb.compressed = test::zero_bomb(std::uint64_t{1} << 30);
  manifest_bomb.declared_size = 10;
  auto html_bomb = deflated("index.html", "");
  html_bomb.compressed = test::zero_bomb(std::uint64_t{1} << 30);
  html_bomb.declared_size = 10;
  std::string random(400, '\0');
  // Deterministic filler, so every run feeds the reader the same bytes.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);

  // A structure failure reports both findings false, while a content failure keeps structure true.
  const std::string structure = "false,false";
  const std::string content = "true,false";
  const std::string limit = "ZIP member exceeds the verification byte limit";
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;  // flags, or the start of the message
  };
  const std::vector<Case> cases = {
      {"reversed members", zip_bytes({deflated("kestrane-manifest.json", manifest), deflated("index.html", s.html)}),
       structure},
      {"third member, a directory",
       zip_bytes({deflated("index.html", s.html), deflated("kestrane-manifest.json", manifest), ZipMember::dir("a/")}),
       structure},
      {"third member, a file",
       zip_bytes(
           {deflated("index.html", s.html), deflated("kestrane-manifest.json", manifest), deflated("extra.txt", "x")}),
       structure},
      {"stored members",
       zip_bytes({ZipMember::file("index.html", s.html), ZipMember::file("kestrane-manifest.json", manifest)}),
       structure},
      {"one stored member",
       zip_bytes({deflated("index.html", s.html), ZipMember::file("kestrane-manifest.json", manifest)}), structure},
      {"renamed member", zip_bytes({deflated("index.htm", s.html), deflated("kestrane-manifest.json", manifest)}),
       structure},
      {"same name twice", zip_bytes({deflated("index.html", s.html), deflated("index.html", manifest)}),
       "ZIP artifact verification failed: "},
      {"symbolic link member", zip_bytes({deflated("index.html", s.html), symlink}), structure},
      {"archive comment", with_comment, structure},
      {"compact manifest",
       zip_bytes({deflated("index.html", s.html),
                  deflated("kestrane-manifest.json", model::write_artifact_manifest(s.manifest) + "\n")}),
       content},
      {"manifest without final newline",
       zip_bytes({deflated("index.html", s.html),
                  deflated("kestrane-manifest.json", manifest.substr(0, manifest.size() - 1))}),
       content},
      {"manifest of another field value",
       zip_bytes(
           {deflated("index.html", s.html), deflated("kestrane-manifest.json", manifest_member(changed_manifest))}),
       content},
      {"html that is not an artifact",
       zip_bytes({deflated("index.html", "<p>plain</p>"), deflated("kestrane-manifest.json", manifest)}), content},
      {"manifest claiming more than its limit", zip_bytes({deflated("index.html", s.html), claims_large}), limit},
      {"manifest inflating to 1 GiB", zip_bytes({deflated("index.html", s.html), manifest_bomb}), limit},
      {"html inflating to 1 GiB", zip_bytes({html_bomb, deflated("kestrane-manifest.json", manifest)}), limit},
      {"wrong CRC-32", zip_bytes({bad_crc, deflated("kestrane-manifest.json", manifest)}),
       "artifact format verification I/O failed: "},
      {"random bytes", random, "ZIP artifact verification failed: "},
      {"empty (an archive without members to the reader)", "", structure},
  };
  // Every case must be refused with the verification code, whether it fails as a verdict or as an
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_zip(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "kestrane.export.verify");
    // Only the two flag strings contain a comma and are shorter than 12 characters. Every message
    // prefix expected here has no comma.
    if (c.expected.find(',') != std::string::npos && c.expected.size() < 12) {
      EXPECT_EQ(result.error().message, "Zip output failed format-specific verification");
      EXPECT_EQ(test::flags_of(result.error()), c.expected);
    } else {
      EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
      // Errors that stop reading carry no details, unlike verdicts.
      EXPECT_TRUE(result.error().details.empty());
    }
  }
}

// Checks that bytes before or after the archive are refused, whichever check catches them.
TEST(ZipExport, BytesAroundTheArchiveAreRefused) {
  const auto s = test::sample_artifact();
  auto archive = encode_zip(s.html, s.manifest);
  ASSERT_TRUE(archive);
  // Leading bytes, and appended ones, whether the reader or the structure check refuses them.
  for (const std::string& bytes : {"junk" + *archive, *archive + "junk", *archive + std::string(22, '\0')}) {
    // Both rejection paths are allowed, because libzip may or may not accept the extra bytes
    // before the structure check sees them.
    auto result = verify_zip(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "kestrane.export.verify");
    const bool structure = result.error().message == "Zip output failed format-specific verification" &&
                           test::flags_of(result.error()) == "false,false";
    const bool reader = result.error().message.starts_with("ZIP artifact verification failed: ");
    EXPECT_TRUE(structure || reader) << result.error();
  }
}

// Sizes at the limit and one byte over it check where the bounded read stops.
TEST(ZipExport, HtmlMemberExactlyAtTheLimitIsRead) {
  const auto s = test::sample_artifact();
  const std::string manifest = manifest_member(s.manifest);
  for (const std::uint64_t size : {model::policy::kArtifactByteLimit, model::policy::kArtifactByteLimit + 1}) {
    // Letters: the document parser reads a long text quickly, unlike control characters.
    const std::string text(size, 'a');
    auto html = deflated("index.html", "");
    // The member is built by hand because a 64 MiB input is too large for the normal fixture.
    html.compressed = *base::deflate_compress(text, {.level = 1});
    // A true declared size lets the exact-limit case pass the header check. At limit + 1, that
    // same declared size is refused with the same message.
    html.declared_size = static_cast<std::uint32_t>(size);
    html.crc = base::crc32(text);
    auto result = verify_zip(zip_bytes({html, deflated("kestrane-manifest.json", manifest)}));
    ASSERT_FALSE(result);
    if (size == model::policy::kArtifactByteLimit) {
      // A member of exactly `kArtifactByteLimit` bytes is read whole, so the failure lies only in
      // the content.
      EXPECT_EQ(test::flags_of(result.error()), "true,false");  // read whole; letters are no artifact
    } else {
      EXPECT_EQ(result.error().message, "ZIP member exceeds the verification byte limit");
    }
  }
}

}  // namespace
}  // namespace kestrane::exports
