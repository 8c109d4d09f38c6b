// The option records Python passes as JSON: each key lands in its own member, in both forms, and the
// faults keep the texts Python callers match on.
#include "python/options.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::python {
namespace {

using namespace model::policy;

// The array holds the same values as the object in kCaptureFields order, so reordering the table
// breaks only the array form here.
TEST(CaptureOptionsReader, ObjectAndArrayFormsFillTheSameMembers) {
  const std::string object =
      R"({"output":"o.html","profile":"strict","timeoutMs":1,"waitUntil":"load","delayMs":2,)"
      R"("viewport":{"width":3,"height":4,"scale":1},"strict":true,"headed":false,"conflict":"replace",)"
      R"("networkPolicy":{"kind":"server"},"verification":"static","scope":"selection","selector":"main",)"
      R"("removeUnusedCss":true,"removeUnusedFonts":false,"removeHiddenElements":true})";
  const std::string array =
      R"(["o.html","strict",1,"load",2,{"width":3,"height":4,"scale":1},true,false,"replace",{"kind":"server"},)"
      R"("static","selection","main",true,false,true])";
  // Both texts go through the same assertions; the failure message prints the text, which shows
  // which form put a value in the wrong member.
  for (const std::string& text : {object, array}) {
    auto read = read_capture_options(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
    const CaptureOptions& o = *read;
    EXPECT_EQ(o.output, "o.html");
    EXPECT_EQ(o.profile, "strict");
    EXPECT_EQ(o.timeout_ms, 1U);
    EXPECT_EQ(o.wait_until, ReadinessMode::Load);
    EXPECT_EQ(o.delay_ms, 2U);
    EXPECT_EQ(o.viewport, (Viewport{3, 4, 1}));
    EXPECT_TRUE(o.strict);
    EXPECT_EQ(o.headed, false);
    EXPECT_EQ(o.conflict, ConflictPolicy::Replace);
    EXPECT_EQ(o.network_policy, NetworkPolicy::server());
    EXPECT_EQ(o.verification, VerificationMode::Static);
    EXPECT_EQ(o.scope, CaptureScope::Selection);
    EXPECT_EQ(o.selector, "main");
    EXPECT_TRUE(o.remove_unused_css);
    EXPECT_FALSE(o.remove_unused_fonts);
    EXPECT_TRUE(o.remove_hidden_elements);
  }
}

// Same check for the engine table; the array's fourth and fifth values are the two policy words,
// each read through its own policy reader.
TEST(EngineOptionsReader, ObjectAndArrayFormsFillTheSameMembers) {
  const std::string object =
      R"({"browserPath":"/b","cdpUrl":"http://127.0.0.1:1","cacheDir":"/c","browserSource":"managed",)"
      R"("browserInstallation":"install-managed","maximumContexts":2,"browserRecycleAfterJobs":3,"headed":true})";
  // Eight values, one per entry of kEngineFields, in table order.
  const std::string array = R"(["/b","http://127.0.0.1:1","/c","managed","install-managed",2,3,true])";
  for (const std::string& text : {object, array}) {
    auto read = read_engine_options(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
    const EngineOptions& o = *read;
    EXPECT_EQ(o.browser_path, "/b");
    EXPECT_EQ(o.cdp_url, "http://127.0.0.1:1");
    EXPECT_EQ(o.cache_dir, "/c");
    EXPECT_EQ(o.browser_source, model::BrowserSourcePolicy::Managed);
    EXPECT_EQ(o.browser_installation, model::BrowserInstallationPolicy::InstallManaged);
    EXPECT_EQ(o.maximum_contexts, 2U);
    EXPECT_EQ(o.browser_recycle_after_jobs, 3U);
    EXPECT_EQ(o.headed, true);
  }
}

// Covers every way a member stays unset: an empty object or array, an array that stops after three
// of sixteen values, and explicit nulls.
TEST(OptionsReaders, AbsentTextNullsAndShortArraysGiveDefaults) {
  for (const char* text : {"{}", "[]", R"(["a",null,null])", R"({"output":null,"headed":null})"}) {
    auto read = read_capture_options(std::string(text));
    ASSERT_TRUE(read.has_value()) << text;
    // strict and the removal flags have no empty state, so false is what unset means for them.
    EXPECT_FALSE(read->timeout_ms || read->headed || read->strict || read->remove_hidden_elements) << text;
  }
  // Absent text takes a separate path from "{}": the default record comes back without any
  // parsing.
  EXPECT_FALSE(read_capture_options(std::nullopt)->output);
  EXPECT_FALSE(read_engine_options(std::nullopt)->headed);
  EXPECT_FALSE(read_verify_options(std::nullopt)->verification);
  // A null value counts as absent, and a one-element array fills the only field of VerifyOptions.
  EXPECT_FALSE(read_verify_options(std::string(R"({"verification":null})"))->verification);
  EXPECT_EQ(read_verify_options(std::string(R"(["static"])"))->verification, VerificationMode::Static);
}

// Each message is compared whole, so the reader's wording, the order of the key lists and the
// column numbers are all part of what Python callers may match on.
TEST(OptionsReaders, FaultsNameTheInputAndListTheKeysInDeclaredOrder) {
  struct Case {
    // Capture-less lambdas below convert to this plain function pointer.
    std::string (*fault)(const std::string&);
    std::string text;
    std::string message;
  };
  // Each lambda calls error() without checking, so every case here must be a text the reader
  // refuses.
  auto capture = [](const std::string& t) { return read_capture_options(t).error().message; };
  auto engine = [](const std::string& t) { return read_engine_options(t).error().message; };
  auto verify = [](const std::string& t) { return read_verify_options(t).error().message; };
  // Columns count from 1 and point at the last character consumed: in {"x":1} column 4 is the
  // quote closing x. The array case for 2^64 names delayMs because it is the fifth element. In
  // ["static",1] the 1 at column 11 is trailing, since verify options have one field.
  const Case cases[] = {
      {capture, R"({"x":1})",
       "invalid capture options: unknown field `x`, expected one of `output`, `profile`, `timeoutMs`, `waitUntil`, "
       "`delayMs`, `viewport`, `strict`, `headed`, `conflict`, `networkPolicy`, `verification`, `scope`, `selector`, "
       "`removeUnusedCss`, `removeUnusedFonts`, `removeHiddenElements` at line 1 column 4"},
      {capture, "null",
       "invalid capture options: invalid type: null, expected struct CaptureOptions at line 1 column 4"},
      {capture, R"({"strict":null})",
       "invalid capture options: invalid type: null, expected a boolean at line 1 column 14"},
      // A whole number past u64 is too large, named by its key in either form; a fraction is a type fault.
      {capture, R"({"output":"x.html","timeoutMs":18446744073709551616})",
       "invalid capture options: `timeoutMs` 18446744073709551616 is too large, expected u64 (at most "
       "18446744073709551615) at line 1 column 51"},
      {capture, R"([null,null,null,null,18446744073709551616])",
       "invalid capture options: `delayMs` 18446744073709551616 is too large, expected u64 (at most "
       "18446744073709551615) at line 1 column 41"},
      {capture, R"({"timeoutMs":1.5})",
       "invalid capture options: invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {engine, R"({"x":1})",
       "invalid Kestrane options: unknown field `x`, expected one of `browserPath`, `cdpUrl`, `cacheDir`, "
       "`browserSource`, `browserInstallation`, `maximumContexts`, `browserRecycleAfterJobs`, `headed` at line 1 "
       "column 4"},
      {engine, "5",
       "invalid Kestrane options: invalid type: integer `5`, expected struct KestraneOptions at line 1 column 1"},
      {verify, R"({"x":1})", "invalid verify options: unknown field `x`, expected `verification` at line 1 column 4"},
      {verify, R"(["static",1])", "invalid verify options: trailing characters at line 1 column 11"},
      {verify, R"({"verification":"online"})",
       "invalid verify options: unknown variant `online`, expected `static` or `offline` at line 1 column 24"},
  };
  // The failing text is streamed with each mismatch so the case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(c.fault(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace kestrane::python
