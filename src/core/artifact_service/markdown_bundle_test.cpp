/*
 * Reads real directories under a temporary root with read_markdown_bundle_with_limits_blocking.
 * Each table case builds a valid bundle with make_bundle, applies one change, and checks that the
 * read succeeds or returns a given error code and message. A second run fills the assets directory
 * to exactly kMarkdownAssetLimit files, then adds one more. A third uses the before_second_listing
 * hook to change the bundle after its files were read. Every case works in its own subdirectory
 * (b0, b1, ...), so a change made by one case never reaches another.
 */
#include "core/artifact_service/markdown_bundle.hpp"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core {
namespace {

namespace fs = std::filesystem;
using kestrane::testing::write_file;

// The one asset shared by every make_bundle directory, named by the SHA-256 hex of its nine bytes
// plus ".png".
const std::string kPng = "png bytes";
const std::string kPngName = base::sha256_hex(kPng) + ".png";

// A valid bundle directory: index.md showing one asset.
void make_bundle(const fs::path& dir) {
  // create_directories also creates `dir` itself, so callers pass a path that does not exist yet.
  fs::create_directories(dir / "assets");
  write_file(dir / "index.md", "![a](assets/" + kPngName + ")\n");
  write_file(dir / "assets" / kPngName, kPng);
}

// The expected codes show which check reports each change. A third root entry, even a dot file,
// gets the files code of the count limit. A wrong name, a missing index.md or a wrong entry type
// gets the verify code. The "text only" case is read without error even though index.md still
// shows the removed asset: this call does not check references.
TEST(MarkdownBundleReading, DiskRulesGiveTheirCodesAndMessages) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // applied to a valid bundle directory
    // nullptr means the read must succeed, and `message` is then unused.
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"valid", [](const fs::path&) {}, nullptr, nullptr},
      {"text only", [](const fs::path& d) { fs::remove_all(d / "assets"); }, nullptr, nullptr},
      {"empty assets", [](const fs::path& d) { fs::remove(d / "assets" / kPngName); }, "kestrane.export.verify",
       "Markdown assets directory must contain at least one asset"},
      {"a hidden third entry", [](const fs::path& d) { write_file(d / ".hidden", "x"); }, "kestrane.export.files",
       "Markdown bundle exceeds the asset count limit"},
      {"another second entry",
       [](const fs::path& d) {
         // Removing assets first keeps the root at two entries, so the name check fails rather
         // than the count.
         fs::remove_all(d / "assets");
         write_file(d / "notes.txt", "x");
       },
       "kestrane.export.verify", "Markdown directory must contain exactly index.md and referenced assets"},
      {"assets without index", [](const fs::path& d) { fs::remove(d / "index.md"); }, "kestrane.export.verify",
       "Markdown directory must contain exactly index.md and referenced assets"},
      {"index is a directory",
       [](const fs::path& d) {
         // The name stays but the type changes, so only the regular-file check can refuse it.
         fs::remove(d / "index.md");
         fs::create_directory(d / "index.md");
       },
       "kestrane.export.verify", "Markdown entrypoint must be a directly addressed regular file"},
      {"index is a link",
       [](const fs::path& d) {
         // The real file moves beside the bundle, so the link points at a valid regular file and
         // only the link itself makes the entry wrong; the two link cases below do the same.
         fs::rename(d / "index.md", d.parent_path() / (d.filename().string() + ".md"));
         fs::create_symlink(d.parent_path() / (d.filename().string() + ".md"), d / "index.md");
       },
       "kestrane.export.verify", "Markdown entrypoint must be a directly addressed regular file"},
      {"assets is a file",
       [](const fs::path& d) {
         fs::remove_all(d / "assets");
         write_file(d / "assets", "x");
       },
       "kestrane.export.verify", "Markdown assets must be stored in a directly addressed directory"},
      {"assets is a link",
       [](const fs::path& d) {
         fs::rename(d / "assets", d.parent_path() / (d.filename().string() + "-assets"));
         fs::create_directory_symlink(d.parent_path() / (d.filename().string() + "-assets"), d / "assets");
       },
       "kestrane.export.verify", "Markdown assets must be stored in a directly addressed directory"},
      {"an asset is a link",
       [](const fs::path& d) {
         fs::rename(d / "assets" / kPngName, d.parent_path() / (d.filename().string() + ".png"));
         fs::create_symlink(d.parent_path() / (d.filename().string() + ".png"), d / "assets" / kPngName);
       },
       "kestrane.export.verify", "Markdown asset must be a directly addressed regular file"},
      {"an asset is a directory", [](const fs::path& d) { fs::create_directory(d / "assets" / "sub"); },
       "kestrane.export.verify", "Markdown asset must be a directly addressed regular file"},
      {"a name that is not UTF-8", [](const fs::path& d) { write_file(d / "assets" / "\xff.png", "x"); },
       "kestrane.export.verify", "Markdown assets contains a non-UTF-8 entry name"},
      {"over the byte limit", [](const fs::path& d) { write_file(d / "assets" / "z.bin", std::string(100, 'z')); },
       "kestrane.export.size", "Markdown bundle exceeds the aggregate byte limit"},
  };
  kestrane::testing::TempDir root("kestrane-markdown-read-");
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own subdirectory of the temporary root.
    const fs::path dir = root / ("b" + std::to_string(n++));
    make_bundle(dir);
    c.change(dir);
    // With a byte limit of 100, the valid bundle fits, and only the case that adds a 100-byte file
    // crosses it.
    auto bundle = read_markdown_bundle_with_limits_blocking(dir.string(), kMarkdownAssetLimit, 100);
    if (c.code == nullptr) {
      ASSERT_TRUE(bundle) << c.name << ": " << bundle.error();
      continue;
    }
    ASSERT_FALSE(bundle) << c.name;
    EXPECT_EQ(bundle.error().code, c.code) << c.name;
    EXPECT_EQ(bundle.error().message, c.message) << c.name;
  }

  // A directory symbolic link to a valid bundle, a path that does not exist and an empty directory
  // are each refused with the verify code.
  const fs::path target = root / "target";
  make_bundle(target);
  fs::create_directory_symlink(target, root / "link");
  fs::create_directory(root / "empty");
  for (const fs::path& p : {root / "link", root / "none", root / "empty"}) {
    auto refused = read_markdown_bundle_with_limits_blocking(p.string(), kMarkdownAssetLimit, 100);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error().code, "kestrane.export.verify");
  }
  // The link gets a fixed message. A missing path gets a prefix followed by the system's error
  // text, so only its start is compared.
  EXPECT_EQ(read_markdown_bundle_with_limits_blocking((root / "link").string(), 10, 100).error().message,
            "Markdown verification requires a directly addressed directory");
  EXPECT_TRUE(read_markdown_bundle_with_limits_blocking((root / "none").string(), 10, 100)
                  .error()
                  .message.starts_with("failed to inspect Markdown directory: "));
}

