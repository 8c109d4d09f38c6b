#include "model/policy/content.hpp"

#include <array>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model::policy {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 2> kScopes = {"page", "selection"};
constexpr std::array<std::string_view, 2> kMissing = {"warn", "fail"};
constexpr std::array<std::string_view, 2> kVerification = {"static", "offline"};
constexpr std::array<std::string_view, 3> kConflict = {"fail", "replace", "uniquify"};

constexpr json::Field kOptimizationFields[] = {{"removeUnusedCss", json::Presence::defaulted},
                                               {"removeUnusedFonts", json::Presence::defaulted},
                                               {"removeHiddenElements", json::Presence::defaulted}};
constexpr json::RecordSpec kOptimization{"struct OptimizationPolicy", kOptimizationFields,
                                         json::UnknownFields::refuse};

constexpr json::Field kContentFields[] = {{"missingResources"},
                                          {"preservePasswordValues"},
                                          {"scope", json::Presence::defaulted},
                                          {"selector", json::Presence::defaulted},
                                          {"optimizations", json::Presence::defaulted},
                                          {"allowedFileRoots", json::Presence::defaulted}};
constexpr json::RecordSpec kContent{"struct ContentPolicy", kContentFields, json::UnknownFields::refuse};

constexpr json::Field kDiagnosticsFields[] = {{"directory", json::Presence::defaulted}};
constexpr json::RecordSpec kDiagnostics{"struct DiagnosticsPolicy", kDiagnosticsFields, json::UnknownFields::refuse};

template <class E, std::size_t N>
json::Read<E> read_word(json::Source& in, const std::array<std::string_view, N>& words) {
  KESTRANE_TRY_ASSIGN(std::size_t index, json::read_variant(in, words));
  return static_cast<E>(index);
}

}  // namespace

std::string_view to_string(CaptureScope scope) { return kScopes[static_cast<std::size_t>(scope)]; }
std::string_view to_string(MissingResourcePolicy policy) { return kMissing[static_cast<std::size_t>(policy)]; }
std::string_view to_string(VerificationMode mode) { return kVerification[static_cast<std::size_t>(mode)]; }
std::string_view to_string(ConflictPolicy policy) { return kConflict[static_cast<std::size_t>(policy)]; }
std::string_view debug_string(VerificationMode mode) {
  return mode == VerificationMode::Static ? "Static" : "Offline";
}

// Paths compare component-wise, but two policies are the same value only when their texts are the same:
// the texts are what the request digest covers.
static bool same_texts(const std::vector<PortablePath>& a, const std::vector<PortablePath>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].str() != b[i].str()) return false;
  }
  return true;
}

bool operator==(const ContentPolicy& a, const ContentPolicy& b) {
  return a.missing_resources == b.missing_resources && a.preserve_password_values == b.preserve_password_values &&
         a.scope == b.scope && a.selector == b.selector && a.optimizations == b.optimizations &&
         same_texts(a.allowed_file_roots, b.allowed_file_roots);
}

bool operator==(const DiagnosticsPolicy& a, const DiagnosticsPolicy& b) {
  if (a.directory.has_value() != b.directory.has_value()) return false;
  return !a.directory || a.directory->str() == b.directory->str();
}

void write_json(json::Writer& out, CaptureScope scope) { out.string_value(to_string(scope)); }
void write_json(json::Writer& out, MissingResourcePolicy policy) { out.string_value(to_string(policy)); }
void write_json(json::Writer& out, VerificationMode mode) { out.string_value(to_string(mode)); }
void write_json(json::Writer& out, ConflictPolicy policy) { out.string_value(to_string(policy)); }

void write_json(json::Writer& out, const OptimizationPolicy& o) {
  out.begin_object();
  out.key("removeUnusedCss").bool_value(o.remove_unused_css);
  out.key("removeUnusedFonts").bool_value(o.remove_unused_fonts);
  out.key("removeHiddenElements").bool_value(o.remove_hidden_elements);
  out.end_object();
}

