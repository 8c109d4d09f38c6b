/*
 * Tests for the configuration document reader. parse_config_text turns TOML text into a
 * ConfigFile, and these tests compare the result field by field. They check exact refusal messages
 * and, where text() is used, their line and column. They also check that the profile and browser
 * settings tables agree with kEnvironmentVariables and with the JSON keys of the profile's
 * records. read_ok is the shared entry for documents expected to read.
 */
#include "cli/config/document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cli/config/environment.hpp"
#include "model/record_json.hpp"

namespace kestrane::cli::config {
namespace {

// Records a non-fatal failure with the text and the fault, then returns an empty ConfigFile so the
// test goes on and its later comparisons fail instead of dereferencing an error.
ConfigFile read_ok(std::string_view text) {
  auto file = parse_config_text(text);
  EXPECT_TRUE(file) << text << "\n" << (file ? "" : file.error().text());
  return file ? std::move(file).value() : ConfigFile{};
}

// The settings table against the other lists that name settings: every variable is a recognised one and
// names one setting; every field name is unique and, in a sub-table, is the JSON key of the profile's
// record it lands in.
TEST(ConfigDocumentTest, SettingsTableAgreesWithVariablesAndRecords) {
  // Only the key names in its JSON matter here, so a default-constructed profile is enough.
  const model::policy::CaptureProfile profile;
  // Gives the compact JSON of the record a sub-table lands in; for the profile's own table "" it
  // stays empty, and that table's fields are not matched against any record.
  const auto record_keys = [&](std::string_view table) {
    std::string json;
    if (table == "optimizations") json = model::compact_json(profile.content.optimizations);
    if (table == "environment") json = model::compact_json(profile.environment);
    if (table == "readiness") json = model::compact_json(profile.readiness);
    if (table == "limits") json = model::compact_json(profile.limits);
    return json;
  };
  std::set<std::string_view> fields, variables;
  for (const auto& table : profile_settings()) {
    const std::string json = record_keys(table.table);
    for (const auto& setting : table.settings) {
      SCOPED_TRACE(setting.field);
      // insert().second is false on a repeat, so two settings sharing a field name fail here.
      EXPECT_TRUE(fields.insert(setting.field).second);
      if (!table.table.empty()) {
        EXPECT_TRUE(setting.field.starts_with(std::string(table.table) + "."));
        // For field "limits.resourceRecursionDepth" in table "limits" this searches for
        // "\"resourceRecursionDepth\":". The quote and colon make it match only as a whole JSON
        // key, not as a value or the tail of a longer key.
        const std::string key = "\"" + std::string(setting.field.substr(table.table.size() + 1)) + "\":";
        EXPECT_NE(json.find(key), std::string::npos) << json;
      }
      EXPECT_NE(setting.read_document, nullptr);
      EXPECT_NE(setting.apply, nullptr);
      // A setting has a variable reader exactly when it names a variable; a reader without a name,
      // or a name without a reader, fails.
      EXPECT_EQ(setting.variable.empty(), setting.read_variable == nullptr);
      if (setting.variable.empty()) continue;
      // The set is shared with the browser loop below, so one variable claimed by both a profile
      // and a browser setting is caught as a duplicate.
      EXPECT_TRUE(variables.insert(setting.variable).second);
      EXPECT_NE(std::find(kEnvironmentVariables.begin(), kEnvironmentVariables.end(), setting.variable),
                kEnvironmentVariables.end());
    }
  }
  for (const auto& setting : browser_settings()) {
    SCOPED_TRACE(setting.key);
    EXPECT_NE(setting.read_document, nullptr);
    EXPECT_EQ(setting.variable.empty(), setting.read_variable == nullptr);
    if (setting.variable.empty()) continue;
    EXPECT_TRUE(variables.insert(setting.variable).second);
    EXPECT_NE(std::find(kEnvironmentVariables.begin(), kEnvironmentVariables.end(), setting.variable),
              kEnvironmentVariables.end());
  }
  // The rest name the profile, the documents and the credential paths.
  EXPECT_EQ(variables.size(), kEnvironmentVariables.size() - 4);
}

TEST(ConfigDocumentTest, ReadsEveryTableAndForm) {
  // Empty text, an empty inline table and an empty array all give the default record; an array
  // with no values leaves every field unset.
  EXPECT_EQ(read_ok(""), ConfigFile{});
  EXPECT_EQ(read_ok("browser = {}"), ConfigFile{});
  EXPECT_EQ(read_ok("browser = []"), ConfigFile{});
}

TEST(ConfigDocumentTest, ProfileArraysAndSections) {
  // Mixes the accepted forms. browser is a positional array (source, installation). Variants are
  // single-key tables such as { dark = {} }. limits is an array of 13 values for 12 fields, so the
  // trailing "ignored" is dropped. A second profile checks that the map holds both.
  const ConfigFile file = read_ok(R"(
default_profile = "mine"
headers = "rel/headers.json"
browser = ["managed", "install-managed"]
[profile.mine]
verification = "static"
network_policy = "server"
allowed_file_roots = ["/srv/a", "/srv/b"]
environment = { viewport = [1280, 720, 2], locale = "", color_scheme = { dark = {} } }
readiness = { mode = "load", lazy_load = { viewport-sweep = {} }, delay = 1500 }
limits = ["2m", 10, 1, 2, 3, "8MiB", 5, 6, 7, 8, 9, 10, "ignored"]
[profile.short]
verification = "offline"
)");
  EXPECT_EQ(file.default_profile, "mine");
  EXPECT_EQ(file.headers, "rel/headers.json");
  EXPECT_EQ(file.browser.source, model::BrowserSourcePolicy::Managed);
  EXPECT_EQ(file.browser.installation, model::BrowserInstallationPolicy::InstallManaged);
  // path is the third field in declaration order, so the two-value array leaves it unset.
  EXPECT_FALSE(file.browser.path);
  const ProfilePatch& mine = file.profile.at("mine");
  EXPECT_EQ(mine.verification, model::policy::VerificationMode::Static);
  EXPECT_EQ(mine.network_policy, SimpleNetworkPolicy::Server);
  EXPECT_EQ(mine.allowed_file_roots, (std::vector<std::string>{"/srv/a", "/srv/b"}));
  EXPECT_EQ(mine.environment.viewport, (model::policy::Viewport{1280, 720, 2}));
  // An empty locale is kept as a set value, not read as absent.
  EXPECT_EQ(mine.environment.locale, "");
  EXPECT_EQ(mine.environment.color_scheme, model::policy::ColorScheme::Dark);
  EXPECT_EQ(mine.readiness.mode, model::policy::ReadinessMode::Load);
  EXPECT_EQ(mine.readiness.lazy_load, LazyLoadName::ViewportSweep);
  // ConfigScalar keeps the form as written: 1500 stays a number and "2m" below stays text.
  EXPECT_EQ(mine.readiness.delay, (ConfigScalar{std::uint64_t{1500}}));
  EXPECT_EQ(mine.limits.duration, (ConfigScalar{std::string("2m")}));
  EXPECT_EQ(mine.limits.redirects, 10u);
  EXPECT_EQ(mine.limits.resource_bytes, (ConfigScalar{std::string("8MiB")}));
  // frame_depth is the twelfth field, so it takes 10, the last value before the extra one.
  EXPECT_EQ(mine.limits.frame_depth, 10u);

  // A whole profile may also be an array; its first value fills verification and leaves the rest
  // unset.
  const ConfigFile array_profile = read_ok(R"(profile = { p = ["offline"] })");
  ProfilePatch expected;
  expected.verification = model::policy::VerificationMode::Offline;
  EXPECT_EQ(array_profile.profile.at("p"), expected);
}

// Scalar refusals start with this fixed text, then name the key and its grammar, then the reason
// the value was refused.
constexpr std::string_view kScalarFault = "data did not match any variant of untagged enum ConfigScalar";
const std::string kDurationScalar = std::string(kScalarFault) +
                                    ": `limits.duration` takes a whole number of milliseconds from 0 to "
                                    "18446744073709551615 or a text such as \"30s\"; ";

TEST(ConfigDocumentTest, RefusalsNameTheFaultAndItsPlace) {
  struct Case {
    std::string text, message;
  };
  // Several cases rest on keys being read in ascending byte order. "browser" sorts before "zeta",
  // so the browser fault wins. "aaa" sorts before "duration", so the unknown key is reported,
  // while "zzz" comes after the duration fault. "Duration" is refused because keys are
  // case-sensitive. A datetime read where a table is expected shows up as its private key.
  const std::vector<Case> cases = {
      {"profiles = 1",
       "unknown field `profiles`, expected one of `default_profile`, `browser`, `profile`, `headers`, `cookies`"},
      {"zeta = 1\nbrowser = 5", "invalid type: integer `5`, expected struct BrowserConfig"},
      {"profile = [1]", "invalid type: sequence, expected a map"},
      {"[[profile]]\nx = 1", "invalid type: sequence, expected a map"},
      {"[profile]\nverification = \"static\"", "invalid type: string \"static\", expected struct ProfilePatch"},
      {"[profile.a.b]\nx = 1",
       "unknown field `b`, expected one of `verification`, `missing_resources`, `network_policy`, "
       "`preserve_password_values`, `scope`, `selector`, `allowed_file_roots`, `optimizations`, `environment`, "
       "`readiness`, `limits`"},
      {"[browser]\nmaximum_contexts = 70000", "invalid value: integer `70000`, expected u16"},
      {"[browser]\nmaximum_contexts = -1", "invalid value: integer `-1`, expected u16"},
      {"[browser]\nsource = \"Managed\"", "unknown variant `Managed`, expected one of `auto`, `managed`, `system`"},
      {"[[browser]]\npath = 1", "unknown variant `path`, expected one of `auto`, `managed`, `system`"},
      {"browser = 1979-05-27T07:32:00Z",
       "unknown field `$__toml_private_datetime`, expected one of `source`, `installation`, `path`, `cdp_url`, "
       "`cache_dir`, `headless`, `maximum_contexts`"},
      {"profile = 1979-05-27", "invalid type: string \"1979-05-27\", expected struct ProfilePatch"},
      {"headers = 1979-05-27", "invalid type: map, expected a string"},
      {"headers = 1.0", "invalid type: floating point `1.0`, expected a string"},
      {"[profile.p.limits]\nduration = -1", kDurationScalar + "-1 is negative"},
      {"[profile.p.limits]\nduration = 1.5", kDurationScalar + "1.5 is not a whole number"},
      {"[profile.p.limits]\nredirects = -1", "invalid value: integer `-1`, expected u32"},
      {"[profile.p.limits]\nconcurrent_resources = 70000", "invalid value: integer `70000`, expected u16"},
      {"[profile.p.limits]\nframes = \"256\"", "invalid type: string \"256\", expected u32"},
      {"[profile.p.limits]\nduration = 1.5\nzzz = 1", kDurationScalar + "1.5 is not a whole number"},
      {"[profile.p.limits]\naaa = 1\nduration = 1.5",
       "unknown field `aaa`, expected one of `duration`, `redirects`, `frames`, `nodes`, `resources`, "
       "`resource_bytes`, `total_resource_bytes`, `collector_chunk_bytes`, `concurrent_resources`, "
       "`artifact_bytes`, `resource_recursion_depth`, `frame_depth`"},
      {"[profile.p.limits]\nDuration = 1",
       "unknown field `Duration`, expected one of `duration`, `redirects`, `frames`, "
       "`nodes`, `resources`, `resource_bytes`, `total_resource_bytes`, "
       "`collector_chunk_bytes`, `concurrent_resources`, `artifact_bytes`, "
       "`resource_recursion_depth`, `frame_depth`"},
      {"[profile.p]\nlimits = 5", "invalid type: integer `5`, expected struct LimitsConfig"},
      {"[profile.p]\nlimits = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected one of `duration`, `redirects`, `frames`, `nodes`, "
       "`resources`, `resource_bytes`, `total_resource_bytes`, `collector_chunk_bytes`, `concurrent_resources`, "
       "`artifact_bytes`, `resource_recursion_depth`, `frame_depth`"},
      {"[profile.p.readiness]\nlazy_load = \"Disabled\"",
       "unknown variant `Disabled`, expected `disabled` or `viewport-sweep`"},
      {"[profile.p.readiness]\nlazy_load = {}", "wanted exactly 1 element, found 0 elements"},
      {"[profile.p.readiness]\nlazy_load = 1", "wanted string or table"},
      {"[profile.p]\nnetwork_policy = \"custom\"",
       "unknown variant `custom`, expected one of `standard`, `server`, `unrestricted`"},
      {"[profile.p.optimizations]\nremove_unused_css = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"[profile.p.environment]\nviewport = \"1280x720\"",
       "invalid type: string \"1280x720\", expected struct Viewport"},
      {"[profile.p.environment]\nviewport = { width = 1280, height = 720 }", "missing field `scale`"},
  };
  // message() carries the fault alone; text() adds " at line L column C".
  for (const auto& c : cases) {
    auto file = parse_config_text(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error().message(), c.message) << c.text;
  }
  auto placed = parse_config_text("[browser]\n\nmaximum_contexts = 70000");
  EXPECT_EQ(placed.error().text(), "invalid value: integer `70000`, expected u16 at line 3 column 20");
}

// A number no duration can hold keeps the fixed fault and its place, and says why.
TEST(ConfigDocumentTest, DurationNumbersRefusedWithTheirReason) {
  struct Case {
    std::string value, reason;
  };
  // The reasons show the order of checks: a negative value is reported as negative even when
  // fractional (-1.5). 2.0 is refused as a float, not accepted as whole. Integers past the u64
  // range and 1e20 are too large. Non-numbers get "not a duration" or name the array or table.
  const std::vector<Case> cases = {
      {"18446744073709551616", "18446744073709551616 is too large"},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455 is too large"},
      {"-1", "-1 is negative"},
      {"1.5", "1.5 is not a whole number"},
      {"2.0", "2.0 is a float"},
      {"-1.5", "-1.5 is negative"},
      {"1e20", "1e20 is too large"},
      {"inf", "inf is infinite"},
      {"-inf", "-inf is infinite"},
      {"nan", "nan is not a number"},
      {"true", "true is not a duration"},
      {"1979-05-27", "1979-05-27 is not a duration"},
      {"[1]", "an array is not a duration"},
      {"{}", "a table is not a duration"},
  };
  for (const auto& c : cases) {
    auto file = parse_config_text("[profile.p.limits]\nduration = " + c.value);
    ASSERT_FALSE(file) << c.value;
    EXPECT_EQ(file.error().text(), kDurationScalar + c.reason + " at line 2 column 12");
  }
}

// Every setting read as a duration or a byte size names its own key and kind.
TEST(ConfigDocumentTest, ScalarRefusalsNameTheirKeyAndKind) {
  // Writes -1 into every profile setting and counts those refused with the scalar fault. Integer,
  // enum and boolean settings refuse with other messages and are skipped, so the count below
  // catches a scalar setting that changes kind.
  std::size_t scalars = 0;
  for (const auto& table : profile_settings()) {
    for (const auto& setting : table.settings) {
      const std::string header = table.table.empty() ? "[profile.p]" : "[profile.p." + std::string(table.table) + "]";
      auto file = parse_config_text(header + "\n" + std::string(setting.key) + " = -1");
      if (file || !file.error().message().starts_with(kScalarFault)) continue;
      ++scalars;
      // The kind follows the key's suffix. "resource_bytes" expects "bytes" with the example
      // "64MiB"; "duration" expects "milliseconds" with "30s".
      const bool bytes = setting.key.ends_with("bytes");
      EXPECT_EQ(file.error().message(),
                fmt::format("{}: `{}.{}` takes a whole number of {} from 0 to 18446744073709551615 or a text such as "
                            "\"{}\"; -1 is negative",
                            kScalarFault, table.table, setting.key, bytes ? "bytes" : "milliseconds",
                            bytes ? "64MiB" : "30s"));
    }
  }
  EXPECT_EQ(scalars, 8u);  // three readiness durations, the capture's duration and four byte sizes
}

TEST(ConfigDocumentTest, ScalarsAndAcceptedEdges) {
  // Accepted edges: a zero duration, text and numeric forms side by side, and a viewport-sweep
  // variant whose payload is an empty array instead of a table.
  const ConfigFile file = read_ok(R"(
[profile.p.limits]
duration = "90s"
nodes = 5000000
resource_bytes = 8388608
[profile.q.limits]
duration = 0
[profile.r.readiness]
lazy_load = { viewport-sweep = [] }
)");
  EXPECT_EQ(file.profile.at("p").limits.duration, (ConfigScalar{std::string("90s")}));
  EXPECT_EQ(file.profile.at("p").limits.nodes, 5000000u);
  EXPECT_EQ(file.profile.at("p").limits.resource_bytes, (ConfigScalar{std::uint64_t{8388608}}));
  EXPECT_EQ(file.profile.at("q").limits.duration, (ConfigScalar{std::uint64_t{0}}));
  EXPECT_EQ(file.profile.at("r").readiness.lazy_load, LazyLoadName::ViewportSweep);
  // A sub-table header with no keys still creates the profile entry, with its limits record left
  // entirely unset.
  EXPECT_EQ(read_ok("[profile.p.limits]").profile.at("p").limits, LimitsConfig{});
}

}  // namespace
}  // namespace kestrane::cli::config
