// SecretString: the text of one secret credential value (a header value or a cookie value).
//
// The text lives in a heap buffer of its own (never std::string, whose inline small-string storage would be
// moved and abandoned without being wiped). Destruction and assignment wipe every byte of the old buffer,
// its spare capacity included, before the storage is released. Nothing but `expose()` shows the text; the
// JSON writers put "[REDACTED]" in its place.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrane::model::credentials {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString& other);
  SecretString& operator=(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // The secret text, for the code that hands it to the browser. Valid while this value lives unchanged.
  std::string_view expose() const noexcept { return {data_ ? data_ : "", size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Compares the texts in time independent of where they differ.
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What every JSON form writes in place of a secret.
inline constexpr std::string_view kRedactedSecret = "[REDACTED]";

}  // namespace kestrane::model::credentials
