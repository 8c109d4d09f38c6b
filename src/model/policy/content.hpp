// Content, optimisation, diagnostics, verification and conflict policies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "model/path/portable_path.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::policy {

// Declaration order is the index into the word tables. Reordering enumerators changes the JSON
// word each one maps to and the value each stored word reads back as.
enum class CaptureScope : std::uint8_t { Page, Selection };
enum class MissingResourcePolicy : std::uint8_t { Warn, Fail };
enum class VerificationMode : std::uint8_t { Static, Offline };
// Written only as a plain word, though read_conflict_policy also accepts a single-key object.
enum class ConflictPolicy : std::uint8_t { Fail, Replace, Uniquify };

std::string_view to_string(CaptureScope scope);
std::string_view to_string(MissingResourcePolicy policy);
std::string_view to_string(VerificationMode mode);
std::string_view to_string(ConflictPolicy policy);
// "Static" / "Offline"
std::string_view debug_string(VerificationMode mode);

// All three default to false and compare memberwise.
struct OptimizationPolicy {
  bool remove_unused_css = false;
  bool remove_unused_fonts = false;
  bool remove_hidden_elements = false;
  friend bool operator==(const OptimizationPolicy&, const OptimizationPolicy&) = default;
};

// A default-constructed policy warns on missing resources, does not preserve password values, uses
// Page scope, and has no selector and no file roots.
struct ContentPolicy {
  MissingResourcePolicy missing_resources = MissingResourcePolicy::Warn;
  bool preserve_password_values = false;
  CaptureScope scope = CaptureScope::Page;
  std::optional<std::string> selector;
  OptimizationPolicy optimizations;
  // Policy equality compares these by exact text and in order, not with PortablePath's
  // component-wise ==.
  std::vector<PortablePath> allowed_file_roots;

  friend bool operator==(const ContentPolicy& a, const ContentPolicy& b);
};

struct DiagnosticsPolicy {
  // Equality compares the directory's text, not its components; absent differs from any present
  // value, even an empty one.
  std::optional<PortablePath> directory;
  friend bool operator==(const DiagnosticsPolicy& a, const DiagnosticsPolicy& b);
};

// Enum writers emit the word that to_string returns.
void write_json(base::json::Writer& out, CaptureScope scope);
void write_json(base::json::Writer& out, MissingResourcePolicy policy);
void write_json(base::json::Writer& out, VerificationMode mode);
void write_json(base::json::Writer& out, ConflictPolicy policy);
void write_json(base::json::Writer& out, const OptimizationPolicy& optimizations);
void write_json(base::json::Writer& out, const ContentPolicy& content);
void write_json(base::json::Writer& out, const DiagnosticsPolicy& diagnostics);

base::json::Read<CaptureScope> read_capture_scope(base::json::Source& in);
base::json::Read<MissingResourcePolicy> read_missing_resource_policy(base::json::Source& in);
base::json::Read<VerificationMode> read_verification_mode(base::json::Source& in);
base::json::Read<OptimizationPolicy> read_optimization_policy(base::json::Source& in);
base::json::Read<ContentPolicy> read_content_policy(base::json::Source& in);
base::json::Read<DiagnosticsPolicy> read_diagnostics_policy(base::json::Source& in);
// A string naming the policy, or an object whose single key names it with null or {} as its value.
base::json::Read<ConflictPolicy> read_conflict_policy(base::json::Source& in);

// Sets "captureScope" in the argument object of the in-page collector's prepare call.
void put_capture_scope(base::json::Object& arguments, CaptureScope scope);

}  // namespace kestrane::model::policy
