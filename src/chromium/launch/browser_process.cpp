#include "chromium/launch/browser_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "base/posix/error.hpp"
#include "base/posix/owner_mark.hpp"
#include "base/posix/temp_dir.hpp"
#include "base/utf8.hpp"
#include "browser/interfaces.hpp"

namespace kestrane::chromium {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::KestraneError;

namespace {

constexpr int kMaxNameAttempts = 65536;

KestraneError profile_error(std::string io_error) {
  return KestraneError("kestrane.browser.profile", "failed to create an ephemeral browser profile: " + io_error);
}

// The whole file as text; nullopt when it cannot be read or is not UTF-8.
std::optional<std::string> read_small_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    break;
  }
  if (!base::is_utf8(out)) return std::nullopt;
  return out;
}

// The WebRTC IP-handling launch switch does not reach headless renderers; the profile preference
// does, and browser contexts created over DevTools inherit it. Without it WebRTC sends UDP (STUN)
// straight past the context's proxy.
constexpr std::string_view kDefaultPreferences = R"({"webrtc":{"ip_handling_policy":"disable_non_proxied_udp"}})";

model::Result<void> write_default_preferences(const fs::path& profile) {
  const fs::path dir = profile / "Default";
  if (::mkdir(dir.c_str(), 0700) != 0) return base::err(profile_error(base::posix::os_error_text(errno)));
  const fs::path file = dir / "Preferences";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::err(profile_error(base::posix::os_error_text(errno)));
  std::string_view rest = kDefaultPreferences;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return base::err(profile_error(base::posix::os_error_text(error)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

// ---- profile ----

namespace {

constexpr std::string_view kProfilePrefix = "kestrane-browser-";
constexpr std::size_t kRandomNameLength = 6;
constexpr std::string_view kTempLink = "tmp";

bool is_random_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool is_profile_name(std::string_view name) {
  return name.starts_with(kProfilePrefix) && name.size() == kProfilePrefix.size() + kRandomNameLength &&
         is_random_name(name.substr(kProfilePrefix.size()));
}

// The temporary directory an abandoned profile's link names, when it is a name of ours in `parent`.
std::optional<std::string> linked_temp_name(const fs::path& profile, const fs::path& parent) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(profile / kTempLink, ec);
  if (ec) return std::nullopt;
  const std::string name = target.filename().native();
  if (name.empty() || name.size() > kRandomNameLength || !is_random_name(name)) return std::nullopt;
  if (target != parent / name) return std::nullopt;
  return name;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  // A process that was just killed may still add a file while we delete: one more pass.
  for (int pass = 0; pass < 2; ++pass) {
    fs::remove_all(path, ec);
    if (!ec) break;
  }
}

// A private directory with a random name of `length` characters in `parent`, marked as ours.
model::Result<std::pair<fs::path, base::posix::UniqueFd>> make_marked_dir(const fs::path& parent,
                                                                          std::string_view prefix, std::size_t length,
                                                                          base::posix::RandomSource random_source) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto suffix = base::posix::random_name(length, base::posix::kNameAlphabet, random_source);
    if (!suffix) return base::err(profile_error(base::posix::os_error_text(suffix.error())));
    fs::path candidate = parent / (std::string(prefix) + *suffix);
    // Private from the start: the profile will hold cookies and cached pages.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      base::posix::UniqueFd mark(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!mark) {
        const int error = errno;
        std::error_code ignored;
        fs::remove(candidate, ignored);
        return base::err(profile_error(base::posix::os_error_text(error)));
      }
      // Without the mark (a file system without user attributes) the directory still works; only a
      // leftover of a killed run could not be recognised later.
      (void)base::posix::mark_owned(mark.get());
      return std::pair{std::move(candidate), std::move(mark)};
    }
    if (errno != EEXIST) return base::err(profile_error(base::posix::temporary_creation_error(parent, errno)));
  }
  return base::err(profile_error(base::posix::temporary_names_exhausted(parent)));
}

}  // namespace

void ProfileDir::sweep_abandoned(const fs::path& parent) {
  // An abandoned profile's temporary directory goes first, while the profile's lock is held.
  base::posix::sweep_abandoned_directories(parent, is_profile_name, [&parent](const std::string& profile) {
    if (auto temp = linked_temp_name(profile, parent)) (void)base::posix::remove_abandoned_directory(parent, *temp);
  });
}

