// Output target of a capture: a file (with its conflict policy) or memory (with a byte cap).
#pragma once

#include <cstdint>
#include <variant>

#include "base/json/reader.hpp"
#include "model/path/portable_path.hpp"
#include "model/policy/content.hpp"
#include "model/result.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::request {

struct FileOutput {
  PortablePath path;
  policy::ConflictPolicy conflict = policy::ConflictPolicy::Fail;
  friend bool operator==(const FileOutput& a, const FileOutput& b) {
    return a.path.str() == b.path.str() && a.conflict == b.conflict;
  }
};

struct MemoryOutput {
  std::uint64_t max_bytes = 0;
  friend bool operator==(const MemoryOutput&, const MemoryOutput&) = default;
};

using CaptureOutput = std::variant<FileOutput, MemoryOutput>;

void write_json(base::json::Writer& out, const CaptureOutput& output);
base::json::Read<CaptureOutput> read_capture_output(base::json::Source& in);

// An empty file path, or a memory cap of zero or above `artifact_bytes`.
Result<void> validate_output(const CaptureOutput& output, std::uint64_t artifact_bytes);

}  // namespace kestrane::model::request
