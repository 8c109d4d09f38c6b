/*
 * Builds storage errors as KestraneError values at the Commit stage, attaches an I/O error's kind
 * as the "ioKind" detail, and reads string or boolean details back.
 */
#include "storage/error.hpp"

namespace kestrane::storage {

Error make_error(std::string_view code, std::string message) {
  // Every code used here is in the catalog; Commit is only the fallback stage.
  return Error(code, model::ErrorStage::Commit, std::move(message));
}

Error with_retryable(Error e, bool retryable) {
  e.retryable = retryable;
  return e;
}

// Example: context "failed to sync" with I/O text "disk full" gives "failed to sync: disk full".
Error io_failure(std::string_view code, std::string_view context, const fs::IoError& io) {
  std::string message(context);
  message += ": ";
  message += io.text();
  return make_error(code, std::move(message)).with_detail("ioKind", std::string(io.kind_name()));
}

std::string detail_text(const Error& e, std::string_view name) {
  const auto* v = e.detail(name);
  if (!v || !v->as_string()) return {};
  return *v->as_string();
}

// An absent detail gives nullopt; a present one gives whatever as_bool reports.
std::optional<bool> detail_bool(const Error& e, std::string_view name) {
  const auto* v = e.detail(name);
  if (!v) return std::nullopt;
  return v->as_bool();
}

}  // namespace kestrane::storage
