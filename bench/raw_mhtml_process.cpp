// The baseline of the whole-process capture benchmark: what Chromium itself needs to save a page, as
// one process over bare DevTools. Launch headless Chromium with a fresh profile, wait for its endpoint,
// connect, open a context, page and flat session, navigate to the load event, Page.captureSnapshot as
// MHTML into OUT, close the browser. Prints one JSON line of stage times in milliseconds.
//
//   kestrane_raw_mhtml_process URL OUT
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/json/value.hpp"
#include "chromium/transport/client.hpp"
#include "testing/chromium.hpp"
#include "testing/run_awaitable.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = kestrane::base::json;
using kestrane::chromium::CdpClient;
using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Stages {
  double launch = 0, connect = 0, page = 0, load = 0, snapshot = 0, close = 0;
  std::string failure;
};

asio::awaitable<void> drive(std::string endpoint, std::string url, std::string out, Stages& stages,
                            Clock::time_point& t) {
  auto connected = co_await CdpClient::connect(endpoint);
  if (!connected) {
    stages.failure = connected.error().to_string();
    co_return;
  }
  CdpClient c = std::move(connected).value();
  auto now = Clock::now();
  stages.connect = ms(t, now);
  t = now;
  json::Value context_params = json::Object{{"disposeOnDetach", true}};
  auto context = co_await c.command("Target.createBrowserContext", std::move(context_params), std::nullopt);
  if (!context) {
    stages.failure = context.error().to_string();
    co_return;
  }
  std::string context_id = *context.value()["browserContextId"].as_string();
  json::Value target_params = json::Object{{"url", "about:blank"}, {"browserContextId", context_id}};
  auto target = co_await c.command("Target.createTarget", std::move(target_params), std::nullopt);
  if (!target) {
    stages.failure = target.error().to_string();
    co_return;
  }
  json::Value attach_params = json::Object{{"targetId", *target.value()["targetId"].as_string()}, {"flatten", true}};
  auto attached = co_await c.command("Target.attachToTarget", std::move(attach_params), std::nullopt);
  if (!attached) {
    stages.failure = attached.error().to_string();
    co_return;
  }
  std::string session = *attached.value()["sessionId"].as_string();
  kestrane::chromium::PageEvents events = c.page_events(session);
  kestrane::chromium::CdpEventReceiver inbox = events.channels().navigation.subscribe();
  json::Value none = json::Object{};
  (void)co_await c.command("Page.enable", std::move(none), session);
  now = Clock::now();
  stages.page = ms(t, now);
  t = now;
  json::Value navigate_params = json::Object{{"url", url}};
  auto navigated = co_await c.command("Page.navigate", std::move(navigate_params), session);
  if (!navigated) {
    stages.failure = navigated.error().to_string();
    co_return;
  }
  for (;;) {
    auto event = co_await inbox.recv();
    if (!event) {
      stages.failure = "event stream ended";
      co_return;
    }
    if (event.value().method_name() == "Page.loadEventFired") break;
  }
  now = Clock::now();
  stages.load = ms(t, now);
  t = now;
  json::Value snapshot_params = json::Object{{"format", "mhtml"}};
  auto snapshot = co_await c.command("Page.captureSnapshot", std::move(snapshot_params), session);
  if (!snapshot || !snapshot.value()["data"].as_string()) {
    stages.failure = snapshot ? "no snapshot data" : snapshot.error().to_string();
    co_return;
  }
  std::ofstream(out, std::ios::binary) << *snapshot.value()["data"].as_string();
  now = Clock::now();
  stages.snapshot = ms(t, now);
  t = now;
  json::Value close_params = json::Object{};
  (void)co_await c.command("Browser.close", std::move(close_params), std::nullopt);
  (void)co_await c.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL OUT\n", argv[0]);
    return 2;
  }
  const auto start = Clock::now();
  auto t = start;
  Stages stages;
  char pattern[] = "/tmp/raw-mhtml-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path profile(pattern);
  std::vector<std::string> args = {kestrane::testing::kChromiumExecutable,
                                   "--headless=new",
                                   "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + profile.string(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update"};
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv_c[0], &actions, nullptr, argv_c.data(), environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);

  // The endpoint file, looked at every 2 ms.
  std::string endpoint;
  for (int i = 0; i < 15000 && endpoint.empty(); ++i) {
    std::ifstream in(profile / "DevToolsActivePort");
    std::string port, path;
    if (in && std::getline(in, port) && std::getline(in, path) && !port.empty()) {
      endpoint = "ws://127.0.0.1:" + port + path;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (endpoint.empty()) {
    stages.failure = "no endpoint";
  } else {
    auto now = Clock::now();
    stages.launch = ms(t, now);
    t = now;
    asio::io_context io;
    kestrane::testing::run_awaitable(io, drive(endpoint, argv[1], argv[2], stages, t));
  }
  if (!stages.failure.empty()) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(profile, ec);
  auto end = Clock::now();
  stages.close = ms(t, end);
  if (!stages.failure.empty()) {
    std::fprintf(stderr, "%s\n", stages.failure.c_str());
    return 1;
  }
  std::printf(
      "{\"launch\":%.1f,\"connect\":%.1f,\"page\":%.1f,\"load\":%.1f,\"snapshot\":%.1f,\"close\":%.1f,\"total\":%.1f}"
      "\n",
      stages.launch, stages.connect, stages.page, stages.load, stages.snapshot, stages.close, ms(start, end));
  return 0;
}
