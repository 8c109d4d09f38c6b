// Error construction shared by the artifact writers (over the system's KestraneError).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/error/error.hpp"
#include "storage/fs/io_error.hpp"

namespace kestrane::storage {

using Error = model::KestraneError;

inline constexpr model::CatalogCode kExportOutput = "kestrane.export.output";

// "kestrane.export.output" with `message`.
Error output_error(std::string message);
// The same error with its retryable flag overridden.
Error with_retryable(Error e, bool retryable);
// "context: <io error text>" with the detail "ioKind".
Error io_failure(model::CatalogCode code, std::string_view context, const fs::IoError& io);

// A string detail's text, "" when absent or not a string.
std::string detail_text(const Error& e, std::string_view name);
std::optional<bool> detail_bool(const Error& e, std::string_view name);

}  // namespace kestrane::storage
