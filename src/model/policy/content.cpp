/*
 * Gives the content, optimization and diagnostics policies their JSON form, equality and
 * diagnostic view, and maps the four policy enums to words. Enums use the word tables from
 * words.hpp by index. Each record type is described once as a RecordFields table that drives
 * read_record, write_record and shown_fields alike. Fields marked withheld are kept out of the
 * diagnostic view, and shown_fields adds a count in place of the file roots. The conflict policy
 * also reads a single-key object form that is never written.
 */
#include "model/policy/content.hpp"

#include <array>

#include "model/policy/shown_fields.hpp"
#include "model/policy/words.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model::policy {

namespace json = base::json;

namespace {

// read_variant yields the index of the matching word. The cast relies on each table listing its
// words in the enum's declaration order, so index 1 of kConflictPolicyWords is Replace.
template <class E, std::size_t N>
json::Read<E> read_word(json::Source& in, const std::array<std::string_view, N>& words) {
  KESTRANE_TRY_ASSIGN(std::size_t index, json::read_variant(in, words));
  return static_cast<E>(index);
}

}  // namespace

namespace {

// Passed for fields that input may omit; in kContent only missingResources and
// preservePasswordValues are listed without it.
constexpr auto kDefaulted = json::Presence::defaulted;

constexpr model::RecordFields kOptimization{
    "struct OptimizationPolicy",
    json::UnknownFields::refuse,
    {model::member<&OptimizationPolicy::remove_unused_css, json::read_bool>("removeUnusedCss", kDefaulted),
     model::member<&OptimizationPolicy::remove_unused_fonts, json::read_bool>("removeUnusedFonts", kDefaulted),
     model::member<&OptimizationPolicy::remove_hidden_elements, json::read_bool>("removeHiddenElements", kDefaulted)}};

using C = ContentPolicy;
constexpr model::RecordFields kContent{
    "struct ContentPolicy",
    json::UnknownFields::refuse,
    {model::member<&C::missing_resources, read_missing_resource_policy>("missingResources"),
     model::member<&C::preserve_password_values, json::read_bool>("preservePasswordValues"),
     model::member<&C::scope, read_capture_scope>("scope", kDefaulted),
     model::optional_member<&C::selector, json::read_string>("selector", kDefaulted).withheld(),
     model::member<&C::optimizations, read_optimization_policy>("optimizations", kDefaulted),
     // Diagnostics show how many roots there are, not where.
     model::member<&C::allowed_file_roots, read_portable_path_list>("allowedFileRoots", kDefaulted).withheld()}};

constexpr model::RecordFields kDiagnostics{
    "struct DiagnosticsPolicy",
    json::UnknownFields::refuse,
    {model::optional_member<&DiagnosticsPolicy::directory, read_portable_path>("directory", kDefaulted)}};

}  // namespace

// Each to_string returns the word that the matching reader accepts and write_json emits, since all
// of them use one table.
std::string_view to_string(CaptureScope scope) { return kCaptureScopeWords[static_cast<std::size_t>(scope)]; }
std::string_view to_string(MissingResourcePolicy policy) {
  return kMissingResourceWords[static_cast<std::size_t>(policy)];
}
std::string_view to_string(VerificationMode mode) { return kVerificationModeWords[static_cast<std::size_t>(mode)]; }
std::string_view to_string(ConflictPolicy policy) { return kConflictPolicyWords[static_cast<std::size_t>(policy)]; }
// Any value other than Static prints as "Offline".
std::string_view debug_string(VerificationMode mode) { return mode == VerificationMode::Static ? "Static" : "Offline"; }

// Paths compare component-wise, but two policies are the same value only when their texts are the same:
// the texts are what the request digest covers.
static bool same_texts(const std::vector<PortablePath>& a, const std::vector<PortablePath>& b) {
  // Order counts: the same roots listed in another order make different values.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].str() != b[i].str()) return false;
  }
  return true;
}

// Only the roots compare by text, so roots "/a" and "/a/" make two policies unequal although the
// paths themselves compare equal.
bool operator==(const ContentPolicy& a, const ContentPolicy& b) {
  return a.missing_resources == b.missing_resources && a.preserve_password_values == b.preserve_password_values &&
         a.scope == b.scope && a.selector == b.selector && a.optimizations == b.optimizations &&
         same_texts(a.allowed_file_roots, b.allowed_file_roots);
}

