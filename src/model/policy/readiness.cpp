/*
 * Turns the readiness, lazy-load and viewport policies to and from JSON. Three field tables give
 * each record's JSON keys in order, the reader for each key, and the refusal of unknown keys.
 * write_record, read_record and shown_fields all walk the same table, so the key names are written
 * once. The readiness mode is handled by hand as its word from kReadinessModeWords. Lazy load is
 * handled by hand as an object with "kind" and, for a sweep only, "options".
 */
#include "model/policy/readiness.hpp"

#include <array>

#include <fmt/format.h>

#include "model/policy/shown_fields.hpp"
#include "model/policy/words.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model::policy {

namespace json = base::json;

namespace {

// The keys are stepPixels, settle and maxSteps; any other key in the object fails the read.
constexpr model::RecordFields kSweep{"struct ViewportSweepPolicy",
                                     json::UnknownFields::refuse,
                                     {model::member<&ViewportSweepPolicy::step_pixels, json::read_u32>("stepPixels"),
                                      model::member<&ViewportSweepPolicy::settle, json::read_u64>("settle"),
                                      model::member<&ViewportSweepPolicy::max_steps, json::read_u32>("maxSteps")}};
constexpr model::RecordFields kViewport{"struct Viewport",
                                        json::UnknownFields::refuse,
                                        {model::member<&Viewport::width, json::read_u32>("width"),
                                         model::member<&Viewport::height, json::read_u32>("height"),
                                         model::member<&Viewport::scale, json::read_u8>("scale")}};

// lazyLoad reads through read_lazy_load_policy, so the nested tagged object is parsed as part of
// this record.
constexpr model::RecordFields kReadiness{
    "struct ReadinessPolicy",
    json::UnknownFields::refuse,
    {model::member<&ReadinessPolicy::mode, read_readiness_mode>("mode"),
     model::member<&ReadinessPolicy::network_quiet, json::read_u64>("networkQuiet"),
     model::member<&ReadinessPolicy::mutation_quiet, json::read_u64>("mutationQuiet"),
     model::member<&ReadinessPolicy::delay, json::read_u64>("delay"),
     model::member<&ReadinessPolicy::lazy_load, read_lazy_load_policy>("lazyLoad")}};
// The tag sits under "kind" and the payload under "options". The tag words come from
// kLazyLoadWords: index 0 is "disabled" and index 1 is "viewport-sweep".
constexpr json::AdjacentTagSpec kLazyLoad{
    "adjacently tagged enum LazyLoadPolicy", "kind", "options", kLazyLoadWords, false, true};

}  // namespace

// Indexes the word list by the enum's numeric value, which works because the words follow
// declaration order: RenderIdle is 0, giving "render-idle".
std::string_view to_string(ReadinessMode mode) { return kReadinessModeWords[static_cast<std::size_t>(mode)]; }

std::string debug_string(const Viewport& viewport) {
  // scale is a uint8_t and is cast to unsigned so fmt prints a number rather than a character;
  // scale 1 gives "scale: 1".
  return fmt::format("Viewport {{ width: {}, height: {}, scale: {} }}", viewport.width, viewport.height,
                     static_cast<unsigned>(viewport.scale));
}

void write_json(json::Writer& out, ReadinessMode mode) { out.string_value(to_string(mode)); }

void write_json(json::Writer& out, const ViewportSweepPolicy& sweep) { model::write_record(out, kSweep, sweep); }

void write_json(json::Writer& out, const LazyLoadPolicy& lazy_load) {
  out.begin_object();
  // The kind follows whether a sweep is present. With a sweep it is word 1 followed by an
  // "options" object. Without one it is word 0 and no "options" key is written.
  out.key("kind").string_value(kLazyLoadWords[lazy_load.sweep ? 1 : 0]);
  if (lazy_load.sweep) {
    out.key("options");
    write_json(out, *lazy_load.sweep);
  }
  out.end_object();
}

void write_json(json::Writer& out, const ReadinessPolicy& readiness) {
  model::write_record(out, kReadiness, readiness);
}

void write_json(json::Writer& out, const Viewport& viewport) { model::write_record(out, kViewport, viewport); }

json::Read<ReadinessMode> read_readiness_mode(json::Source& in) {
  // read_variant gives the word's position in the list, which maps to the enum value by the same
  // ordering that to_string uses.
  KESTRANE_TRY_ASSIGN(std::size_t index, json::read_variant(in, kReadinessModeWords));
  return static_cast<ReadinessMode>(index);
}

json::Read<ViewportSweepPolicy> read_viewport_sweep_policy(json::Source& in) { return model::read_record(in, kSweep); }

json::Read<LazyLoadPolicy> read_lazy_load_policy(json::Source& in) {
  LazyLoadPolicy policy;
  KESTRANE_TRY(
      json::read_adjacently_tagged(in, kLazyLoad, [&](std::size_t variant, json::Source* options) -> json::Read<void> {
        // Variant 0 is "disabled". It is accepted with no options; options, when present, must
        // read as a unit value and are then ignored.
        if (variant == 0) {
          if (options) KESTRANE_TRY(json::read_unit(*options));
          return {};
        }
        // A viewport sweep needs options; without them the read fails as a missing "options"
        // field.
        if (!options) return base::err(json::missing_field("options"));
        KESTRANE_TRY_ASSIGN(auto sweep, read_viewport_sweep_policy(*options));
        // The lambda captures policy by reference and fills it. If any step fails, KESTRANE_TRY
        // returns early and the partly filled policy is discarded.
        policy.sweep = sweep;
        return {};
      }));
  return policy;
}

json::Read<ReadinessPolicy> read_readiness_policy(json::Source& in) { return model::read_record(in, kReadiness); }

json::Read<Viewport> read_viewport(json::Source& in) { return model::read_record(in, kViewport); }

json::Value shown_fields(const ReadinessPolicy& readiness) { return model::shown_fields(kReadiness, readiness); }

}  // namespace kestrane::model::policy
