/*
 * Tests how configuration is resolved from a per-user document, an explicit document, KESTRANE_
 * environment variables and a profile flag into a ResolvedConfig. The tests check each setting's
 * value, the layer it came from and whether it is redacted. Small helpers parse document text,
 * resolve layers and turn a refusal into "code: message", so most tests read as tables of cases.
 * Later tests check how a resolved config writes into a capture request and a KestraneBuilder, and
 * how read_config and ResolvedConfig::load bound and locate files. The load test sets and clears
 * process environment variables, which are shared by every test in the process.
 */
#include "cli/config/resolved.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace kestrane::cli::config {
namespace {

namespace json = base::json;
using Origin = ConfigProvenance;

// A parse failure is recorded as a test failure with the parser's text. An empty ConfigFile is
// then returned, so the rest of the test still runs.
ConfigFile doc(std::string_view text) {
  auto file = parse_config_text(text);
  EXPECT_TRUE(file) << (file ? "" : file.error().text());
  return file ? std::move(file).value() : ConfigFile{};
}

// Like doc, a refused resolution fails the test with its message. It then yields a default
// ResolvedConfig instead of stopping the test.
ResolvedConfig resolve_ok(const ConfigFile& user, const ConfigFile& explicit_document, const EnvironmentValues& env,
                          std::optional<std::string> profile = std::nullopt) {
  auto config = resolve_documents(user, explicit_document, env, profile);
  EXPECT_TRUE(config) << (config ? "" : config.error().message);
  return config ? std::move(config).value() : ResolvedConfig{};
}

// Gives "code: message" of a refusal, so a case can compare both in one string. An unexpected
// success fails the test and gives an empty string.
std::string refusal(const model::Result<ResolvedConfig>& r) {
  EXPECT_FALSE(r);
  return r ? std::string() : r.error().code.str() + ": " + r.error().message;
}

const model::EffectiveConfigValue& entry(const ResolvedConfig& c, const std::string& field) {
  // An absent field yields this entry, with a null value and Default provenance. A check on
  // provenance alone therefore cannot tell an absent field from a defaulted one, so tests check
  // absence with effective_values.contains instead.
  static const model::EffectiveConfigValue missing{"<missing>", json::Value(), Origin::Default, false};
  auto it = c.effective_values.find(field);
  return it == c.effective_values.end() ? missing : it->second;
}

// With no documents, variables or flag, exactly five fields are recorded, all Default and
// unredacted. provenance() lists them in byte order of their names.
TEST(ResolvedConfigTest, DefaultsRecordFiveEntriesInByteOrder) {
  const ResolvedConfig c = resolve_ok({}, {}, {});
  std::vector<std::string> fields;
  for (const auto& e : c.provenance()) {
    fields.push_back(e.field);
    EXPECT_EQ(e.provenance, Origin::Default) << e.field;
    EXPECT_FALSE(e.redacted);
  }
  // The whole list is compared, so an added default entry or a change of order fails here. Byte
  // order puts the "browser.*" fields before "networkPolicy" and "profile".
  EXPECT_EQ(fields, (std::vector<std::string>{"browser.headless", "browser.installation", "browser.source",
                                              "networkPolicy", "profile"}));
  EXPECT_EQ(entry(c, "profile").value, json::Value("default"));
  // The defaults allow 4 browser contexts and run headless.
  EXPECT_EQ(c.maximum_contexts, 4u);
  EXPECT_TRUE(c.headless);
  EXPECT_EQ(c.capture_profile, model::policy::CaptureProfile{});
}

// Selecting a built-in profile marks the settings it changes with Profile provenance, not Flag.
// "strict" makes missingResources "fail", and "server" sets networkPolicy to "server".
TEST(ResolvedConfigTest, BuiltInProfilesAndProfileSelection) {
  const ResolvedConfig strict = resolve_ok({}, {}, {}, "strict");
  EXPECT_EQ(entry(strict, "missingResources").value, json::Value("fail"));
  EXPECT_EQ(entry(strict, "missingResources").provenance, Origin::Profile);
  const ResolvedConfig server = resolve_ok({}, {}, {}, "server");
  EXPECT_EQ(entry(server, "networkPolicy").value, json::Value("server"));
  EXPECT_EQ(entry(server, "networkPolicy").provenance, Origin::Profile);

  // Profile name precedence: flag > environment > explicit default_profile > per-user default_profile.
  const ConfigFile user = doc("default_profile = \"strict\"");
  const ConfigFile explicit_document = doc("default_profile = \"server\"");
  const EnvironmentValues env = {{"KESTRANE_PROFILE", "default"}};
  struct Case {
    ConfigFile user, explicit_document;
    EnvironmentValues env;
    std::optional<std::string> flag;
    std::string name;
    Origin origin;
  };
  // Each row drops the highest remaining source of the profile name. With all four present, the
  // flag "strict" wins. Without the flag, the variable's "default" wins although both documents
  // name other profiles. The rows continue down to the built-in "default".
  const std::vector<Case> cases = {
      {user, explicit_document, env, "strict", "strict", Origin::Flag},
      {user, explicit_document, env, std::nullopt, "default", Origin::Environment},
      {user, explicit_document, {}, std::nullopt, "server", Origin::ExplicitConfig},
      {user, {}, {}, std::nullopt, "strict", Origin::UserConfig},
      {{}, {}, {}, std::nullopt, "default", Origin::Default},
  };
  for (const auto& c : cases) {
    const ResolvedConfig r = resolve_ok(c.user, c.explicit_document, c.env, c.flag);
    EXPECT_EQ(entry(r, "profile").value, json::Value(c.name));
    EXPECT_EQ(entry(r, "profile").provenance, c.origin) << c.name;
  }
  // An empty KESTRANE_PROFILE is not treated as unset. It names the profile "" and is refused like
  // any other undefined name.
  EXPECT_EQ(refusal(resolve_documents({}, {}, {{"KESTRANE_PROFILE", ""}}, std::nullopt)),
            "kestrane.config.profile: configuration profile `` is undefined");
  EXPECT_EQ(refusal(resolve_documents({}, {}, {}, "nope")),
            "kestrane.config.profile: configuration profile `nope` is undefined");
}

TEST(ResolvedConfigTest, EachLayerOverridesTheOneBelow) {
  // The same setting (readiness delay) given at every layer; each layer removed in turn.
  const ConfigFile user = doc("[profile.default.readiness]\ndelay = 100");
  const ConfigFile explicit_document = doc("[profile.default.readiness]\ndelay = 200");
  const EnvironmentValues env = {{"KESTRANE_DELAY", "300ms"}};
  struct Case {
    bool user, explicit_document, env;
    std::uint64_t delay;
    Origin origin;
  };
  // Document numbers are milliseconds, and the variable's "300ms" is a text, so all three layers
  // give the same unit. Values under [profile.default] record Profile provenance whichever
  // document held them, while the variable records Environment.
  for (const auto& c : std::vector<Case>{{true, true, true, 300, Origin::Environment},
                                         {true, true, false, 200, Origin::Profile},
                                         {true, false, false, 100, Origin::Profile},
                                         {false, true, false, 200, Origin::Profile},
                                         {false, false, false, 0, Origin::Default}}) {
    const ResolvedConfig r =
        resolve_ok(c.user ? user : ConfigFile{}, c.explicit_document ? explicit_document : ConfigFile{},
                   c.env ? env : EnvironmentValues{});
    EXPECT_EQ(r.capture_profile.readiness.delay, c.delay);
    // A delay of 0 is the built-in value here, and it records no "readiness.delay" entry at all.
    if (c.delay != 0) {
      EXPECT_EQ(entry(r, "readiness.delay").provenance, c.origin);
      EXPECT_EQ(entry(r, "readiness.delay").value, json::Value(c.delay));
    } else {
      EXPECT_FALSE(r.effective_values.contains("readiness.delay"));
    }
  }
  // Browser tables: per-user < explicit < environment; the flag comes last.
  ResolvedConfig b =
      resolve_ok(doc("[browser]\npath = \"/u/chrome\"\nheadless = false"), doc("[browser]\ncache_dir = \"/cache\""),
                 {{"KESTRANE_CDP_URL", "HTTP://127.0.0.1:9222"}});
  // The user's browser path is gone because the environment's remote endpoint replaces it. A path
  // and an endpoint cannot both hold.
  EXPECT_FALSE(b.effective_values.contains("browser.path"));
  // The endpoint is shown redacted in the effective values. The upper-case "HTTP" scheme is
  // accepted.
  EXPECT_EQ(entry(b, "browser.cdpUrl").value, json::Value("[redacted endpoint]"));
  EXPECT_TRUE(entry(b, "browser.cdpUrl").redacted);
  EXPECT_EQ(entry(b, "browser.cdpUrl").provenance, Origin::Environment);
  // Settings in the same [browser] table keep their own origins: headless from the user document
  // and cacheDir from the explicit one.
  EXPECT_EQ(entry(b, "browser.headless").provenance, Origin::UserConfig);
  EXPECT_EQ(entry(b, "browser.cacheDir").provenance, Origin::ExplicitConfig);
  EXPECT_FALSE(b.headless);
  // A flag selection made after resolution swaps the remote endpoint for a path and records Flag
  // provenance.
  set_browser_selection(b, BrowserSelection{std::string("/flag/chrome")}, Origin::Flag);
  EXPECT_FALSE(b.effective_values.contains("browser.cdpUrl"));
  EXPECT_EQ(entry(b, "browser.path").provenance, Origin::Flag);
  model::request::CaptureRequest request = model::request::CaptureRequest::builder("https://a.test/").value().request();
  // apply_to_request carries the selected path into the request's browser settings.
  b.apply_to_request(request);
  ASSERT_NE(request.browser.executable_path(), nullptr);
  EXPECT_EQ(request.browser.executable_path()->str(), "/flag/chrome");
}

// The per-user document gives both secret paths, and KESTRANE_HEADERS overrides the headers path
// with "-". The real path stays in headers_path, while its entry shows only "[configured]" and is
// redacted.
TEST(ResolvedConfigTest, SecretsShowAsConfigured) {
  const ResolvedConfig c =
      resolve_ok(doc("headers = \"/secret/h.json\"\ncookies = \"/secret/c.json\""), {}, {{"KESTRANE_HEADERS", "-"}});
  EXPECT_EQ(c.headers_path, "-");
  EXPECT_EQ(c.cookies_path, "/secret/c.json");
  EXPECT_EQ(entry(c, "headers").value, json::Value("[configured]"));
  EXPECT_EQ(entry(c, "headers").provenance, Origin::Environment);
  EXPECT_TRUE(entry(c, "headers").redacted);
  EXPECT_EQ(entry(c, "cookies").provenance, Origin::UserConfig);
}

// Applies one patch with several sections at once to a default ResolvedConfig, then applies
// further patches on top of it.
TEST(ResolvedConfigTest, PatchRowsInteract) {
  ResolvedConfig c;
  ProfilePatch patch;
  patch.scope = model::policy::CaptureScope::Selection;
  patch.selector = "main";
  patch.readiness.mode = model::policy::ReadinessMode::Load;
  patch.limits.duration = ConfigScalar{std::string("1.5ms")};
  patch.environment.viewport = model::policy::Viewport{1280, 720, 1};
  ASSERT_TRUE(apply_profile_patch(c, patch, Origin::Profile));
  EXPECT_EQ(c.capture_profile.content.selector, "main");
  EXPECT_EQ(c.capture_profile.content.scope, model::policy::CaptureScope::Page);
  EXPECT_EQ(entry(c, "scope").value, json::Value("selection"));
  EXPECT_TRUE(c.capture_profile.readiness.lazy_load.is_disabled());
  // "1.5ms" is 1 ms and 500000 ns. The limit keeps whole milliseconds rounded down, so it becomes
  // 1.
  EXPECT_EQ(c.capture_profile.limits.duration, 1u);
  // The viewport entry is a JSON object with its keys in byte order.
  json::Object viewport{{"height", 720}, {"scale", 1}, {"width", 1280}};
  EXPECT_EQ(entry(c, "environment.viewport").value, json::Value(viewport));

  ProfilePatch sweep;
  sweep.readiness.mode = model::policy::ReadinessMode::Load;
  sweep.readiness.lazy_load = LazyLoadName::ViewportSweep;
  ASSERT_TRUE(apply_profile_patch(c, sweep, Origin::Profile));
  // The expected sweep's first number matches the 720-pixel height set by the first patch.
  EXPECT_EQ(c.capture_profile.readiness.lazy_load, model::policy::LazyLoadPolicy::viewport_sweep({720, 100, 100}));

  // The patch holds two valid limits and one byte size parse_bytes refuses, since it knows no TiB
  // unit. The refusal names only "5TiB".
  ProfilePatch bad;
  bad.limits.redirects = 3;
  bad.limits.resource_bytes = ConfigScalar{std::string("5TiB")};
  bad.limits.artifact_bytes = ConfigScalar{std::uint64_t{7}};
  auto refused = apply_profile_patch(c, bad, Origin::Profile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "configuration byte size value `5TiB` is invalid");
  // The valid artifact_bytes of 7 is not written, because the patch as a whole is refused.
  EXPECT_NE(c.capture_profile.limits.artifact_bytes, 7u);
  // An empty patch succeeds.
  EXPECT_TRUE(apply_profile_patch(c, ProfilePatch{}, Origin::Profile));
}

TEST(ResolvedConfigTest, EnvironmentAndValidationRefusals) {
  struct Case {
    ConfigFile user;
    EnvironmentValues env;
    std::string refusal;
  };
  // Each row must be refused, and most pin the exact "code: message". The duration = 0 row only
  // requires a refusal, not its wording. With two invalid variables, the expected refusal is the
  // KESTRANE_HEADLESS boolean one. Duration refusals name the variable or document key as the
  // setting. "18446744073709551616x" is malformed rather than too large, so no size reason is
  // appended.
  const std::vector<Case> cases = {
      {{}, {{"KESTRANE_SCOPE", "Page"}}, "kestrane.config.value: configuration KESTRANE_SCOPE value `Page` is invalid"},
      {{}, {{"KESTRANE_SCOPE", ""}}, "kestrane.config.value: configuration KESTRANE_SCOPE value `` is invalid"},
      {{}, {{"KESTRANE_HEADLESS", "on"}}, "kestrane.config.value: configuration boolean value `on` is invalid"},
      {{},
       {{"KESTRANE_VIEWPORT", "1280x0"}},
       "kestrane.config.value: configuration viewport value `1280x0` is invalid"},
      {{},
       {{"KESTRANE_WAIT_UNTIL", "bogus"}, {"KESTRANE_HEADLESS", "maybe"}},
       "kestrane.config.value: configuration boolean value `maybe` is invalid"},
      {{},
       {{"KESTRANE_NETWORK_POLICY", "custom"}},
       "kestrane.config.value: configuration KESTRANE_NETWORK_POLICY value `custom` is invalid"},
      {{},
       {{"KESTRANE_BROWSER_PATH", "/c"}, {"KESTRANE_CDP_URL", "ws://h:1/"}},
       "kestrane.config.value: browser path and remote endpoint are mutually exclusive"},
      {{},
       {{"KESTRANE_CDP_URL", "ftp://h/"}},
       "kestrane.config.value: configuration remote browser endpoint is invalid"},
      {{},
       {{"KESTRANE_CDP_URL", "127.0.0.1:9222"}},
       "kestrane.config.value: configuration remote browser endpoint is invalid"},
      {doc("[browser]\nmaximum_contexts = 0"),
       {},
       "kestrane.config.value: browser.maximum_contexts must be greater than zero"},
      {doc("[profile.default.limits]\nduration = 0"), {}, ""},
      // Durations too large to hold name the variable or key that gave them.
      {{},
       {{"KESTRANE_TIMEOUT", "18446744073709551616"}},
       "kestrane.config.value: configuration duration value `18446744073709551616` is invalid: `KESTRANE_TIMEOUT` is "
       "too large: at most 18446744073709549568 seconds"},
      {{},
       {{"KESTRANE_DELAY", "9999999999999999999999s"}},
       "kestrane.config.value: configuration duration value `9999999999999999999999s` is invalid: `KESTRANE_DELAY` "
       "is too large: at most 18446744073709549568 seconds"},
      {{},
       {{"KESTRANE_TIMEOUT", "18446744073709551616x"}},
       "kestrane.config.value: configuration duration value "
       "`18446744073709551616x` is invalid"},
      {doc("[profile.default.readiness]\nmutation_quiet = \"5124095576030432h\""),
       {},
       "kestrane.config.value: configuration duration value `5124095576030432h` is invalid: "
       "`readiness.mutation_quiet` is too large: at most 18446744073709549568 seconds"},
  };
  // Only the user document and the environment vary; there is no explicit document and no flag.
  for (const auto& c : cases) {
    auto r = resolve_documents(c.user, {}, c.env, std::nullopt);
    ASSERT_FALSE(r) << c.refusal;
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.error().code.str() + ": " + r.error().message, c.refusal);
    }
  }
  // Valid variables of the same kinds resolve: "250ms" sets the delay to 250, and "0" turns
  // headless off.
  const ResolvedConfig timeout = resolve_ok({}, {}, {{"KESTRANE_DELAY", "250ms"}, {"KESTRANE_HEADLESS", "0"}});
  EXPECT_EQ(timeout.capture_profile.readiness.delay, 250u);
  EXPECT_EQ(entry(timeout, "readiness.delay").provenance, Origin::Environment);
  EXPECT_FALSE(timeout.headless);
}

