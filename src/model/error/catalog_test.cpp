/*
 * Tests the error catalog: the table from entries() must be strictly ascending by code, every code
 * must resolve through definition() to its own entry, and family sizes, retryable flags and stages
 * must match pinned values. Lookups must match byte for byte, so prefixes, case changes, padding
 * and trailing NULs all miss. The pinned counts depend on each other. Changing the table means
 * updating the size, the family counts, the retryable list and the index of the internal entry
 * together.
 */
#include "model/error/catalog.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::model::catalog {
namespace {

// Comparing each adjacent pair with < checks that the order is strictly ascending by bytes, which
// also rules out duplicate codes.
TEST(Catalog, TableIsStrictlyAscendingWithStatedCounts) {
  const auto table = entries();
  // The size is pinned here and again at the family total, so adding or removing a code means
  // updating both.
  ASSERT_EQ(table.size(), 238u);
  std::size_t retryable = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].retryable) ++retryable;
    // The 9 is the length of "kestrane.", the prefix every code must carry.
    EXPECT_EQ(table[i].code.substr(0, 9), "kestrane.") << table[i].code;
    EXPECT_FALSE(table[i].summary.empty()) << table[i].code;
    EXPECT_EQ(table[i].summary.back(), '.') << table[i].code;
    if (i > 0) {
      EXPECT_LT(table[i - 1].code, table[i].code) << "at " << i;
    }
  }
  EXPECT_EQ(retryable, 42u);
  // The families that sort before "kestrane.internal." (artifact through input) hold
  // 9+4+39+15+6+13+7+26 = 119 codes, so the single internal code sits at index 119.
  EXPECT_EQ(table[119].code, "kestrane.internal.panic");
}

TEST(Catalog, EveryCodeIsFoundAtItsOwnEntry) {
  for (const Entry& entry : entries()) {
    // Look up through a separate buffer so that pointer identity cannot mask a failed comparison.
    const std::string copy(entry.code);
    // Comparing with &entry requires definition to return the address of the very element that
    // entries() yields, not an equal copy.
    EXPECT_EQ(definition(copy), &entry) << entry.code;
  }
}

TEST(Catalog, FamilyCountsAndRetryableCodes) {
  struct Family {
    std::string prefix;
    std::size_t count;
  };
  // The prefixes keep their trailing dot so that "kestrane.selection." does not also count
  // "kestrane.selector." codes. The listed counts sum to 238.
  const Family families[] = {
      {"kestrane.artifact.", 9},    {"kestrane.binding.", 4},       {"kestrane.browser.", 39},
      {"kestrane.collector.", 15},  {"kestrane.config.", 6},        {"kestrane.export.", 13},
      {"kestrane.frame.", 7},       {"kestrane.input.", 26},        {"kestrane.internal.", 1},
      {"kestrane.navigation.", 13}, {"kestrane.output.", 12},       {"kestrane.readiness.", 2},
      {"kestrane.resource.", 25},   {"kestrane.runtime.", 13},      {"kestrane.scheduler.", 16},
      {"kestrane.screenshot.", 2},  {"kestrane.selection.", 1},     {"kestrane.selector.", 2},
      {"kestrane.transform.", 5},   {"kestrane.verification.", 19}, {"kestrane.visual_fallback.", 8},
  };
  std::size_t total = 0;
  for (const auto& family : families) {
    std::size_t n = 0;
    for (const Entry& entry : entries()) {
      if (entry.code.starts_with(family.prefix)) ++n;
    }
    EXPECT_EQ(n, family.count) << family.prefix;
    total += n;
  }
  // The prefixes cannot overlap, and the total equals the table size, so every code belongs to
  // exactly one listed family.
  EXPECT_EQ(total, 238u);

  // This list has 42 codes, the same as the retryable count pinned above. Since each listed code
  // must be retryable, these are exactly the retryable codes.
  const char* const retryable[] = {
      "kestrane.artifact.read",
      "kestrane.binding.shutdown_timeout",
      "kestrane.browser.active",
      "kestrane.browser.cdp_close_timeout",
      "kestrane.browser.cdp_closed",
      "kestrane.browser.cdp_connect",
      "kestrane.browser.cdp_event_lag",
      "kestrane.browser.cdp_timeout",
      "kestrane.browser.cdp_transport",
      "kestrane.browser.launch",
      "kestrane.browser.launch_timeout",
      "kestrane.browser.probe",
      "kestrane.browser.probe_timeout",
      "kestrane.browser.shutdown",
      "kestrane.browser.target_crashed",
      "kestrane.browser.terminate",
      "kestrane.collector.chunk_checksum",
      "kestrane.collector.payload_checksum",
      "kestrane.config.read",
      "kestrane.frame.detached",
      "kestrane.navigation.dns",
      "kestrane.navigation.dns_timeout",
      "kestrane.navigation.failed",
      "kestrane.navigation.proxy",
      "kestrane.output.commit",
      "kestrane.output.diagnostics",
      "kestrane.output.flush",
      "kestrane.output.read",
      "kestrane.output.staging",
      "kestrane.output.stderr",
      "kestrane.output.stdout",
      "kestrane.output.sync",
      "kestrane.readiness.timeout",
      "kestrane.resource.load",
      "kestrane.resource.status",
      "kestrane.resource.stream",
      "kestrane.runtime.timeout",
      "kestrane.scheduler.artifact_read",
      "kestrane.scheduler.manifest_read",
      "kestrane.scheduler.manifest_write",
      "kestrane.verification.timeout",
      "kestrane.verification.unstable",
  };
  for (const char* code : retryable) {
    const Entry* entry = definition(code);
    // ASSERT ends the test on a missing code, so the dereference on the next line never sees
    // nullptr.
    ASSERT_NE(entry, nullptr) << code;
    EXPECT_TRUE(entry->retryable) << code;
  }
}

