/*
 * Keeps one secret's bytes in a heap buffer of their own and wipes them before the storage is
 * freed. Copies build a fresh buffer, moves hand over the pointer, and every path that gives up a
 * buffer goes through release(). Equality uses CRYPTO_memcmp on equal-length texts.
 */
#include "model/credentials/secret_string.hpp"

#include <cstring>
#include <new>

#include <openssl/crypto.h>

namespace kestrane::model::credentials {

SecretString::SecretString(std::string_view text) {
  if (text.empty()) return;
  data_ = new char[text.size()];
  capacity_ = text.size();
  std::memcpy(data_, text.data(), text.size());
  size_ = text.size();
}

SecretString::SecretString(const SecretString& other) : SecretString(other.expose()) {}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    // Copying first means a failed allocation throws before release() runs, so *this keeps its old
    // secret; the move then wipes and frees that old buffer.
    SecretString copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  // Nulling the source makes its later release() return at once, so the buffer now owned here is
  // neither wiped nor freed twice.
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

SecretString::~SecretString() { release(); }

void SecretString::release() noexcept {
  if (data_ == nullptr) return;
  // OPENSSL_cleanse is built so that the compiler cannot drop the stores as dead.
  OPENSSL_cleanse(data_, size_);
  size_ = 0;
  OPENSSL_cleanse(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  if (a.size_ != b.size_) return false;
  if (a.size_ == 0) return true;
  return CRYPTO_memcmp(a.data_, b.data_, a.size_) == 0;
}

}  // namespace kestrane::model::credentials
