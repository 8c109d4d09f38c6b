// KestraneError: the one error value of the system.
//
//   return base::err(KestraneError("kestrane.frame.limit", "too many frames")
//                        .with_detail("attempted", count)
//                        .with_detail("limit", max));
//
// Stage and retryable are properties of the code: they come from its catalog entry, and a code fixed in
// the program must be listed there (checked at compile time, see CatalogCode). Only `from_parts` takes
// them as given, for codes known at run time: errors read back from records, a collector's error reply,
// and the few codes the catalog does not list.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "model/error/catalog.hpp"
#include "model/error/error_stage.hpp"
#include "model/error/result_fwd.hpp"
#include "model/path/portable_path.hpp"

namespace kestrane::base {
class ByteSink;
}
namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model {

class KestraneError;

// A dotted error code such as "kestrane.navigation.host". The wrapper does not enforce the shape
// except through `parse`.
class ErrorCode {
 public:
  ErrorCode() = default;
  // Wraps a code fixed in the program, unchecked.
  static ErrorCode from_static(std::string_view code) { return ErrorCode(std::string(code)); }
  // The checked constructor: the text must pass validate_error_code.
  static model::Result<ErrorCode> parse(std::string code);

  const std::string& str() const noexcept { return text_; }

  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
  friend auto operator<=>(const ErrorCode&, const ErrorCode&) = default;
  friend bool operator==(const ErrorCode& a, std::string_view b) noexcept { return a.text_ == b; }

 private:
  explicit ErrorCode(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

std::ostream& operator<<(std::ostream& out, const ErrorCode& code);
// ErrorCode("kestrane.input.url")
std::string debug_string(const ErrorCode& code);

// "kestrane." followed by dot-separated non-empty segments of [a-z0-9_]; else "kestrane.input.error_code".
model::Result<void> validate_error_code(std::string_view code);

class KestraneError {
 public:
  using Details = std::map<std::string, base::json::Value, std::less<>>;

  ErrorCode code;
  std::string message;
  ErrorStage stage = ErrorStage::Internal;
  bool retryable = false;
  // Iterated (and written) in ascending byte order of the names.
  Details details;
  std::optional<PortablePath> diagnostics_path;
  // The cause; owned, copied with the error.
  std::unique_ptr<KestraneError> source;

  // Stage and retryable from the code's catalog entry.
  KestraneError(CatalogCode code, std::string message);
  // Every field as given, without consulting the catalog: the one path for a code known only at run time.
  static KestraneError from_parts(ErrorCode code, std::string message, ErrorStage stage, bool retryable);
  // The common limit failure: details "attempted" and "limit".
  static KestraneError limit(CatalogCode code, std::string message, std::uint64_t attempted, std::uint64_t limit);

  KestraneError(const KestraneError& other);
  KestraneError& operator=(const KestraneError& other);
  KestraneError(KestraneError&&) noexcept = default;
  KestraneError& operator=(KestraneError&&) noexcept = default;
  ~KestraneError();

  // Sets a detail (a name already present keeps its place and takes the new value). Values: texts,
  // integers, booleans, doubles (NaN and infinities become null), lists of texts or of JSON values.
  template <class V>
  KestraneError with_detail(std::string_view name, V&& value) && {
    set_detail(name, detail_value(std::forward<V>(value)));
    return std::move(*this);
  }
  template <class V>
  KestraneError with_detail(std::string_view name, V&& value) const& {
    KestraneError copy(*this);
    copy.set_detail(name, detail_value(std::forward<V>(value)));
    return copy;
  }
  void set_detail(std::string_view name, base::json::Value value);
  const base::json::Value* detail(std::string_view name) const;

  // Makes `cause` the source, dropping an earlier one.
  KestraneError with_source(KestraneError cause) &&;
  KestraneError with_source(KestraneError cause) const&;

  // "{code}: {message}"
  std::string to_string() const;

  // Every field equal, the whole source chain included.
  friend bool operator==(const KestraneError& a, const KestraneError& b);

  // The JSON form: "code", "message", "stage", "retryable", then "details" (when not empty; object keys in
  // byte order at every level), "diagnosticsPath" and "source" (when present).
  void write_json(base::json::Writer& writer) const;
  std::string to_json() const;
  bool write_json(base::ByteSink& sink) const;
  bool write_json_pretty(base::ByteSink& sink) const;
  // Compact, followed by a line feed, on the process's error stream.
  bool write_json_to_stderr() const;

  static base::json::Value detail_value(base::json::Value v) { return v; }
  static base::json::Value detail_value(std::string_view v) { return base::json::Value(v); }
  static base::json::Value detail_value(const std::string& v) { return base::json::Value(v); }
  static base::json::Value detail_value(std::string&& v) { return base::json::Value(std::move(v)); }
  static base::json::Value detail_value(const char* v) { return base::json::Value(v); }
  static base::json::Value detail_value(bool v) { return base::json::Value(v); }
  static base::json::Value detail_value(double v);
  static base::json::Value detail_value(const std::vector<std::string>& v);
  static base::json::Value detail_value(const std::vector<std::string_view>& v);
  static base::json::Value detail_value(const std::vector<base::json::Value>& v) {
    return base::json::Value(base::json::Array(v.begin(), v.end()));
  }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  static base::json::Value detail_value(T v) {
    return base::json::Value(v);
  }

 private:
  KestraneError() = default;
  KestraneError shallow_copy() const;  // every field but the source
};

std::ostream& operator<<(std::ostream& out, const KestraneError& error);

// The stage spelling as a standalone JSON string.
base::json::Value to_json(ErrorStage stage);

// Free forms for record writers that write every member with write_json(writer, value).
void write_json(base::json::Writer& writer, const KestraneError& error);
void write_json(base::json::Writer& writer, ErrorStage stage);
void write_json(base::json::Writer& writer, const ErrorCode& code);

// Reads the JSON form: "code", "message", "stage" (one of the twelve spellings) and "retryable" are
// required; "details" (an object), "diagnosticsPath" and "source" (null meaning absent) are optional;
// unknown keys are skipped. Stage and retryable are taken as read, never from the catalog.
base::json::Read<KestraneError> read_error(base::json::Source& in);
base::json::Read<KestraneError> error_from_json(std::string_view text);
base::json::Read<ErrorStage> read_error_stage(base::json::Source& in);

}  // namespace kestrane::model
