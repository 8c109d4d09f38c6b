#include "model/policy/readiness.hpp"

#include <array>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model::policy {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 4> kModes = {"render-idle", "network-idle", "load", "dom-content-loaded"};
constexpr std::array<std::string_view, 2> kLazyLoadKinds = {"disabled", "viewport-sweep"};

constexpr json::Field kSweepFields[] = {{"stepPixels"}, {"settle"}, {"maxSteps"}};
constexpr json::RecordSpec kSweep{"struct ViewportSweepPolicy", kSweepFields, json::UnknownFields::refuse};

constexpr json::Field kReadinessFields[] = {
    {"mode"}, {"networkQuiet"}, {"mutationQuiet"}, {"delay"}, {"lazyLoad"}};
constexpr json::RecordSpec kReadiness{"struct ReadinessPolicy", kReadinessFields, json::UnknownFields::refuse};

constexpr json::Field kViewportFields[] = {{"width"}, {"height"}, {"scale"}};
constexpr json::RecordSpec kViewport{"struct Viewport", kViewportFields, json::UnknownFields::refuse};

constexpr json::AdjacentTagSpec kLazyLoad{"adjacently tagged enum LazyLoadPolicy", "kind", "options", kLazyLoadKinds,
                                    false, true};

}  // namespace

std::string_view to_string(ReadinessMode mode) { return kModes[static_cast<std::size_t>(mode)]; }

std::string debug_string(const Viewport& viewport) {
  return fmt::format("Viewport {{ width: {}, height: {}, scale: {} }}", viewport.width, viewport.height,
                     static_cast<unsigned>(viewport.scale));
}

void write_json(json::Writer& out, ReadinessMode mode) { out.string_value(to_string(mode)); }

void write_json(json::Writer& out, const ViewportSweepPolicy& sweep) {
  out.begin_object();
  out.key("stepPixels").uint_value(sweep.step_pixels);
  out.key("settle").uint_value(sweep.settle);
  out.key("maxSteps").uint_value(sweep.max_steps);
  out.end_object();
}

void write_json(json::Writer& out, const LazyLoadPolicy& lazy_load) {
  out.begin_object();
  out.key("kind").string_value(kLazyLoadKinds[lazy_load.sweep ? 1 : 0]);
  if (lazy_load.sweep) {
    out.key("options");
    write_json(out, *lazy_load.sweep);
  }
  out.end_object();
}

void write_json(json::Writer& out, const ReadinessPolicy& readiness) {
  out.begin_object();
  out.key("mode");
  write_json(out, readiness.mode);
  out.key("networkQuiet").uint_value(readiness.network_quiet);
  out.key("mutationQuiet").uint_value(readiness.mutation_quiet);
  out.key("delay").uint_value(readiness.delay);
  out.key("lazyLoad");
  write_json(out, readiness.lazy_load);
  out.end_object();
}

void write_json(json::Writer& out, const Viewport& viewport) {
  out.begin_object();
  out.key("width").uint_value(viewport.width);
  out.key("height").uint_value(viewport.height);
  out.key("scale").uint_value(viewport.scale);
  out.end_object();
}

json::Read<ReadinessMode> read_readiness_mode(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::size_t index, json::read_variant(in, kModes));
  return static_cast<ReadinessMode>(index);
}

json::Read<ViewportSweepPolicy> read_viewport_sweep_policy(json::Source& in) {
  ViewportSweepPolicy sweep;
  KESTRANE_TRY(json::read_record(in, kSweep, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(sweep.step_pixels, json::read_u32(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(sweep.settle, json::read_u64(v)); break; }
      default: { KESTRANE_TRY_ASSIGN(sweep.max_steps, json::read_u32(v)); break; }
    }
    return {};
  }));
  return sweep;
}

json::Read<LazyLoadPolicy> read_lazy_load_policy(json::Source& in) {
  LazyLoadPolicy policy;
  KESTRANE_TRY(json::read_adjacently_tagged(in, kLazyLoad, [&](std::size_t variant, json::Source* options) -> json::Read<void> {
    if (variant == 0) {
      if (options) KESTRANE_TRY(json::read_unit(*options));
      return {};
    }
    if (!options) return base::err(json::missing_field("options"));
    KESTRANE_TRY_ASSIGN(auto sweep, read_viewport_sweep_policy(*options));
    policy.sweep = sweep;
    return {};
  }));
  return policy;
}

json::Read<ReadinessPolicy> read_readiness_policy(json::Source& in) {
  ReadinessPolicy readiness;
  KESTRANE_TRY(json::read_record(in, kReadiness, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(readiness.mode, read_readiness_mode(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(readiness.network_quiet, json::read_u64(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(readiness.mutation_quiet, json::read_u64(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(readiness.delay, json::read_u64(v)); break; }
      default: { KESTRANE_TRY_ASSIGN(readiness.lazy_load, read_lazy_load_policy(v)); break; }
    }
    return {};
  }));
  return readiness;
}

json::Read<Viewport> read_viewport(json::Source& in) {
  Viewport viewport;
  KESTRANE_TRY(json::read_record(in, kViewport, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(viewport.width, json::read_u32(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(viewport.height, json::read_u32(v)); break; }
      default: { KESTRANE_TRY_ASSIGN(viewport.scale, json::read_u8(v)); break; }
    }
    return {};
  }));
  return viewport;
}

}  // namespace kestrane::model::policy
