// Error records of the artifact writers. Stand-in with the shared error record's shape (code, message,
// retryable, ordered details, source) until that record is available to this component; every
// construction goes through the builders below so that the switch touches this file only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "artifact/fs/io_error.hpp"
#include "base/result.hpp"

namespace kestrane::artifact {

using DetailValue = std::variant<bool, std::uint64_t, std::string, std::vector<std::string>>;

class Error {
 public:
  // Stage and retryable flag come from the catalog entry of `code`.
  static Error make(std::string_view code, std::string message);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  bool retryable() const { return retryable_; }
  const std::map<std::string, DetailValue>& details() const { return details_; }
  const Error* source() const { return source_.get(); }
  // "code: message"
  std::string text() const { return code_ + ": " + message_; }

  Error with_detail(std::string name, DetailValue value) &&;
  Error with_source(Error source) &&;
  Error with_retryable(bool retryable) &&;

  // Test helpers.
  const DetailValue* detail(std::string_view name) const;
  std::string detail_text(std::string_view name) const;  // a string detail, else ""
  std::optional<bool> detail_bool(std::string_view name) const;

 private:
  std::string code_;
  std::string message_;
  bool retryable_ = false;
  std::map<std::string, DetailValue> details_;
  std::shared_ptr<const Error> source_;
};

template <class T>
using Result = base::Result<T, Error>;

// "context: <io error text>" with the detail "ioKind".
Error io_failure(std::string_view code, std::string_view context, const fs::IoError& io);

inline constexpr std::string_view kExportOutput = "kestrane.export.output";

}  // namespace kestrane::artifact
