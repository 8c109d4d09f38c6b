// The whole capture as a user runs it, beside what Chromium itself needs to save the same page. A local
// site serves five pages (one paragraph; a 200 KB documentation page; 200 images and 20 stylesheets;
// 3 cross-site frames; a 5 MB DOM). In interleaved rounds (BENCH_ROUNDS, default 10), each
// page is captured by: the `kestrane capture` process under the default profile and with
// `--wait-until load --verification static`; the same two requests through the engine API (a fresh
// engine, so a fresh browser, each time); and the raw-DevTools MHTML process (kestrane_raw_mhtml_process:
// launch, load, Page.captureSnapshot, close). Prints the medians, the per-stage ratios against the raw
// process and, for the 5 MB page, the peak RSS of kestrane and of its browser (sampled every 20 ms).
// BENCH_PAGES and BENCH_VARIANTS (comma-separated subsets of the page and variant
// names) narrow the run. (kestrane refuses unknown KESTRANE_ variables, hence the names.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "core/capture_service/job.hpp"
#include "core/engine/kestrane.hpp"
#include "engine_bench_support.hpp"
#include "image_page_support.hpp"
#include "model/policy/profile.hpp"
#include "skip.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

// Handed to posix_spawn so each child process starts with this benchmark's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace core = kestrane::core;
namespace model = kestrane::model;
using Clock = std::chrono::steady_clock;
using Stages = std::map<std::string, double>;  // stage name -> ms ("wall" is the process's own)

// Uses fractional milliseconds, so times under one millisecond are kept rather than truncated.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using kestrane::bench::tiny_png;

// Builds the local site: it starts the server, then registers every page and asset, and fills
// `pages` last. If the server cannot start, `failure` holds its message, `pages` stays empty, and
// the benchmark skips.
struct Site {
  kestrane::testing::HttpServer server;
  std::vector<std::pair<std::string, std::string>> pages;  // name, URL
  std::string failure;

  Site() {
    if (auto started = server.start(); !started) {
      failure = started.error();
      return;
    }
    server.serve("/paragraph.html", "<!doctype html><title>paragraph</title><p>One paragraph of plain text.</p>");

    std::string doc =
        "<!doctype html><html><head><meta charset=utf-8><title>docs</title>"
        "<link rel=stylesheet href=/doc.css></head><body><nav>contents</nav><main>";
    server.serve("/doc.css", "body{font:16px/1.5 serif;max-width:60em}pre{background:#eee}", "text/css");
    // Adds sections until the page reaches 200 KiB; each section has a heading, 60 words and a
    // code block. Only the first 8 sections carry a 16x16 image, seeded from 1000 upward so they
    // differ from the image page's seeds 0 to 199.
    for (int i = 0; doc.size() < 200 * 1024; ++i) {
      if (i < 8) {
        doc += "<img src=/d" + std::to_string(i) + ".png width=16 height=16>";
        server.serve("/d" + std::to_string(i) + ".png", tiny_png(1000 + i), "image/png");
      }
      doc += "<h2 id=s" + std::to_string(i) + ">Section " + std::to_string(i) + "</h2><p>";
      for (int w = 0; w < 60; ++w) doc += "word" + std::to_string(w) + " ";
      doc += "</p><pre><code>int main() { return " + std::to_string(i) + "; }</code></pre>";
    }
    doc += "</main></body></html>";
    server.serve("/doc.html", doc);

    std::string images = "<!doctype html><html><head><meta charset=utf-8><title>images</title>";
    // Each of the 20 stylesheets holds one rule, with a distinct colour built from 100 + i.
    for (int i = 0; i < 20; ++i) {
      images += "<link rel=stylesheet href=/s" + std::to_string(i) + ".css>";
      server.serve("/s" + std::to_string(i) + ".css",
                   ".c" + std::to_string(i) + "{color:#" + std::to_string(100 + i) + "}", "text/css");
    }
    images += "</head><body>";
    // Each of the 200 images gets its own seed, so each URL serves a different body.
    for (int i = 0; i < 200; ++i) {
      images += "<img src=/i" + std::to_string(i) + ".png width=4 height=4>";
      server.serve("/i" + std::to_string(i) + ".png", tiny_png(i), "image/png");
    }
    server.serve("/images.html", images + "</body></html>");

    std::string frames = "<!doctype html><title>frames</title><p>three frames from another site</p>";
    for (int f = 0; f < 3; ++f) {
      // The frames come from the same server, but their URLs are built with the host name
      // localhost passed to `url`.
      frames += "<iframe src=\"" + server.url("/frame" + std::to_string(f) + ".html", "localhost") +
                "\" width=200 height=80></iframe>";
      server.serve("/frame" + std::to_string(f) + ".html", "<!doctype html><p>frame " + std::to_string(f) + "</p>");
    }
    server.serve("/frames.html", frames);

    std::string big = "<!doctype html><title>big</title><body>";
    // Appends rows of about 70 bytes until the body passes 5 MiB, which is tens of thousands of
    // divs.
    for (int i = 0; big.size() < 5 * 1024 * 1024; ++i) {
      big += "<div class=r><span>row " + std::to_string(i) + "</span> some text in a row of a long page</div>";
    }
    server.serve("/big.html", big + "</body>");

    // This fixed order is the order in which the pages are captured within each round.
    for (const char* name : {"paragraph", "doc", "images", "frames", "big"}) {
      pages.emplace_back(name, server.url("/" + std::string(name) + ".html"));
    }
  }
};

