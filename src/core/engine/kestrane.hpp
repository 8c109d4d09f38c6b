// The engine facade and its builder. `KestraneBuilder::new` gives the defaults, the caller changes
// settings, `build` checks them and assembles the runtime record; building creates data only (no
// thread, task or browser). Every service is a handle on the same RuntimeState.
//
//   auto engine = KestraneBuilder().maximum_contexts(2).cache_dir("/tmp/browsers").build();
//   auto capture = engine->capture("https://example.com/");
//   auto receipt = co_await capture->save("page.html");
//   co_await engine->close();
//
// Thread safety: the builder is a plain value for one thread; a Kestrane may be shared and used from
// any thread (it is a shared reference to the runtime record).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/url/url.hpp"
#include "core/artifact_service/artifact_service.hpp"
#include "core/browser_service/browser_service.hpp"
#include "core/capture_service/capture.hpp"
#include "core/capture_service/job.hpp"
#include "core/runtime/runtime_state.hpp"

namespace kestrane::core {

class Kestrane {
 public:
  explicit Kestrane(std::shared_ptr<RuntimeState> runtime) : runtime_(std::move(runtime)) {}

  const std::shared_ptr<RuntimeState>& runtime() const { return runtime_; }
  CaptureService capture_service() const { return CaptureService(runtime_); }
  // Verification, inspection, export and format verification of existing artifacts.
  ArtifactService artifact_service() const { return ArtifactService(runtime_); }
  // The browser service on this machine's Chromium (the doctor launches or attaches a browser of its
  // own for its probe).
  BrowserService browser_service() const;
  // A capture of `url` configured with the engine's profile; conflict policy "fail".
  model::Result<Capture> capture(std::string_view url) const;
  // For a command that was interrupted and closes next: kills a browser the engine launched at once, so
  // that its cancelled captures and the close need no more round trips to a busy browser; the close
  // then rolls back and deletes as usual. A remote browser is left to the orderly close.
  void kill_launched_browser() const { runtime_->backend()->kill_launched_browser(); }
  // Idempotent orderly close; every caller gets the same outcome.
  boost::asio::awaitable<model::Result<void>> close() const { return RuntimeState::close(runtime_); }
  bool is_closed() const { return !runtime_->is_open(); }

 private:
  std::shared_ptr<RuntimeState> runtime_;
};

class KestraneBuilder {
 public:
  KestraneBuilder();

  KestraneBuilder& profile(std::string name);
  KestraneBuilder& custom_profiles(std::map<std::string, model::policy::CaptureProfile> profiles);
  KestraneBuilder& browser_path(std::optional<std::filesystem::path> path);
  KestraneBuilder& remote_endpoint(std::optional<base::Url> endpoint);
  KestraneBuilder& cache_dir(const std::filesystem::path& path);
  KestraneBuilder& network_policy(model::policy::NetworkPolicy policy);
  KestraneBuilder& effective_configuration(std::vector<model::EffectiveConfigValue> values);
  KestraneBuilder& clock(std::shared_ptr<Clock> clock);
  KestraneBuilder& capture_ids(std::shared_ptr<CaptureIdGenerator> ids);
  // A ready-made backend: the runtime then neither serialises acquisitions nor recycles the browser.
  KestraneBuilder& custom_backend(std::shared_ptr<browser::BrowserBackend> backend);
  KestraneBuilder& recycle_after_jobs(std::uint32_t jobs);
  KestraneBuilder& maximum_contexts(std::uint16_t contexts);
  KestraneBuilder& browser_installation(model::BrowserInstallationPolicy policy);
  KestraneBuilder& headed(bool headed);
  KestraneBuilder& browser_source(model::BrowserSourcePolicy policy);
  // How the engine's own backend is made from its options (the Chromium backend by default).
  KestraneBuilder& backend_factory(BackendFactory factory);
  // The capture pipeline jobs run; pipeline::run_pipeline unless replaced (tests script their own).
  KestraneBuilder& pipeline(CapturePipeline pipeline);

  // Checks the settings in a fixed order and assembles the runtime record; creates nothing else.
  // Consumes the builder's settings.
  model::Result<Kestrane> build();

  // Read back by the command line's tests of its configuration.
  const std::optional<std::filesystem::path>& browser_path() const { return browser_path_; }
  const std::optional<base::Url>& remote_endpoint() const { return remote_endpoint_; }
  const std::optional<std::filesystem::path>& cache_dir() const { return cache_dir_; }
  const model::policy::NetworkPolicy& network_policy() const { return network_; }
  const std::vector<model::EffectiveConfigValue>& effective_configuration() const { return effective_; }
  std::uint16_t maximum_contexts() const { return maximum_contexts_; }
  std::uint32_t recycle_after_jobs() const { return recycle_; }
  model::BrowserInstallationPolicy browser_installation() const { return installation_; }
  bool headed() const { return headed_; }
  model::BrowserSourcePolicy browser_source() const { return source_; }

 private:
  std::string profile_ = "default";
  std::map<std::string, model::policy::CaptureProfile> custom_profiles_;
  std::optional<std::filesystem::path> browser_path_;
  std::optional<base::Url> remote_endpoint_;
  std::optional<std::filesystem::path> cache_dir_;
  model::policy::NetworkPolicy network_;
  std::vector<model::EffectiveConfigValue> effective_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<CaptureIdGenerator> ids_;
  std::shared_ptr<browser::BrowserBackend> custom_backend_;
  std::uint32_t recycle_ = 100;
  std::uint16_t maximum_contexts_ = 4;
  model::BrowserInstallationPolicy installation_ = model::BrowserInstallationPolicy::InstallManaged;
  bool headed_ = false;
  model::BrowserSourcePolicy source_ = model::BrowserSourcePolicy::Auto;
  BackendFactory backend_factory_;
  CapturePipeline pipeline_;
};

// The per-user cache directory of the application ($XDG_CACHE_HOME, else ~/.cache) joined with
// "kestrane/browsers"; absent when the platform gives none.
std::optional<std::filesystem::path> platform_browser_cache_dir();

}  // namespace kestrane::core
