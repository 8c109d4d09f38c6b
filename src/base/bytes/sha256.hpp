// SHA-256 (OpenSSL libcrypto): one-shot helpers, an incremental hasher and a byte sink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes/sink.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace kestrane::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. `finish` returns the digest of everything fed since construction or the
// previous `finish`, and leaves the hasher ready for a new message.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) { update(as_byte_span(bytes)); }
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string to_hex(const Sha256Digest& digest);

// A sink that feeds every byte written to it, in order, into one running SHA-256. Never fails.
// Put a BufferedSink in front of it when the writer emits many small pieces.
class Sha256Sink final : public ByteSink {
 public:
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override {
    hasher_.update(bytes);
    size_ += bytes.size();
    return true;
  }
  std::uint64_t size() const { return size_; }
  // Digest of all bytes written; the sink then starts a new message.
  Sha256Digest finish() {
    size_ = 0;
    return hasher_.finish();
  }

 private:
  Sha256 hasher_;
  std::uint64_t size_ = 0;
};

}  // namespace kestrane::base