void write_json(json::Writer& out, const ContentPolicy& c) {
  out.begin_object();
  out.key("missingResources");
  write_json(out, c.missing_resources);
  out.key("preservePasswordValues").bool_value(c.preserve_password_values);
  out.key("scope");
  write_json(out, c.scope);
  if (c.selector) out.key("selector").string_value(*c.selector);
  out.key("optimizations");
  write_json(out, c.optimizations);
  out.key("allowedFileRoots").begin_array();
  for (const auto& root : c.allowed_file_roots) out.string_value(root.str());
  out.end_array();
  out.end_object();
}

void write_json(json::Writer& out, const DiagnosticsPolicy& d) {
  out.begin_object();
  if (d.directory) out.key("directory").string_value(d.directory->str());
  out.end_object();
}

json::Read<CaptureScope> read_capture_scope(json::Source& in) { return read_word<CaptureScope>(in, kScopes); }
json::Read<MissingResourcePolicy> read_missing_resource_policy(json::Source& in) {
  return read_word<MissingResourcePolicy>(in, kMissing);
}
json::Read<VerificationMode> read_verification_mode(json::Source& in) {
  return read_word<VerificationMode>(in, kVerification);
}

json::Read<OptimizationPolicy> read_optimization_policy(json::Source& in) {
  OptimizationPolicy o;
  KESTRANE_TRY(json::read_record(in, kOptimization, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(o.remove_unused_css, json::read_bool(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(o.remove_unused_fonts, json::read_bool(v)); break; }
      default: { KESTRANE_TRY_ASSIGN(o.remove_hidden_elements, json::read_bool(v)); break; }
    }
    return {};
  }));
  return o;
}

json::Read<ContentPolicy> read_content_policy(json::Source& in) {
  ContentPolicy c;
  KESTRANE_TRY(json::read_record(in, kContent, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(c.missing_resources, read_missing_resource_policy(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(c.preserve_password_values, json::read_bool(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(c.scope, read_capture_scope(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(c.selector, json::read_optional(v, json::read_string)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(c.optimizations, read_optimization_policy(v)); break; }
      default: { KESTRANE_TRY_ASSIGN(c.allowed_file_roots, read_portable_path_list(v)); break; }
    }
    return {};
  }));
  return c;
}

json::Read<DiagnosticsPolicy> read_diagnostics_policy(json::Source& in) {
  DiagnosticsPolicy d;
  KESTRANE_TRY(json::read_record(in, kDiagnostics, [&](std::size_t, json::Source& v) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(d.directory, json::read_optional(v, read_portable_path));
    return {};
  }));
  return d;
}

json::Read<ConflictPolicy> read_conflict_policy(json::Source& in) {
  KESTRANE_TRY_ASSIGN(json::Kind kind, in.peek());
  if (kind != json::Kind::object) return read_word<ConflictPolicy>(in, kConflict);
  KESTRANE_TRY(in.begin_object());
  KESTRANE_TRY_ASSIGN(auto key, in.next_key());
  if (!key) return base::err(in.positioned(json::invalid_value(json::describe_map(), "map with a single key")));
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < kConflict.size(); ++i) {
    if (*key == kConflict[i]) index = i;
  }
  if (!index) return base::err(in.positioned(json::unknown_variant(*key, kConflict)));
  KESTRANE_TRY_ASSIGN(json::Kind body, in.peek());
  if (body == json::Kind::object) {
    KESTRANE_TRY(in.begin_object());
    KESTRANE_TRY_ASSIGN(auto inner, in.next_key());
    if (inner) return base::err(in.positioned(json::invalid_value(json::describe_map(), "an empty map")));
  } else if (body == json::Kind::null) {
    KESTRANE_TRY(in.read_null());
  } else {
    return base::err(json::type_error(in, "unit"));
  }
  KESTRANE_TRY_ASSIGN(auto second, in.next_key());
  if (second) return base::err(in.positioned(json::invalid_value(json::describe_map(), "map with a single key")));
  return static_cast<ConflictPolicy>(*index);
}

void put_capture_scope(json::Object& arguments, CaptureScope scope) {
  arguments.insert_or_assign("captureScope", json::Value(to_string(scope)));
}

}  // namespace kestrane::model::policy