model::Result<ProfileDir> ProfileDir::create(base::posix::RandomSource random_source) {
  auto directory = base::posix::temporary_directory();
  if (!directory) return base::err(profile_error(directory.error().message));
  const fs::path base = *directory;
  // The browser's temporary directory gets the longest name that keeps its socket path in bounds.
  const std::size_t prefix = (base / "").native().size();
  if (prefix + 1 > kLongestBrowserTempDir) {
    return base::err(profile_error(
        "TMPDIR `" + base::utf8_decode_lossy(base.native()) + "` is " + std::to_string(prefix - 1) +
        " bytes long: the browser's socket path inside it would pass the " + std::to_string(kUnixSocketPathLimit) +
        "-byte limit of a Unix socket path; set TMPDIR to a directory of at most " +
        std::to_string(kLongestTempDirectory) + " bytes"));
  }
  const std::size_t temp_name_length = std::min(kRandomNameLength, kLongestBrowserTempDir - prefix);
  sweep_abandoned(base);

  KESTRANE_TRY_ASSIGN(auto made, make_marked_dir(base, kProfilePrefix, kRandomNameLength, random_source));
  ProfileDir profile(std::move(made.first));
  profile.mark_ = std::move(made.second);
  KESTRANE_TRY_ASSIGN(auto temp, make_marked_dir(base, "", temp_name_length, random_source));
  profile.temp_ = std::move(temp.first);
  profile.temp_mark_ = std::move(temp.second);
  // The link lets a sweep find the temporary directory of a profile whose process was killed.
  if (::symlink(profile.temp_.c_str(), (profile.path() / kTempLink).c_str()) != 0) {
    return base::err(profile_error(base::posix::os_error_text(errno)));
  }
  if (auto written = write_default_preferences(profile.path()); !written) return base::err(std::move(written).error());
  return profile;
}

std::vector<base::posix::OrphanCleanup::Claim> ProfileDir::claims() const {
  // The temporary directory first, as remove() takes them.
  return {{temp_.native(), temp_mark_.get()}, {path_.native(), mark_.get()}};
}

ProfileDir::ProfileDir(ProfileDir&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())),
      mark_(std::move(other.mark_)),
      temp_(std::exchange(other.temp_, fs::path())),
      temp_mark_(std::move(other.temp_mark_)) {}

ProfileDir& ProfileDir::operator=(ProfileDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, fs::path());
    mark_ = std::move(other.mark_);
    temp_ = std::exchange(other.temp_, fs::path());
    temp_mark_ = std::move(other.temp_mark_);
  }
  return *this;
}

ProfileDir::~ProfileDir() { remove(); }

void ProfileDir::remove() {
  // The temporary directory first: while the profile's link is there a sweep can still find it.
  if (!temp_.empty()) remove_tree(temp_);
  temp_.clear();
  temp_mark_.reset();
  if (!path_.empty()) remove_tree(path_);
  path_.clear();
  mark_.reset();
}

// ---- command line ----

std::vector<std::string> chromium_arguments(const std::string& profile_dir,
                                            const std::vector<std::string>& extra_switches, bool headless,
                                            bool as_root) {
  std::vector<std::string> args = {
      "--remote-debugging-address=127.0.0.1",
      "--remote-debugging-port=0",
      "--user-data-dir=" + profile_dir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-quic",
      "--disable-sync",
      "--disable-features=MediaRouter,Translate",
      // Every cross-origin frame, same-site ones included, gets a process and so a target of its own:
      // the collector cannot read such a frame from its parent, only through its own target.
      std::string(kEnableFeaturesSwitch) + "StrictOriginIsolation",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
  };
  const auto enabled_features =
      static_cast<std::size_t>(std::find_if(args.begin(), args.end(),
                                            [](const std::string& a) { return a.starts_with(kEnableFeaturesSwitch); }) -
                               args.begin());
  if (headless) args.emplace_back("--headless=new");
  for (const auto& s : extra_switches) {
    // The WebRTC policy is fixed below; a caller's value must not weaken it.
    if (std::string_view(s).starts_with(kWebRtcPolicySwitch)) continue;
    // Chromium honours only the last list of enabled features: a caller's list joins ours.
    if (std::string_view(s).starts_with(kEnableFeaturesSwitch)) {
      const std::string_view features = std::string_view(s).substr(kEnableFeaturesSwitch.size());
      if (!features.empty()) (args[enabled_features] += ',') += features;
      continue;
    }
    args.push_back(s);
  }
  // Chromium refuses to run as root with its sandbox on.
  if (as_root) args.emplace_back("--no-sandbox");
  args.emplace_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
  args.emplace_back("about:blank");
  return args;
}

// ---- endpoint ----

model::Result<std::optional<base::Url>> parse_active_port(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 2) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  if (lines.size() < 2) return std::optional<base::Url>();

  std::string_view port_text = lines[0];
  auto port_error = [](const char* why) {
    return base::err(KestraneError("kestrane.browser.devtools_port",
                                   std::string("Chromium published an invalid DevTools port: ") + why));
  };
  if (port_text.empty()) return port_error("cannot parse integer from empty string");
  std::string_view digits = port_text.front() == '+' ? port_text.substr(1) : port_text;
  if (digits.empty()) return port_error("invalid digit found in string");
  std::uint32_t port = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return port_error("invalid digit found in string");
    if (!too_large) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) too_large = true;
    }
  }
  if (too_large) return port_error("number too large to fit in target type");

  std::string_view path = lines[1];
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/" + std::string(path);
  auto parsed = base::Url::parse(url);
  if (!parsed) {
    return base::err(
        KestraneError("kestrane.browser.devtools_url",
                      "Chromium published an invalid DevTools endpoint: " + base::url_error_message(parsed.error())));
  }
  return std::optional<base::Url>(std::move(*parsed));
}