// The asset bytes are 0 to 9999 as decimal text, 38,890 bytes in all, and each index.md line is 81
// bytes, 810,000 in all. Both stay under the 1 MiB (1,048,576) byte limit, so only the count can
// fail once "extra.bin" makes 10,001 assets.
TEST(MarkdownBundleReading, AssetsAreCountedWhileListed) {
  kestrane::testing::TempDir root("kestrane-markdown-count-");
  const fs::path dir = root / "b";
  fs::create_directories(dir / "assets");
  std::string index;
  for (int i = 0; i < 10'000; ++i) {
    const std::string bytes = std::to_string(i);
    const std::string name = base::sha256_hex(bytes) + ".bin";
    write_file(dir / "assets" / name, bytes);
    index += "![](assets/" + name + ")\n";
  }
  write_file(dir / "index.md", index);
  auto full = read_markdown_bundle_with_limits_blocking(dir.string(), kMarkdownAssetLimit, 1 << 20);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->assets.size(), 10'000u);
  // The bundle read at the limit also passes the full Markdown verification, not only the disk
  // rules.
  EXPECT_TRUE(exports::markdown::verify_markdown(*full));

  write_file(dir / "assets" / "extra.bin", "x");
  auto over = read_markdown_bundle_with_limits_blocking(dir.string(), kMarkdownAssetLimit, 1 << 20);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "kestrane.export.files");
  EXPECT_EQ(over.error().message, "Markdown bundle exceeds the asset count limit");
}

// The hook runs after every file was read and before the second listing, so each change happens
// between the two listings and must turn a read that would succeed into a verify error.
TEST(MarkdownBundleReading, EntriesChangedBetweenTheListingsAreReported) {
  kestrane::testing::TempDir root("kestrane-markdown-race-");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> meanwhile;
    const char* message;
  };
  // Removing the whole assets directory makes the second listing fail to inspect it, so that
  // message ends in system text and only its prefix is given.
  const Case cases[] = {
      {"asset added", [](const fs::path& d) { write_file(d / "assets" / "new.png", "n"); },
       "Markdown asset entries changed during verification"},
      {"asset removed", [](const fs::path& d) { fs::remove(d / "assets" / kPngName); },
       "Markdown asset entries changed during verification"},
      {"assets removed", [](const fs::path& d) { fs::remove_all(d / "assets"); },
       "failed to inspect Markdown assets: "},
      {"assets added to a text-only bundle", [](const fs::path& d) { fs::create_directory(d / "assets"); },
       "Markdown root entries changed during verification"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dir = root / ("b" + std::to_string(n++));
    make_bundle(dir);
    // The "assets added" case starts from a text-only bundle, so creating the assets directory
    // adds a new root entry.
    if (std::string_view(c.name).starts_with("assets added")) fs::remove_all(dir / "assets");
    // The hook captures `c` and `dir` by reference; it runs inside this call, while both are still
    // alive.
    auto read = read_markdown_bundle_with_limits_blocking(dir.string(), kMarkdownAssetLimit, 1 << 20,
                                                          [&] { c.meanwhile(dir); });
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().code, "kestrane.export.verify") << c.name;
    EXPECT_TRUE(read.error().message.starts_with(c.message)) << c.name << ": " << read.error().message;
  }
}

}  // namespace
}  // namespace kestrane::core
