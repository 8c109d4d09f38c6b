/*
 * Exercises journal encoding and decoding, entry validation, snapshot file naming, namespace
 * acquisition and snapshot persistence against real temporary directories. NamespaceTest makes an
 * "out" directory in a fresh temporary directory and works out where the namespace must appear
 * beside it. StoreTest builds on that: its SetUp acquires the namespace, keeps it, and creates one
 * transaction root. Its tests write snapshots into that root, either through JournalStore or
 * directly under chosen file names. load_latest_journal is then checked against that mix.
 */
#include "storage/transaction/journal.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "storage/test_support.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::storage {
namespace {

namespace stdfs = std::filesystem;
using kestrane::testing::read_file;
using kestrane::testing::TempDir;
using kestrane::testing::write_file;

// A minimal entry that validate_entries accepts: a Pdf file whose verification claims 3 bytes and
// the digest of "abc". directory_files keeps its default of 1, which file entries require; the
// two_files case below fails with 2.
JournalEntry file_entry(std::string name) {
  JournalEntry e;
  e.destination_name = std::move(name);
  e.format = ArtifactFormat::Pdf;
  e.verification = {ArtifactFormat::Pdf, 3, ContentDigest::sha256(std::string_view("abc"))};
  return e;
}

// Keeps file_entry's Pdf verification while the entry becomes Markdown, so the encoding test shows
// that the entry format and the verification format are written separately. The last check in
// ValidateEntries shows validate_entries accepts this pairing.
JournalEntry dir_entry(std::string name, std::string entrypoint, std::uint64_t files = 1) {
  JournalEntry e = file_entry(std::move(name));
  e.output_kind = OutputKind::Directory;
  e.format = ArtifactFormat::Markdown;
  e.directory_files = files;
  e.entrypoint = std::move(entrypoint);
  return e;
}

// Pins the exact bytes: keys in declared order, enum values in kebab case ("rolling-back",
// "directory-swap"), and each empty optional written as null instead of left out.
TEST(Journal, EncodesCompactlyInDeclaredOrderAndReadsBack) {
  TransactionJournal j;
  j.transaction_id = "txn-AbC123";
  j.output_identity = std::string(64, 'f');
  j.sequence = 7;
  j.phase = JournalPhase::RollingBack;
  j.mode = CommitMode::DirectorySwap;
  j.entries = {file_entry("page.pdf"), dir_entry("notes", "index.md", 2)};
  j.entries[0].existed = true;
  j.entries[0].previous_kind = OutputKind::File;
  const std::string digest = ContentDigest::sha256(std::string_view("abc")).to_hex();
  const std::string text = encode_journal(j);
  EXPECT_EQ(text, "{\"schemaVersion\":2,\"transactionId\":\"txn-AbC123\",\"outputIdentity\":\"" + std::string(64, 'f') +
                      "\",\"sequence\":7,\"phase\":\"rolling-back\",\"mode\":\"directory-swap\",\"entries\":["
                      "{\"destinationName\":\"page.pdf\",\"format\":\"pdf\",\"outputKind\":\"file\",\"existed\":true,"
                      "\"previousKind\":\"file\",\"verification\":{\"format\":\"pdf\",\"bytes\":3,\"sha256\":\"" +
                      digest +
                      "\"},\"directoryFiles\":1,\"entrypoint\":null},"
                      "{\"destinationName\":\"notes\",\"format\":\"markdown\",\"outputKind\":\"directory\",\"existed\":"
                      "false,\"previousKind\":null,\"verification\":{\"format\":\"pdf\",\"bytes\":3,\"sha256\":\"" +
                      digest + "\"},\"directoryFiles\":2,\"entrypoint\":\"index.md\"}]}");
  // Whitespace before and after the object is accepted. The defaulted operator== then proves that
  // every field survives the round trip.
  auto back = decode_journal(" \n" + text + "\t");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, j);

  // Optional keys may be missing; unknown keys are ignored outside the verification record.
  std::string lean = text;
  // 18 is the length of ",\"entrypoint\":null". find hits the first entry, so that entry loses an
  // optional key and gains an unknown key, and it still decodes.
  lean.replace(lean.find(",\"entrypoint\":null"), 18, ",\"extra\":1");
  EXPECT_TRUE(decode_journal(lean));
  std::string repeated = text;
  // 12 is the length of "\"sequence\":7". A key that appears twice is refused even when both
  // values agree.
  repeated.replace(repeated.find("\"sequence\":7"), 12, "\"sequence\":7,\"sequence\":7");
  EXPECT_FALSE(decode_journal(repeated));
  std::string unknown_in_verification = text;
  // 9 is the length of "\"bytes\":3". The verification record is strict, so one extra key there
  // fails the whole snapshot.
  unknown_in_verification.replace(unknown_in_verification.find("\"bytes\":3"), 9, "\"bytes\":3,\"x\":1");
  EXPECT_FALSE(decode_journal(unknown_in_verification));
}

