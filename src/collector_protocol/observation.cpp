/*
 * Reads and writes a frame's observation as JSON. Each record is described once, as a table
 * pairing keys with members and readers, and model::read_record and model::write_record walk that
 * table in both directions. A table's order is the order keys are written, and, as the positional
 * test shows, the element order accepted from a JSON array. Nested records are read through small
 * wrappers over their own tables and written by the write_json overloads, which the tables reach
 * by argument lookup. The byte and payload entry points sit on the text reader, and the payload
 * one wraps a failure into a KestraneError.
 */
#include "collector_protocol/observation.hpp"

#include "base/bytes/sink.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "model/record_fields.hpp"

namespace kestrane::collector_protocol {

// Written by the records' tables below (found by argument lookup from model::write_value).
void write_json(json::Writer& out, VisualFallbackKind kind);
void write_json(json::Writer& out, const ObservationViewport& viewport);
void write_json(json::Writer& out, const ObservationWarning& warning);
void write_json(json::Writer& out, const VisualFallback& fallback);
void write_json(json::Writer& out, const SelectionObservation& selection);
void write_json(json::Writer& out, const FrameOwnerObservation& owner);

namespace {

// Index order must match VisualFallbackKind: read_kind casts the matched index to the enum, and
// to_string indexes this array by the enum's value.
constexpr std::string_view kKinds[] = {"canvas", "video"};
// Marks a key that may be absent, in which case the member keeps its default.
constexpr auto kDefaulted = json::Presence::defaulted;
// Every table ignores keys it does not know, along with any nested value under them.
constexpr auto kSkip = json::UnknownFields::skip;

json::Read<VisualFallbackKind> read_kind(json::Source& in) {
  // read_variant matches the string against kKinds and yields its index; any other string fails,
  // as "image" does in the tests.
  KESTRANE_TRY_ASSIGN(std::size_t kind, json::read_variant(in, kKinds));
  return static_cast<VisualFallbackKind>(kind);
}

// A JSON array read element by element with `Element`.
template <class T, auto Element>
json::Read<std::vector<T>> read_vector(json::Source& in) {
  // Each element read by Element is appended in order, and the first failing element fails the
  // whole list.
  std::vector<T> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& v) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto item, Element(v));
    out.push_back(std::move(item));
    return {};
  }));
  return out;
}

// Fractional viewport values are read as strings, so a JSON number in those keys is refused rather
// than converted.
constexpr model::RecordFields kViewport{
    "struct ObservationViewport",
    kSkip,
    {model::member<&ObservationViewport::width, json::read_u32>("width"),
     model::member<&ObservationViewport::height, json::read_u32>("height"),
     model::member<&ObservationViewport::device_scale_factor, json::read_string>("deviceScaleFactor"),
     model::member<&ObservationViewport::scroll_x, json::read_string>("scrollX"),
     model::member<&ObservationViewport::scroll_y, json::read_string>("scrollY")}};

constexpr model::RecordFields kWarning{"struct ObservationWarning",
                                       kSkip,
                                       {model::member<&ObservationWarning::code, json::read_string>("code"),
                                        model::member<&ObservationWarning::message, json::read_string>("message")}};

// kind goes through read_kind, so it reads as "canvas" or "video" and is written the same way.
constexpr model::RecordFields kFallback{
    "struct VisualFallback",
    kSkip,
    {model::member<&VisualFallback::id, json::read_string>("id"),
     model::member<&VisualFallback::kind, read_kind>("kind"), model::member<&VisualFallback::x, json::read_string>("x"),
     model::member<&VisualFallback::y, json::read_string>("y"),
     model::member<&VisualFallback::width, json::read_string>("width"),
     model::member<&VisualFallback::height, json::read_string>("height")}};

constexpr model::RecordFields kSelection{"struct SelectionObservation",
                                         kSkip,
                                         {model::member<&SelectionObservation::ranges, json::read_u32>("ranges"),
                                          model::member<&SelectionObservation::nodes, json::read_u64>("nodes")}};

// Both paths are required arrays of unsigned 32-bit integers.
constexpr model::RecordFields kOwner{
    "struct FrameOwnerObservation",
    kSkip,
    {model::member<&FrameOwnerObservation::original_path, read_vector<std::uint32_t, json::read_u32>>("originalPath"),
     model::member<&FrameOwnerObservation::retained_path, read_vector<std::uint32_t, json::read_u32>>("retainedPath")}};

