// Browser discovery: which Chromium-family browsers this machine can run (an explicit executable,
// the installed managed builds, the system locations and PATH), each checked by a version probe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "browser/records.hpp"
#include "model/browser/browser_info.hpp"
#include "model/error/error.hpp"
#include "model/path/portable_path.hpp"
#include "model/result.hpp"

namespace kestrane::chromium {

inline constexpr std::uint32_t kMinimumBrowserMajor = 120;
inline constexpr std::size_t kVersionProbeMaxBytes = 4096;
inline constexpr std::chrono::seconds kVersionProbeTimeout{5};
// The most the version probe's limit grows to on a loaded machine: the launch's own endpoint wait.
inline constexpr std::chrono::seconds kVersionProbeLoadedTimeout{20};

struct VersionOutput {
  model::BrowserProduct product;
  std::string version;
};

// The product by prefix ("Google Chrome", "Chromium", "Microsoft Edge") and the first word that
// begins with an ASCII digit; nullopt when either is missing.
std::optional<VersionOutput> parse_version_output(std::string_view text);

// "kestrane.browser.incompatible" with `message`.
model::KestraneError browser_error(std::string message);

// The version probe's time limit: 5 s, stretched by the run queue per CPU (the 1-minute load average
// over the online CPUs) when that is above 1, at most 20 s. A browser's --version is a chain of
// process starts (Debian's wrapper script runs a dozen) that a loaded machine slows several times;
// a fixed 5 s failed sound browsers there, while a hung executable stays bounded.
std::chrono::milliseconds version_probe_time_limit(double load_average, unsigned online_cpus);

// Runs `path --version` (at most the limit above, 4096 bytes of output) and checks the answer.
boost::asio::awaitable<model::Result<model::BrowserInfo>> run_version_probe(model::PortablePath path,
                                                                            model::BrowserSource source);

// `run_version_probe`, run once per executable identity in this process: a success is reused while
// the file at `path` (symbolic links followed) keeps its device, inode, size, modification and
// change times. Failures are never reused.
// Thread safety: may be called from any thread.
boost::asio::awaitable<model::Result<model::BrowserInfo>> probe(model::PortablePath path, model::BrowserSource source);

// Where system browsers are looked for: fixed absolute paths (listed whether or not they exist)
// and executable names looked up on PATH.
struct SystemLocations {
  std::vector<std::string> fixed_paths;
  std::vector<std::string> path_names;

  // The usual Linux install locations of Chrome, Chromium and Edge.
  static SystemLocations platform();
};

// The fixed paths, then for each name the first regular file found in an absolute PATH entry
// (empty and relative entries are ignored, so nothing is found relative to the working
// directory); each path once.
std::vector<model::PortablePath> system_candidate_paths(const SystemLocations& locations);

// The managed builds installed in a cache directory, already probed, highest revision first.
class InstalledManagedBrowsers {
 public:
  virtual ~InstalledManagedBrowsers() = default;
  virtual boost::asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> installed(
      const model::PortablePath& cache_dir) = 0;
};

using DiscoveryResult = browser::DiscoveryResult;

// How discovery probes a candidate path: `probe`, or a caller's step around it.
using Prober =
    std::function<boost::asio::awaitable<model::Result<model::BrowserInfo>>(model::PortablePath, model::BrowserSource)>;

// The port's discovery settings, and where this platform's system browsers are.
struct ChromiumDiscovery : browser::DiscoverySettings {
  SystemLocations system_locations = SystemLocations::platform();

  // The settings with this platform's system locations.
  static ChromiumDiscovery from(const browser::DiscoverySettings& settings) {
    ChromiumDiscovery discovery;
    static_cast<browser::DiscoverySettings&>(discovery) = settings;
    return discovery;
  }

  // Never fails as a whole: every failure is collected in `errors`. `managed` lists the cache's
  // builds; without it the managed step is skipped.
  boost::asio::awaitable<DiscoveryResult> discover(InstalledManagedBrowsers* managed) const;

  // The browser `discover` selects, found the same way but stopping at the first candidate: the
  // same probes, in the same order, up to it (all of them, and every error, when none is usable).
  // Each path is probed through `prober`.
  boost::asio::awaitable<DiscoveryResult> discover_first(InstalledManagedBrowsers* managed, const Prober& prober) const;

 private:
  boost::asio::awaitable<DiscoveryResult> run(InstalledManagedBrowsers* managed, const Prober& prober,
                                              bool first_only) const;
};

}  // namespace kestrane::chromium