// Each case breaks one rule and expects that rule's message. The entry count must lie between 1
// and kMaxJournalEntries (8), so empty and nine fail alike. Names may not repeat, contain '/', or
// be "..". A directory needs at least one file and an entrypoint without "..". A file must count
// exactly one file.
TEST(Journal, ValidateEntries) {
  struct Case {
    std::vector<JournalEntry> entries;
    const char* message;
  };
  std::vector<JournalEntry> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(file_entry("f" + std::to_string(i)));
  JournalEntry two_files = file_entry("x");
  two_files.directory_files = 2;
  const Case cases[] = {
      {{}, "export transaction journal has an invalid format count"},
      {nine, "export transaction journal has an invalid format count"},
      {{file_entry("a"), file_entry("a")}, "export transaction journal contains an invalid destination name"},
      {{file_entry("a/b")}, "export transaction journal contains an invalid destination name"},
      {{file_entry("..")}, "export transaction journal contains an invalid destination name"},
      {{dir_entry("d", "index.md", 0)}, "export transaction journal contains invalid directory payload metadata"},
      {{dir_entry("d", "assets/../index.html")},
       "export transaction journal contains invalid directory payload metadata"},
      {{two_files}, "export transaction journal contains invalid file payload metadata"},
  };
  for (const auto& c : cases) {
    auto r = validate_entries(c.entries);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // An entrypoint inside a subdirectory ("x/index.md") is valid.
  EXPECT_TRUE(validate_entries({file_entry("a"), dir_entry("b", "x/index.md")}));
}

// Padding is a minimum width: 100000000 has nine digits and is written unpadded. Parsing accepts
// unpadded digits and a leading '+'. It refuses an empty number, a sign of '-', 4294967296 (one
// past the uint32 maximum) and any text after ".json".
TEST(Journal, FileNames) {
  EXPECT_EQ(journal_file_name(0), "journal-00000000.json");
  EXPECT_EQ(journal_file_name(100000000), "journal-100000000.json");
  struct Case {
    const char* name;
    std::optional<std::uint32_t> want;
  };
  for (auto c : {Case{"journal-00000003.json", 3}, Case{"journal-3.json", 3}, Case{"journal-+3.json", 3},
                 Case{"journal-.json", std::nullopt}, Case{"journal--3.json", std::nullopt},
                 Case{"journal-4294967296.json", std::nullopt}, Case{"journal-3.jsonx", std::nullopt}})
    EXPECT_EQ(journal_file_sequence(c.name), c.want) << c.name;
}

// The namespace lives in the output directory's parent (tmp here). Its name is
// ".kestrane-transactions-" plus namespace_identity of the canonical output path.
class NamespaceTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string out = (tmp / "out").string();
  void SetUp() override { stdfs::create_directory(out); }
  std::string ns_path() const {
    return (tmp / (".kestrane-transactions-" + namespace_identity(stdfs::canonical(out).string()))).string();
  }
};

