// Atomicity under crashes: for every durable step of a transaction, a child process dies at that step;
// a new transaction on the same directory then recovers, and the output directory must equal either its
// state before the transaction or the fully committed state. Recovery itself may die too: for every step
// of the commit and every step of the recovery after it, a second crash must still leave a directory that
// the next transaction recovers to one of those two states.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>

#include "storage/test_support.hpp"
#include "storage/transaction/recovery.hpp"
#include "storage/transaction/transaction.hpp"
#include "testing/fault_system.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::storage {
namespace {

namespace stdfs = std::filesystem;
using kestrane::testing::FaultSystem;
using kestrane::testing::TempDir;
using kestrane::testing::write_file;
using namespace storage::testing;
using Op = FaultSystem::Op;
using Tree = std::map<std::string, std::string>;

constexpr int kCrashed = 77;

bool is_durable_step(Op op) {
  switch (op) {
    case Op::Write:
    case Op::Fsync:
    case Op::Mkdir:
    case Op::Rename:
    case Op::RenameNoreplace:
    case Op::Link:
    case Op::Unlink:
    case Op::Rmdir: return true;
    default: return false;
  }
}

struct Scenario {
  const char* name;
  OutputDirectoryOrigin origin;
  CommitMode mode;
  ConflictPolicy policy;
  void (*setup)(const std::string& out);
  std::vector<PreparedArtifact> (*outputs)();
};

const Scenario kScenarios[] = {
    {"directory swap", OutputDirectoryOrigin::CreatedByExport, CommitMode::DirectorySwap, ConflictPolicy::Fail,
     [](const std::string&) {},
     [] {
       return std::vector<PreparedArtifact>{file_output("page.html", "<p>new</p>"),
                                            dir_output("notes", {{"index.md", "# n"}, {"assets/img/a.png", "png"}})};
     }},
    {"entries with replacements", OutputDirectoryOrigin::Existing, CommitMode::Entries, ConflictPolicy::Replace,
     [](const std::string& out) {
       write_file(out + "/keep.txt", "mine");
       write_file(out + "/page.html", "<p>old</p>");
       stdfs::create_directories(out + "/notes/old");
       write_file(out + "/notes/old/x.md", "old notes");
     },
     [] {
       return std::vector<PreparedArtifact>{file_output("page.html", "<p>new</p>"),
                                            dir_output("notes", {{"index.md", "# n"}, {"assets/a.png", "png"}}),
                                            file_output("extra.pdf", "%PDF")};
     }},
    {"entries replacing identical content", OutputDirectoryOrigin::Existing, CommitMode::Entries,
     ConflictPolicy::Replace,
     [](const std::string& out) {
       write_file(out + "/keep.txt", "mine");
       write_file(out + "/page.html", "<p>same</p>");
     },
     [] {
       return std::vector<PreparedArtifact>{file_output("page.html", "<p>same</p>"), file_output("new.pdf", "%PDF")};
     }},
};

// Runs stage and commit; with `crash_at` >= 0 the process _exits before that durable step.
int run_transaction(const Scenario& s, const std::string& out, long crash_at, long* steps) {
  FaultSystem faults;
  faults.skip_sync = true;
  long count = 0;
  faults.before = [&](Op op, const std::string&) {
    if (!is_durable_step(op)) return;
    if (count++ == crash_at) ::_exit(kCrashed);
  };
  fs::ScopedSystem installed(faults);
  auto staged = ArtifactTransaction::stage(out, s.origin, s.policy, s.outputs(), {});
  if (!staged || staged->mode() != s.mode) return 1;
  auto committed = std::move(*staged).commit();
  if (steps) *steps = count;
  return committed ? 0 : 2;
}

// Recovers the transactions a crash left behind; with `crash_at` >= 0 the process _exits before that
// durable step of the recovery. `trace` receives the durable steps with their paths, the temporary
// directory and the namespace name (a digest of the output path) left out.
int run_recovery(const std::string& out, long crash_at, long* steps, std::string* trace = nullptr) {
  FaultSystem faults;
  faults.skip_sync = true;
  long count = 0;
  const std::string parent = stdfs::path(out).parent_path().string();
  const std::regex namespace_name("\\.kestrane-transactions-[0-9a-f]+");
  faults.before = [&](Op op, const std::string& path) {
    if (!is_durable_step(op)) return;
    if (trace) {
      const std::string relative = path.rfind(parent, 0) == 0 ? path.substr(parent.size()) : path;
      *trace += FaultSystem::name(op);
      *trace += ' ' + std::regex_replace(relative, namespace_name, "ns") + '\n';
    }
    if (count++ == crash_at) ::_exit(kCrashed);
  };
  fs::ScopedSystem installed(faults);
  auto ns = TransactionNamespace::acquire(out);
  if (!ns) return 1;
  auto recovered = recover_pending_transactions(*ns, {});
  if (steps) *steps = count;
  return recovered ? 0 : 2;
}

// Runs `fn` in a child process and returns its exit status (-1 when it did not exit normally).
template <class F>
int in_child(F&& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(fn());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A transaction on the directory recovers what is left and stages again; the outputs are `before` or `after`.
::testing::AssertionResult usable_before_or_after(const std::string& out, const Tree& before, const Tree& after) {
  FaultSystem fast;
  fast.skip_sync = true;
  fs::ScopedSystem installed(fast);
  auto next = ArtifactTransaction::stage(out, OutputDirectoryOrigin::Existing, ConflictPolicy::Uniquify,
                                         {file_output("probe", "")}, {});
  if (!next) return ::testing::AssertionFailure() << "not usable: " << next.error().to_json();
  const Tree now = tree(out);
  if (now != before && now != after) return ::testing::AssertionFailure() << "neither before nor after";
  return ::testing::AssertionSuccess() << (now == before ? "before" : "after");
}

class CrashMatrix : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashMatrix, EveryStepRecoversToBeforeOrAfter) {
  const Scenario& s = GetParam();
  Tree before, after;
  long steps = 0;
  {
    TempDir tmp;
    const std::string out = (tmp / "out").string();
    stdfs::create_directory(out);
    s.setup(out);
    before = tree(out);
    ASSERT_EQ(run_transaction(s, out, -1, &steps), 0);
    after = tree(out);
    ASSERT_NE(before, after);
  }
  ASSERT_GT(steps, 20);
  int saw_before = 0, saw_after = 0;
  for (long k = 0; k < steps; ++k) {
    TempDir tmp;
    const std::string out = (tmp / "out").string();
    stdfs::create_directory(out);
    s.setup(out);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(run_transaction(s, out, k, nullptr));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kCrashed) << "step " << k;

