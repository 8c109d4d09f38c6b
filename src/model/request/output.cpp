#include "model/request/output.hpp"

#include <array>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model::request {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 2> kKinds = {"file", "memory"};
constexpr json::InternalTagSpec kSpec{"internally tagged enum CaptureOutput", "kind", kKinds};

constexpr json::Field kFileFields[] = {{"path"}, {"conflict"}};
constexpr json::RecordSpec kFile{"struct variant CaptureOutput::File", kFileFields, json::UnknownFields::skip};
constexpr json::Field kMemoryFields[] = {{"maxBytes"}};
constexpr json::RecordSpec kMemory{"struct variant CaptureOutput::Memory", kMemoryFields, json::UnknownFields::skip};

}  // namespace

void write_json(json::Writer& out, const CaptureOutput& output) {
  out.begin_object();
  if (const auto* file = std::get_if<FileOutput>(&output)) {
    out.key("kind").string_value("file");
    out.key("path").string_value(file->path.str());
    out.key("conflict");
    policy::write_json(out, file->conflict);
  } else {
    out.key("kind").string_value("memory");
    out.key("maxBytes").uint_value(std::get<MemoryOutput>(output).max_bytes);
  }
  out.end_object();
}

json::Read<CaptureOutput> read_capture_output(json::Source& in) {
  CaptureOutput output;
  KESTRANE_TRY(json::read_internally_tagged(in, kSpec, [&](std::size_t variant, json::Source& content) -> json::Read<void> {
    if (variant == 0) {
      FileOutput file;
      KESTRANE_TRY(json::read_record(content, kFile, [&](std::size_t field, json::Source& v) -> json::Read<void> {
        if (field == 0) {
          KESTRANE_TRY_ASSIGN(file.path, read_portable_path(v));
        } else {
          KESTRANE_TRY_ASSIGN(file.conflict, policy::read_conflict_policy(v));
        }
        return {};
      }));
      output = std::move(file);
      return {};
    }
    MemoryOutput memory;
    KESTRANE_TRY(json::read_record(content, kMemory, [&](std::size_t, json::Source& v) -> json::Read<void> {
      KESTRANE_TRY_ASSIGN(memory.max_bytes, json::read_u64(v));
      return {};
    }));
    output = memory;
    return {};
  }));
  return output;
}

Result<void> validate_output(const CaptureOutput& output, std::uint64_t artifact_bytes) {
  if (const auto* file = std::get_if<FileOutput>(&output)) {
    if (file->path.str().empty()) {
      return base::err(KestraneError("kestrane.input.output", "output path must contain a file name"));
    }
    return {};
  }
  const std::uint64_t max_bytes = std::get<MemoryOutput>(output).max_bytes;
  if (max_bytes == 0) {
    return base::err(KestraneError("kestrane.input.limit", "in-memory artifact limit must be greater than zero"));
  }
  if (max_bytes > artifact_bytes) {
    return base::err(
        KestraneError("kestrane.input.limit", "in-memory artifact target exceeds the capture artifact limit"));
  }
  return {};
}

}  // namespace kestrane::model::request
