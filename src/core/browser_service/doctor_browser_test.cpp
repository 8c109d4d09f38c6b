// The doctor through the engine facade, on Debian's Chromium.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/kestrane.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core {

using kestrane::testing::run_awaitable;

namespace {

namespace fs = std::filesystem;

// Runs the real doctor against a system browser with an empty managed cache. TMPDIR and the
// working directory point at fresh temporary directories so that anything the probe leaves behind
// can be detected.
TEST(DoctorBrowserTest, SystemChromiumIsReadyWithACompatibleCollectorAndLeavesNothingRunning) {
  kestrane::testing::TempDir tmp;
  kestrane::testing::TempDir cache;
  kestrane::testing::TempDir cwd;
  // The previous TMPDIR is saved so it can be restored afterwards, or unset if it was absent.
  const std::optional<std::string> old_tmpdir =
      ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const fs::path old_cwd = fs::current_path();
  // The output check inspects the current directory, so the test moves into an empty, writable
  // one.
  fs::current_path(cwd.path());

  async::Runtime rt({.worker_threads = 2});
  KestraneBuilder builder;
  // System-only sourcing with existing-only installation means no managed build is installed, and
  // the probe uses the machine's browser.
  builder.browser_source(model::BrowserSourcePolicy::System)
      .browser_installation(model::BrowserInstallationPolicy::ExistingOnly)
      .cache_dir(cache.path() / "browsers");
  auto engine = builder.build();
  ASSERT_TRUE(engine) << engine.error();
  auto report = run_awaitable(rt, engine->browser_service().doctor());

  // Restored before any assertion so that a failing ASSERT cannot leave the process in the
  // temporary directories.
  fs::current_path(old_cwd);
  if (old_tmpdir)
    ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
  else
    ::unsetenv("TMPDIR");

  // A report is expected even though the doctor turns failures into recovery actions; only a
  // custom backend could return an error here.
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->ready) << ::testing::PrintToString(report->recovery.size()) << " recovery actions";
  EXPECT_TRUE(report->recovery.empty());
  EXPECT_EQ(report->schema_version, 2u);
  ASSERT_TRUE(report->selected);
  EXPECT_EQ(report->selected->source, model::BrowserSource::System);

  EXPECT_TRUE(report->collector.compatible);
  EXPECT_EQ(report->collector.host_version, "1.5");
  EXPECT_EQ(report->collector.peer_version, std::optional<std::string>("1.5"));
  const std::vector<std::string> all = {
      "adopted-stylesheets", "canvas-pixels",         "closed-shadow-roots", "cssom",
      "form-state",          "frame-owner-mapping",   "media-state",         "open-shadow-roots",
      "responsive-images",   "selection-capture",     "selector-capture",    "unused-css-removal",
      "unused-font-removal", "hidden-element-removal"};
  EXPECT_EQ(report->collector.capabilities, all);
  EXPECT_TRUE(report->collector.missing_capabilities.empty());

  EXPECT_EQ(report->managed_cache.cache_dir, (cache.path() / "browsers").string());
  EXPECT_EQ(report->managed_cache.catalog_version, "2026-07-27");
  EXPECT_TRUE(report->managed_cache.installed_revisions.empty());
  EXPECT_FALSE(report->managed_cache.selected_revision);
  EXPECT_TRUE(report->output.writable);

  // The probe's browser was closed: its profile and temporary files are gone, and the engine's own
  // backend never started one.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // The snapshot's first member must be false: the engine's own backend never launched a browser.
  auto active = run_awaitable(rt, engine->runtime()->active_browser_snapshot());
  EXPECT_FALSE(active.first);
  ASSERT_TRUE(run_awaitable(rt, engine->close()));
}

}  // namespace
}  // namespace kestrane::core
