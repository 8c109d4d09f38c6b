/*
 * Tests for TransferPlan::create, ChunkEnvelope::validate and ChunkAssembler. The helpers build a
 * descriptor and chunk envelopes owned by kCapture and kFrame, with byte counts, digests and CRCs
 * that agree with the given bytes. Each case then edits one field to set off one refusal.
 * expect_error checks the code, the message and every detail, so a change to wording or detail
 * names breaks these tests. Several cases break more than one rule at once, which pins the order
 * in which the checks run.
 */
#include "collector_protocol/chunk_transfer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes/crc32.hpp"

namespace kestrane::collector_protocol {
namespace {

// kOtherCapture differs from kCapture, so the owner checks have another capture to refuse. The
// dereference assumes both strings parse.
const model::CaptureId kCapture = *model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV");
const model::CaptureId kOtherCapture = *model::CaptureId::from_str("cap_01BX5ZZKBKACTAV9WEVGEMMVRZ");
constexpr model::FrameId kFrame{7};

// The byte count and SHA-256 come from payload, but the chunk count is taken as given, so a caller
// can declare a wrong count to reach the chunk_total refusal.
ObservationDescriptor descriptor(std::string_view payload, std::uint32_t chunks) {
  ObservationDescriptor d;
  d.capture_id = kCapture;
  d.frame_id = kFrame;
  d.chunks = chunks;
  d.encoded_bytes = payload.size();
  d.payload_sha256 = model::ContentDigest::sha256(payload);
  return d;
}

// The declared length and CRC-32 agree with bytes, so a test breaks exactly one check by editing
// one field after the call.
ChunkEnvelope chunk(std::string_view bytes, std::uint32_t sequence, std::uint32_t total) {
  ChunkEnvelope c;
  c.capture_id = kCapture;
  c.frame_id = kFrame;
  c.sequence = sequence;
  c.total = total;
  c.payload.assign(bytes.begin(), bytes.end());
  c.payload_length = c.payload.size();
  c.payload_crc32 = base::crc32(bytes);
  return c;
}

std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The detail count is compared too, so an unexpected extra detail fails the test. Each named
// detail must be present and read as an unsigned 64-bit value.
void expect_error(const model::KestraneError& e, const char* code, const char* message,
                  const std::vector<std::pair<const char*, std::uint64_t>>& details = {}) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.details.size(), details.size()) << e;
  for (const auto& [name, value] : details) {
    ASSERT_NE(e.detail(name), nullptr) << name;
    EXPECT_EQ(e.detail(name)->as_u64(), value) << name;
  }
}

// Chunks are cut at max bytes, and the remainder goes in the last one. 10 bytes at max 4 give 4,
// 4, 2, while 8 bytes give exactly 4, 4 with no empty tail. An empty payload still plans one chunk
// of length 0.
TEST(TransferPlan, PlannedLengths) {
  struct Case {
    std::string payload;
    std::uint64_t max;
    std::vector<std::uint64_t> lengths;
  };
  const std::vector<Case> cases = {
      {"", 4, {0}}, {"0123456789", 4, {4, 4, 2}}, {"01234567", 4, {4, 4}}, {"0123", 64, {4}}};
  for (const auto& c : cases) {
    // Each descriptor declares the expected chunk count so the plan is accepted, and the budget of
    // 1000 covers every payload.
    auto plan = TransferPlan::create(descriptor(c.payload, static_cast<std::uint32_t>(c.lengths.size())), kCapture,
                                     kFrame, c.max, 1000);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->chunks(), c.lengths.size());
    for (std::uint32_t i = 0; i < plan->chunks(); ++i) EXPECT_EQ(plan->planned_length(i), c.lengths[i]);
  }
}

