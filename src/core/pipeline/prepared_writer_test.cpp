/*
 * Exercises PreparedWriter and PendingArtifact against real temporary directories. The tests cover
 * byte-limit arithmetic for both kinds of target, staging, readback and commit of file artifacts,
 * and committing a memory buffer. They also check that a refused destination or an over-limit
 * encoding leaves no file behind.
 */
#include "core/pipeline/prepared_writer.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "document/artifact/encoder.hpp"
#include "document/transform/transform.hpp"
#include "model/error/error.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core::pipeline {
namespace {

namespace fs = storage::fs;
using model::request::FileOutput;
using model::request::MemoryOutput;

std::span<const std::uint8_t> bytes_of(std::string_view text) { return base::as_byte_span(text); }

// Writes `pieces` in order and returns how far it got.
struct Outcome {
  std::size_t accepted_pieces = 0;
  std::optional<fs::IoError> error;
};
// Stops at the first failing piece; accepted_pieces counts only the pieces that were written
// completely.
Outcome write_pieces(PreparedWriter& writer, const std::vector<std::string>& pieces) {
  Outcome out;
  for (const auto& piece : pieces) {
    auto written = writer.write_all(bytes_of(piece));
    if (!written) {
      out.error = written.error();
      break;
    }
    ++out.accepted_pieces;
  }
  return out;
}

// Each case lists the pieces, how many should be accepted, and the byte count the writer should
// report afterwards.
TEST(PreparedWriter, LimitIsCheckedAgainstTheWholeRequestForEveryTarget) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    model::request::CaptureOutput output;
    std::uint64_t artifact_limit;
    std::vector<std::string> pieces;
    std::size_t accepted;
    std::uint64_t written;
  };
  const Case cases[] = {
      {"memory, exactly at the limit", MemoryOutput{100}, 10, {"12345", "67890"}, 2, 10},
      {"memory, one byte over fails whole", MemoryOutput{100}, 10, {"12345", "678901"}, 1, 5},
      {"memory cap below the artifact limit", MemoryOutput{4}, 10, {"1234", "5"}, 1, 4},
      {"zero limit refuses the first byte", MemoryOutput{100}, 0, {"", "x"}, 1, 0},
      {"file, exactly at the limit",
       FileOutput{model::PortablePath((dir / "a.html").string())},
       6,
       {"abc", "def"},
       2,
       6},
      {"file, crossing the limit",
       FileOutput{model::PortablePath((dir / "b.html").string())},
       6,
       {"abcd", "efg"},
       1,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = PreparedWriter::create(c.output, c.artifact_limit);
    ASSERT_TRUE(writer) << writer.error().to_string();
    Outcome out = write_pieces(*writer, c.pieces);
    EXPECT_EQ(out.accepted_pieces, c.accepted);
    EXPECT_EQ(writer->written(), c.written);
    // The error is checked only when some piece was refused.
    if (c.accepted < c.pieces.size()) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->kind(), fs::IoKind::FileTooLarge);
      // The writer's own message, never the memory back end's.
      EXPECT_EQ(out.error->text(), "artifact exceeds the configured byte limit");
    }
  }
}

TEST(PreparedWriter, FileArtifactIsStagedReadBackAndCommitted) {
  testing::TempDir dir;
  const auto destination = dir / "page.html";
  auto writer = PreparedWriter::create(FileOutput{model::PortablePath(destination.string())}, 1024);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_all(bytes_of("<!doctype html>")));
  ASSERT_TRUE(writer->write_all(bytes_of("<p>hi")));
  auto pending = std::move(*writer).finish();
  ASSERT_TRUE(pending) << pending.error().to_string();
  // Finishing only stages the file; the destination stays absent until commit.
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_TRUE(std::filesystem::exists(pending->staging_path()));

  auto first = pending->readback(1024);
  ASSERT_TRUE(first);
  // Copied before the second readback, because that readback invalidates the first view.
  const std::string first_copy(*first);
  auto second = pending->readback(1024);
  ASSERT_TRUE(second);
  EXPECT_EQ(first_copy, "<!doctype html><p>hi");
  EXPECT_EQ(std::string(*second), first_copy);
  EXPECT_EQ(pending->sha256(), model::ContentDigest(base::sha256(first_copy)));

  // A limit of 5 is below the 20 staged bytes, so the file readback fails with the artifact size
  // error.
  auto small = pending->readback(5);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code, "kestrane.artifact.size");

  auto committed = std::move(*pending).commit();
  ASSERT_TRUE(committed) << committed.error().to_string();
  const auto& file = std::get<model::ReceiptArtifact::File>(committed->value);
  EXPECT_EQ(file.bytes, first_copy.size());
  EXPECT_EQ(file.sha256, model::ContentDigest(base::sha256(first_copy)));
  EXPECT_EQ(testing::read_file(destination), first_copy);
  // Only the destination remains; the staged file is no longer in the directory after commit.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PreparedWriter, MemoryArtifactCommitsItsBuffer) {
  auto writer = PreparedWriter::create(MemoryOutput{64}, 64);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_all(bytes_of("hello")));
  auto pending = std::move(*writer).finish();
  ASSERT_TRUE(pending);
  // A memory readback ignores the limit, so even 0 returns the buffer.
  auto view = pending->readback(0);  // memory: no check, no copy
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, "hello");
  auto committed = std::move(*pending).commit();
  ASSERT_TRUE(committed);
  const auto& memory = std::get<model::ReceiptArtifact::InMemory>(committed->value);
  EXPECT_EQ(base::as_string_view(memory.content), "hello");
  EXPECT_EQ(memory.sha256, model::ContentDigest(base::sha256(std::string_view("hello"))));
}

// A Fail conflict policy against an existing file must fail in create, leave the old content
// untouched and leave no staged file.
TEST(PreparedWriter, RefusedDestinationFailsBeforeAnythingIsWritten) {
  testing::TempDir dir;
  const auto destination = dir / "taken.html";
  testing::write_file(destination, "old");
  auto writer = PreparedWriter::create(
      FileOutput{model::PortablePath(destination.string()), model::policy::ConflictPolicy::Fail}, 1024);
  ASSERT_FALSE(writer);
  EXPECT_EQ(testing::read_file(destination), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PreparedWriter, EncoderOverTheLimitIsAnArtifactSizeErrorAndLeavesNoFile) {
  testing::TempDir dir;
  const auto destination = dir / "big.html";
  // A small document whose encoded form passes the 64-byte limit set below.
  auto document = document::transform_document("<!doctype html><html><head></head><body><p>text</p></body></html>");
  ASSERT_TRUE(document) << document.error().to_string();
  {
    auto writer = PreparedWriter::create(FileOutput{model::PortablePath(destination.string())}, 64);
    ASSERT_TRUE(writer);
    auto encoded = document::encode_artifact_to(*document, model::ArtifactManifest{}, *writer);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().code, "kestrane.artifact.size");
    EXPECT_EQ(encoded.error().message,
              "failed to serialize the HTML artifact: artifact exceeds the configured byte limit");
  }
  // Nothing is left: no destination and no staged file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

}  // namespace
}  // namespace kestrane::core::pipeline