asio::awaitable<model::Result<base::Url>> wait_for_endpoint(
    const fs::path& profile_dir, const process::ProcessGroup& group, async::BlockingPool& blocking,
    std::chrono::milliseconds timeout, std::shared_ptr<const async::Notify> woken, async::CancellationToken stop) {
  const fs::path file = profile_dir / "DevToolsActivePort";
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (stop.is_cancelled()) co_return base::err(browser::acquisition_cancelled_error());
    if (group.live_members().empty()) {
      co_return base::err(KestraneError("kestrane.browser.launch", "Chromium exited during startup"));
    }
    // Registered before the read: a line that comes while the file is read still wakes the next wait.
    std::optional<async::Notified> ticket;
    if (woken) ticket.emplace(woken->register_waiter());
    // The runtime's threads never touch the file system.
    auto read = [file] { return read_small_text_file(file); };
    auto text_read = co_await blocking.run(std::move(read));
    if (!text_read) {
      co_return base::err(
          KestraneError("kestrane.internal.panic", "reading the DevTools endpoint: " + text_read.error().to_string()));
    }
    if (auto& text = *text_read) {
      auto parsed = parse_active_port(*text);
      if (!parsed) co_return base::err(std::move(parsed).error());
      if (*parsed) co_return std::move(**parsed);
    }
    if (std::chrono::steady_clock::now() - start >= timeout) {
      co_return base::err(
          KestraneError("kestrane.browser.launch_timeout", "Chromium did not publish its DevTools endpoint"));
    }
    if (ticket) {
      auto line = ticket->wait();
      (void)co_await async::with_timeout(kEndpointPollInterval, async::race_cancel(stop, std::move(line)));
    } else {
      (void)co_await async::race_cancel(stop, async::sleep_for(kEndpointPollInterval));
    }
  }
}

// ---- start ----

asio::awaitable<KestraneError> abandon_started_browser(StartedBrowser& browser, KestraneError error) {
  (void)browser.group.signal(SIGKILL);
  (void)co_await browser.monitor.wait_for(kFailedLaunchReapTimeout);
  co_return with_browser_diagnostics(std::move(error), browser.diagnostics);
}

asio::awaitable<model::Result<StartedBrowser>> start_browser_process(const model::PortablePath& executable,
                                                                     const std::vector<std::string>& extra_switches,
                                                                     bool headless, async::BlockingPool& blocking,
                                                                     std::chrono::milliseconds endpoint_timeout,
                                                                     async::CancellationToken stop) {
  struct stat st {};
  if (::stat(executable.str().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    co_return base::err(
        KestraneError("kestrane.browser.executable", "browser executable `" + executable.str() + "` is unavailable"));
  }
  KESTRANE_CO_TRY_ASSIGN(ProfileDir profile, ProfileDir::create());
  BrowserDiagnostics diagnostics;
  std::string profile_text = base::utf8_decode_lossy(profile.path().native());

  process::Command command;
  command.program = executable.str();
  command.args = chromium_arguments(profile.path().native(), extra_switches, headless, ::geteuid() == 0);
  // Every line wakes the endpoint wait: the browser announces its endpoint as it writes the file.
  auto output = std::make_shared<async::Notify>();
  command.stderr_line = [diagnostics, profile_text, output](std::string line) {
    diagnostics.push(redact_stderr_line(line, profile_text));
    output->notify_waiters();
  };
  // The browser's own temporary files (org.chromium.Chromium.*) go into the profile's temporary
  // directory, so that a browser killed before it could clean up leaves nothing once that is deleted.
  command.environment = {{"TMPDIR", profile.temp_dir().native()}};

  process::GroupOptions options;
  options.shutdown_timeout = std::chrono::seconds(5);
  options.escalate_to_kill = true;
  // Should this process be killed outright, the browser goes with it and so does its profile.
  options.orphan_cleanup = profile.claims();
  auto spawned = process::SpawnedGroup::spawn(co_await asio::this_coro::executor, std::move(command), options);
  if (!spawned) co_return base::err(process_error("kestrane.browser.launch", "launch Chromium", spawned.error()));

  auto endpoint =
      co_await wait_for_endpoint(profile.path(), spawned->group, blocking, endpoint_timeout, output, std::move(stop));
  StartedBrowser browser{std::move(profile), diagnostics, std::move(spawned->group), spawned->monitor,
                         endpoint ? std::move(*endpoint) : base::Url()};
  if (!endpoint) {
    KestraneError error = co_await abandon_started_browser(browser, std::move(endpoint).error());
    co_return base::err(std::move(error));
  }
  co_return browser;
}

}  // namespace kestrane::chromium
