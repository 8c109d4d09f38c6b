/*
 * Exercises the Markdown bundle from several sides: the verifier, the asset-name rule, scheme
 * parsing, the size and count limits, and assembly into files. Each check is either a table of
 * cases or a single bundle. The fixture paths are built from the SHA-256 of their bytes, so they
 * satisfy markdown_asset_is_valid. Each verifier case expects success, or else the single shared
 * error code and message plus that case's "structureValid,contentValid" flags.
 */
#include "export/markdown/bundle.hpp"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "export/test_support.hpp"

namespace kestrane::exports::markdown {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Fake bytes are enough, because an asset's name is judged only against the digest of its bytes;
// the "extension not compared" case passes PNG bytes under ".bin".
const std::vector<std::uint8_t> kPng = bytes_of("\x89PNG fake");
const std::vector<std::uint8_t> kGif = bytes_of("GIF89a fake");
const std::string kPngPath = "assets/" + base::sha256_hex(kPng) + ".png";
const std::string kGifPath = "assets/" + base::sha256_hex(kGif) + ".gif";

TEST(MarkdownBundle, VerifierJudgesStructureAndContent) {
  struct Case {
    const char* name;
    std::string text;
    FileMap assets;
    const char* flags;  // "structureValid,contentValid" of the failure, or nullptr
  };
  // The same digest upper-cased still names these bytes, so only the lower-case rule can reject
  // it; `lower` is the valid path minus its extension.
  const std::string upper = "assets/" + [] {
    std::string hex = base::sha256_hex(kPng);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }() + ".png";
  const std::string lower = "assets/" + base::sha256_hex(kPng);
  // The flags combine: an unreferenced asset alone gives "true,false", a missing image path
  // "false,true", and a leading solidus both, since the image names no asset and the asset goes
  // unshown. "JavaScript%3Aalert" passes because it holds no colon and so reads as relative.
  const Case cases[] = {
      {"plain text", "x", {}, nullptr},
      {"white space only", " \n\n \u00a0\n", {}, "true,false"},
      {"inline html", "a <em>b</em>", {}, "false,true"},
      {"escaped html", "a \\<em\\>b\\</em\\>", {}, nullptr},
      {"html block", "<div>\nx\n</div>", {}, "false,true"},
      {"html comment", "a <!-- b -->", {}, "false,true"},
      {"javascript link", "[a](javascript:alert)", {}, "false,true"},
      {"encoded colon", "[a](JavaScript%3Aalert)", {}, nullptr},
      {"mailto", "[a](Mailto:x)", {}, nullptr},
      {"empty link", "[a]()", {}, nullptr},
      {"space in destination", "[a](<b c>)", {}, "false,true"},
      {"backslash in destination", "[a](<b\\\\c>)", {}, "false,true"},
      {"reference link", "[a][r]\n\n[r]: vbscript:x", {}, "false,true"},
      {"autolink", "<ftp://a.test/>", {}, "false,true"},
      {"email autolink", "<me@a.test>", {}, nullptr},
      {"image of an asset", "![p](" + kPngPath + ")", {{kPngPath, kPng}}, nullptr},
      {"image with a leading solidus", "![p](/" + kPngPath + ")", {{kPngPath, kPng}}, "false,false"},
      {"image with an empty destination", "![p]()", {}, "false,true"},
      {"image of a missing path", "![p](assets/none.png)", {}, "false,true"},
      {"image of an unreferenced bundle", "x", {{kPngPath, kPng}}, "true,false"},
      {"two images of one asset", "![a](" + kPngPath + ") ![b](" + kPngPath + ")", {{kPngPath, kPng}}, nullptr},
      {"upper-case digest", "![a](" + upper + ")", {{upper, kPng}}, "false,true"},
      {"upper-case extension", "![a](" + lower + ".PNG)", {{lower + ".PNG", kPng}}, "false,true"},
      {"nine-character extension", "![a](" + lower + ".abcdefghi)", {{lower + ".abcdefghi", kPng}}, "false,true"},
      {"extension not compared", "![a](" + lower + ".bin)", {{lower + ".bin", kPng}}, nullptr},
      {"misnamed unreferenced asset", "x", {{"assets/sub/x.png", kPng}}, "false,false"},
      {"one of two referenced", "![a](" + kPngPath + ")", {{kPngPath, kPng}, {kGifPath, kGif}}, "true,false"},
  };
  // Every failure shares one code and message, so the flags are what tells the cases apart.
  for (const Case& c : cases) {
    MarkdownBundle bundle{c.text, c.assets};
    auto verified = verify_markdown(bundle);
    if (c.flags == nullptr) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
      continue;
    }
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().code, "kestrane.export.verify") << c.name;
    EXPECT_EQ(verified.error().message, "Markdown output failed format-specific verification") << c.name;
    EXPECT_EQ(exports::test::flags_of(verified.error()), c.flags) << c.name;
  }
}

