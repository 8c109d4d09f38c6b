/*
 * Writes FrameId and ResourceId as bare unsigned JSON numbers and reads them back through
 * width-checked readers.
 */
#include "model/id/ids.hpp"

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model {

void write_json(base::json::Writer& writer, FrameId id) { writer.uint_value(id.value); }
void write_json(base::json::Writer& writer, ResourceId id) { writer.uint_value(id.value); }

base::json::Read<FrameId> read_frame_id(base::json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::uint64_t value, base::json::read_u64(in));
  return FrameId{value};
}

base::json::Read<ResourceId> read_resource_id(base::json::Source& in) {
  // read_u32 bounds the value, so 4294967296 fails here instead of being narrowed.
  KESTRANE_TRY_ASSIGN(std::uint32_t value, base::json::read_u32(in));
  return ResourceId{value};
}

}  // namespace kestrane::model
