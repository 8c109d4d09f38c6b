// Starting a local browser process: the throwaway profile, the command line, the supervised process
// group and the wait for the DevTools endpoint the browser publishes in its profile.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/cancellation.hpp"
#include "async/notify.hpp"
#include "base/posix/random.hpp"
#include "base/posix/unique_fd.hpp"
#include "base/url/url.hpp"
#include "chromium/launch/diagnostics.hpp"
#include "chromium/process/supervisor.hpp"
#include "model/path/portable_path.hpp"
#include "model/result.hpp"

namespace kestrane::chromium {

inline constexpr std::chrono::seconds kEndpointTimeout{20};
inline constexpr std::chrono::milliseconds kEndpointPollInterval{25};
inline constexpr std::chrono::seconds kFailedLaunchReapTimeout{5};
inline constexpr std::string_view kWebRtcPolicySwitch = "--force-webrtc-ip-handling-policy=";
inline constexpr std::string_view kEnableFeaturesSwitch = "--enable-features=";

// Chromium binds its singleton socket at "<its TMPDIR>/org.chromium.Chromium.XXXXXX/SingletonSocket"
// and aborts when that path passes the 107 bytes a Unix socket path can hold: its TMPDIR may be at
// most 62 bytes long.
inline constexpr std::size_t kUnixSocketPathLimit = 107;
inline constexpr std::size_t kBrowserSocketTail =
    std::string_view("/org.chromium.Chromium.XXXXXX/SingletonSocket").size();
inline constexpr std::size_t kLongestBrowserTempDir = kUnixSocketPathLimit - kBrowserSocketTail;
// The browser's TMPDIR is a directory directly under ours, with a name of at least one character.
inline constexpr std::size_t kLongestTempDirectory = kLongestBrowserTempDir - 2;

// A private (0700) directory "kestrane-browser-XXXXXX" in the system temporary directory
// (base/posix/temp_dir.hpp), removed with its contents when dropped. It holds the browser's user data.
// Beside it, the browser's own temporary directory: a private directory with a short random name (6
// letters and digits, fewer when the system temporary directory is so long that the browser's socket
// path would not fit), named by the profile's "tmp" link and removed with the profile. Both carry this
// process's owner mark (base/posix/owner_mark.hpp) while they live, and the browser's group watcher
// holds them as claims (claims()), so that a killed process's cleanup removes them, and what a killed
// watcher left is recognised and removed by the next create.
class ProfileDir {
 public:
  // Removes abandoned profiles (ours by their mark, their process gone) first. Fails with the
  // source's error instead of retrying a generator that does not work, and before creating anything
  // when the system temporary directory is longer than kLongestTempDirectory.
  static model::Result<ProfileDir> create(base::posix::RandomSource random_source = base::posix::system_random);
  // Removes every "kestrane-browser-XXXXXX" directory in `parent` (absolute) that this user owns,
  // that carries the owner mark and whose maker is gone, with the temporary directory its "tmp" link
  // names when that is in `parent` and abandoned too. Errors are ignored.
  static void sweep_abandoned(const std::filesystem::path& parent);
  ProfileDir(ProfileDir&& other) noexcept;
  ProfileDir& operator=(ProfileDir&& other) noexcept;
  ProfileDir(const ProfileDir&) = delete;
  ProfileDir& operator=(const ProfileDir&) = delete;
  ~ProfileDir();

  const std::filesystem::path& path() const { return path_; }
  // The browser's TMPDIR.
  const std::filesystem::path& temp_dir() const { return temp_; }
  // Both directories with the descriptors that hold their owner marks, for a cleanup watcher.
  std::vector<base::posix::OrphanCleanup::Claim> claims() const;
  // Removes both directories now (errors ignored).
  void remove();

 private:
  explicit ProfileDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  base::posix::UniqueFd mark_;  // the directory, locked while we live
  std::filesystem::path temp_;
  base::posix::UniqueFd temp_mark_;
};

// The browser's arguments (without the program), in their fixed order; "--no-sandbox" is added
// before the last two when `as_root`.
std::vector<std::string> chromium_arguments(const std::string& profile_dir,
                                            const std::vector<std::string>& extra_switches, bool headless,
                                            bool as_root);

// The endpoint from the text of a "DevToolsActivePort" file; nullopt while the file is incomplete.
model::Result<std::optional<base::Url>> parse_active_port(std::string_view text);

// Polls the profile's "DevToolsActivePort" (read on `blocking`) until it names an endpoint, the group
// has no live member left, or `timeout` passes. A notification of `woken` cuts the current poll
// interval short (the browser announces its endpoint on stderr as it writes the file). A cancelled
// `stop` ends the wait with "kestrane.browser.acquisition_cancelled".
boost::asio::awaitable<model::Result<base::Url>> wait_for_endpoint(const std::filesystem::path& profile_dir,
                                                                   const process::ProcessGroup& group,
                                                                   async::BlockingPool& blocking,
                                                                   std::chrono::milliseconds timeout = kEndpointTimeout,
                                                                   std::shared_ptr<const async::Notify> woken = nullptr,
                                                                   async::CancellationToken stop = {});

// A browser process that has published its endpoint; what the DevTools connection is made to.
// Dropping it kills the group and then deletes the profile.
struct StartedBrowser {
  ProfileDir profile;
  BrowserDiagnostics diagnostics;
  process::ProcessGroup group;
  process::Monitor monitor;
  base::Url endpoint;
};

// Steps up to the published endpoint: executable check, profile, command, spawn, wait (woken by each
// stderr line). A failure after the spawn kills the group, waits for the monitor (at most 5 s),
// attaches the kept stderr and deletes the profile; so does `stop` cancelled during the wait. File
// reads go to `blocking`, which must outlive the call.
boost::asio::awaitable<model::Result<StartedBrowser>> start_browser_process(
    const model::PortablePath& executable, const std::vector<std::string>& extra_switches, bool headless,
    async::BlockingPool& blocking, std::chrono::milliseconds endpoint_timeout = kEndpointTimeout,
    async::CancellationToken stop = {});

// Kills the group, waits for its monitor (bounded) and attaches the kept stderr to `error`: the
// clean-up of a launch that failed after its process started.
boost::asio::awaitable<model::KestraneError> abandon_started_browser(StartedBrowser& browser,
                                                                     model::KestraneError error);

}  // namespace kestrane::chromium
