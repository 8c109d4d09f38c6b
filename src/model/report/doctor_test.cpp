/*
 * Checks the exact compact JSON that the doctor report records produce. Single records go through
 * compact_json, member helpers are streamed into an open json::Writer object, and the whole
 * BrowserDoctorReport is checked for its fixed key order. Each check compares whole strings, so a
 * renamed key, a reordered member or a change in whether an empty optional is written shows up as
 * a mismatch. The report test builds its expected tail from compact_json of the nested parts, so
 * it pins where members go rather than what those records contain.
 */
#include "model/report/doctor.hpp"

#include <gtest/gtest.h>

#include "model/record_json.hpp"
#include "model/resource/resource_record.hpp"

namespace kestrane::model {
namespace {

namespace json = base::json;

TEST(DoctorRecordsJson, WritesCompactForms) {
  // An empty argument list is still written, as [], rather than left out.
  EXPECT_EQ(compact_json(RecoveryAction{"browser.missing", "Install a browser", "kestrane", {}}),
            R"({"code":"browser.missing","description":"Install a browser","command":"kestrane","arguments":[]})");
  EXPECT_EQ(compact_json(RecoveryAction{"c", "d", "kestrane", {"browser", "install"}}),
            R"({"code":"c","description":"d","command":"kestrane","arguments":["browser","install"]})");
  // Object members keep their insertion order, so z is written before a; keys are not sorted.
  EXPECT_EQ(compact_json(EffectiveConfigValue{"limits", json::Object{{"z", 1}, {"a", json::Array{true}}},
                                              ConfigProvenance::ExplicitConfig, false}),
            R"({"field":"limits","value":{"z":1,"a":[true]},"provenance":"explicit-config","redacted":false})");
  // With no peer version the peerVersion key is left out entirely, while the empty
  // missingCapabilities list is still written as [].
  EXPECT_EQ(compact_json(CapabilityCheck{true, "1.5", std::nullopt, {"chunks"}, {}}),
            R"({"compatible":true,"hostVersion":"1.5","capabilities":["chunks"],"missingCapabilities":[]})");
  EXPECT_EQ(
      compact_json(CapabilityCheck{false, "1.5", "2.0", {}, {"chunks"}}),
      R"({"compatible":false,"hostVersion":"1.5","peerVersion":"2.0","capabilities":[],"missingCapabilities":["chunks"]})");
  EXPECT_EQ(
      compact_json(OutputCapability{"/out", false, true, true, "output.read_only"}),
      R"({"directory":"/out","writable":false,"atomicCreate":true,"atomicReplace":true,"reasonCode":"output.read_only"})");
  EXPECT_EQ(
      compact_json(NetworkPolicySummary{"standard", true, false, true}),
      R"({"policy":"standard","permitsLoopbackInitialOrigin":true,"permitsPrivateAddresses":false,"revalidatesRedirects":true})");
}

TEST(DoctorRecordsJson, WritesMembers) {
  BrowserInfo info{BrowserProduct::Chrome, "1",  BrowserSource::Managed, std::nullopt, std::nullopt,
                   std::nullopt,           "1.3"};
  std::vector<CaptureWarning> warnings{{"w", "m", std::nullopt, std::nullopt, std::nullopt}};
  base::BufferSink sink;
  {
    // The writer lives in its own block so that it is gone before the sink's text is compared.
    json::Writer w(sink);
    w.begin_object();
    // An empty optional browser is written as an explicit null member, not skipped.
    write_browser_member(w, "selected", std::nullopt);
    write_browser_member(w, "browser", info);
    write_list_member(w, "recovery", std::span<const RecoveryAction>());
    // Warning fields that are nullopt are omitted, so only code and message appear.
    write_list_member(w, "warnings", std::span<const CaptureWarning>(warnings));
    w.end_object();
  }
  EXPECT_EQ(sink.str(), R"({"selected":null,"browser":)" + compact_json(info) +
                            R"(,"recovery":[],"warnings":[{"code":"w","message":"m"}]})");
}

TEST(DoctorRecordsJson, WritesTheReportInKeyOrder) {
  BrowserDoctorReport report;
  // selected_revision is nullopt here, so the first check expects managedCache without a
  // selectedRevision key.
  report.managed_cache = ManagedBrowserState{"/cache", {"140.0.1", "141.0.2"}, std::nullopt, "2026-07-27"};
  report.collector = CapabilityCheck{true, "1.5", "1.5", {"chunks"}, {}};
  report.output = OutputCapability{"/out", true, true, true, std::nullopt};
  report.network = NetworkPolicySummary{"standard", true, false, true};
  const std::string tail =
      R"("candidates":[],"managedCache":{"cacheDir":"/cache","installedRevisions":["140.0.1","141.0.2"],)"
      R"("catalogVersion":"2026-07-27"},"collector":)" +
      compact_json(report.collector) + R"(,"output":)" + compact_json(report.output) +
      R"(,"configuration":[],"network":)" + compact_json(report.network) + R"(,"recovery":[]})";
  // No selected browser: the member is written as null.
  EXPECT_EQ(compact_json(report), R"({"schemaVersion":2,"ready":false,"selected":null,)" + tail);

  BrowserInfo info{BrowserProduct::Chrome, "141", BrowserSource::Managed, std::nullopt, std::nullopt, "141.0.2", "1.5"};
  report.ready = true;
  report.selected = info;
  // Once set, selectedRevision is written between installedRevisions and catalogVersion.
  report.managed_cache.selected_revision = "141.0.2";
  EXPECT_EQ(compact_json(report.managed_cache),
            R"({"cacheDir":"/cache","installedRevisions":["140.0.1","141.0.2"],"selectedRevision":"141.0.2",)"
            R"("catalogVersion":"2026-07-27"})");
  // 45 characters is exactly the prefix up to the opening of the selected object, so this checks
  // that a set browser is written as an object in third place without pinning its fields.
  EXPECT_EQ(compact_json(report).substr(0, 45), R"({"schemaVersion":2,"ready":true,"selected":{")");
}

}  // namespace
}  // namespace kestrane::model