TEST(ResolvedConfigTest, ReadConfigBoundsTheFile) {
  kestrane::testing::TempDir dir;
  const auto path = [&](const char* name) { return (dir / name).string(); };
  std::ofstream(path("ok.toml")) << "default_profile = \"strict\"\n";
  std::ofstream(path("big.toml")) << std::string(kConfigFileLimit + 1, '#');
  std::ofstream(path("exact.toml")) << std::string(kConfigFileLimit, '#');
  std::ofstream(path("bad.toml")) << "[browser]\nsource = 1\n";
  std::ofstream(path("latin1.toml")) << "a = \"\xe9\"\n";
  EXPECT_EQ(read_config(path("ok.toml")).value().default_profile, "strict");
  EXPECT_TRUE(read_config(path("exact.toml")));
  struct Case {
    std::string path, code, message;
  };
  for (const auto& c : std::vector<Case>{
           {path("big.toml"), "kestrane.config.read",
            "configuration file `" + path("big.toml") + "` is not a bounded regular file"},
           {dir.path().string(), "kestrane.config.read",
            "configuration file `" + dir.path().string() + "` is not a bounded regular file"},
           {path("latin1.toml"), "kestrane.config.read",
            "failed to read configuration file `" + path("latin1.toml") + "`: stream did not contain valid UTF-8"},
           {path("bad.toml"), "kestrane.config.parse",
            "configuration file `" + path("bad.toml") + "` is invalid: wanted string or table at line 2 column 10"},
       }) {
    auto r = read_config(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // A missing file fails at inspection, before any read. Only the prefix is compared, because the
  // rest of the message is system error text.
  auto missing = read_config(path("missing.toml"));
  EXPECT_TRUE(missing.error().message.starts_with("failed to inspect configuration file `" + path("missing.toml") +
                                                  "`: No such file"));

  // load: the explicit path, else KESTRANE_CONFIG; the per-user file under XDG_CONFIG_HOME.
  std::filesystem::create_directories(dir / "xdg" / "kestrane");
  std::ofstream(dir / "xdg" / "kestrane" / "config.toml") << "[browser]\nheadless = false\n";
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("KESTRANE_CONFIG", path("ok.toml").c_str(), 1);
  // KESTRANE_CONFIG names ok.toml as the explicit document, and XDG_CONFIG_HOME points at the
  // per-user file. Both are cleared right after load, before any assertion can stop the test, so
  // later tests do not see them.
  auto loaded = ResolvedConfig::load(std::nullopt, std::nullopt);
  ::unsetenv("KESTRANE_CONFIG");
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(loaded) << loaded.error().message;
  // "strict" comes from ok.toml through KESTRANE_CONFIG, so it counts as ExplicitConfig. Headless
  // comes from the XDG file, so it counts as UserConfig.
  EXPECT_EQ(entry(*loaded, "profile").value, json::Value("strict"));
  EXPECT_EQ(entry(*loaded, "profile").provenance, Origin::ExplicitConfig);
  EXPECT_EQ(entry(*loaded, "browser.headless").provenance, Origin::UserConfig);
}

}  // namespace
}  // namespace kestrane::cli::config

