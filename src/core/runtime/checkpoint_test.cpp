#include "core/runtime/checkpoint.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core {

using kestrane::testing::run_awaitable;

namespace {

using namespace std::chrono_literals;
using Lease = model::Result<std::shared_ptr<CheckpointLease>>;

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::current_path(dir.path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  Lease acquire(std::string path, async::CancellationToken token = {}) {
    return run_awaitable(rt, registry.acquire(model::PortablePath(std::move(path)), token));
  }

  testing::TempDir dir;
  std::filesystem::path old_cwd_;
  async::Runtime rt{{.worker_threads = 2}};
  CheckpointRegistry registry;
};

TEST_F(CheckpointTest, OneLeasePerCanonicalPath) {
  auto first = acquire("sub/resume.json");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->path().str(), std::filesystem::canonical(dir.path()).string() + "/sub/resume.json");
  // Different file names in one directory are granted at once.
  ASSERT_TRUE(acquire("sub/other.json"));

  for (std::string same : std::vector<std::string>{"./sub/resume.json", (dir.path() / "sub/resume.json").string(), "sub//resume.json/."}) {
    auto waiting = rt.spawn(registry.acquire(model::PortablePath(same), async::CancellationToken()));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.is_finished()) << same;
    auto holder = std::move(*first);
    first = Lease(base::err(test::pipeline_error()));
    holder.reset();
    waiting.wait_blocking();
    auto got = waiting.try_join();
    ASSERT_TRUE(got && *got && **got) << same;
    first = std::move(**got);
  }
}

TEST_F(CheckpointTest, PathsThatAreRefused) {
  std::filesystem::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  struct Case {
    std::string path;
    std::string message_start;
  };
  const Case cases[] = {
      {"/", "checkpoint path must contain a file name"},
      {".", "checkpoint path must contain a file name"},
      {"..", "checkpoint path must contain a file name"},
      {"sub/..", "checkpoint path must contain a file name"},
      {"missing/resume.json", "checkpoint directory is unavailable: "},
      {"link/resume.json", "checkpoint parent must be a directly addressed directory"},
  };
  for (const auto& c : cases) {
    auto r = acquire(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code, "kestrane.scheduler.manifest_write") << c.path;
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << c.path << ": " << r.error().message;
  }
  // A bare file name uses the current directory.
  ASSERT_TRUE(acquire("bare.json"));
  // A cancelled token still resolves first, then refuses even a free path.
  async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(acquire("missing/x.json", cancelled).error().message.rfind("checkpoint directory is unavailable", 0), 0u);
  EXPECT_EQ(acquire("free.json", cancelled).error().message, "Kestrane operation was cancelled");
}

TEST_F(CheckpointTest, ClosedAdmissionAndWait) {
  auto lease = acquire("sub/a.json");
  ASSERT_TRUE(lease);
  auto waiter = rt.spawn(registry.acquire(model::PortablePath("sub/a.json"), async::CancellationToken()));
  std::this_thread::sleep_for(30ms);
  registry.close_admission();
  auto wait = rt.spawn(registry.wait());
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(wait.is_finished()) << "a lease and a waiting acquisition are in flight";
  lease->reset();
  waiter.wait_blocking();
  auto got = waiter.try_join();
  ASSERT_TRUE(got && *got);
  ASSERT_FALSE(**got);
  EXPECT_EQ((**got).error().message, "Kestrane has been closed");
  wait.wait_blocking();
  EXPECT_EQ(acquire("sub/b.json").error().message, "Kestrane has been closed");
  run_awaitable(rt, registry.wait());  // at once now
}

TEST_F(CheckpointTest, RunBlockingKeepsTheLease) {
  auto lease = acquire("sub/c.json");
  ASSERT_TRUE(lease);
  auto written = run_awaitable(rt, CheckpointLease::run_blocking(*lease, std::string("data"),
                                                             [](const model::PortablePath& path, std::string& v) {
                                                               return path.str().size() + v.size();
                                                             }));
  ASSERT_TRUE(written);
  EXPECT_GT(*written, 4u);
}

}  // namespace
}  // namespace kestrane::core