TEST(TransferPlan, Refusals) {
  auto d = descriptor("0123456789", 3);
  {
    auto other_frame = d;
    other_frame.frame_id = model::FrameId{8};
    other_frame.encoded_bytes = 1 << 30;  // owner is checked before the budget
    auto r = TransferPlan::create(other_frame, kCapture, kFrame, 4, 10);
    ASSERT_FALSE(r);
    expect_error(r.error(), "kestrane.collector.protocol_shape",
                 "collector descriptor belongs to another capture or frame");
  }
  {
    // A plan requested for a capture other than the descriptor's is refused with the same
    // protocol_shape code as a frame mismatch.
    auto r = TransferPlan::create(d, kOtherCapture, kFrame, 4, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.collector.protocol_shape");
  }
  {
    // A zero chunk limit is refused before any chunk count is derived from it.
    auto r = TransferPlan::create(d, kCapture, kFrame, 0, 10);
    ASSERT_FALSE(r);
    expect_error(r.error(), "kestrane.collector.chunk_limit", "collector chunk limit must be greater than zero");
  }
  // 10 bytes against a remaining budget of exactly 10 is accepted, so equality passes. The next
  // case, with a budget of 9, is refused with both numbers in the details.
  EXPECT_TRUE(TransferPlan::create(d, kCapture, kFrame, 4, 10));
  {
    auto r = TransferPlan::create(d, kCapture, kFrame, 4, 9);
    ASSERT_FALSE(r);
    expect_error(r.error(), "kestrane.collector.payload_limit",
                 "collector descriptor exceeds the remaining capture limit", {{"encodedBytes", 10}, {"limit", 9}});
  }
  {
    // An empty payload needs one chunk, so declaring zero is refused with declared 0 and expected
    // 1.
    auto r = TransferPlan::create(descriptor("", 0), kCapture, kFrame, 4, 10);
    ASSERT_FALSE(r);
    expect_error(r.error(), "kestrane.collector.chunk_total",
                 "collector descriptor chunk count does not match its encoded bytes",
                 {{"declared", 0}, {"expected", 1}});
  }
  {
    auto huge = d;
    // 2^32 bytes at one byte per chunk need 2^32 chunks, one more than a 32-bit count holds. That
    // overflow gets its own message, and the expected count is still reported as the full 64-bit
    // value.
    huge.encoded_bytes = 4294967296ull;
    huge.chunks = 5;
    auto r = TransferPlan::create(huge, kCapture, kFrame, 1, UINT64_MAX);
    ASSERT_FALSE(r);
    expect_error(r.error(), "kestrane.collector.chunk_total",
                 "collector payload requires more chunks than the protocol can address",
                 {{"declared", 5}, {"expected", 4294967296ull}});
    // 2^32 - 1 bytes in 2^32 - 1 chunks is the largest count that fits, and it is accepted.
    huge.encoded_bytes = 4294967295ull;
    huge.chunks = 4294967295u;
    auto ok = TransferPlan::create(huge, kCapture, kFrame, 1, UINT64_MAX);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->chunks(), 4294967295u);
  }
}

TEST(ChunkValidate, ChecksInOrder) {
  struct Case {
    const char* name;
    ChunkEnvelope c;
    std::uint64_t limit;
    const char* code;  // nullptr: valid
  };
  auto lying_length = chunk("abcd", 0, 1);
  lying_length.payload_length = 5;
  lying_length.payload_crc32 = 0;  // the length is checked before the CRC and the limit
  auto bad_crc = chunk("abcd", 0, 1);
  bad_crc.payload_crc32 ^= 1;
  // With total 0 no sequence is in range, so even sequence 0 is refused as chunk_sequence.
  auto zero_total = chunk("", 0, 0);
  const std::vector<Case> cases = {
      {"valid", chunk("abcd", 0, 1), 4, nullptr},
      {"empty", chunk("", 0, 1), 0, nullptr},
      {"zero total", zero_total, 4, "kestrane.collector.chunk_sequence"},
      {"sequence at total", chunk("abcd", 1, 1), 4, "kestrane.collector.chunk_sequence"},
      {"length lies", lying_length, 1, "kestrane.collector.chunk_length"},
      {"over limit", chunk("abcd", 0, 1), 3, "kestrane.collector.chunk_limit"},
      {"bad crc", bad_crc, 4, "kestrane.collector.chunk_checksum"},
  };
  for (const auto& c : cases) {
    auto r = c.c.validate(c.limit);
    if (!c.code) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    // Every refusal from validate carries no details, unlike the assembler's length and total
    // refusals.
    EXPECT_TRUE(r.error().details.empty()) << c.name;
  }
  // The empty case passes with a CRC of 0 because the CRC-32 of no bytes is 0.
  EXPECT_EQ(chunk("", 0, 1).payload_crc32, 0u);
}

class AssemblerTest : public ::testing::Test {
 protected:
  // Derives the chunk count as ceil(size / max), with 1 for an empty payload, which is the count
  // the plan demands. For example, 10 bytes at max 4 give (10 + 3) / 4 = 3.
  ChunkAssembler make(std::string_view payload, std::uint64_t max) {
    std::uint64_t n = payload.empty() ? 1 : (payload.size() + max - 1) / max;
    auto plan =
        TransferPlan::create(descriptor(payload, static_cast<std::uint32_t>(n)), kCapture, kFrame, max, 1 << 20);
    EXPECT_TRUE(plan);
    return ChunkAssembler(std::move(*plan));
  }
};

