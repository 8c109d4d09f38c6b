/*
 * Parses the JSON texts Python passes for engine, capture and verify options into records, then
 * applies those records to a KestraneBuilder or to a Capture made by the engine. Each record has a
 * constexpr field table. Entry order in that table fixes the array form's positions and the order
 * of keys named in unknown-field faults. read_options runs the shared record reader over a table
 * and prefixes faults with the input's name. build_engine and configure_capture copy only the
 * options that were set, so anything absent keeps the builder's or the request's current value.
 */
#include "python/options.hpp"

#include "base/json/record.hpp"
#include "base/url/url.hpp"
#include "model/error/error.hpp"
#include "model/policy/profile.hpp"
#include "model/record_fields.hpp"
#include "python/errors.hpp"

namespace kestrane::python {

namespace json = base::json;

namespace {

// Every key may be absent, and the array form may stop after any element. The records are only read.
constexpr json::Presence kAnyKey = json::Presence::defaulted;

// Wraps model::optional_member with read_only and kAnyKey, so each entry built with it may be
// omitted in either form.
template <auto Member, auto Reader>
constexpr auto optional_key(std::string_view name) {
  return model::optional_member<Member, Reader, model::read_only>(name, kAnyKey);
}

// Same as optional_key but through model::member; used here for strict, the three removal flags
// and the two browser policies.
template <auto Member, auto Reader>
constexpr auto key(std::string_view name) {
  return model::member<Member, Reader, model::read_only>(name, kAnyKey);
}

// Entry order is the contract: the array form reads values by position, so inserting an entry
// anywhere but the end shifts every later position. The first string is the type name shown in
// faults such as "expected struct KestraneOptions".
constexpr model::RecordFields kEngineFields{
    "struct KestraneOptions",
    json::UnknownFields::refuse,
    {optional_key<&EngineOptions::browser_path, json::read_string>("browserPath"),
     optional_key<&EngineOptions::cdp_url, json::read_string>("cdpUrl"),
     optional_key<&EngineOptions::cache_dir, json::read_string>("cacheDir"),
     key<&EngineOptions::browser_source, model::read_browser_source_policy>("browserSource"),
     key<&EngineOptions::browser_installation, model::read_browser_installation_policy>("browserInstallation"),
     optional_key<&EngineOptions::maximum_contexts, json::read_u16>("maximumContexts"),
     optional_key<&EngineOptions::browser_recycle_after_jobs, json::read_u32>("browserRecycleAfterJobs"),
     optional_key<&EngineOptions::headed, json::read_bool>("headed")}};

// Array positions follow this list: index 0 is output, 2 is timeoutMs and 4 is delayMs, so
// ["x",null,null,null,5] sets only output and delayMs.
constexpr model::RecordFields kCaptureFields{
    "struct CaptureOptions",
    json::UnknownFields::refuse,
    {optional_key<&CaptureOptions::output, json::read_string>("output"),
     optional_key<&CaptureOptions::profile, json::read_string>("profile"),
     optional_key<&CaptureOptions::timeout_ms, json::read_u64>("timeoutMs"),
     optional_key<&CaptureOptions::wait_until, model::policy::read_readiness_mode>("waitUntil"),
     optional_key<&CaptureOptions::delay_ms, json::read_u64>("delayMs"),
     optional_key<&CaptureOptions::viewport, model::policy::read_viewport>("viewport"),
     key<&CaptureOptions::strict, json::read_bool>("strict"),
     optional_key<&CaptureOptions::headed, json::read_bool>("headed"),
     optional_key<&CaptureOptions::conflict, model::policy::read_conflict_policy>("conflict"),
     optional_key<&CaptureOptions::network_policy, model::policy::read_network_policy>("networkPolicy"),
     optional_key<&CaptureOptions::verification, model::policy::read_verification_mode>("verification"),
     optional_key<&CaptureOptions::scope, model::policy::read_capture_scope>("scope"),
     optional_key<&CaptureOptions::selector, json::read_string>("selector"),
     key<&CaptureOptions::remove_unused_css, json::read_bool>("removeUnusedCss"),
     key<&CaptureOptions::remove_unused_fonts, json::read_bool>("removeUnusedFonts"),
     key<&CaptureOptions::remove_hidden_elements, json::read_bool>("removeHiddenElements")}};

constexpr model::RecordFields kVerifyFields{
    "struct VerifyOptions",
    json::UnknownFields::refuse,
    {optional_key<&VerifyOptions::verification, model::policy::read_verification_mode>("verification")}};

// Absent text gives the default record; a fault names the input ("invalid capture options: ...").
template <class Record, std::size_t N>
model::Result<Record> read_options(const std::optional<std::string>& text, std::string_view input_name,
                                   const model::RecordFields<Record, N>& table) {
  // Absent text skips parsing and yields the member defaults: every optional empty and every bool
  // false.
  if (!text) return Record{};
  auto record = json::read_text(*text, [&](json::Source& in) { return model::read_record(in, table); });
  if (!record) return base::err(invalid_input(input_name, record.error()));
  return std::move(*record);
}

// Profiles registered on the runtime are searched first, so a custom profile shadows a built-in
// one of the same name; only unmatched names reach CaptureProfile::named.
model::Result<model::policy::CaptureProfile> find_profile(const core::RuntimeState& runtime, const std::string& name) {
  const auto& registered = runtime.custom_profiles();
  if (auto found = registered.find(name); found != registered.end()) return found->second;
  return model::policy::CaptureProfile::named(name);
}

}  // namespace

model::Result<EngineOptions> read_engine_options(const std::optional<std::string>& text) {
  return read_options(text, "Kestrane options", kEngineFields);
}

model::Result<CaptureOptions> read_capture_options(const std::optional<std::string>& text) {
  return read_options(text, "capture options", kCaptureFields);
}

model::Result<VerifyOptions> read_verify_options(const std::optional<std::string>& text) {
  return read_options(text, "verify options", kVerifyFields);
}

// Linear scan with exact, case-sensitive comparison; the first matching row wins.
model::Result<model::exports::ArtifactFormat> read_format_word(std::string_view word) {
  for (const model::exports::FormatRow& row : model::exports::kFormatTable) {
    if (row.word == word) return row.format;
  }
  return base::err(invalid_input("artifact format", json::unknown_variant(word, model::exports::kFormatWords)));
}

model::Result<core::Kestrane> build_engine(const EngineOptions& options) {
  core::KestraneBuilder builder;
  if (options.browser_path) builder.browser_path(std::filesystem::path(*options.browser_path));
  // The endpoint is parsed before anything is built, so a malformed URL fails with
  // "kestrane.input.cdp_url" and no engine is created.
  if (options.cdp_url) {
    auto endpoint = base::Url::parse(*options.cdp_url);
    if (!endpoint) {
      return base::err(model::KestraneError(
          "kestrane.input.cdp_url", "invalid remote browser endpoint: " + base::url_error_message(endpoint.error())));
    }
    builder.remote_endpoint(std::move(*endpoint));
  }
  if (options.cache_dir) builder.cache_dir(std::filesystem::path(*options.cache_dir));
  if (options.browser_source) builder.browser_source(*options.browser_source);
  if (options.headed) builder.headed(*options.headed);
  if (options.maximum_contexts) builder.maximum_contexts(*options.maximum_contexts);
  if (options.browser_recycle_after_jobs) builder.recycle_after_jobs(*options.browser_recycle_after_jobs);
  if (options.browser_installation) builder.browser_installation(*options.browser_installation);
  return builder.build();
}

model::Result<core::Capture> configure_capture(const core::Kestrane& engine, std::string_view url,
                                               CaptureOptions options) {
  KESTRANE_TRY_ASSIGN(core::Capture capture, engine.capture(url));
  model::request::CaptureRequest& request = capture.request();
  // The profile is applied before every single option, so an option given alongside a profile
  // overrides the profile's value for that field.
  if (options.profile) {
    KESTRANE_TRY_ASSIGN(model::policy::CaptureProfile profile, find_profile(*engine.runtime(), *options.profile));
    profile.apply_to(request);
  }
  if (options.timeout_ms) request.limits.duration = *options.timeout_ms;
  // The mode only: the command line's --wait-until also turns lazy loading off for any mode but render-idle.
  if (options.wait_until) request.readiness.mode = *options.wait_until;
  if (options.delay_ms) request.readiness.delay = *options.delay_ms;
  if (options.viewport) request.environment.viewport = *options.viewport;
  // strict and the three removal flags below only ever switch a setting on: false leaves the
  // request's current value, including one set by the profile.
  if (options.strict) request.content.missing_resources = model::policy::MissingResourcePolicy::Fail;
  if (options.headed) request.headed = *options.headed;
  if (options.network_policy) request.network = std::move(*options.network_policy);
  if (options.verification) request.verification = *options.verification;
  // The file output takes the capture's conflict policy as it stands now; a conflict option is
  // applied afterwards and patched into this output below.
  if (options.output) {
    request.output = model::request::FileOutput{model::PortablePath(std::move(*options.output)), capture.conflict()};
  }
  // Set on the capture and, when the output is a file, on that FileOutput too, so both agree even
  // though the output was built above with the earlier policy.
  if (options.conflict) {
    capture.conflict(*options.conflict);
    if (auto* file = std::get_if<model::request::FileOutput>(&request.output)) file->conflict = *options.conflict;
  }
  // Choosing a scope clears any selector already on the request, such as one the profile set.
  if (options.scope) {
    request.content.scope = *options.scope;
    request.content.selector.reset();
  }
  // Runs after the scope step, so when both are given the scope ends as Page with the selector
  // kept: scope "selection" with selector "main" yields Page and "main".
  if (options.selector) {
    request.content.selector = std::move(options.selector);
    request.content.scope = model::policy::CaptureScope::Page;
  }
  if (options.remove_unused_css) request.content.optimizations.remove_unused_css = true;
  if (options.remove_unused_fonts) request.content.optimizations.remove_unused_fonts = true;
  if (options.remove_hidden_elements) request.content.optimizations.remove_hidden_elements = true;
  return capture;
}

}  // namespace kestrane::python