json::Read<ObservationViewport> read_viewport(json::Source& in) { return model::read_record(in, kViewport); }
json::Read<ObservationWarning> read_warning(json::Source& in) { return model::read_record(in, kWarning); }
json::Read<VisualFallback> read_fallback(json::Source& in) { return model::read_record(in, kFallback); }
json::Read<SelectionObservation> read_selection(json::Source& in) { return model::read_record(in, kSelection); }
json::Read<FrameOwnerObservation> read_owner(json::Source& in) { return model::read_record(in, kOwner); }

// The first eleven keys are required. The last four are defaulted, so an observation without
// warnings, fallbacks, selection or owners reads with empty lists and a zero selection. The table
// name appears in errors, as in "expected struct FrameObservation".
constexpr model::RecordFields kObservation{
    "struct FrameObservation",
    kSkip,
    {model::member<&FrameObservation::doctype, json::read_string>("doctype"),
     model::member<&FrameObservation::html, json::read_string>("html"),
     model::member<&FrameObservation::requested_url, json::read_string>("requestedUrl"),
     model::member<&FrameObservation::final_url, json::read_string>("finalUrl"),
     model::member<&FrameObservation::base_url, json::read_string>("baseUrl"),
     model::member<&FrameObservation::title, json::read_string>("title"),
     model::member<&FrameObservation::encoding, json::read_string>("encoding"),
     model::member<&FrameObservation::viewport, read_viewport>("viewport"),
     model::member<&FrameObservation::frames, json::read_u32>("frames"),
     model::member<&FrameObservation::nodes, json::read_u64>("nodes"),
     model::member<&FrameObservation::subtree_nodes, json::read_u64>("subtreeNodes"),
     model::member<&FrameObservation::warnings, read_vector<ObservationWarning, read_warning>>("warnings", kDefaulted),
     model::member<&FrameObservation::visual_fallbacks, read_vector<VisualFallback, read_fallback>>("visualFallbacks",
                                                                                                    kDefaulted),
     model::member<&FrameObservation::selection, read_selection>("selection", kDefaulted),
     model::member<&FrameObservation::frame_owners, read_vector<FrameOwnerObservation, read_owner>>("frameOwners",
                                                                                                    kDefaulted)}};

}  // namespace

void write_json(json::Writer& out, VisualFallbackKind kind) { out.string_value(to_string(kind)); }
void write_json(json::Writer& out, const ObservationViewport& viewport) {
  model::write_record(out, kViewport, viewport);
}
void write_json(json::Writer& out, const ObservationWarning& warning) { model::write_record(out, kWarning, warning); }
void write_json(json::Writer& out, const VisualFallback& fallback) { model::write_record(out, kFallback, fallback); }
void write_json(json::Writer& out, const SelectionObservation& selection) {
  model::write_record(out, kSelection, selection);
}
void write_json(json::Writer& out, const FrameOwnerObservation& owner) { model::write_record(out, kOwner, owner); }

// Canvas maps to "canvas" and Video to "video" by their positions in kKinds.
std::string_view to_string(VisualFallbackKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

json::Read<FrameObservation> read_frame_observation(json::Source& in) { return model::read_record(in, kObservation); }

json::Read<FrameObservation> frame_observation_from_text(std::string_view text) {
  return json::read_text(text, read_frame_observation);
}

json::Read<FrameObservation> frame_observation_from_bytes(std::span<const std::uint8_t> payload) {
  // The bytes are viewed as characters without copying and without a separate encoding check; the
  // text reader decides what it accepts.
  return frame_observation_from_text(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

model::Result<FrameObservation> frame_observation_from_payload(std::span<const std::uint8_t> payload) {
  auto observation = frame_observation_from_bytes(payload);
  if (!observation) {
    return base::err(model::KestraneError("kestrane.collector.protocol_shape",
                                          "collector observation is malformed: " + observation.error().text()));
  }
  return std::move(*observation);
}

std::string to_json(const FrameObservation& observation) {
  base::BufferSink sink;
  {
    // The writer lives in its own scope, so it is destroyed before the sink's buffer is moved out.
    json::Writer w(sink);
    // As the tests show, every key is written, empty lists and defaulted members included.
    model::write_record(w, kObservation, observation);
  }
  return std::move(sink).take();
}

}  // namespace kestrane::collector_protocol
