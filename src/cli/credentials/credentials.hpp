// Header and cookie credentials read from protected inputs: a regular file that grants nothing to its group
// or to others, or the standard input, at most 1 MiB. Every byte read is wiped when released, and no
// refusal names the path or any content.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/credentials/credentials.hpp"
#include "model/result.hpp"

namespace kestrane::cli::credentials {

inline constexpr std::size_t kProtectedInputLimit = 1024 * 1024;

// Bytes that are overwritten with zeros, whole allocation included, when released.
class ProtectedBytes {
 public:
  ProtectedBytes() = default;
  ProtectedBytes(ProtectedBytes&& other) noexcept;
  ProtectedBytes& operator=(ProtectedBytes&& other) noexcept;
  ProtectedBytes(const ProtectedBytes&) = delete;
  ProtectedBytes& operator=(const ProtectedBytes&) = delete;
  ~ProtectedBytes();

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  // Appends, growing by moving into a new buffer and wiping the old one.
  void append(const char* bytes, std::size_t count);

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads up to `count` bytes into `buffer`; gives the number read (0 at the end) or a system error text.
using ByteReader = std::function<model::Result<std::size_t>(char* buffer, std::size_t count)>;

// A reader over file descriptor 0.
ByteReader standard_input_reader();

// Refuses an artifact written to standard output while a credential input reads standard input, and two
// credential inputs on standard input.
model::Result<void> validate_credential_streams(const std::optional<std::string>& output,
                                                const std::optional<std::string>& headers,
                                                const std::optional<std::string>& cookies);

// "-" reads `stdin_reader`; any other text is a protected regular file. `label` is "header" or "cookie".
model::Result<ProtectedBytes> read_protected_input(std::string_view path, const ByteReader& stdin_reader,
                                                   std::string_view label);

// Reads the header input, then the cookie input, each document accepted or refused whole.
model::Result<model::credentials::CaptureCredentials> read_credentials(const std::optional<std::string>& headers,
                                                                       const std::optional<std::string>& cookies,
                                                                       const ByteReader& stdin_reader);

}  // namespace kestrane::cli::credentials