TEST(MarkdownBundle, TextMustBeUtf8) {
  // 0xC3 opens a two-byte sequence but '(' is not a continuation byte; after "ok " that byte sits
  // at offset 3.
  auto bad = verify_markdown(MarkdownBundle{"ok \xC3(", {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "kestrane.export.verify");
  EXPECT_TRUE(bad.error().message.starts_with("Markdown output is not valid UTF-8: ")) << bad.error().message;
  EXPECT_NE(bad.error().message.find("offset 3"), std::string::npos) << bad.error().message;
}

TEST(MarkdownBundle, AssetNamesAreTheirDigestWithAShortLowerCaseExtension) {
  const std::string digest = base::sha256_hex(kPng);
  struct Case {
    std::string path;
    bool valid;
  };
  // Extensions allow 1 to 8 of [a-z0-9], so eight letters pass and nine fail. "..png" fails
  // because the name before the dot is empty or holds a dot, and the kGif digest fails against
  // kPng bytes.
  const Case cases[] = {
      {"assets/" + digest + ".png", true},
      {"assets/" + digest + ".abcdefgh", true},
      {"assets/" + digest + ".abcdefghi", false},
      {"assets/" + digest + ".PNG", false},
      {"assets/" + digest + ".", false},
      {"assets/" + digest, false},
      {"Assets/" + digest + ".png", false},
      {"assets/sub/x.png", false},
      {"assets/..png", false},
      {"assets/" + digest + "..png", false},
      {"assets\\" + digest + ".png", false},
      {"assets/" + base::sha256_hex(kGif) + ".png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_asset_is_valid(c.path, kPng), c.valid) << c.path;
}

TEST(MarkdownBundle, SchemesAreLettersFirst) {
  struct Case {
    const char* text;
    std::optional<std::string> scheme;
  };
  // A scheme must begin with a letter and hold only letters, digits, "+", "-" and "." up to the
  // colon. So "a/b:c", "a?b:c" and "#a:b" are relative, and "A+B.C-D" lower-cases to "a+b.c-d".
  const Case cases[] = {
      {"TEL:x", "tel"},         {"a/b:c", std::nullopt},    {"1abc:x", std::nullopt}, {":x", std::nullopt},
      {"A+B.C-D:y", "a+b.c-d"}, {"no colon", std::nullopt}, {"a?b:c", std::nullopt},  {"#a:b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(navigation_scheme(c.text), c.scheme) << c.text;
}

TEST(MarkdownBundle, LimitsAreInclusiveAndFilesAddTheIndex) {
  MarkdownBundle bundle{"![a](" + kPngPath + ") ![b](" + kGifPath + ")", {{kPngPath, kPng}, {kGifPath, kGif}}};
  // The byte limit counts the index text plus both assets. Exactly `total` passes and `total - 1`
  // fails, and two assets against a count limit of 1 fail, which shows both bounds are inclusive.
  const std::uint64_t total = bundle.index.size() + kPng.size() + kGif.size();
  EXPECT_TRUE(bundle.validate_limits(2, total));
  auto bytes = bundle.validate_limits(2, total - 1);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code, "kestrane.export.size");
  EXPECT_EQ(bytes.error().message, "Markdown bundle exceeds the aggregate byte limit");
  auto count = bundle.validate_limits(1, total);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().code, "kestrane.export.files");
  EXPECT_EQ(count.error().message, "Markdown bundle exceeds the asset count limit");
  EXPECT_TRUE(verify_markdown(bundle));

  // Copied first, because into_files consumes the bundle.
  const std::string index = bundle.index;
  const FileMap files = std::move(bundle).into_files();
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> paths;
  for (const auto& entry : files) paths.push_back(entry.first);
  // FileMap orders keys by bytes, and 'a' sorts before 'i', so the two asset paths come before
  // "index.md".
  std::vector<std::string> sorted = {kPngPath, kGifPath, "index.md"};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(paths, sorted);
  EXPECT_EQ(files.at("index.md"), bytes_of(index));
}

}  // namespace
}  // namespace kestrane::exports::markdown
