#include "testing/chromium.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace kestrane::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

std::vector<std::string> chromium_base_flags(const std::filesystem::path& profile_dir) {
  std::vector<std::string> flags = {
      "--headless",
      "--user-data-dir=" + profile_dir.string(),
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
  };
  if (running_as_root()) flags.push_back("--no-sandbox");
  return flags;
}

std::optional<DevToolsActivePort> parse_devtools_active_port(std::string_view text) {
  auto newline = text.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view port_text = text.substr(0, newline);
  std::string_view path = text.substr(newline + 1);
  if (auto end = path.find_first_of("\r\n"); end != std::string_view::npos) {
    // Anything after the second line must be blank.
    if (path.find_first_not_of("\r\n", end) != std::string_view::npos) return std::nullopt;
    path = path.substr(0, end);
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  constexpr std::string_view kPrefix = "/devtools/browser/";
  if (path.size() <= kPrefix.size() || path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  for (char c : path.substr(kPrefix.size())) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return std::nullopt;
  }
  return DevToolsActivePort{static_cast<std::uint16_t>(value), std::string(path)};
}

base::Result<std::unique_ptr<Chromium>, std::string> Chromium::launch(const ChromiumOptions& options) {
  std::unique_ptr<Chromium> browser(new Chromium());
  browser->dir_ = std::make_unique<TempDir>("kestrane-chromium-");
  browser->profile_ = browser->dir_->path() / "profile";
  browser->log_ = browser->dir_->path() / "chromium.log";
  if (::mkdir(browser->profile_.c_str(), 0700) != 0) {
    return base::err("cannot create profile " + browser->profile_.string() + ": " + std::strerror(errno));
  }

  std::vector<std::string> argv = {options.executable};
  for (auto& flag : chromium_base_flags(browser->profile_)) argv.push_back(std::move(flag));
  argv.push_back("--remote-debugging-port=0");
  argv.insert(argv.end(), options.extra_flags.begin(), options.extra_flags.end());
  argv.push_back("about:blank");

  int log_fd = ::open(browser->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) return base::err("cannot create " + browser->log_.string() + ": " + std::strerror(errno));
  auto spawned = ProcessGroup::spawn(argv, log_fd, log_fd);
  ::close(log_fd);
  if (!spawned) return base::err(std::move(spawned).error());
  browser->process_ = std::move(spawned).value();

  // Chromium writes the file in one go once DevTools listens; poll it, and give up if the browser dies.
  const auto port_file = browser->profile_ / "DevToolsActivePort";
  const auto deadline = Clock::now() + options.startup_timeout;
  for (;;) {
    if (auto text = read_small_file(port_file)) {
      if (auto endpoint = parse_devtools_active_port(*text)) {
        browser->endpoint_ = std::move(*endpoint);
        return browser;
      }
    }
    if (auto status = browser->process_.poll()) {
      std::string message = "chromium exited (" + describe_wait_status(*status) +
                            ") before DevTools was ready; log:\n" + browser->log_tail();
      browser->shutdown();
      return base::err(std::move(message));
    }
    if (Clock::now() >= deadline) {
      std::string message = "chromium did not report its DevTools port within " +
                            std::to_string(options.startup_timeout.count()) + " ms; log:\n" + browser->log_tail();
      browser->shutdown();
      return base::err(std::move(message));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Chromium::~Chromium() { shutdown(); }

std::string Chromium::websocket_url() const {
  return "ws://127.0.0.1:" + std::to_string(endpoint_.port) + endpoint_.browser_path;
}

std::string Chromium::log_tail(std::size_t max_bytes) const { return file_tail(log_.string(), max_bytes); }

void Chromium::shutdown() {
  process_.terminate();
  dir_.reset();
}

void ChromiumTest::SetUp() {
  auto launched = Chromium::launch(chromium_options());
  ASSERT_TRUE(launched) << launched.error();
  browser_ = std::move(launched).value();
}

void ChromiumTest::TearDown() {
  if (!browser_) return;
  if (HasFailure()) std::cerr << "--- chromium log (tail) ---\n" << browser_->log_tail() << "\n---\n";
  browser_->shutdown();
  browser_.reset();
}

}  // namespace kestrane::testing