// The identity is the SHA-256 hex of the canonical path. The namespace must be created 0700 and
// its lock file 0600.
TEST_F(NamespaceTest, AcquireCreatesPrivateNamespaceAndLocks) {
  auto ns = TransactionNamespace::acquire(out);
  ASSERT_TRUE(ns) << ns.error().to_string();
  EXPECT_EQ(ns->path(), ns_path());
  EXPECT_EQ(ns->identity(), ContentDigest::sha256(std::string_view(stdfs::canonical(out).string())).to_hex());
  struct stat st {};
  ASSERT_EQ(::stat(ns_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((ns_path() + "/lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A symbolic link to the same directory shares the namespace, and with it the lock.
  stdfs::create_directory_symlink(out, tmp / "alias");
  auto second = TransactionNamespace::acquire((tmp / "alias").string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another Kestrane export transaction owns this output directory");
  EXPECT_TRUE(second.error().retryable);
  EXPECT_EQ(detail_text(second.error(), "ioKind"), "WouldBlock");
  EXPECT_EQ(detail_text(second.error(), "outputDirectory"), (tmp / "alias").string());

  // A root is "txn-" plus six characters, ten in all. It sits directly in the namespace with mode
  // 0700.
  auto root = ns->create_transaction_root();
  ASSERT_TRUE(root);
  EXPECT_EQ(stdfs::path(*root).parent_path().string(), ns_path());
  EXPECT_EQ(stdfs::path(*root).filename().string().size(), 10u);
  ASSERT_EQ(::stat(root->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Each case sets up a hostile namespace or lock in its own temporary directory before acquiring,
// and expects the matching refusal.
TEST_F(NamespaceTest, RefusesIndirectOrForeignNamespaceAndLock) {
  struct Case {
    const char* name;
    void (*arrange)(const std::string& ns, const std::string& scratch);
    const char* message;
  };
  const Case cases[] = {
      {"namespace is a file", [](const std::string& ns, const std::string&) { write_file(ns, ""); },
       "Kestrane transaction namespace must be a directly addressed directory"},
      {"namespace is a symlink",
       [](const std::string& ns, const std::string& scratch) {
         stdfs::create_directory(scratch + "/elsewhere");
         stdfs::create_directory_symlink(scratch + "/elsewhere", ns);
       },
       "Kestrane transaction namespace must be a directly addressed directory"},
      {"lock is a symlink",
       [](const std::string& ns, const std::string& scratch) {
         stdfs::create_directory(ns);
         write_file(scratch + "/target", "");
         stdfs::create_symlink(scratch + "/target", ns + "/lock");
       },
       "export transaction lock must be a directly addressed regular file"},
      {"lock is a directory",
       [](const std::string& ns, const std::string&) { stdfs::create_directories(ns + "/lock"); },
       "export transaction lock must be a directly addressed regular file"},
      {"namespace owned by someone else",
       [](const std::string& ns, const std::string&) {
         stdfs::create_directory(ns);
         // Giving the entry to another uid needs root. Non-root runs skip these cases below.
         ASSERT_EQ(::chown(ns.c_str(), ::geteuid() + 1, ::getegid()), 0);
       },
       "Kestrane transaction namespace is not owned by the current user"},
      {"lock owned by someone else",
       [](const std::string& ns, const std::string&) {
         stdfs::create_directory(ns);
         write_file(ns + "/lock", "");
         ASSERT_EQ(::chown((ns + "/lock").c_str(), ::geteuid() + 1, ::getegid()), 0);
       },
       "export transaction lock is not owned by the current user"},
  };
  for (const auto& c : cases) {
    // Only the two "someone else" cases call chown, so only those are skipped for non-root users.
    if (::geteuid() != 0 && std::string(c.name).find("someone") != std::string::npos) continue;  // needs chown
    // A fresh directory per case keeps one case's leftovers from changing the next case's outcome.
    TempDir t;
    const std::string o = (t / "out").string();
    stdfs::create_directory(o);
    const std::string ns =
        (t / (".kestrane-transactions-" + namespace_identity(stdfs::canonical(o).string()))).string();
    c.arrange(ns, t.path().string());
    auto r = TransactionNamespace::acquire(o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

// "/" has no parent directory, so its namespace goes into the current working directory.
TEST_F(NamespaceTest, RootDirectoryOutputPutsNamespaceInWorkingDirectory) {
  const auto saved = stdfs::current_path();
  stdfs::current_path(tmp.path());
  auto ns = TransactionNamespace::acquire("/");
  // The working directory is restored before any ASSERT can return early, so a failure cannot
  // leave it changed for later tests.
  stdfs::current_path(saved);
  ASSERT_TRUE(ns) << ns.error().to_string();
  EXPECT_TRUE(stdfs::is_directory(tmp / (".kestrane-transactions-" + namespace_identity("/"))));
}

class StoreTest : public NamespaceTest {
 protected:
  std::string root;
  // Optional because TransactionNamespace can only come from acquire. Keeping it for the whole
  // test holds the lock throughout.
  std::optional<TransactionNamespace> ns;
  void SetUp() override {
    NamespaceTest::SetUp();
    auto acquired = TransactionNamespace::acquire(out);
    ASSERT_TRUE(acquired);
    ns.emplace(std::move(acquired).value());
    auto r = ns->create_transaction_root();
    ASSERT_TRUE(r);
    root = *r;
  }
  // The root's last path component ("txn-XXXXXX"). A snapshot's transaction_id must equal it to be
  // loaded from this root.
  std::string name() const { return stdfs::path(root).filename().string(); }
  // A snapshot that passes every load check for this root, except that its file name is up to the
  // caller.
  TransactionJournal journal(std::uint32_t seq, JournalPhase phase = JournalPhase::Prepared) const {
    TransactionJournal j;
    j.transaction_id = name();
    j.output_identity = ns->identity();
    j.sequence = seq;
    j.phase = phase;
    j.entries = {file_entry("a.pdf")};
    return j;
  }
  // Writes a snapshot without JournalStore, so the file name and the sequence inside it can
  // disagree.
  void put(const std::string& file, const TransactionJournal& j) { write_file(root + "/" + file, encode_journal(j)); }
};

TEST_F(StoreTest, PersistsNumberedSnapshots) {
  // A root whose name is not a transaction id is refused at create time, before anything is
  // written.
  auto bad =
      JournalStore::create(tmp.path().string() + "/notxn", ns->identity(), CommitMode::Entries, {file_entry("a")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "export transaction directory has an invalid identity");

  auto store = JournalStore::create(root, ns->identity(), CommitMode::Entries, {file_entry("a.pdf")});
  ASSERT_TRUE(store);
  // Two persists produce sequences 0 and 1. The newest, 1 (Prepared), is what load_latest_journal
  // returns.
  ASSERT_TRUE(store->persist(JournalPhase::Staging));
  ASSERT_TRUE(store->persist(JournalPhase::Prepared));
  auto first = decode_journal(read_file(root + "/journal-00000000.json"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 0u);
  EXPECT_EQ(first->phase, JournalPhase::Staging);
  auto latest = load_latest_journal(root, name(), ns->identity());
  ASSERT_TRUE(latest);
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->sequence, 1u);
  EXPECT_EQ((*latest)->phase, JournalPhase::Prepared);

  // A torn snapshot left by a crash (an unreadable higher number) is numbered past, not collided with.
  write_file(root + "/journal-00000004.json", "{\"schema");
  ASSERT_TRUE(store->persist(JournalPhase::Mutating));
  EXPECT_TRUE(stdfs::exists(root + "/journal-00000005.json"));
  latest = load_latest_journal(root, name(), ns->identity());
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->phase, JournalPhase::Mutating);

  // create accepts a 70000-byte name. Its encoding passes kMaxJournalBytes (65536), though, so
  // persist fails and leaves no journal-00000006.json behind.
  auto big = JournalStore::create(root, ns->identity(), CommitMode::Entries, {file_entry(std::string(70000, 'x'))});
  ASSERT_TRUE(big);
  auto refused = big->persist(JournalPhase::Staging);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "export transaction journal exceeds its byte limit");
  EXPECT_FALSE(stdfs::exists(root + "/journal-00000006.json"));
}

// Only 1 and 2 are valid. Files 9 to 17 are each wrong in one way, and the symlink (17) is skipped
// even though it points at a valid snapshot. The unpadded "journal-2.json" still counts, and 2 is
// the highest valid sequence.
TEST_F(StoreTest, ReaderSkipsInvalidSnapshots) {
  put("journal-00000001.json", journal(1));
  TransactionJournal v1 = journal(9);
  v1.schema_version = 1;
  TransactionJournal other_txn = journal(9);
  other_txn.transaction_id = "txn-other0";
  TransactionJournal other_identity = journal(9);
  other_identity.output_identity = std::string(64, '0');
  TransactionJournal bad_entries = journal(9);
  bad_entries.entries.clear();
  put("journal-00000009.json", v1);
  put("journal-00000010.json", other_txn);
  put("journal-00000011.json", other_identity);
  put("journal-00000012.json", bad_entries);
  put("journal-00000013.json", journal(14));  // name and sequence differ
  write_file(root + "/journal-00000015.json", "not json");
  // The JSON is valid, but the whitespace pushes the file past the 65536-byte limit.
  write_file(root + "/journal-00000016.json", encode_journal(journal(16)) + std::string(70000, ' '));
  stdfs::create_symlink(root + "/journal-00000001.json", root + "/journal-00000017.json");
  put("journal-2.json", journal(2));
  auto latest = load_latest_journal(root, name(), ns->identity());
  ASSERT_TRUE(latest) << latest.error().to_string();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->sequence, 2u);

  // Ten files exist already, and seven more make 17, above kMaxJournalSnapshots (16). The whole
  // load then fails instead of returning the valid snapshot 24.
  for (int i = 18; i <= 24; ++i) put("journal-000000" + std::to_string(i) + ".json", journal(i));
  auto many = load_latest_journal(root, name(), ns->identity());
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "export transaction contains too many journal snapshots");
}

}  // namespace
}  // namespace kestrane::storage
