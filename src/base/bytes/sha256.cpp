#include "base/bytes/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/bytes/hex.hpp"

namespace kestrane::base {

namespace {

// SHA-256 over EVP cannot fail for a well-formed context except when the crypto library itself is
// unusable (no default provider, out of memory); hashing has no error path, so that is fatal.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "kestrane: SHA-256 unavailable (%s)\n", what);
  std::abort();
}

// Fetched once: implicit fetching in every EVP_DigestInit_ex costs a provider lookup.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) crypto_failure("EVP_MD_fetch");
    return fetched;
  }();
  return md;
}

}  // namespace

namespace {
void init_ctx(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) crypto_failure("EVP_DigestInit_ex2");
}

EVP_MD_CTX* new_ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) crypto_failure("EVP_MD_CTX_new");
  init_ctx(ctx);
  return ctx;
}
}  // namespace

Sha256::Sha256() : ctx_(new_ctx()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // A moved-from hasher starts a new message rather than crashing.
  if (ctx_ == nullptr) ctx_ = new_ctx();
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) crypto_failure("EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  if (ctx_ == nullptr) ctx_ = new_ctx();
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &length) != 1 || length != out.size()) {
    crypto_failure("EVP_DigestFinal_ex");
  }
  init_ctx(ctx_);
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, sha256_md(), nullptr) != 1 || length != out.size()) {
    crypto_failure("EVP_Digest");
  }
  return out;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_byte_span(bytes)); }

std::string to_hex(const Sha256Digest& digest) { return hex_encode(std::span<const std::uint8_t>(digest)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace kestrane::base
