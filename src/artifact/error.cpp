/*
 * Builds the artifact writers' error records: make fills code and message and takes the retryable
 * flag from a fixed catalog, and the rvalue builders then add details, a source error or an
 * explicit retryable flag. io_failure combines a context string with an I/O error into one such
 * record.
 */
#include "artifact/error.hpp"

#include <optional>

namespace kestrane::artifact {

namespace {
// Pairs an error code with whether failures under it may be retried.
struct CatalogEntry {
  std::string_view code;
  bool retryable;
};
// Retryable flags of the catalog entries these writers use.
constexpr CatalogEntry kCatalog[] = {
    {"kestrane.export.output", false},  {"kestrane.output.path", false},   {"kestrane.output.directory", false},
    {"kestrane.output.exists", false},  {"kestrane.output.staging", true}, {"kestrane.output.sync", true},
    {"kestrane.output.read", true},     {"kestrane.output.commit", true},  {"kestrane.artifact.size", false},
    {"kestrane.artifact.digest", false}, {"kestrane.export.files", false}, {"kestrane.export.size", false},
    {"kestrane.output.uniquify", false}, {"kestrane.input.path_encoding", false},
};
}  // namespace

// Scans the whole catalog for an exact code match; a code not in the catalog keeps retryable
// false, and with_retryable can still override the flag afterwards.
Error Error::make(std::string_view code, std::string message) {
  Error e;
  e.code_ = std::string(code);
  e.message_ = std::move(message);
  for (const auto& entry : kCatalog)
    if (entry.code == code) e.retryable_ = entry.retryable;
  return e;
}

// Assigning by name means a second detail with the same name replaces the first.
Error Error::with_detail(std::string name, DetailValue value) && {
  details_[std::move(name)] = std::move(value);
  return std::move(*this);
}

Error Error::with_source(Error source) && {
  source_ = std::make_shared<const Error>(std::move(source));
  return std::move(*this);
}

Error Error::with_retryable(bool retryable) && {
  retryable_ = retryable;
  return std::move(*this);
}

// Null when no detail has this name.
const DetailValue* Error::detail(std::string_view name) const {
  auto it = details_.find(std::string(name));
  return it == details_.end() ? nullptr : &it->second;
}

// Returns an empty string both when the detail is missing and when it holds a non-string value.
std::string Error::detail_text(std::string_view name) const {
  const DetailValue* v = detail(name);
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

std::optional<bool> Error::detail_bool(std::string_view name) const {
  const DetailValue* v = detail(name);
  if (!v) return std::nullopt;
  if (const auto* b = std::get_if<bool>(v)) return *b;
  return std::nullopt;
}

// For example, context "writing page" gives the message "writing page: " followed by the I/O
// error's text, plus the detail ioKind.
Error io_failure(std::string_view code, std::string_view context, const fs::IoError& io) {
  std::string message(context);
  message += ": ";
  message += io.text();
  return Error::make(code, std::move(message)).with_detail("ioKind", std::string(io.kind_name()));
}

}  // namespace kestrane::artifact
