/*
 * Tests ArtifactDirectory counts, the exact digest layout and its independence of insertion order,
 * the refusals with their messages, path and name validation, and both PreparedArtifact builders.
 */
#include "storage/payload.hpp"

#include <gtest/gtest.h>

namespace kestrane::storage {
namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ArtifactDirectory, CountsAndDigest) {
  auto one = ArtifactDirectory::create({{"index.md", b("# hi")}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->directory_count(), 0u);
  EXPECT_EQ(one->total_bytes(), 4u);
  // The digest input spelled out by hand: the path, a zero byte, length 4 as eight little-endian
  // bytes, then the contents.
  std::string hashed = std::string("index.md") + '\0' + std::string("\x04\0\0\0\0\0\0\0", 8) + "# hi";
  EXPECT_EQ(one->digest(), ContentDigest::sha256(std::string_view(hashed)));

  auto tree = ArtifactDirectory::create({{"assets/img/a.png", b("png")}, {"index.md", b("x")}});
  ASSERT_TRUE(tree);
  // Two distinct prefixes, "assets" and "assets/img"; contains reports only files, never
  // directories.
  EXPECT_EQ(tree->directory_count(), 2u);
  EXPECT_TRUE(tree->contains("index.md"));
  EXPECT_FALSE(tree->contains("assets"));

  // Same files, different insertion order: same digest. Renaming or moving a file changes it.
  ArtifactDirectory::Files f1, f2;
  f1.emplace("z.txt", b("z"));
  f1.emplace("a/b.txt", b("b"));
  f2.emplace("a/b.txt", b("b"));
  f2.emplace("z.txt", b("z"));
  // std::map keeps its keys sorted, so insertion order cannot change the digest; renaming or
  // moving a file changes the hashed path and so the digest.
  EXPECT_EQ(directory_digest(f1), directory_digest(f2));
  auto renamed = f1;
  renamed.erase("z.txt");
  renamed.emplace("y.txt", b("z"));
  EXPECT_NE(directory_digest(f1), directory_digest(renamed));
  auto moved = f1;
  moved.erase("z.txt");
  moved.emplace("a/z.txt", b("z"));
  EXPECT_NE(directory_digest(f1), directory_digest(moved));
  EXPECT_TRUE(digest_order_less("z.txt", "assets/a.png"));
  EXPECT_TRUE(digest_order_less("assets/a.png", "assets/img/b.png"));
}

TEST(ArtifactDirectory, Refusals) {
  struct Case {
    ArtifactDirectory::Files files;
    const char* message;
  };
  // Each case fails at a different check: no files at all, a file "a" that is also the parent of
  // "a/b", and an empty path segment.
  const Case cases[] = {
      {{}, "artifact directory requires at least one prepared file"},
      {{{"a", b("1")}, {"a/b", b("2")}}, "artifact directory contains a file and directory at the same path"},
      {{{"a//b", b("")}}, "artifact directory file must use a portable relative path"},
  };
  for (const auto& c : cases) {
    auto r = ArtifactDirectory::create(c.files);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, "kestrane.export.output");
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ValidateNames, RelativeFilesAndOutputNames) {
  for (std::string_view bad : {"", "/a", "a/", "a//b", "./a", "a/..", "a\\b", "a/./b"})
    EXPECT_FALSE(validate_relative_file(bad)) << bad;
  // Dots are refused only as a whole segment, so "c..d" and "..a" pass.
  for (std::string_view good : {"a", "a.b/c..d", "x/y/z.md", "..a"}) EXPECT_TRUE(validate_relative_file(good)) << good;
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b"}) {
    auto r = validate_output_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "artifact transaction destination name must be one portable path component");
  }
  // A destination name is a single component, so dot names other than "." and ".." are accepted.
  for (std::string_view good : {"...", ".hidden", "page.html"}) EXPECT_TRUE(validate_output_name(good)) << good;
}

TEST(PreparedArtifact, Builders) {
  auto file = PreparedArtifact::file("page.pdf", ArtifactFormat::Pdf, b("%PDF"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->verification.bytes, 4u);
  EXPECT_EQ(file->verification.sha256, ContentDigest::sha256(std::string_view("%PDF")));
  EXPECT_EQ(file->file_count(), 1u);

  auto dir = PreparedArtifact::directory("notes", ArtifactFormat::Markdown,
                                         {{"index.md", b("x")}, {"assets/a.png", b("yy")}}, "index.md");
  ASSERT_TRUE(dir);
  // The record's byte count is the total over all files (1 + 2); the only parent directory is
  // "assets".
  EXPECT_EQ(dir->verification.bytes, 3u);
  EXPECT_EQ(dir->file_count(), 2u);
  EXPECT_EQ(dir->directory_count(), 1u);

  // "assets" exists only as a parent directory, not as a file, so it cannot be the entrypoint.
  auto absent = PreparedArtifact::directory("notes", ArtifactFormat::Markdown, {{"assets/a.png", b("yy")}}, "assets");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "artifact directory entrypoint is absent from its prepared files");
  FormatVerification v{ArtifactFormat::Html, 3, ContentDigest::sha256(std::string_view("abc"))};
  EXPECT_TRUE(validate_verification(v, 3, ContentDigest::sha256(std::string_view("abc"))));
  // The same byte count with a different digest still fails.
  EXPECT_FALSE(validate_verification(v, 3, ContentDigest::sha256(std::string_view("abd"))));
}

}  // namespace
}  // namespace kestrane::storage