    FaultSystem fast;
    fast.skip_sync = true;
    fs::ScopedSystem installed(fast);
    auto next = ArtifactTransaction::stage(out, OutputDirectoryOrigin::Existing, ConflictPolicy::Uniquify,
                                           {file_output("probe", "")}, {});
    ASSERT_TRUE(next) << "step " << k << ": " << next.error().to_json();
    const Tree now = tree(out);
    ASSERT_TRUE(now == before || now == after) << "step " << k;
    (now == before ? saw_before : saw_after)++;
  }
  EXPECT_GT(saw_before, 0);
  EXPECT_GT(saw_after, 0);
}

TEST_P(CrashMatrix, EveryStepOfRecoveryAfterEveryStepRecovers) {
  const Scenario& s = GetParam();
  Tree before, after;
  long steps = 0;
  {
    TempDir tmp;
    const std::string out = (tmp / "out").string();
    stdfs::create_directory(out);
    s.setup(out);
    before = tree(out);
    ASSERT_EQ(run_transaction(s, out, -1, &steps), 0);
    after = tree(out);
  }
  long pairs = 0;
  std::set<std::string> recoveries;
  for (long k = 0; k < steps; ++k) {
    // The durable steps of the recovery after a crash at k. Commit steps whose recoveries take the same
    // steps on the same paths leave the same states to a second crash: each is tried once.
    long recovery_steps = -1;
    {
      TempDir tmp;
      const std::string out = (tmp / "out").string();
      stdfs::create_directory(out);
      s.setup(out);
      ASSERT_EQ(in_child([&] { return run_transaction(s, out, k, nullptr); }), kCrashed) << "step " << k;
      std::string trace;
      ASSERT_EQ(run_recovery(out, -1, &recovery_steps, &trace), 0) << "step " << k;
      if (!recoveries.insert(trace).second) continue;
    }
    for (long j = 0; j < recovery_steps; ++j, ++pairs) {
      TempDir tmp;
      const std::string out = (tmp / "out").string();
      stdfs::create_directory(out);
      s.setup(out);
      ASSERT_EQ(in_child([&] { return run_transaction(s, out, k, nullptr); }), kCrashed) << "step " << k;
      ASSERT_EQ(in_child([&] { return run_recovery(out, j, nullptr); }), kCrashed) << "step " << k << ", " << j;
      EXPECT_TRUE(usable_before_or_after(out, before, after)) << "commit step " << k << ", recovery step " << j;
    }
  }
  EXPECT_GT(pairs, steps);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashMatrix, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& param_info) {
                           std::string name;
                           for (const char* c = param_info.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
}  // namespace kestrane::storage
