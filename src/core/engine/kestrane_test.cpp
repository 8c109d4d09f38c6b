/*
 * Tests the builder's validation order, profile shadowing and default cache directory resolution.
 * They also check that building starts no threads and makes no backend calls, the shape of capture
 * ids, and that capture applies the engine profile and is refused once the engine is closed.
 * Helpers count this process's threads through /proc and parse URL literals known to be valid.
 */
#include "core/engine/kestrane.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::core {

using kestrane::testing::run_awaitable;

namespace {

// Counts the entries of /proc/self/task, skipping names that start with '.'. Each remaining entry
// is one thread of the process, and 0 is returned if the directory cannot be opened.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Dereferences the parse result without checking it, so it is only for literals known to parse.
base::Url url(std::string_view text) { return *base::Url::parse(text); }

// Each case sets two settings that build refuses, so the expected error shows which check build
// runs first.
TEST(KestraneBuilderTest, RefusesSettingsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(KestraneBuilder&)> set;
    const char* code;
    const char* message;
  };
  auto backend = std::make_shared<testing::FakeBrowserBackend>();
  const Case cases[] = {
      {"unknown profile first", [](KestraneBuilder& b) { b.profile("nope").maximum_contexts(0); },
       "kestrane.config.profile", "capture profile `nope` is undefined"},
      {"contexts before recycle", [](KestraneBuilder& b) { b.maximum_contexts(0).recycle_after_jobs(0); },
       "kestrane.input.concurrency", "browser context concurrency must be greater than zero"},
      {"recycle", [](KestraneBuilder& b) { b.maximum_contexts(1).recycle_after_jobs(0); },
       "kestrane.input.browser_recycle", "browser recycling threshold must be greater than zero"},
      {"path and endpoint",
       [](KestraneBuilder& b) { b.browser_path("/usr/bin/chromium").remote_endpoint(url("http://127.0.0.1:9222/")); },
       "kestrane.input.browser_selection", "browser path and remote endpoint are mutually exclusive"},
      {"custom backend checked first",
       [backend](KestraneBuilder& b) {
         // Recycle 0 is also set here, which shows that the custom-backend conflict is reported
         // before the later recycle check.
         b.browser_path("/usr/bin/chromium").remote_endpoint(url("http://127.0.0.1:9222/")).recycle_after_jobs(0);
         b.custom_backend(backend);
       },
       "kestrane.input.browser_selection",
       "custom browser backends cannot be combined with a browser path or remote endpoint"},
  };
  for (const auto& c : cases) {
    KestraneBuilder builder;
    // A cache directory is set so that no case depends on XDG_CACHE_HOME or HOME.
    builder.cache_dir("/tmp/unused");
    c.set(builder);
    auto built = builder.build();
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().code, c.code) << c.name;
    EXPECT_EQ(built.error().message, c.message) << c.name;
  }
}

TEST(KestraneBuilderTest, CustomProfileWinsOverBuiltInOfTheSameName) {
  // A profile built from the strict preset with three redirects is registered under the built-in
  // name default, and the runtime must carry it.
  model::policy::CaptureProfile mine = *model::policy::CaptureProfile::named("strict");
  mine.limits.redirects = 3;
  auto built = KestraneBuilder()
                   .profile("default")
                   .custom_profiles({{"default", mine}})
                   .custom_backend(std::make_shared<testing::FakeBrowserBackend>())
                   .cache_dir("/tmp/x")
                   .build();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->runtime()->capture_profile(), mine);
  // A custom backend is flagged on the runtime and gets no browser lock.
  EXPECT_TRUE(built->runtime()->custom_backend());
  EXPECT_FALSE(built->runtime()->has_browser_lock());
}

