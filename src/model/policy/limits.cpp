/*
 * Describes every CaptureLimits member once, as a JSON key with a fixed-width integer reader, in a
 * single field table. Writing, reading and the shown-field view all go through that table, so they
 * share one key order and one set of widths.
 */
#include "model/policy/limits.hpp"

#include "model/policy/shown_fields.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model::policy {

namespace json = base::json;

namespace {

using L = CaptureLimits;
// Unknown keys are refused, and every key is required. The reader chosen for each member sets its
// range: concurrentResources is read as u16, so 65536 fails. The table order is both the written
// key order and the order of the positional array form.
constexpr model::RecordFields kLimits{
    "struct CaptureLimits",
    json::UnknownFields::refuse,
    {model::member<&L::duration, json::read_u64>("duration"), model::member<&L::redirects, json::read_u32>("redirects"),
     model::member<&L::frames, json::read_u32>("frames"), model::member<&L::nodes, json::read_u64>("nodes"),
     model::member<&L::resources, json::read_u32>("resources"),
     model::member<&L::resource_bytes, json::read_u64>("resourceBytes"),
     model::member<&L::total_resource_bytes, json::read_u64>("totalResourceBytes"),
     model::member<&L::collector_chunk_bytes, json::read_u64>("collectorChunkBytes"),
     model::member<&L::concurrent_resources, json::read_u16>("concurrentResources"),
     model::member<&L::artifact_bytes, json::read_u64>("artifactBytes"),
     model::member<&L::resource_recursion_depth, json::read_u16>("resourceRecursionDepth"),
     model::member<&L::frame_depth, json::read_u16>("frameDepth")}};

}  // namespace

void write_json(json::Writer& out, const CaptureLimits& limits) { model::write_record(out, kLimits, limits); }

json::Read<CaptureLimits> read_capture_limits(json::Source& in) { return model::read_record(in, kLimits); }

json::Value shown_fields(const CaptureLimits& limits) { return model::shown_fields(kLimits, limits); }

}  // namespace kestrane::model::policy
