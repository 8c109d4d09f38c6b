/*
 * Tests the doctor's decisions through a scripted platform that returns canned discovery results,
 * remote info, managed listings and handshakes, and also tests the pure section helpers the report
 * is assembled from. The fixture moves into a temporary working directory, builds an engine on a
 * fake backend with cache dir /cache, and runs a BrowserService over that runtime and the scripted
 * platform. Each test edits the platform's fields before run_doctor, then checks readiness,
 * recovery order, candidate states and how many probes ran.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/browser_service/browser_service.hpp"
#include "core/browser_service/sections.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core {

using kestrane::testing::run_awaitable;

namespace {

using model::BrowserSource;

// Builds a browser record. Every non-remote source gets an executable path, and a managed one also
// gets revision 1400000, which satisfies probe_selected_browser's checks.
model::BrowserInfo browser(BrowserSource source, std::string version = "156.0") {
  model::BrowserInfo b;
  b.version = std::move(version);
  b.source = source;
  b.protocol_version = "1.3";
  if (source != BrowserSource::Remote) b.executable_path = model::PortablePath("/usr/bin/chromium");
  if (source == BrowserSource::Managed) b.revision = "1400000";
  return b;
}

// A handshake at protocol major.5 that requests every capability and offers `available`. The
// doctor reports it as "major.5", so a major of 2 gives "2.5".
collector_protocol::CollectorHandshake handshake(std::uint16_t major, collector_protocol::CapabilitySet available) {
  collector_protocol::CollectorHandshake h;
  h.protocol = {major, 5};
  h.requested_capabilities = collector_protocol::CapabilitySet::all();
  h.available_capabilities = available;
  h.maximum_chunk_bytes = 65536;
  return h;
}

// Returns whatever its fields hold and counts probe_browser calls, so a test can show the doctor
// skipped the probe. By default discovery finds nothing, the remote refuses, the cache lists
// nothing, and the probe returns a compatible version-1 handshake offering all capabilities.
struct ScriptedPlatform : browser::BrowserPlatform {
  browser::DiscoveryResult discovery;
  model::Result<model::BrowserInfo> remote = base::err(test::pipeline_error("connection refused"));
  model::Result<std::vector<model::BrowserInfo>> installed = std::vector<model::BrowserInfo>{};
  model::Result<collector_protocol::CollectorHandshake> probe = handshake(1, collector_protocol::CapabilitySet::all());
  int probes = 0;

  boost::asio::awaitable<browser::DiscoveryResult> discover(const browser::DiscoverySettings&) override {
    co_return discovery;
  }
  boost::asio::awaitable<model::Result<model::BrowserInfo>> probe_remote_browser(const base::Url&) override {
    co_return remote;
  }
  boost::asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> installed_managed(
      const model::PortablePath&) override {
    co_return installed;
  }
  boost::asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_browser(
      const model::BrowserInfo&, const model::request::BrowserSpec&, const model::PortablePath&) override {
    ++probes;
    co_return probe;
  }
  // The doctor never touches the managed cache beyond listing it.
  boost::asio::awaitable<model::Result<std::uint32_t>> managed_active_leases(const model::PortablePath&,
                                                                             const std::string&) override {
    co_return base::err(test::pipeline_error("unexpected managed lease count"));
  }
  boost::asio::awaitable<model::Result<model::BrowserInfo>> install_managed(const model::PortablePath&,
                                                                            std::optional<std::string>) override {
    co_return base::err(test::pipeline_error("unexpected install"));
  }
  boost::asio::awaitable<model::Result<void>> remove_managed(const model::PortablePath&, std::string, bool) override {
    co_return base::err(test::pipeline_error("unexpected removal"));
  }
};

// Shares one runtime, fake backend and scripted platform across a test, so a second run_doctor
// sees the platform's edited fields.
class DoctorTest : public ::testing::Test {
 protected:
  // The doctor's output check looks at the working directory, so each test runs inside its own
  // temporary directory, and TearDown restores the original.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // Every engine gets cache dir /cache. The runtime is kept so a test can build further services
  // on the same state.
  model::BrowserDoctorReport run_doctor(KestraneBuilder builder) {
    auto engine = builder.cache_dir("/cache").build();
    EXPECT_TRUE(engine) << engine.error();
    runtime = engine->runtime();
    auto report = run_awaitable(rt, BrowserService(runtime, platform).doctor());
    EXPECT_TRUE(report) << report.error();
    return std::move(*report);
  }
  KestraneBuilder builder() { return test::fake_engine_builder(backend); }

  testing::TempDir dir;
  std::filesystem::path old_cwd_;
  async::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<testing::FakeBrowserBackend> backend = std::make_shared<testing::FakeBrowserBackend>();
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<RuntimeState> runtime;
};

// A plain system selection with the default compatible handshake is ready with no recovery. The
// final loop checks that the doctor left nothing in the working directory.
TEST_F(DoctorTest, SystemBrowserWithCompatibleCollectorIsReady) {
  platform->discovery.selected = browser(BrowserSource::System);
  platform->discovery.candidates = {{browser(BrowserSource::System), model::BrowserCandidateState::Selected, "", 1, 0}};
  auto r = run_doctor(builder());
  EXPECT_TRUE(r.ready);
  EXPECT_TRUE(r.recovery.empty());
  EXPECT_EQ(r.schema_version, 2u);
  EXPECT_EQ(r.collector.peer_version, "1.5");
  EXPECT_EQ(r.collector.host_version, "1.5");
  EXPECT_EQ(r.collector.capabilities.size(), 14u);
  EXPECT_EQ(r.collector.capabilities.front(), "adopted-stylesheets");
  EXPECT_EQ(r.collector.capabilities.back(), "hidden-element-removal");
  EXPECT_FALSE(r.managed_cache.selected_revision);
  EXPECT_EQ(r.managed_cache.catalog_version, "2026-07-27");
  // Three configuration entries, in the order cacheDir, installation, source.
  EXPECT_EQ(r.configuration.size(), 3u);
  EXPECT_EQ(r.configuration[0].field, "browser.cacheDir");
  EXPECT_EQ(r.configuration[1].field, "browser.installation");
  EXPECT_EQ(r.configuration[2].field, "browser.source");
  EXPECT_EQ(r.network.policy, "standard");
  EXPECT_TRUE(r.output.writable);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) ADD_FAILURE() << e.path() << " was left";
}

// With nothing selected and no refusal, the install advice comes first, followed only by the first
// of the two discovery errors, which reuses the install command. Nothing is probed, and the
// collector section stays unprobed.
TEST_F(DoctorTest, NothingFoundRecommendsInstallingThenTheFirstDiscoveryError) {
  platform->discovery.errors = {test::pipeline_error("probe of /opt/x failed"), test::pipeline_error("second")};
  auto r = run_doctor(builder());
  EXPECT_FALSE(r.ready);
  EXPECT_FALSE(r.selected);
  EXPECT_EQ(platform->probes, 0);
  ASSERT_EQ(r.recovery.size(), 2u);
  EXPECT_EQ(
      r.recovery[0],
      (model::RecoveryAction{
          "kestrane.browser.install", "Install the managed Chromium build.", "kestrane", {"browser", "install"}}));
  EXPECT_EQ(r.recovery[1].description, "probe of /opt/x failed");
  EXPECT_EQ(r.recovery[1].arguments, (std::vector<std::string>{"browser", "install"}));
  EXPECT_EQ(r.collector, unprobed_capability_check());
}

// A host that lets the kernel reap this process's children: no browser may be started, so installing
// one is no advice, and a list or a removal that would rest on discovery fails with the cause.
TEST_F(DoctorTest, ARefusedSpawnIsTheAdviceInsteadOfAnInstallation) {
  // The refusal is the second error, yet it is the only recovery action: a refusal suppresses both
  // the install advice and the first discovery error.
  const model::KestraneError refusal("kestrane.browser.containment", "SIGCHLD is ignored in this process");
  platform->discovery.errors = {model::KestraneError("kestrane.browser.executable", "`/opt/x` is unavailable"),
                                refusal};
  auto r = run_doctor(builder());
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(platform->probes, 0);
  EXPECT_EQ(r.recovery, (std::vector<model::RecoveryAction>{
                            {"kestrane.browser.containment", "SIGCHLD is ignored in this process", "", {}}}));

  // list_candidates and remove, built on the same runtime and platform, fail with the refusal
  // itself even when a managed build is listed as installed.
  BrowserService service(runtime, platform);
  auto listed = run_awaitable(rt, service.list_candidates());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), refusal);
  platform->installed = std::vector<model::BrowserInfo>{browser(BrowserSource::Managed)};
  auto removed = run_awaitable(rt, service.remove("1400000", true));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), refusal);
}

// The two discovered candidates are shadowed with priorities 1 and 2 behind the remote at 0. The
// handshake is compatible, yet the two constraints on a remote selection keep the report from
// being ready.
TEST_F(DoctorTest, RemoteEndpointShadowsDiscoveredBrowsers) {
  platform->discovery.selected = browser(BrowserSource::System);
  platform->discovery.candidates = {
      {browser(BrowserSource::System), model::BrowserCandidateState::Selected, "", 1, 0},
      {browser(BrowserSource::Managed), model::BrowserCandidateState::Compatible, "", 2, 0}};
  platform->remote = browser(BrowserSource::Remote);
  auto r = run_doctor(builder().remote_endpoint(*base::Url::parse("http://127.0.0.1:9222/")));
  ASSERT_EQ(r.candidates.size(), 3u);
  EXPECT_EQ(r.candidates[0].reason_code, "kestrane.browser.remote");
  EXPECT_EQ(r.candidates[0].priority, 0u);
  EXPECT_EQ(r.candidates[1].priority, 1u);
  EXPECT_EQ(r.candidates[2].priority, 2u);
  EXPECT_EQ(r.candidates[2].state, model::BrowserCandidateState::Shadowed);
  EXPECT_EQ(r.candidates[2].reason_code, "kestrane.browser.shadowed_by_remote");
  ASSERT_EQ(r.recovery.size(), 2u);
  EXPECT_EQ(r.recovery[0].code, "kestrane.input.remote_network_policy");
  EXPECT_EQ(r.recovery[1].code, "kestrane.browser.offline_verifier_unavailable");
  EXPECT_TRUE(r.collector.compatible);
  EXPECT_FALSE(r.ready) << "a remote browser is never ready";

  // One that does not answer: nothing selected, its error first with an empty command.
  platform->remote = base::err(test::pipeline_error("connection refused"));
  auto down = run_doctor(builder().remote_endpoint(*base::Url::parse("http://127.0.0.1:9222/")));
  EXPECT_FALSE(down.selected);
  ASSERT_EQ(down.recovery.size(), 1u);
  EXPECT_EQ(down.recovery[0], (model::RecoveryAction{"kestrane.navigation.failed", "connection refused", "", {}}));
}

// The engine is closed first. The doctor still runs discovery and reports its candidate, but skips
// the probe and leads with the closed-runtime action.
TEST_F(DoctorTest, ClosedEngineReportsWithoutProbing) {
  auto engine = builder().cache_dir("/cache").build();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(run_awaitable(rt, engine->close()));
  platform->discovery.selected = browser(BrowserSource::System);
  platform->discovery.candidates = {{browser(BrowserSource::System), model::BrowserCandidateState::Selected, "", 1, 0}};
  auto r = run_awaitable(rt, BrowserService(engine->runtime(), platform).doctor());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ready);
  EXPECT_EQ(platform->probes, 0);
  EXPECT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(r->recovery.at(0).code, "kestrane.runtime.closed");
  EXPECT_EQ(r->recovery.at(0).description, "Construct a new Kestrane handle.");
}

// Each case selects one browser and fixes the probe's result. The last recovery action must match
// the expected one, and the collector section is filled only when a handshake arrived.
TEST_F(DoctorTest, ProbeAndNegotiationFailuresBecomeRecoveryActions) {
  struct Case {
    const char* name;
    model::BrowserInfo selected;
    model::Result<collector_protocol::CollectorHandshake> probe;
    model::RecoveryAction expected;
    bool compatible_section_probed;
  };
  // probe_selected_browser rejects a managed record without a revision before reaching the
  // platform, so the handshake scripted for that case is never used.
  auto managed_without_revision = browser(BrowserSource::Managed);
  managed_without_revision.revision.reset();
  // Every capability except cssom, so negotiation fails after a successful handshake.
  auto no_css = collector_protocol::CapabilitySet::all();
  no_css = no_css.minus(collector_protocol::CapabilitySet{collector_protocol::CollectorCapability::Cssom});
  // A cdp_timeout error advises the browser install command, a containment refusal carries no
  // command, and a missing capability appends reinstall advice to the error message while keeping
  // the probed section.
  const Case cases[] = {
      {"timeout of a local browser",
       browser(BrowserSource::System),
       base::err(model::KestraneError("kestrane.browser.cdp_timeout", "browser readiness probe exceeded its deadline")),
       {"kestrane.browser.cdp_timeout",
        "browser readiness probe exceeded its deadline",
        "kestrane",
        {"browser", "install"}},
       false},
      {"managed record without revision",
       managed_without_revision,
       handshake(1, collector_protocol::CapabilitySet::all()),
       {"kestrane.browser.install", "managed browser record omitted its revision", "kestrane", {"browser", "install"}},
       false},
      {"a launch this process refused",
       browser(BrowserSource::System),
       base::err(model::KestraneError("kestrane.browser.containment", "SIGCHLD is ignored in this process")),
       {"kestrane.browser.containment", "SIGCHLD is ignored in this process", "", {}},
       false},
      {"collector missing cssom",
       browser(BrowserSource::System),
       handshake(1, no_css),
       {"kestrane.collector.capability",
        "collector is missing a requested capability Reinstall Kestrane from one release and run doctor again.",
        "",
        {}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform->discovery.selected = c.selected;
    platform->probe = c.probe;
    auto r = run_doctor(builder());
    EXPECT_FALSE(r.ready);
    ASSERT_FALSE(r.recovery.empty());
    EXPECT_EQ(r.recovery.back(), c.expected);
    if (c.compatible_section_probed) {
      EXPECT_EQ(r.collector.missing_capabilities, std::vector<std::string>{"cssom"});
      EXPECT_EQ(r.collector.peer_version, "1.5");
    } else {
      EXPECT_EQ(r.collector, unprobed_capability_check());
    }
  }
}

// Only installed builds with a revision are listed, so the system record is skipped, and a managed
// selection reports its revision. When the listing fails, the revisions stay empty and a
// browser-list action comes last.
TEST_F(DoctorTest, ManagedCacheSection) {
  platform->discovery.selected = browser(BrowserSource::Managed);
  auto unrevisioned = browser(BrowserSource::System);
  platform->installed = std::vector<model::BrowserInfo>{browser(BrowserSource::Managed), unrevisioned};
  auto r = run_doctor(builder());
  EXPECT_EQ(r.managed_cache.cache_dir, "/cache");
  EXPECT_EQ(r.managed_cache.installed_revisions, std::vector<std::string>{"1400000"});
  EXPECT_EQ(r.managed_cache.selected_revision, "1400000");
  platform->installed = base::err(test::pipeline_error("cache unreadable"));
  auto failed = run_doctor(builder());
  EXPECT_TRUE(failed.managed_cache.installed_revisions.empty());
  EXPECT_EQ(failed.recovery.back(),
            (model::RecoveryAction{"kestrane.navigation.failed", "cache unreadable", "kestrane", {"browser", "list"}}));
}

// The custom backend's report is returned unchanged, and the backend's call log shows one doctor
// call and nothing else.
TEST_F(DoctorTest, CustomBackendAnswersForItself) {
  backend->script().doctor_report.ready = true;
  auto engine = KestraneBuilder().custom_backend(backend).cache_dir("/cache").build();
  ASSERT_TRUE(engine);
  auto r = run_awaitable(rt, BrowserService(engine->runtime(), platform).doctor());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ready);
  EXPECT_EQ(backend->calls(), std::vector<std::string>{"backend.doctor"});
}

// Exercises the section helpers directly, without running a doctor.
TEST(DoctorSectionsTest, PureSections) {
  model::policy::NetworkRules rules;
  rules.allow_private = true;
  // Summaries are compared field by field against the expected policy name and flags.
  auto custom = network_summary(model::policy::NetworkPolicy::custom(rules));
  EXPECT_EQ(custom, (model::NetworkPolicySummary{"custom", false, true, true}));
  EXPECT_EQ(network_summary(model::policy::NetworkPolicy::server()),
            (model::NetworkPolicySummary{"server", false, false, true}));

  // A given value for browser.source is kept unchanged in its slot, and the missing fields are
  // filled from the arguments: ExistingOnly becomes "existing-only".
  std::vector<model::EffectiveConfigValue> given = {
      {"browser.source", base::json::Value("system"), model::ConfigProvenance::Flag, false}};
  auto config = effective_configuration(given, "/c", model::BrowserSourcePolicy::Auto,
                                        model::BrowserInstallationPolicy::ExistingOnly);
  ASSERT_EQ(config.size(), 3u);
  EXPECT_EQ(config[2], given[0]);
  EXPECT_EQ(config[1].value, base::json::Value("existing-only"));

  // The first candidate gets the snapshot's 3, the second keeps its own 9, and the version-1.0
  // candidate does not match the snapshot's browser and stays at 0.
  std::vector<model::BrowserCandidate> candidates = {{browser(BrowserSource::System), {}, "", 1, 0},
                                                     {browser(BrowserSource::System), {}, "", 2, 9},
                                                     {browser(BrowserSource::System, "1.0"), {}, "", 3, 0}};
  apply_active_leases(candidates, {browser(BrowserSource::System), 3});
  EXPECT_EQ(candidates[0].active_leases, 3u);
  EXPECT_EQ(candidates[1].active_leases, 9u);
  EXPECT_EQ(candidates[2].active_leases, 0u);

  // For a remote browser the message gets CDP permission advice appended. Both the bare code
  // kestrane.browser and a profile error yield no command.
  auto remote = probe_recovery(browser(BrowserSource::Remote), test::pipeline_error("x"));
  EXPECT_EQ(remote.description, "x Check the remote CDP permissions for isolated contexts and Runtime evaluation.");
  auto no_dot = probe_recovery(browser(BrowserSource::System),
                               model::KestraneError::from_parts(model::ErrorCode::from_static("kestrane.browser"), "y",
                                                                model::ErrorStage::Browser, false));
  EXPECT_TRUE(no_dot.command.empty());
  // A browser install cannot give the browser a profile: the message is shown as it is.
  auto profile =
      probe_recovery(browser(BrowserSource::System),
                     model::KestraneError("kestrane.browser.profile", "failed to create a profile: TMPDIR z"));
  EXPECT_EQ(profile.description, "failed to create a profile: TMPDIR z");
  EXPECT_TRUE(profile.command.empty());
  EXPECT_TRUE(profile.arguments.empty());

  // A major-2 handshake is incompatible and yields a protocol_major negotiation error, while still
  // recording peer version 2.5.
  auto v2 = capability_check(handshake(2, collector_protocol::CapabilitySet::all()));
  EXPECT_FALSE(v2.first.compatible);
  EXPECT_EQ(v2.first.peer_version, "2.5");
  ASSERT_TRUE(v2.second);
  EXPECT_EQ(v2.second->code, "kestrane.collector.protocol_major");

  // operation_with_cleanup fails when only the cleanup fails, and when both fail it reports the
  // operation's error.
  model::Result<int> op = 1;
  EXPECT_FALSE(operation_with_cleanup(op, base::err(test::pipeline_error("close"))));
  EXPECT_EQ(operation_with_cleanup(model::Result<int>(base::err(test::pipeline_error("op"))),
                                   base::err(test::pipeline_error("close")))
                .error()
                .message,
            "op");
}

TEST(DoctorSectionsTest, ReadOnlyDirectoryIsNotWritable) {
  // Root bypasses permission bits, so the directory would be writable anyway.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  testing::TempDir dir;
  auto old = std::filesystem::current_path();
  ::chmod(dir.path().c_str(), 0500);
  std::filesystem::current_path(dir.path());
  auto out = output_capability();
  std::filesystem::current_path(old);
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_FALSE(out.writable);
  EXPECT_EQ(out.reason_code, "kestrane.output.1");
}

}  // namespace
}  // namespace kestrane::core