TEST(KestraneBuilderTest, DefaultCacheDirectoryIsThePerUserCacheUnlessOneIsSet) {
  const char* old = std::getenv("XDG_CACHE_HOME");
  ::setenv("XDG_CACHE_HOME", "/var/tmp/xdg-cache", 1);
  auto backend = std::make_shared<testing::FakeBrowserBackend>();
  auto engine = KestraneBuilder().custom_backend(backend).build();
  ASSERT_TRUE(engine) << engine.error();
  // The absolute XDG value joined with kestrane/browsers becomes both the runtime's cache
  // directory and discovery's managed cache.
  EXPECT_EQ(engine->runtime()->cache_dir().str(), "/var/tmp/xdg-cache/kestrane/browsers");
  EXPECT_EQ(engine->runtime()->discovery().managed_cache->str(), "/var/tmp/xdg-cache/kestrane/browsers");

  ::unsetenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  // With neither variable set and no cache_dir, build fails; an explicit relative cache_dir is
  // then accepted as given.
  auto none = KestraneBuilder().custom_backend(backend).build();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "kestrane.config.directory");
  EXPECT_EQ(none.error().message, "platform cache directory is unavailable");
  auto given = KestraneBuilder().custom_backend(backend).cache_dir("relative/cache").build();
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->runtime()->cache_dir().str(), "relative/cache");

  // An empty saved HOME is treated as unset and is not restored.
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  if (old) ::setenv("XDG_CACHE_HOME", old, 1);
}

TEST(KestraneBuilderTest, BuildingCreatesDataOnly) {
  auto backend = std::make_shared<testing::FakeBrowserBackend>();
  // The thread count must match before and after build, and the fake backend must record no calls.
  const int before = thread_count();
  auto engine = test::fake_engine_builder(backend)
                    .browser_path("/usr/bin/chromium")
                    .browser_source(model::BrowserSourcePolicy::System)
                    .build();
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(thread_count(), before);
  EXPECT_TRUE(backend->calls().empty());
  const auto& rt = *engine->runtime();
  EXPECT_TRUE(rt.has_browser_lock());
  EXPECT_EQ(rt.default_browser(), model::request::BrowserSpec::executable(model::PortablePath("/usr/bin/chromium")));
  EXPECT_EQ(rt.discovery().explicit_path->str(), "/usr/bin/chromium");
  EXPECT_EQ(rt.discovery().source_policy, model::BrowserSourcePolicy::System);
  // The defaults of 4 contexts and a recycle threshold of 100 reach the runtime, and the context
  // pool starts with all 4 permits available.
  EXPECT_EQ(rt.maximum_contexts(), 4u);
  EXPECT_EQ(rt.recycle_threshold(), 100u);
  EXPECT_EQ(rt.contexts().available_permits(), 4u);
  EXPECT_TRUE(rt.is_open());
}

TEST(KestraneBuilderTest, UlidIdentifiersDiffer) {
  UlidCaptureIdGenerator ids;
  auto a = ids.next_capture_id();
  auto b = ids.next_capture_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.str().substr(0, 4), "cap_");
    // Each id is the cap_ prefix plus 26 characters, 30 in all.
    EXPECT_EQ(id.str().size(), 30u);
  }
}

TEST(KestraneTest, CaptureAppliesTheEngineProfileAndRefusesAClosedEngine) {
  // Two worker threads drive the awaitable close further down.
  async::Runtime runtime({.worker_threads = 2});
  auto backend = std::make_shared<testing::FakeBrowserBackend>();
  auto engine = KestraneBuilder().profile("server").custom_backend(backend).cache_dir("/tmp/x").build();
  ASSERT_TRUE(engine);
  auto capture = engine->capture("https://example.com/a");
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->request().network, model::policy::CaptureProfile::named("server")->network);
  // capture always uses the fail conflict policy.
  EXPECT_EQ(capture->conflict(), model::policy::ConflictPolicy::Fail);
  auto bad = engine->capture("not a url");
  ASSERT_FALSE(bad);

  ASSERT_TRUE(run_awaitable(runtime, engine->close()));
  // After close, the same valid URL is refused with the runtime-closed error.
  auto refused = engine->capture("https://example.com/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.runtime.closed");
  EXPECT_EQ(refused.error().message, "Kestrane has been closed");
}

}  // namespace
}  // namespace kestrane::core
