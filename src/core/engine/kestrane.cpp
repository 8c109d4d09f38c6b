/*
 * Implements the engine facade's capture and browser-service entry points, the builder's setters,
 * and its build step. Setters only store values and return the builder, so calls can be chained.
 * build checks the settings in a fixed order, then resolves the capture profile, default browser
 * and cache directory. It then picks or makes a backend and moves everything into one
 * RuntimeState, which the returned Kestrane shares. Because build moves the settings out, a
 * builder is meant to be built once.
 */
#include "core/engine/kestrane.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "core/engine/default_backend.hpp"
#include "core/pipeline/pipeline.hpp"
#include "model/error/error.hpp"

namespace kestrane::core {

using model::KestraneError;

// Only an absolute XDG_CACHE_HOME, one starting with '/', is used; an empty or relative value
// falls through to HOME. For example, XDG_CACHE_HOME=/var/tmp/c gives
// /var/tmp/c/kestrane/browsers. With it unset and HOME=/home/u, the result is
// /home/u/.cache/kestrane/browsers.
std::optional<std::filesystem::path> platform_browser_cache_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return std::nullopt;
  }
  return base / "kestrane" / "browsers";
}

BrowserService Kestrane::browser_service() const { return chromium_browser_service(runtime_); }

model::Result<Capture> Kestrane::capture(std::string_view url) const {
  // A closed runtime refuses new captures before the URL is parsed, so a bad URL on a closed
  // engine reports the closed error.
  if (!runtime_->is_open()) return base::err(runtime_closed_error());
  auto builder = model::request::CaptureRequest::builder(url);
  if (!builder) return base::err(std::move(builder).error());
  auto request = std::move(*builder).build();
  if (!request) return base::err(std::move(request).error());
  // The request is first built and validated on its own, and only then does the engine's capture
  // profile get applied to it.
  runtime_->capture_profile().apply_to(*request);
  return Capture(std::move(*request), runtime_);
}

// The defaults are the system clock and ULID-based capture ids; both can be replaced through clock
// and capture_ids.
KestraneBuilder::KestraneBuilder()
    : clock_(std::make_shared<SystemClock>()), ids_(std::make_shared<UlidCaptureIdGenerator>()) {}

KestraneBuilder& KestraneBuilder::profile(std::string name) {
  profile_ = std::move(name);
  return *this;
}
KestraneBuilder& KestraneBuilder::custom_profiles(std::map<std::string, model::policy::CaptureProfile> profiles) {
  custom_profiles_ = std::move(profiles);
  return *this;
}
KestraneBuilder& KestraneBuilder::browser_path(std::optional<std::filesystem::path> path) {
  browser_path_ = std::move(path);
  return *this;
}
KestraneBuilder& KestraneBuilder::remote_endpoint(std::optional<base::Url> endpoint) {
  remote_endpoint_ = std::move(endpoint);
  return *this;
}
KestraneBuilder& KestraneBuilder::cache_dir(const std::filesystem::path& path) {
  cache_dir_ = path;
  return *this;
}
KestraneBuilder& KestraneBuilder::network_policy(model::policy::NetworkPolicy policy) {
  network_ = std::move(policy);
  return *this;
}
KestraneBuilder& KestraneBuilder::effective_configuration(std::vector<model::EffectiveConfigValue> values) {
  effective_ = std::move(values);
  return *this;
}
KestraneBuilder& KestraneBuilder::clock(std::shared_ptr<Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}
KestraneBuilder& KestraneBuilder::capture_ids(std::shared_ptr<CaptureIdGenerator> ids) {
  ids_ = std::move(ids);
  return *this;
}
KestraneBuilder& KestraneBuilder::custom_backend(std::shared_ptr<browser::BrowserBackend> backend) {
  custom_backend_ = std::move(backend);
  return *this;
}
KestraneBuilder& KestraneBuilder::recycle_after_jobs(std::uint32_t jobs) {
  recycle_ = jobs;
  return *this;
}
KestraneBuilder& KestraneBuilder::maximum_contexts(std::uint16_t contexts) {
  maximum_contexts_ = contexts;
  return *this;
}
KestraneBuilder& KestraneBuilder::browser_installation(model::BrowserInstallationPolicy policy) {
  installation_ = policy;
  return *this;
}
KestraneBuilder& KestraneBuilder::headed(bool headed) {
  headed_ = headed;
  return *this;
}
KestraneBuilder& KestraneBuilder::browser_source(model::BrowserSourcePolicy policy) {
  source_ = policy;
  return *this;
}
KestraneBuilder& KestraneBuilder::backend_factory(BackendFactory factory) {
  backend_factory_ = std::move(factory);
  return *this;
}
KestraneBuilder& KestraneBuilder::pipeline(CapturePipeline pipeline) {
  pipeline_ = std::move(pipeline);
  return *this;
}

