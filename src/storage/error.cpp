#include "storage/error.hpp"

namespace kestrane::storage {

Error output_error(std::string message) { return Error(kExportOutput, std::move(message)); }

Error with_retryable(Error e, bool retryable) {
  e.retryable = retryable;
  return e;
}

Error io_failure(model::CatalogCode code, std::string_view context, const fs::IoError& io) {
  std::string message(context);
  message += ": ";
  message += io.text();
  return Error(code, std::move(message)).with_detail("ioKind", std::string(io.kind_name()));
}

std::string detail_text(const Error& e, std::string_view name) {
  const auto* v = e.detail(name);
  if (!v || !v->as_string()) return {};
  return *v->as_string();
}

std::optional<bool> detail_bool(const Error& e, std::string_view name) {
  const auto* v = e.detail(name);
  if (!v) return std::nullopt;
  return v->as_bool();
}

}  // namespace kestrane::storage