// Codes whose stage differs from their family's usual stage, plus family representatives.
TEST(Catalog, StagesOfTellingEntries) {
  struct Case {
    const char* code;
    ErrorStage stage;
    bool retryable;
  };
  const Case cases[] = {
      {"kestrane.artifact.digest", ErrorStage::Commit, false},
      {"kestrane.artifact.read", ErrorStage::Verification, true},
      {"kestrane.artifact.head", ErrorStage::Encoding, false},
      {"kestrane.binding.shutdown", ErrorStage::Shutdown, false},
      {"kestrane.binding.runtime", ErrorStage::Internal, false},
      {"kestrane.browser.acquisition", ErrorStage::Internal, false},
      {"kestrane.browser.acquisition_cancelled", ErrorStage::Shutdown, false},
      {"kestrane.browser.interception_closed", ErrorStage::Resource, false},
      {"kestrane.browser.interception_task", ErrorStage::Navigation, false},
      {"kestrane.browser.pdf_unavailable", ErrorStage::Encoding, false},
      {"kestrane.browser.target_crashed", ErrorStage::Navigation, true},
      {"kestrane.browser.shutdown", ErrorStage::Shutdown, true},
      {"kestrane.browser.version", ErrorStage::Browser, false},
      {"kestrane.collector.value", ErrorStage::Collection, false},
      {"kestrane.config.read", ErrorStage::Validation, true},
      {"kestrane.export.format", ErrorStage::Validation, false},
      {"kestrane.export.output", ErrorStage::Commit, false},
      {"kestrane.export.verify", ErrorStage::Verification, false},
      {"kestrane.export.zip", ErrorStage::Encoding, false},
      {"kestrane.input.error_code", ErrorStage::Validation, false},
      {"kestrane.internal.panic", ErrorStage::Internal, false},
      {"kestrane.navigation.host", ErrorStage::Navigation, false},
      {"kestrane.output.directory", ErrorStage::Validation, false},
      {"kestrane.output.flush", ErrorStage::Encoding, true},
      {"kestrane.output.read", ErrorStage::Verification, true},
      {"kestrane.output.uniquify", ErrorStage::Commit, false},
      {"kestrane.readiness.timeout", ErrorStage::Readiness, true},
      {"kestrane.resource.store", ErrorStage::Internal, false},
      {"kestrane.runtime.closed", ErrorStage::Shutdown, false},
      {"kestrane.runtime.timeout", ErrorStage::Shutdown, true},
      {"kestrane.runtime.state_transition", ErrorStage::Internal, false},
      {"kestrane.scheduler.artifact_read", ErrorStage::Internal, true},
      {"kestrane.scheduler.manifest_write", ErrorStage::Commit, true},
      {"kestrane.scheduler.plan", ErrorStage::Validation, false},
      {"kestrane.screenshot.encoding", ErrorStage::Verification, false},
      {"kestrane.selection.empty", ErrorStage::Collection, false},
      {"kestrane.transform.node", ErrorStage::Transform, false},
      {"kestrane.verification.unstable", ErrorStage::Verification, true},
      {"kestrane.visual_fallback.viewport", ErrorStage::Collection, false},
  };
  for (const auto& c : cases) {
    const Entry* entry = definition(c.code);
    ASSERT_NE(entry, nullptr) << c.code;
    EXPECT_EQ(entry->stage, c.stage) << c.code;
    EXPECT_EQ(entry->retryable, c.retryable) << c.code;
  }
  // The loop above has already asserted that this code resolves, so the result is dereferenced
  // without a check.
  EXPECT_EQ(definition("kestrane.artifact.digest")->summary, "The staged artifact digest changed before commit.");
}

TEST(Catalog, LookupIsByteExact) {
  // The last miss uses an explicit length of 19 so the trailing NUL byte is part of the key. A
  // comparison that stopped at the first NUL would wrongly match "kestrane.input.url".
  const std::string_view misses[] = {
      "",
      "kestrane.input",
      "kestrane.input.",
      "kestrane.input.URL",
      "kestrane.input.url ",
      " kestrane.input.url",
      "kestrane.input.ur",
      "kestrane.input.urls",
      "kestrane.artifact.dige",
      "kestrane.visual_fallback.viewportx",
      "kestrane.zzz",
      "a",
      std::string_view("kestrane.input.url\0", 19),
  };
  for (const auto miss : misses) EXPECT_EQ(definition(miss), nullptr) << miss;
  // Neighbours that only a byte-order table tells apart.
  ASSERT_NE(definition("kestrane.browser.cdp_close_timeout"), nullptr);
  ASSERT_NE(definition("kestrane.browser.cdp_closed"), nullptr);
  // After the shared "cdp_close", '_' (95) sorts before 'd' (100). Comparing the two pointers,
  // which both point into one array, checks that table position follows that byte order.
  EXPECT_LT(definition("kestrane.browser.cdp_close_timeout"), definition("kestrane.browser.cdp_closed"));
}

}  // namespace
}  // namespace kestrane::model::catalog
