// Readiness, lazy-load and viewport policies: what the page session waits for before it collects a page.
//
// Every record writes itself as compact JSON through a json::Writer, so the text returned to callers and
// the bytes fed to the request digest come from the same routine and cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::policy {

// Whole milliseconds; every duration of the policies and limits uses it.
using Milliseconds = std::uint64_t;

enum class ReadinessMode : std::uint8_t { RenderIdle, NetworkIdle, Load, DomContentLoaded };

std::string_view to_string(ReadinessMode mode);

struct ViewportSweepPolicy {
  std::uint32_t step_pixels = 0;
  Milliseconds settle = 0;
  std::uint32_t max_steps = 0;
  friend bool operator==(const ViewportSweepPolicy&, const ViewportSweepPolicy&) = default;
};

// "disabled" (no sweep) or "viewport-sweep" with its options.
struct LazyLoadPolicy {
  std::optional<ViewportSweepPolicy> sweep;

  static LazyLoadPolicy disabled() { return {}; }
  static LazyLoadPolicy viewport_sweep(ViewportSweepPolicy options) { return {options}; }
  bool is_disabled() const { return !sweep.has_value(); }
  friend bool operator==(const LazyLoadPolicy&, const LazyLoadPolicy&) = default;
};

struct ReadinessPolicy {
  ReadinessMode mode = ReadinessMode::RenderIdle;
  Milliseconds network_quiet = 0;
  Milliseconds mutation_quiet = 0;
  Milliseconds delay = 0;
  LazyLoadPolicy lazy_load;

  // The values of the built-in profiles: render-idle, 500 ms, 300 ms, no delay, sweep 720 px / 100 ms / 100.
  static ReadinessPolicy standard() {
    return {ReadinessMode::RenderIdle, 500, 300, 0, LazyLoadPolicy::viewport_sweep({720, 100, 100})};
  }
  friend bool operator==(const ReadinessPolicy&, const ReadinessPolicy&) = default;
};

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t scale = 0;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

// Viewport { width: 1440, height: 900, scale: 1 }
std::string debug_string(const Viewport& viewport);

void write_json(base::json::Writer& out, ReadinessMode mode);
void write_json(base::json::Writer& out, const ViewportSweepPolicy& sweep);
void write_json(base::json::Writer& out, const LazyLoadPolicy& lazy_load);
void write_json(base::json::Writer& out, const ReadinessPolicy& readiness);
void write_json(base::json::Writer& out, const Viewport& viewport);

base::json::Read<ReadinessMode> read_readiness_mode(base::json::Source& in);
base::json::Read<ViewportSweepPolicy> read_viewport_sweep_policy(base::json::Source& in);
base::json::Read<LazyLoadPolicy> read_lazy_load_policy(base::json::Source& in);
base::json::Read<ReadinessPolicy> read_readiness_policy(base::json::Source& in);
base::json::Read<Viewport> read_viewport(base::json::Source& in);

}  // namespace kestrane::model::policy