namespace kestrane::cli::config {
namespace {

// apply_to_builder writes the browser settings into a given builder and leaves the others as they
// were, such as recycle_after_jobs.
TEST(ResolvedConfigTest, ApplyToBuilderWritesTheBrowserSettingsOnly) {
  ResolvedConfig c = resolve_ok(doc("[browser]\npath = \"/u/chrome\"\nheadless = false\nmaximum_contexts = 7\n"
                                    "source = \"system\"\ninstallation = \"existing-only\"\ncache_dir = \"/cache\"\n"),
                                ConfigFile{}, {}, "server");
  core::KestraneBuilder given;
  given.recycle_after_jobs(9);
  core::KestraneBuilder b = c.apply_to_builder(std::move(given));
  // headless = false in the document becomes headed() on the builder.
  EXPECT_TRUE(b.headed());
  EXPECT_EQ(b.browser_source(), model::BrowserSourcePolicy::System);
  EXPECT_EQ(b.browser_installation(), model::BrowserInstallationPolicy::ExistingOnly);
  EXPECT_EQ(b.maximum_contexts(), 7);
  EXPECT_EQ(b.recycle_after_jobs(), 9u) << "settings the configuration has no say in stay";
  EXPECT_EQ(b.cache_dir(), std::filesystem::path("/cache"));
  EXPECT_EQ(b.browser_path(), std::filesystem::path("/u/chrome"));
  EXPECT_FALSE(b.remote_endpoint());
  // The "server" profile's network policy reaches the builder as well.
  EXPECT_EQ(b.network_policy(), model::policy::NetworkPolicy::server());
  // The builder gets the same provenance list, and the list must be strictly ascending by field
  // name, so no field appears twice.
  EXPECT_EQ(b.effective_configuration(), c.provenance());
  ASSERT_GE(b.effective_configuration().size(), 2u);
  for (std::size_t i = 1; i < b.effective_configuration().size(); ++i) {
    EXPECT_LT(b.effective_configuration()[i - 1].field, b.effective_configuration()[i].field);
  }

  // A remote endpoint replaces nothing else; with no cache directory the builder keeps its own.
  ResolvedConfig remote = resolve_ok(ConfigFile{}, ConfigFile{}, {{"KESTRANE_CDP_URL", "http://127.0.0.1:9222/"}});
  // The builder's own "/mine" cache directory survives because the config sets none. The endpoint
  // sets no path, and headed stays false because headless defaults to true.
  core::KestraneBuilder r = remote.apply_to_builder(core::KestraneBuilder().cache_dir("/mine"));
  EXPECT_FALSE(r.browser_path());
  ASSERT_TRUE(r.remote_endpoint());
  EXPECT_EQ(r.remote_endpoint()->href(), "http://127.0.0.1:9222/");
  EXPECT_EQ(r.cache_dir(), std::filesystem::path("/mine"));
  EXPECT_FALSE(r.headed());
}

}  // namespace
}  // namespace kestrane::cli::config
