#include "collector_protocol/observation.hpp"

#include "base/bytes/sink.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::collector_protocol {

namespace {

using json::Field;
using json::Presence;
using json::RecordSpec;

constexpr Field kObservationFields[] = {
    {"doctype"},  {"html"},  {"requestedUrl"}, {"finalUrl"},     {"baseUrl"},
    {"title"},    {"encoding"}, {"viewport"},  {"frames"},       {"nodes"},
    {"subtreeNodes"}, {"warnings", Presence::defaulted}, {"visualFallbacks", Presence::defaulted},
    {"selection", Presence::defaulted}, {"frameOwners", Presence::defaulted},
};
constexpr RecordSpec kObservation{"struct FrameObservation", kObservationFields};

constexpr Field kViewportFields[] = {{"width"}, {"height"}, {"deviceScaleFactor"}, {"scrollX"}, {"scrollY"}};
constexpr RecordSpec kViewport{"struct ObservationViewport", kViewportFields};

constexpr Field kWarningFields[] = {{"code"}, {"message"}};
constexpr RecordSpec kWarning{"struct ObservationWarning", kWarningFields};

constexpr Field kFallbackFields[] = {{"id"}, {"kind"}, {"x"}, {"y"}, {"width"}, {"height"}};
constexpr RecordSpec kFallback{"struct VisualFallback", kFallbackFields};

constexpr Field kSelectionFields[] = {{"ranges"}, {"nodes"}};
constexpr RecordSpec kSelection{"struct SelectionObservation", kSelectionFields};

constexpr Field kOwnerFields[] = {{"originalPath"}, {"retainedPath"}};
constexpr RecordSpec kOwner{"struct FrameOwnerObservation", kOwnerFields};

constexpr std::string_view kKinds[] = {"canvas", "video"};

template <class T, class F>
json::Read<std::vector<T>> read_vector(json::Source& in, F&& element) {
  std::vector<T> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& v) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto item, element(v));
    out.push_back(std::move(item));
    return {};
  }));
  return out;
}

json::Read<ObservationViewport> read_viewport(json::Source& in) {
  ObservationViewport vp;
  KESTRANE_TRY(json::read_record(in, kViewport, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(vp.width, json::read_u32(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(vp.height, json::read_u32(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(vp.device_scale_factor, json::read_string(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(vp.scroll_x, json::read_string(v)); break; }
      default: { KESTRANE_TRY_ASSIGN(vp.scroll_y, json::read_string(v)); break; }
    }
    return {};
  }));
  return vp;
}

json::Read<ObservationWarning> read_warning(json::Source& in) {
  ObservationWarning w;
  KESTRANE_TRY(json::read_record(in, kWarning, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    if (field == 0) {
      KESTRANE_TRY_ASSIGN(w.code, json::read_string(v));
    } else {
      KESTRANE_TRY_ASSIGN(w.message, json::read_string(v));
    }
    return {};
  }));
  return w;
}

json::Read<VisualFallback> read_fallback(json::Source& in) {
  VisualFallback f;
  KESTRANE_TRY(json::read_record(in, kFallback, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(f.id, json::read_string(v)); break; }
      case 1: {
        KESTRANE_TRY_ASSIGN(std::size_t kind, json::read_variant(v, kKinds));
        f.kind = static_cast<VisualFallbackKind>(kind);
        break;
      }
      case 2: { KESTRANE_TRY_ASSIGN(f.x, json::read_string(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(f.y, json::read_string(v)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(f.width, json::read_string(v)); break; }
      default: { KESTRANE_TRY_ASSIGN(f.height, json::read_string(v)); break; }
    }
    return {};
  }));
  return f;
}

json::Read<SelectionObservation> read_selection(json::Source& in) {
  SelectionObservation s;
  KESTRANE_TRY(json::read_record(in, kSelection, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    if (field == 0) {
      KESTRANE_TRY_ASSIGN(s.ranges, json::read_u32(v));
    } else {
      KESTRANE_TRY_ASSIGN(s.nodes, json::read_u64(v));
    }
    return {};
  }));
  return s;
}

json::Read<FrameOwnerObservation> read_owner(json::Source& in) {
  FrameOwnerObservation o;
  KESTRANE_TRY(json::read_record(in, kOwner, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    auto& path = field == 0 ? o.original_path : o.retained_path;
    KESTRANE_TRY_ASSIGN(path, read_vector<std::uint32_t>(v, json::read_u32));
    return {};
  }));
  return o;
}

void write_path(json::Writer& w, const std::vector<std::uint32_t>& path) {
  w.begin_array();
  for (auto i : path) w.uint_value(i);
  w.end_array();
}

}  // namespace

