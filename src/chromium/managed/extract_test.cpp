/*
 * Exercises enclosed_name on a table of stored names, and exercises extract on small archives
 * built by the zip test support. Each extract test writes a.zip into a fresh temporary directory
 * beside an empty root subdirectory and runs extract into that root. It then either inspects
 * modes, contents and links on disk, or checks the error code and a fragment of the message. Each
 * refusal case builds its own directory, so nothing carries over from one case to the next.
 */
#include "chromium/managed/extract.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/chromium/zip_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::chromium::managed {
namespace {

using testing::ZipMember;
namespace fs = std::filesystem;

// lstat reports a symbolic link's own mode rather than its target's. Masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits, so 0100755 compares as
// 0755.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Bundles the temporary directory with the extraction root and result, so the extracted tree stays
// on disk for as long as the test holds the pointer.
struct Extracted {
  kestrane::testing::TempDir dir;
  fs::path root;
  model::Result<void> result{};
};

// The root is created before extracting because extract unpacks into a root the caller supplies.
// The archive sits outside that root, so it is never part of what gets inspected.
std::unique_ptr<Extracted> run(const std::vector<ZipMember>& members) {
  auto out = std::make_unique<Extracted>();
  out->root = out->dir / "root";
  fs::create_directory(out->root);
  testing::write_zip((out->dir / "a.zip").string(), members);
  out->result = extract((out->dir / "a.zip").string(), out->root.string());
  return out;
}

TEST(EnclosedName, DropsRootsPrefixesAndDots) {
  struct Case {
    std::string stored;
    std::optional<std::string> enclosed;
  };
  // An empty result means the name denotes the root itself, as with "./" or "a/..". A ".." that
  // climbs past the top, like the second step of "a/../../x", gives nullopt rather than being
  // clamped at the top.
  const Case cases[] = {
      {"a/b", "a/b"},
      {"a/../x", "x"},
      {"/etc/x", "etc/x"},
      {"C:\\etc\\x", "etc/x"},
      {"a\\b", "a/b"},
      {"a/../../x", std::nullopt},
      {"..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"./", ""},
      {"a/..", ""},
      {"a//b/./c", "a/b/c"},
      {"\\\\server\\share\\x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(enclosed_name(c.stored), c.enclosed) << c.stored;
}

TEST(Extract, UnpacksFilesDirectoriesAndLinksWithOwnerModes) {
  // Mixes every entry kind with names that need normalising: "a/../x" lands at x, "/abs/y" lands
  // at abs/y, and "./" names the root itself and is accepted.
  auto got = run({
      ZipMember::dir("d/"),
      ZipMember::file("d/f", "hello"),
      ZipMember::file("bin/run", "#!/bin/sh\n", 0100755),
      ZipMember::file("a/../x", "x"),
      ZipMember::file("/abs/y", "y"),
      ZipMember::link("d/l", "f"),
      ZipMember::link("a/b/up", "../../x"),
      {"dos.txt", "dos", std::nullopt, 0x01, false, std::nullopt, std::nullopt, std::nullopt},
      {"deflated", std::string(100000, 'z'), 0100644, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt},
      ZipMember::dir("./"),
  });
  ASSERT_TRUE(got->result) << got->result.error().message;
  // Stored modes come out owner-only. The 0755 executable becomes 0700 and plain files become
  // 0600, including dos.txt, whose member carries no Unix mode.
  EXPECT_EQ(mode_of(got->root / "d"), 0700u);
  EXPECT_EQ(mode_of(got->root / "d/f"), 0600u);
  EXPECT_EQ(mode_of(got->root / "bin/run"), 0700u);
  EXPECT_EQ(mode_of(got->root / "dos.txt"), 0600u);
  EXPECT_TRUE(fs::exists(got->root / "x"));
  EXPECT_TRUE(fs::exists(got->root / "abs/y"));
  // This 100000-byte member is stored deflated, so the size check shows that inflation restored
  // every byte.
  EXPECT_EQ(fs::file_size(got->root / "deflated"), 100000u);
  // Link targets are kept exactly as stored. From a/b, "../../x" climbs two levels to the root's
  // x, which exists because links are created after every other entry.
  EXPECT_EQ(fs::read_symlink(got->root / "d/l"), "f");
  EXPECT_EQ(fs::read_symlink(got->root / "a/b/up"), "../../x");
}

TEST(Extract, RefusesHostileArchives) {
  struct Case {
    std::string what;
    std::vector<ZipMember> members;
    std::string message;
  };
  const std::string nul_name("a\0b", 3);
  // In "link through parent", y's target x/up/.. looks lexically like x, but x/up is a link to the
  // root, so resolving it steps above the root. "Lexical escape" climbs three levels from a/b, one
  // past the root. The oversized target is 16385 bytes, one over kMaxSymlinkBytes. Each
  // expanded-limit member declares 0x80000000 bytes, past kMaxExpandedBytes of 1073741824.
  const Case cases[] = {
      {"parent escape",
       {ZipMember::file("a/../../x", "x")},
       "managed browser archive path `a/../../x` escapes the extraction root"},
      {"NUL in a name", {ZipMember::file(nul_name, "x")}, "escapes the extraction root"},
      {"duplicate",
       {ZipMember::file("a/b", "1"), ZipMember::file("a//b", "2")},
       "managed browser archive contains duplicate path `a/b`"},
      {"backslash duplicate", {ZipMember::file("a/b", "1"), ZipMember::file("a\\b", "2")}, "duplicate path `a/b`"},
      {"file beneath link",
       {ZipMember::link("lib", "."), ZipMember::file("lib/x", "x")},
       "managed browser archive nests an entry beneath a symbolic link"},
      {"link above file",
       {ZipMember::file("lib/x", "x"), ZipMember::link("lib", ".")},
       "nests an entry beneath a symbolic link"},
      {"fifo",
       {ZipMember::file("p", "", 0010644)},
       "managed browser archive entry `p` has unsupported special-file mode"},
      {"device", {ZipMember::file("dev", "", 0020644)}, "has unsupported special-file mode"},
      {"absolute link",
       {ZipMember::link("l", "/usr/bin")},
       "managed browser archive contains an absolute symbolic link"},
      {"lexical escape",
       {ZipMember::link("a/b/l", "../../../x")},
       "managed browser symbolic link escapes the extraction root"},
      {"oversized link",
       {ZipMember::link("l", std::string(16385, 'a'))},
       "managed browser archive contains an oversized symbolic link"},
      {"dangling link",
       {ZipMember::link("l", "missing")},
       "/root/l` has an invalid target: No such file or directory (os error 2)"},
      {"link through parent",
       {ZipMember::dir("x/"), ZipMember::link("x/up", ".."), ZipMember::link("y", "x/up/..")},
       "managed browser symbolic link resolves outside the extraction root"},
      // The reader itself notices a stored member shorter than declared.
      {"shorter than declared",
       {{"f", "abc", 0100644, std::nullopt, false, 5u, std::nullopt, std::nullopt}},
       "failed to extract managed browser file `"},
      {"inflates past declared",
       {{"bomb", std::string(1 << 20, 'a'), 0100644, std::nullopt, true, 10u, std::nullopt, std::nullopt}},
       "bytes, expected 10"},
      {"crc mismatch",
       {{"f", "abc", 0100644, std::nullopt, false, std::nullopt, 1234u, std::nullopt}},
       "failed to extract managed browser file `"},
      {"expanded limit",
       {{"big1", "a", 0100644, std::nullopt, false, 0x80000000u, std::nullopt, std::nullopt},
        {"big2", "a", 0100644, std::nullopt, false, 0x80000000u, std::nullopt, std::nullopt}},
       "managed browser archive exceeds the expanded byte limit"},
  };
  for (const auto& c : cases) {
    auto got = run(c.members);
    ASSERT_FALSE(got->result) << c.what;
    // Every refusal shares the same error code, so the message fragment is what tells the cases
    // apart.
    EXPECT_EQ(got->result.error().code.str(), "kestrane.browser.install") << c.what;
    EXPECT_NE(got->result.error().message.find(c.message), std::string::npos)
        << c.what << ": " << got->result.error().message;
  }
}

TEST(Extract, EntryLimitIsCheckedBeforeAnythingIsCreated) {
  std::vector<ZipMember> members;
  // 100001 members is one more than kMaxArchiveEntries.
  for (int i = 0; i < 100001; ++i) members.push_back(ZipMember::file("f" + std::to_string(i), ""));
  auto over = run(members);
  ASSERT_FALSE(over->result);
  EXPECT_EQ(over->result.error().message, "managed browser archive exceeds the entry limit");
  // An empty root shows the entry count is refused before any entry is written.
  EXPECT_TRUE(fs::is_empty(over->root));
}

TEST(Extract, RefusesWhatIsNotAnArchive) {
  kestrane::testing::TempDir dir;
  std::ofstream(dir / "a.zip") << "not a zip";
  auto got = extract((dir / "a.zip").string(), dir.path().string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("managed browser archive is not a valid ZIP file: "))
      << got.error().message;
  // The garbage file and the missing file fail with distinct messages; only the missing one
  // carries the OS error text and number.
  auto missing = extract((dir / "none.zip").string(), dir.path().string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "failed to open managed browser archive: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrane::chromium::managed
