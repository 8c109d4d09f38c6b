#include "python/options.hpp"

#include <array>
#include <span>

#include "base/json/record.hpp"
#include "base/url/url.hpp"
#include "model/error/error.hpp"
#include "model/policy/profile.hpp"
#include "python/errors.hpp"

namespace kestrane::python {

namespace json = base::json;

namespace {

// One key of a binding record: its name beside the member it fills.
template <class Record>
struct FieldReader {
  std::string_view name;
  json::Read<void> (*read)(json::Source&, Record&);
};

template <class T>
json::Read<void> into(T& member, json::Read<T> value) {
  if (!value) return base::err(std::move(value).error());
  member = std::move(*value);
  return {};
}

// Every key may be absent, and the array form may stop after any element.
template <class Record, std::size_t N>
json::Read<Record> read_fields(json::Source& in, std::string_view expecting,
                               const std::array<FieldReader<Record>, N>& table) {
  std::array<json::Field, N> fields;
  for (std::size_t i = 0; i < N; ++i) fields[i] = json::Field{table[i].name, json::Presence::defaulted};
  const json::RecordSpec spec{expecting, fields, json::UnknownFields::refuse, true};
  Record record;
  KESTRANE_TRY(json::read_record(in, spec, [&](std::size_t i, json::Source& value) { return table[i].read(value, record); }));
  return record;
}

template <class Record, std::size_t N>
model::Result<Record> read_text_record(const std::optional<std::string>& text, std::string_view input_name,
                                       std::string_view expecting, const std::array<FieldReader<Record>, N>& table) {
  if (!text) return Record{};
  auto record = json::read_text(*text, [&](json::Source& in) { return read_fields(in, expecting, table); });
  if (!record) return base::err(invalid_input(input_name, record.error()));
  return std::move(*record);
}

template <class F>
auto optional_of(F read) {
  return [read](json::Source& in) { return json::read_optional(in, read); };
}

const std::array<FieldReader<EngineOptions>, 8> kEngineFields{{
    {"browserPath", [](json::Source& v, EngineOptions& o) { return into(o.browser_path, json::read_optional(v, json::read_string)); }},
    {"cdpUrl", [](json::Source& v, EngineOptions& o) { return into(o.cdp_url, json::read_optional(v, json::read_string)); }},
    {"cacheDir", [](json::Source& v, EngineOptions& o) { return into(o.cache_dir, json::read_optional(v, json::read_string)); }},
    {"browserSource", [](json::Source& v, EngineOptions& o) { return into(o.browser_source, model::read_browser_source_policy(v)); }},
    {"browserInstallation",
     [](json::Source& v, EngineOptions& o) { return into(o.browser_installation, model::read_browser_installation_policy(v)); }},
    {"maximumContexts", [](json::Source& v, EngineOptions& o) { return into(o.maximum_contexts, json::read_optional(v, json::read_u16)); }},
    {"browserRecycleAfterJobs",
     [](json::Source& v, EngineOptions& o) { return into(o.browser_recycle_after_jobs, json::read_optional(v, json::read_u32)); }},
    {"headed", [](json::Source& v, EngineOptions& o) { return into(o.headed, json::read_optional(v, json::read_bool)); }},
}};

const std::array<FieldReader<CaptureOptions>, 16> kCaptureFields{{
    {"output", [](json::Source& v, CaptureOptions& o) { return into(o.output, json::read_optional(v, json::read_string)); }},
    {"profile", [](json::Source& v, CaptureOptions& o) { return into(o.profile, json::read_optional(v, json::read_string)); }},
    {"timeoutMs", [](json::Source& v, CaptureOptions& o) { return into(o.timeout_ms, json::read_optional(v, json::read_u64)); }},
    {"waitUntil",
     [](json::Source& v, CaptureOptions& o) { return into(o.wait_until, json::read_optional(v, model::policy::read_readiness_mode)); }},
    {"delayMs", [](json::Source& v, CaptureOptions& o) { return into(o.delay_ms, json::read_optional(v, json::read_u64)); }},
    {"viewport", [](json::Source& v, CaptureOptions& o) { return into(o.viewport, json::read_optional(v, model::policy::read_viewport)); }},
    {"strict", [](json::Source& v, CaptureOptions& o) { return into(o.strict, json::read_bool(v)); }},
    {"headed", [](json::Source& v, CaptureOptions& o) { return into(o.headed, json::read_optional(v, json::read_bool)); }},
    {"conflict",
     [](json::Source& v, CaptureOptions& o) { return into(o.conflict, json::read_optional(v, model::policy::read_conflict_policy)); }},
    {"networkPolicy",
     [](json::Source& v, CaptureOptions& o) { return into(o.network_policy, json::read_optional(v, model::policy::read_network_policy)); }},
    {"verification", [](json::Source& v, CaptureOptions& o) {
       return into(o.verification, json::read_optional(v, model::policy::read_verification_mode));
     }},
    {"scope", [](json::Source& v, CaptureOptions& o) { return into(o.scope, json::read_optional(v, model::policy::read_capture_scope)); }},
    {"selector", [](json::Source& v, CaptureOptions& o) { return into(o.selector, json::read_optional(v, json::read_string)); }},
    {"removeUnusedCss", [](json::Source& v, CaptureOptions& o) { return into(o.remove_unused_css, json::read_bool(v)); }},
    {"removeUnusedFonts", [](json::Source& v, CaptureOptions& o) { return into(o.remove_unused_fonts, json::read_bool(v)); }},
    {"removeHiddenElements", [](json::Source& v, CaptureOptions& o) { return into(o.remove_hidden_elements, json::read_bool(v)); }},
}};

model::Result<model::policy::CaptureProfile> find_profile(const core::RuntimeState& runtime, const std::string& name) {
  const auto& registered = runtime.custom_profiles();
  if (auto found = registered.find(name); found != registered.end()) return found->second;
  return model::policy::CaptureProfile::named(name);
}

}  // namespace

model::Result<EngineOptions> read_engine_options(const std::optional<std::string>& text) {
  return read_text_record(text, "Kestrane options", "struct KestraneOptions", kEngineFields);
}

model::Result<CaptureOptions> read_capture_options(const std::optional<std::string>& text) {
  return read_text_record(text, "capture options", "struct CaptureOptions", kCaptureFields);
}

namespace {

const std::array<FieldReader<VerifyOptions>, 1> kVerifyFields{{
    {"verification", [](json::Source& v, VerifyOptions& o) {
       return into(o.verification, json::read_optional(v, model::policy::read_verification_mode));
     }},
}};

}  // namespace

model::Result<VerifyOptions> read_verify_options(const std::optional<std::string>& text) {
  return read_text_record(text, "verify options", "struct VerifyOptions", kVerifyFields);
}

model::Result<model::exports::ArtifactFormat> read_format_word(std::string_view word) {
  for (const model::exports::FormatRow& row : model::exports::kFormatTable) {
    if (row.word == word) return row.format;
  }
  return base::err(invalid_input("artifact format", json::unknown_variant(word, model::exports::kFormatWords)));
}

model::Result<core::Kestrane> build_engine(const EngineOptions& options) {
  core::KestraneBuilder builder;
  if (options.browser_path) builder.browser_path(std::filesystem::path(*options.browser_path));
  if (options.cdp_url) {
    auto endpoint = base::Url::parse(*options.cdp_url);
    if (!endpoint) {
      return base::err(model::KestraneError("kestrane.input.cdp_url", "invalid remote browser endpoint: " + base::url_error_message(endpoint.error())));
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
  if (options.profile) {
    KESTRANE_TRY_ASSIGN(model::policy::CaptureProfile profile, find_profile(*engine.runtime(), *options.profile));
    profile.apply_to(request);
  }
  if (options.timeout_ms) request.limits.duration = *options.timeout_ms;
  if (options.wait_until) request.readiness.mode = *options.wait_until;
  if (options.delay_ms) request.readiness.delay = *options.delay_ms;
  if (options.viewport) request.environment.viewport = *options.viewport;
  if (options.strict) request.content.missing_resources = model::policy::MissingResourcePolicy::Fail;
  if (options.headed) request.headed = *options.headed;
  if (options.network_policy) request.network = std::move(*options.network_policy);
  if (options.verification) request.verification = *options.verification;
  if (options.output) {
    request.output = model::request::FileOutput{model::PortablePath(std::move(*options.output)), capture.conflict()};
  }
  if (options.conflict) {
    capture.conflict(*options.conflict);
    if (auto* file = std::get_if<model::request::FileOutput>(&request.output)) file->conflict = *options.conflict;
  }
  if (options.scope) {
    request.content.scope = *options.scope;
    request.content.selector.reset();
  }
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