model::Result<Kestrane> KestraneBuilder::build() {
  RuntimeState::Parts parts;
  // A custom profile of the same name shadows the built-in one. Only when no custom entry matches
  // is the name looked up among the named profiles, and a failed lookup ends the build.
  if (auto it = custom_profiles_.find(profile_); it != custom_profiles_.end()) {
    parts.capture_profile = it->second;
  } else {
    auto named = model::policy::CaptureProfile::named(profile_);
    if (!named) return base::err(std::move(named).error());
    parts.capture_profile = std::move(*named);
  }
  // The first failing check is returned, in this order: profile, contexts, custom backend against
  // path or endpoint, recycle threshold, then path against endpoint. So a custom backend set
  // together with a path, an endpoint and recycle 0 reports the custom-backend error.
  if (maximum_contexts_ == 0) {
    return base::err(
        KestraneError("kestrane.input.concurrency", "browser context concurrency must be greater than zero"));
  }
  if (custom_backend_ && (browser_path_ || remote_endpoint_)) {
    return base::err(
        KestraneError("kestrane.input.browser_selection",
                      "custom browser backends cannot be combined with a browser path or remote endpoint"));
  }
  if (recycle_ == 0) {
    return base::err(
        KestraneError("kestrane.input.browser_recycle", "browser recycling threshold must be greater than zero"));
  }
  // With a custom backend this pair was already refused above, so this guard only matters without
  // one.
  if (!custom_backend_ && browser_path_ && remote_endpoint_) {
    return base::err(
        KestraneError("kestrane.input.browser_selection", "browser path and remote endpoint are mutually exclusive"));
  }
  std::optional<model::PortablePath> explicit_path;
  if (browser_path_) {
    // A path that is not UTF-8 cannot be carried by the selection; it is refused here rather than mangled.
    auto path = model::PortablePath::from_path_buf(*browser_path_);
    if (!path) return base::err(std::move(path).error());
    explicit_path = std::move(*path);
  }
  // Only one of the two can reach this point. With neither set, default_browser keeps the value
  // that Parts starts with.
  if (remote_endpoint_) {
    parts.default_browser = model::request::BrowserSpec::remote(*remote_endpoint_);
  } else if (explicit_path) {
    parts.default_browser = model::request::BrowserSpec::executable(*explicit_path);
  }

  if (cache_dir_) {
    // Used as given, unchecked.
    parts.cache_dir = model::PortablePath(cache_dir_->string());
  } else {
    // The platform directory is converted strictly, unlike an explicit cache_dir. A non-UTF-8 path
    // is reported with a lossily decoded copy of the path for display.
    auto platform = platform_browser_cache_dir();
    if (!platform) {
      return base::err(KestraneError("kestrane.config.directory", "platform cache directory is unavailable"));
    }
    auto path = model::PortablePath::from_path_buf(*platform);
    if (!path) {
      return base::err(KestraneError("kestrane.input.path_encoding",
                                     "cache path is not valid UTF-8: " + base::utf8_decode_lossy(platform->native())));
    }
    parts.cache_dir = std::move(*path);
  }

  // Discovery gets the explicit path, the resolved cache directory as its managed cache, and the
  // source policy; the same values feed the backend options.
  parts.discovery.explicit_path = explicit_path;
  parts.discovery.managed_cache = parts.cache_dir;
  parts.discovery.source_policy = source_;
  // A custom backend is marked as custom and does not set with_browser_lock. A backend the engine
  // makes, from the factory or the Chromium default, does set it.
  if (custom_backend_) {
    parts.backend = std::move(custom_backend_);
    parts.custom_backend = true;
  } else {
    EngineBackendOptions options{parts.discovery, parts.cache_dir, source_, installation_};
    if (backend_factory_) {
      parts.backend = backend_factory_(options);
    } else {
      auto backend = make_default_backend(options);
      if (!backend) return base::err(std::move(backend).error());
      parts.backend = std::move(*backend);
    }
    parts.with_browser_lock = true;
  }
  parts.maximum_contexts = maximum_contexts_;
  parts.recycle_threshold = recycle_;
  parts.clock = std::move(clock_);
  parts.ids = std::move(ids_);
  parts.effective_configuration = std::move(effective_);
  parts.network_policy = std::move(network_);
  parts.custom_profiles = std::move(custom_profiles_);
  parts.installation = installation_;
  parts.headed = headed_;
  parts.source = source_;
  // An empty pipeline means none was given, so jobs fall back to pipeline::run_pipeline.
  parts.pipeline = pipeline_ ? std::move(pipeline_) : CapturePipeline(pipeline::run_pipeline);
  // Every service that Kestrane hands out holds this same runtime pointer.
  return Kestrane(std::make_shared<RuntimeState>(std::move(parts)));
}

}  // namespace kestrane::core
