#include "model/policy/limits.hpp"

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model::policy {

namespace json = base::json;

namespace {

constexpr json::Field kFields[] = {
    {"duration"},      {"redirects"},           {"frames"},
    {"nodes"},         {"resources"},           {"resourceBytes"},
    {"totalResourceBytes"}, {"collectorChunkBytes"}, {"concurrentResources"},
    {"artifactBytes"}, {"resourceRecursionDepth"}, {"frameDepth"}};
constexpr json::RecordSpec kSpec{"struct CaptureLimits", kFields, json::UnknownFields::refuse};

}  // namespace

void write_json(json::Writer& out, const CaptureLimits& limits) {
  out.begin_object();
  out.key("duration").uint_value(limits.duration);
  out.key("redirects").uint_value(limits.redirects);
  out.key("frames").uint_value(limits.frames);
  out.key("nodes").uint_value(limits.nodes);
  out.key("resources").uint_value(limits.resources);
  out.key("resourceBytes").uint_value(limits.resource_bytes);
  out.key("totalResourceBytes").uint_value(limits.total_resource_bytes);
  out.key("collectorChunkBytes").uint_value(limits.collector_chunk_bytes);
  out.key("concurrentResources").uint_value(limits.concurrent_resources);
  out.key("artifactBytes").uint_value(limits.artifact_bytes);
  out.key("resourceRecursionDepth").uint_value(limits.resource_recursion_depth);
  out.key("frameDepth").uint_value(limits.frame_depth);
  out.end_object();
}

json::Read<CaptureLimits> read_capture_limits(json::Source& in) {
  CaptureLimits l;
  KESTRANE_TRY(json::read_record(in, kSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(l.duration, json::read_u64(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(l.redirects, json::read_u32(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(l.frames, json::read_u32(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(l.nodes, json::read_u64(v)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(l.resources, json::read_u32(v)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(l.resource_bytes, json::read_u64(v)); break; }
      case 6: { KESTRANE_TRY_ASSIGN(l.total_resource_bytes, json::read_u64(v)); break; }
      case 7: { KESTRANE_TRY_ASSIGN(l.collector_chunk_bytes, json::read_u64(v)); break; }
      case 8: { KESTRANE_TRY_ASSIGN(l.concurrent_resources, json::read_u16(v)); break; }
      case 9: { KESTRANE_TRY_ASSIGN(l.artifact_bytes, json::read_u64(v)); break; }
      case 10: { KESTRANE_TRY_ASSIGN(l.resource_recursion_depth, json::read_u16(v)); break; }
      default: { KESTRANE_TRY_ASSIGN(l.frame_depth, json::read_u16(v)); break; }
    }
    return {};
  }));
  return l;
}

}  // namespace kestrane::model::policy
