/*
 * Maps CaptureOutput to an internally tagged JSON object whose kind member picks the file or
 * memory variant, with that variant's fields beside it. The kFile and kMemory tables list each
 * variant's members and serve both to write them after the tag and to read them back, so the
 * written order follows the table. Both tables skip unknown fields, so a memory record that
 * carries a path is still read. validate_output then applies the value rules that reading leaves
 * alone.
 */
#include "model/request/output.hpp"

#include <array>

#include "model/record_fields.hpp"

namespace kestrane::model::request {

namespace json = base::json;

namespace {

// Index 0 must be file and index 1 memory: both write_json and the reader pick the variant by
// these positions.
constexpr std::array<std::string_view, 2> kKinds = {"file", "memory"};
constexpr json::InternalTagSpec kSpec{"internally tagged enum CaptureOutput", "kind", kKinds};

// path then conflict is both the written order and the order of the array form after the tag, e.g.
// ["file","a.html","fail"].
constexpr model::RecordFields kFile{"struct variant CaptureOutput::File",
                                    json::UnknownFields::skip,
                                    {model::member<&FileOutput::path, read_portable_path>("path"),
                                     model::member<&FileOutput::conflict, policy::read_conflict_policy>("conflict")}};
constexpr model::RecordFields kMemory{"struct variant CaptureOutput::Memory",
                                      json::UnknownFields::skip,
                                      {model::member<&MemoryOutput::max_bytes, json::read_u64>("maxBytes")}};

}  // namespace

void write_json(json::Writer& out, const CaptureOutput& output) {
  out.begin_object();
  if (const auto* file = std::get_if<FileOutput>(&output)) {
    out.key("kind").string_value(kKinds[0]);
    model::write_members(out, kFile, *file);
  } else {
    out.key("kind").string_value(kKinds[1]);
    model::write_members(out, kMemory, std::get<MemoryOutput>(output));
  }
  out.end_object();
}

json::Read<CaptureOutput> read_capture_output(json::Source& in) {
  CaptureOutput output;
  KESTRANE_TRY(
      json::read_internally_tagged(in, kSpec, [&](std::size_t variant, json::Source& content) -> json::Read<void> {
        if (variant == 0) {
          // read_record yields a FileOutput, and assigning it to the variant selects that
          // alternative.
          KESTRANE_TRY_ASSIGN(output, model::read_record(content, kFile));
        } else {
          KESTRANE_TRY_ASSIGN(output, model::read_record(content, kMemory));
        }
        return {};
      }));
  return output;
}

Result<void> validate_output(const CaptureOutput& output, std::uint64_t artifact_bytes) {
  if (const auto* file = std::get_if<FileOutput>(&output)) {
    // Only emptiness is checked, so a path of a single space passes.
    if (file->path.str().empty()) {
      return base::err(KestraneError("kestrane.input.output", "output path must contain a file name"));
    }
    return {};
  }
  const std::uint64_t max_bytes = std::get<MemoryOutput>(output).max_bytes;
  if (max_bytes == 0) {
    return base::err(KestraneError("kestrane.input.limit", "in-memory artifact limit must be greater than zero"));
  }
  // Equality passes: the default memory cap equals the default artifact limit (67108864 in the
  // tests), while a cap of 67108865 fails here.
  if (max_bytes > artifact_bytes) {
    return base::err(
        KestraneError("kestrane.input.limit", "in-memory artifact target exceeds the capture artifact limit"));
  }
  return {};
}

}  // namespace kestrane::model::request