// push yields an empty optional until the last chunk, which returns the joined bytes. Once the
// assembler is complete, any further chunk is refused as out of sequence.
TEST_F(AssemblerTest, AssemblesInOrder) {
  auto a = make("0123456789", 4);
  auto r0 = a.push(chunk("0123", 0, 3));
  ASSERT_TRUE(r0);
  EXPECT_FALSE(*r0);
  ASSERT_TRUE(a.push(chunk("4567", 1, 3)));
  auto r2 = a.push(chunk("89", 2, 3));
  ASSERT_TRUE(r2) << r2.error();
  ASSERT_TRUE(*r2);
  EXPECT_EQ(as_string(**r2), "0123456789");
  EXPECT_TRUE(a.complete());
  auto after = a.push(chunk("89", 2, 3));
  ASSERT_FALSE(after);
  expect_error(after.error(), "kestrane.collector.chunk_sequence", "collector chunks must arrive in sequence");
}

TEST_F(AssemblerTest, EmptyPayload) {
  auto a = make("", 4);
  auto r = a.push(chunk("", 0, 1));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->empty());
}

// Every case is refused while the assembler still expects sequence 0 and holds no bytes, so the
// cases can share one assembler. The total case also has sequence 5, which is out of range, yet it
// reports chunk_total, so the total is compared with the plan before the range.
TEST_F(AssemblerTest, RefusedChunksLeaveTheAssemblerUnchanged) {
  auto a = make("0123456789", 4);
  auto other_owner = chunk("0123", 0, 3);
  other_owner.frame_id = model::FrameId{8};
  auto bad_crc = chunk("0123", 0, 3);
  bad_crc.payload_crc32 ^= 0xFFFF;
  struct Case {
    const char* name;
    ChunkEnvelope c;
    const char* code;
    const char* message;
    std::vector<std::pair<const char*, std::uint64_t>> details;
  };
  const std::vector<Case> cases = {
      {"owner",
       other_owner,
       "kestrane.collector.chunk_owner",
       "collector chunk belongs to another capture or frame",
       {}},
      {"total before range",
       chunk("0123", 5, 4),
       "kestrane.collector.chunk_total",
       "collector chunk count does not match the validated transfer plan",
       {{"declared", 4}, {"expected", 3}}},
      {"checksum",
       bad_crc,
       "kestrane.collector.chunk_checksum",
       "collector chunk checksum does not match its payload",
       {}},
      {"over negotiated limit",
       chunk("01234", 0, 3),
       "kestrane.collector.chunk_limit",
       "collector chunk exceeds the negotiated byte limit",
       {}},
      {"out of order",
       chunk("4567", 1, 3),
       "kestrane.collector.chunk_sequence",
       "collector chunks must arrive in sequence",
       {}},
      {"short",
       chunk("012", 0, 3),
       "kestrane.collector.chunk_length",
       "collector chunk length does not match the validated transfer plan",
       {{"actual", 3}, {"expected", 4}}},
  };
  for (const auto& c : cases) {
    auto r = a.push(c.c);
    ASSERT_FALSE(r) << c.name;
    expect_error(r.error(), c.code, c.message, c.details);
    // Checking both counters after every refusal shows that no refused chunk advanced the sequence
    // or counted its bytes.
    EXPECT_EQ(a.next_sequence(), 0u) << c.name;
    EXPECT_EQ(a.received_bytes(), 0u) << c.name;
  }
  // The first valid chunk moves the expected sequence to 1, so sequence 0 sent again is refused
  // rather than accepted twice.
  ASSERT_TRUE(a.push(chunk("0123", 0, 3)));
  auto repeat = a.push(chunk("0123", 0, 3));
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error().message, "collector chunks must arrive in sequence");
}

// A sequence equal to the total is out of range. That reports a different message from a sequence
// that is in range but not the next one.
TEST_F(AssemblerTest, OneChunkPlanRefusesSequenceOneAsOutOfRange) {
  auto a = make("0123", 4);
  auto r = a.push(chunk("", 1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "collector chunk sequence is outside the declared range");
}

// The plan accepts a descriptor with a wrong digest, and the mismatch shows only when the last
// chunk completes the payload. The error is retryable and the assembler stays incomplete. Pushing
// the final chunk again is refused as out of sequence, so this assembler cannot finish the
// transfer.
TEST_F(AssemblerTest, DigestMismatchIsTerminal) {
  auto d = descriptor("01234567", 2);
  d.payload_sha256 = model::ContentDigest::sha256(std::string_view("something else"));
  auto plan = TransferPlan::create(d, kCapture, kFrame, 4, 100);
  ASSERT_TRUE(plan);
  ChunkAssembler a(std::move(*plan));
  ASSERT_TRUE(a.push(chunk("0123", 0, 2)));
  auto r = a.push(chunk("4567", 1, 2));
  ASSERT_FALSE(r);
  expect_error(r.error(), "kestrane.collector.payload_checksum",
               "collector payload digest does not match its descriptor");
  EXPECT_TRUE(r.error().retryable);
  EXPECT_FALSE(a.complete());
  auto again = a.push(chunk("4567", 1, 2));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "collector chunks must arrive in sequence");
}

}  // namespace
}  // namespace kestrane::collector_protocol