std::string_view to_string(VisualFallbackKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

json::Read<FrameObservation> read_frame_observation(json::Source& in) {
  FrameObservation o;
  KESTRANE_TRY(json::read_record(in, kObservation, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(o.doctype, json::read_string(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(o.html, json::read_string(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(o.requested_url, json::read_string(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(o.final_url, json::read_string(v)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(o.base_url, json::read_string(v)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(o.title, json::read_string(v)); break; }
      case 6: { KESTRANE_TRY_ASSIGN(o.encoding, json::read_string(v)); break; }
      case 7: { KESTRANE_TRY_ASSIGN(o.viewport, read_viewport(v)); break; }
      case 8: { KESTRANE_TRY_ASSIGN(o.frames, json::read_u32(v)); break; }
      case 9: { KESTRANE_TRY_ASSIGN(o.nodes, json::read_u64(v)); break; }
      case 10: { KESTRANE_TRY_ASSIGN(o.subtree_nodes, json::read_u64(v)); break; }
      case 11: { KESTRANE_TRY_ASSIGN(o.warnings, read_vector<ObservationWarning>(v, read_warning)); break; }
      case 12: { KESTRANE_TRY_ASSIGN(o.visual_fallbacks, read_vector<VisualFallback>(v, read_fallback)); break; }
      case 13: { KESTRANE_TRY_ASSIGN(o.selection, read_selection(v)); break; }
      default: { KESTRANE_TRY_ASSIGN(o.frame_owners, read_vector<FrameOwnerObservation>(v, read_owner)); break; }
    }
    return {};
  }));
  return o;
}

json::Read<FrameObservation> frame_observation_from_text(std::string_view text) {
  return json::read_text(text, read_frame_observation);
}

json::Read<FrameObservation> frame_observation_from_bytes(std::span<const std::uint8_t> payload) {
  return frame_observation_from_text(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

model::Result<FrameObservation> frame_observation_from_payload(std::span<const std::uint8_t> payload) {
  auto observation = frame_observation_from_bytes(payload);
  if (!observation) {
    return base::err(model::KestraneError("kestrane.collector.protocol_shape", model::ErrorStage::Collection,
                                          "collector observation is malformed: " + observation.error().text()));
  }
  return std::move(*observation);
}

namespace {

void write_observation(json::Writer& w, const FrameObservation& o) {
  w.begin_object();
  w.key("doctype").string_value(o.doctype);
  w.key("html").string_value(o.html);
  w.key("requestedUrl").string_value(o.requested_url);
  w.key("finalUrl").string_value(o.final_url);
  w.key("baseUrl").string_value(o.base_url);
  w.key("title").string_value(o.title);
  w.key("encoding").string_value(o.encoding);
  w.key("viewport").begin_object();
  w.key("width").uint_value(o.viewport.width);
  w.key("height").uint_value(o.viewport.height);
  w.key("deviceScaleFactor").string_value(o.viewport.device_scale_factor);
  w.key("scrollX").string_value(o.viewport.scroll_x);
  w.key("scrollY").string_value(o.viewport.scroll_y);
  w.end_object();
  w.key("frames").uint_value(o.frames);
  w.key("nodes").uint_value(o.nodes);
  w.key("subtreeNodes").uint_value(o.subtree_nodes);
  w.key("warnings").begin_array();
  for (const auto& warning : o.warnings) {
    w.begin_object().key("code").string_value(warning.code).key("message").string_value(warning.message).end_object();
  }
  w.end_array();
  w.key("visualFallbacks").begin_array();
  for (const auto& f : o.visual_fallbacks) {
    w.begin_object();
    w.key("id").string_value(f.id);
    w.key("kind").string_value(to_string(f.kind));
    w.key("x").string_value(f.x);
    w.key("y").string_value(f.y);
    w.key("width").string_value(f.width);
    w.key("height").string_value(f.height);
    w.end_object();
  }
  w.end_array();
  w.key("selection").begin_object();
  w.key("ranges").uint_value(o.selection.ranges);
  w.key("nodes").uint_value(o.selection.nodes);
  w.end_object();
  w.key("frameOwners").begin_array();
  for (const auto& owner : o.frame_owners) {
    w.begin_object();
    w.key("originalPath");
    write_path(w, owner.original_path);
    w.key("retainedPath");
    write_path(w, owner.retained_path);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

std::string to_json(const FrameObservation& observation) {
  base::BufferSink sink;
  {
    json::Writer w(sink);
    write_observation(w, observation);
  }
  return std::move(sink).take();
}

}  // namespace kestrane::collector_protocol