bool operator==(const DiagnosticsPolicy& a, const DiagnosticsPolicy& b) {
  // Both absent: equal. One absent: unequal. Both present: exact text, so "/d" and "/d/" differ.
  if (a.directory.has_value() != b.directory.has_value()) return false;
  return !a.directory || a.directory->str() == b.directory->str();
}

void write_json(json::Writer& out, CaptureScope scope) { out.string_value(to_string(scope)); }
void write_json(json::Writer& out, MissingResourcePolicy policy) { out.string_value(to_string(policy)); }
void write_json(json::Writer& out, VerificationMode mode) { out.string_value(to_string(mode)); }
void write_json(json::Writer& out, ConflictPolicy policy) { out.string_value(to_string(policy)); }

void write_json(json::Writer& out, const OptimizationPolicy& o) { model::write_record(out, kOptimization, o); }

void write_json(json::Writer& out, const ContentPolicy& c) { model::write_record(out, kContent, c); }

void write_json(json::Writer& out, const DiagnosticsPolicy& d) { model::write_record(out, kDiagnostics, d); }

json::Read<CaptureScope> read_capture_scope(json::Source& in) {
  return read_word<CaptureScope>(in, kCaptureScopeWords);
}
json::Read<MissingResourcePolicy> read_missing_resource_policy(json::Source& in) {
  return read_word<MissingResourcePolicy>(in, kMissingResourceWords);
}
json::Read<VerificationMode> read_verification_mode(json::Source& in) {
  return read_word<VerificationMode>(in, kVerificationModeWords);
}

json::Read<OptimizationPolicy> read_optimization_policy(json::Source& in) {
  return model::read_record(in, kOptimization);
}

json::Read<ContentPolicy> read_content_policy(json::Source& in) { return model::read_record(in, kContent); }

json::Value shown_fields(const ContentPolicy& c) {
  json::Value out = model::shown_fields(kContent, c);
  // Three roots give "allowedFileRootCount": 3 while the roots themselves stay withheld;
  // insert_or_assign replaces any earlier entry of that name.
  out.as_object()->insert_or_assign("allowedFileRootCount", json::Value(std::uint64_t{c.allowed_file_roots.size()}));
  return out;
}

json::Read<DiagnosticsPolicy> read_diagnostics_policy(json::Source& in) { return model::read_record(in, kDiagnostics); }

// A non-object goes to the plain word reader. An object must hold exactly one key naming a policy,
// with null or {} as its value. An empty object, a second key or an unknown name is refused.
json::Read<ConflictPolicy> read_conflict_policy(json::Source& in) {
  KESTRANE_TRY_ASSIGN(json::Kind kind, in.peek());
  if (kind != json::Kind::object) return read_word<ConflictPolicy>(in, kConflictPolicyWords);
  KESTRANE_TRY(in.begin_object());
  KESTRANE_TRY_ASSIGN(auto key, in.next_key());
  if (!key) return base::err(in.positioned(json::invalid_value(json::describe_map(), "map with a single key")));
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < kConflictPolicyWords.size(); ++i) {
    if (*key == kConflictPolicyWords[i]) index = i;
  }
  if (!index) return base::err(in.positioned(json::unknown_variant(*key, kConflictPolicyWords)));
  KESTRANE_TRY_ASSIGN(json::Kind body, in.peek());
  if (body == json::Kind::object) {
    KESTRANE_TRY(in.begin_object());
    KESTRANE_TRY_ASSIGN(auto inner, in.next_key());
    // Reading any key means the inner object is not empty.
    if (inner) return base::err(in.positioned(json::invalid_value(json::describe_map(), "an empty map")));
  } else if (body == json::Kind::null) {
    KESTRANE_TRY(in.read_null());
  } else {
    // Any other value kind is a type error that asks for a unit.
    return base::err(json::type_error(in, "unit"));
  }
  // The outer object must end after its one key.
  KESTRANE_TRY_ASSIGN(auto second, in.next_key());
  if (second) return base::err(in.positioned(json::invalid_value(json::describe_map(), "map with a single key")));
  return static_cast<ConflictPolicy>(*index);
}

void put_capture_scope(json::Object& arguments, CaptureScope scope) {
  arguments.insert_or_assign("captureScope", json::Value(to_string(scope)));
}

}  // namespace kestrane::model::policy