// `status` stays -1 when the pipe or spawn fails, so callers see a failure. Both peak fields stay
// 0 unless sampling was requested.
struct ProcessRun {
  int status = -1;
  std::string out;
  double wall_ms = 0;
  // The kernel's high-water mark of resident memory, in kB, read from /proc/<pid>/status.
  double own_peak_kb = 0;          // the process's VmHWM
  double descendants_peak_kb = 0;  // the largest sum of its descendants' RSS seen
};

// The parent of each process, from /proc.
std::map<pid_t, pid_t> parents() {
  // Maps each pid to its parent pid, built from every /proc entry whose name is all digits.
  std::map<pid_t, pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can exit between the listing and the open; an empty read skips it.
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // ends it. Two characters later come the state letter and the parent pid: for "123 (cat) S 1
    // ...", rest is "S 1 ..." and the parent is 1.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

// Returns the number on the first line that starts with "key:"; atof skips the leading spaces, so
// "VmRSS:   1234 kB" gives 1234. It returns 0 when the process is gone or the key is absent.
double status_kb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Runs argv, output to a pipe read to its end; `sample` watches memory every 20 ms.
ProcessRun run_process(const std::vector<std::string>& args, bool sample) {
  ProcessRun run;
  int fds[2];
  // Both ends are close-on-exec, so the child inherits only the copies that dup2 places on
  // descriptors 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);  // a failure's message joins the output
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The clock starts before the spawn, so the wall time includes starting the process.
  const auto start = Clock::now();
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return run;
  }
  std::atomic<bool> done{false};
  std::thread sampler;
  if (sample) {
    // The sampler runs until `done` is set. Each pass records the process's VmHWM, then sums the
    // VmRSS of every process whose chain of parents reaches `pid`.
    sampler = std::thread([&] {
      while (!done.load()) {
        run.own_peak_kb = std::max(run.own_peak_kb, status_kb(pid, "VmHWM"));
        auto tree = parents();
        double sum = 0;
        for (const auto& [child, parent] : tree) {
          // Walks upward until it reaches pid 1 or a parent missing from the map. Example: if
          // child 300 has parent 250 and 250's parent is `pid`, then 300 is counted. `pid` itself
          // is never counted, because its own chain leads through this benchmark's process.
          for (pid_t p = parent; p > 1; p = tree.count(p) ? tree[p] : 0) {
            if (p == pid) {
              sum += status_kb(child, "VmRSS");
              break;
            }
          }
        }
        run.descendants_peak_kb = std::max(run.descendants_peak_kb, sum);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &run.status, 0);
  run.wall_ms = ms_since(start);
  // `done` is set only after waitpid, so sampling covers the whole life of the process. The join
  // must happen before returning, because the thread writes into `run` and reads `pid`, both on
  // this stack.
  done = true;
  if (sampler.joinable()) sampler.join();
  return run;
}

// The numbers of "key":number pairs in the object that follows `anchor` (flat objects only).
Stages numbers_after(const std::string& text, const std::string& anchor) {
  Stages out;
  auto at = text.find(anchor);
  if (at == std::string::npos) return out;
  auto end = text.find('}', at);
  std::string body = text.substr(at + anchor.size(), end - at - anchor.size());
  std::size_t pos = 0;
  while ((pos = body.find('"', pos)) != std::string::npos) {
    auto close = body.find('"', pos + 1);
    auto colon = body.find(':', close);
    out[body.substr(pos + 1, close - pos - 1)] = std::atof(body.c_str() + colon + 1);
    // The body ends before '}', so after the last key no separator is found and the loop stops.
    pos = body.find_first_of(",}", colon);
    if (pos == std::string::npos) break;
  }
  return out;
}

// With `fast`, the request matches the CLI's `--wait-until load --verification static` variant.
model::request::CaptureRequest api_request(const std::string& url, bool fast) {
  model::request::CaptureRequest request = kestrane::bench::local_default_request(url);
  if (fast) {
    request.readiness.mode = model::policy::ReadinessMode::Load;
    request.verification = model::policy::VerificationMode::Static;
  }
  return request;
}

// Takes the service by value, so it lives in the coroutine frame for the whole capture. A failed
// start becomes an error result instead of being awaited.
asio::awaitable<core::CaptureResult> capture_once(core::CaptureService service,
                                                  model::request::CaptureRequest request) {
  auto job = co_await service.start(std::move(request));
  if (!job) co_return kestrane::base::err(job.error());
  co_return co_await job->result();
}

// Converts each timing field to a double under the stage names the report looks up, so API and CLI
// samples share the same keys.
Stages timings_of(const model::CaptureTimings& t) {
  return {{"total", static_cast<double>(t.total)},         {"validation", static_cast<double>(t.validation)},
          {"browser", static_cast<double>(t.browser)},     {"navigation", static_cast<double>(t.navigation)},
          {"readiness", static_cast<double>(t.readiness)}, {"collection", static_cast<double>(t.collection)},
          {"resources", static_cast<double>(t.resources)}, {"transform", static_cast<double>(t.transform)},
          {"encoding", static_cast<double>(t.encoding)},   {"verification", static_cast<double>(t.verification)},
          {"commit", static_cast<double>(t.commit)}};
}

// Sorts a copy. An even count averages the two middle values: {1,3,5,7} gives 4. An empty set
// gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The site, the runtime and the temporary directory are all built inside the benchmark, so each
// run of it starts fresh.
void BM_WholeCaptureProcess(benchmark::State& state) {
  Site site;
  if (!site.failure.empty()) {
    kestrane::bench::skip_with_error(state, site.failure);
    return;
  }
  // A BENCH_ROUNDS value that is not a number makes atoi return 0, and then nothing is sampled.
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 10;
  const std::string only = std::getenv("BENCH_PAGES") ? std::getenv("BENCH_PAGES") : "";
  const std::string only_variants = std::getenv("BENCH_VARIANTS") ? std::getenv("BENCH_VARIANTS") : "";
  kestrane::testing::TempDir tmp("kestrane-process-bench-");
  // Drives only the API variants; the CLI and raw variants are separate processes.
  kestrane::async::Runtime rt{{.worker_threads = 4}};
  const std::vector<std::string> variants = {"cli-default", "cli-fast", "api-default", "api-fast", "raw-mhtml"};
  // page -> variant -> stage -> samples
  std::map<std::string, std::map<std::string, std::map<std::string, std::vector<double>>>> samples;
  // Filled only by sampled runs, and only on the page named "big".
  std::map<std::string, double> peak;  // "kestrane", "browser" on the 5 MB page (cli-default)

  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (const auto& [name, url] : site.pages) {
        // Both the list and the name are wrapped in commas, so that "doc" does not match "docs".
        // With BENCH_PAGES=doc,big, the text ",doc,big," contains ",doc,".
        if (!only.empty() && ("," + only + ",").find("," + name + ",") == std::string::npos) continue;
        for (const auto& variant : variants) {
          if (!only_variants.empty() && ("," + only_variants + ",").find("," + variant + ",") == std::string::npos)
            continue;
          // The slot is created even when the run then fails, so a variant that fails every time
          // shows medians of 0.
          auto& slot = samples[name][variant];
          const std::string out = (tmp / (name + "-" + variant + ".out")).string();
          if (variant.rfind("cli-", 0) == 0) {
            std::vector<std::string> args = {
                KESTRANE_EXECUTABLE, "capture",      url,     "-o", out, "--on-exists", "replace",
                "--network-policy",  "unrestricted", "--json"};
            if (variant == "cli-fast") {
              for (const char* a : {"--wait-until", "load", "--verification", "static"}) args.emplace_back(a);
            }
            // Only the big page under cli-default is sampled; the sampler's own /proc reads would
            // otherwise skew the other timings.
            ProcessRun run = run_process(args, name == "big" && variant == "cli-default");
            if (run.status != 0) {
              std::fprintf(stderr, "%s %s failed (status %d): %s\n", name.c_str(), variant.c_str(), run.status,
                           run.out.c_str());
              continue;
            }
            // The stage times come from the process's JSON output, while `wall` comes from this
            // side's clock.
            for (const auto& [stage, value] : numbers_after(run.out, "\"timings\":{")) slot[stage].push_back(value);
            slot["wall"].push_back(run.wall_ms);
            // own_peak_kb is above 0 only when the run was sampled.
            if (run.own_peak_kb > 0) {
              peak["kestrane"] = std::max(peak["kestrane"], run.own_peak_kb);
              peak["browser"] = std::max(peak["browser"], run.descendants_peak_kb);
            }
          } else if (variant.rfind("api-", 0) == 0) {
            // The clock starts before the engine is built, so the wall time includes the engine
            // and its browser, as a process's wall time includes its own start.
            const auto start = Clock::now();
            auto engine = kestrane::bench::system_chromium_engine(tmp / "browsers");
            if (!engine) {
              std::fprintf(stderr, "engine: %s\n", engine.error().to_string().c_str());
              continue;
            }
            auto result = rt.block_on(capture_once(engine->capture_service(), api_request(url, variant == "api-fast")));
            (void)rt.block_on(engine->close());
            // The outer result is the task's and the inner one is the capture's; either can fail.
            if (!result || !*result) {
              std::fprintf(stderr, "%s %s failed: %s\n", name.c_str(), variant.c_str(),
                           result ? result->error().to_string().c_str() : "task failed");
              continue;
            }
            for (const auto& [stage, value] : timings_of((*result)->timings)) slot[stage].push_back(value);
            slot["wall"].push_back(ms_since(start));
          } else {
            // The raw process is sampled on the big page; only its descendants' peak is kept.
            ProcessRun run = run_process({KESTRANE_RAW_MHTML_PROCESS, url, out}, name == "big");
            if (run.status != 0) {
              std::fprintf(stderr, "%s raw failed\n", name.c_str());
              continue;
            }
            // The raw process prints one flat object; scanning from its first '{' yields the
            // launch, connect, page, load, snapshot and close stages read below.
            for (const auto& [stage, value] : numbers_after(run.out, "{")) slot[stage].push_back(value);
            slot["wall"].push_back(run.wall_ms);
            if (run.own_peak_kb > 0) peak["raw-browser"] = std::max(peak["raw-browser"], run.descendants_peak_kb);
          }
        }
      }
    }
  }

  // Stays "?" when /proc/loadavg cannot be read.
  char load_text[64] = "?";
  if (std::ifstream load("/proc/loadavg"); load) load.getline(load_text, sizeof load_text);
  std::printf("\nnproc %ld, load average at the end %s, %d rounds\n", ::sysconf(_SC_NPROCESSORS_ONLN), load_text,
              rounds);
  for (const auto& [name, by_variant] : samples) {
    auto med = [&](const std::string& variant, const std::string& stage) {
      auto v = by_variant.find(variant);
      if (v == by_variant.end()) return 0.0;
      auto s = v->second.find(stage);
      return s == v->second.end() ? 0.0 : median(s->second);
    };
    const double raw_wall = med("raw-mhtml", "wall");
    // These three raw stages are set against kestrane's single browser stage.
    const double raw_browser = med("raw-mhtml", "launch") + med("raw-mhtml", "connect") + med("raw-mhtml", "page");
    std::printf(
        "\n%s: raw MHTML process %.0f ms (launch %.0f, connect %.0f, context+target+attach %.0f, load %.0f, "
        "snapshot %.0f, close %.0f)\n",
        name.c_str(), raw_wall, med("raw-mhtml", "launch"), med("raw-mhtml", "connect"), med("raw-mhtml", "page"),
        med("raw-mhtml", "load"), med("raw-mhtml", "snapshot"), med("raw-mhtml", "close"));
    // A ratio prints as 0 when the raw process has no wall or browser median for this page.
    for (const std::string variant : {"cli-default", "cli-fast", "api-default", "api-fast"}) {
      std::printf(
          "  %-11s wall %6.0f ms (x%.2f of raw) | browser %5.0f (x%.2f of raw launch+page) navigation %5.0f "
          "(raw load %4.0f) readiness %5.0f collection %5.0f resources %4.0f transform %4.0f encoding %4.0f "
          "verification %5.0f commit %3.0f\n",
          variant.c_str(), med(variant, "wall"), raw_wall > 0 ? med(variant, "wall") / raw_wall : 0,
          med(variant, "browser"), raw_browser > 0 ? med(variant, "browser") / raw_browser : 0,
          med(variant, "navigation"), med("raw-mhtml", "load"), med(variant, "readiness"), med(variant, "collection"),
          med(variant, "resources"), med(variant, "transform"), med(variant, "encoding"), med(variant, "verification"),
          med(variant, "commit"));
    }
  }
  // Empty unless the big page ran under a sampled variant.
  if (!peak.empty()) {
    std::printf(
        "\n5 MB page, peak RSS: kestrane %.0f MB, its browser (sum of the tree) %.0f MB; raw MHTML browser %.0f MB\n",
        peak["kestrane"] / 1024, peak["browser"] / 1024, peak["raw-browser"] / 1024);
  }
}
// A single iteration runs every round, and the printed medians are the result; the framework's own
// timing covers the whole run.
BENCHMARK(BM_WholeCaptureProcess)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
