/*
 * Checks the one-shot, hex, incremental and sink SHA-256 paths against fixed example digests. Also
 * checks that finish resets a hasher and that a moved-to hasher keeps working.
 */
#include "base/bytes/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::base {
namespace {

struct Vector {
  std::string input;
  std::string_view hex;
};

// FIPS 180-2 / NIST example messages.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
};

TEST(Sha256, KnownVectorsOneShotAndHex) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(sha256_hex(v.input), v.hex) << v.input.substr(0, 20);
    EXPECT_EQ(to_hex(sha256(as_byte_span(v.input))), v.hex);
  }
}

TEST(Sha256, IncrementalMatchesOneShotForEverySplit) {
  // Pieces of odd sizes cross the 64-byte block boundary at every offset.
  for (const auto& v : kVectors) {
    // Piece sizes fall on both sides of the 64-byte block size, plus one piece that spans many
    // blocks; the last piece of each message may be shorter.
    for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 4096u}) {
      Sha256 hasher;
      for (std::size_t at = 0; at < v.input.size(); at += piece) {
        hasher.update(std::string_view(v.input).substr(at, piece));
      }
      EXPECT_EQ(to_hex(hasher.finish()), v.hex) << "piece " << piece;
    }
  }
}

TEST(Sha256, FinishStartsANewMessage) {
  Sha256 hasher;
  hasher.update("abc");
  hasher.finish();
  hasher.update("abc");
  EXPECT_EQ(to_hex(hasher.finish()), kVectors[1].hex);
  // Nothing has been fed since the previous finish, so this is the digest of the empty message.
  EXPECT_EQ(to_hex(hasher.finish()), kVectors[0].hex);

  // The moved-to hasher takes over the context that the last finish left fresh, so it digests
  // "abc" alone.
  Sha256 moved = std::move(hasher);
  moved.update("abc");
  EXPECT_EQ(to_hex(moved.finish()), kVectors[1].hex);
}

TEST(Sha256Sink, DigestsEverythingWrittenThroughABuffer) {
  Sha256Sink digest;
  BufferedSink buffered(digest, 8192);
  // Many small writes, as a JSON writer produces them.
  for (char c : kVectors[2].input) ASSERT_TRUE(buffered.put(c));
  ASSERT_TRUE(buffered.flush());
  EXPECT_EQ(digest.size(), kVectors[2].input.size());
  EXPECT_EQ(to_hex(digest.finish()), kVectors[2].hex);
  // finish resets the byte count as well as the hash.
  EXPECT_EQ(digest.size(), 0u);
}

}  // namespace
}  // namespace kestrane::base
