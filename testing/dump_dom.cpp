#include "testing/dump_dom.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/posix/unique_fd.hpp"
#include "testing/chromium.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::testing {
namespace {

using Clock = std::chrono::steady_clock;

using base::posix::UniqueFd;

std::string file_url(const std::filesystem::path& path) {
  // Temporary paths are plain ASCII without characters that need escaping.
  return "file://" + path.string();
}

// Reads what is available; false once the writer side is closed.
bool drain(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else {
      return errno == EAGAIN;
    }
  }
}

constexpr std::string_view kEvaluatePage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
    "<pre id=\"out\"></pre><pre id=\"error\"></pre>"
    "<script>addEventListener(\"error\", function (e) {"
    " document.getElementById(\"error\").textContent = \"uncaught: \" + e.message; });</script>"
    "<script src=\"script.js\" charset=\"utf-8\"></script>"
    "</body></html>";

void append_js_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

base::Result<std::string, std::string> dump_dom_url(std::string_view url, const DumpDomOptions& options) {
  TempDir dir("kestrane-dump-dom-");
  const auto profile = dir.path() / "profile";
  const auto log = dir.path() / "chromium.log";
  if (::mkdir(profile.c_str(), 0700) != 0) {
    return base::err("cannot create profile " + profile.string() + ": " + std::strerror(errno));
  }
  std::vector<std::string> argv = {options.executable};
  for (auto& flag : chromium_base_flags(profile)) argv.push_back(std::move(flag));
  argv.push_back("--disable-gpu");
  if (options.virtual_time_budget) {
    argv.push_back("--virtual-time-budget=" + std::to_string(options.virtual_time_budget->count()));
  }
  argv.insert(argv.end(), options.extra_flags.begin(), options.extra_flags.end());
  argv.push_back("--dump-dom");
  argv.push_back(std::string(url));

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::err(std::string("pipe failed: ") + std::strerror(errno));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (log_fd.get() < 0) return base::err("cannot create " + log.string() + ": " + std::strerror(errno));
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  auto spawned = ProcessGroup::spawn(argv, write_end.get(), log_fd.get());
  write_end.reset();
  log_fd.reset();
  if (!spawned) return base::err(std::move(spawned).error());
  ProcessGroup browser = std::move(spawned).value();

  // Read until the browser exits. Its zygotes may hold the pipe open a little longer, so the end of
  // the output is the browser's exit, not end-of-file.
  std::string dom;
  bool open = true;
  const auto deadline = Clock::now() + options.timeout;
  std::optional<int> status;
  while (!(status = browser.poll())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      browser.terminate(std::chrono::milliseconds(0));
      return base::err("chromium --dump-dom timed out after " + std::to_string(options.timeout.count()) +
                       " ms; log:\n" + file_tail(log.string()));
    }
    if (open) {
      pollfd p{read_end.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20)));
      open = drain(read_end.get(), dom);
    } else {
      browser.wait_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    }
  }
  if (open) drain(read_end.get(), dom);
  browser.terminate(std::chrono::milliseconds(0));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return base::err("chromium --dump-dom failed (" + describe_wait_status(*status) + "); log:\n" +
                     file_tail(log.string()));
  }
  if (dom.empty()) return base::err("chromium --dump-dom printed nothing; log:\n" + file_tail(log.string()));
  return dom;
}

base::Result<std::string, std::string> dump_dom(std::string_view html, const DumpDomOptions& options) {
  TempDir dir("kestrane-page-");
  const auto page = dir.path() / "page.html";
  write_file(page, html);
  return dump_dom_url(file_url(page), options);
}

base::Result<std::string, std::string> evaluate_in_chromium(std::string_view script, const DumpDomOptions& options) {
  TempDir dir("kestrane-page-");
  // The script is compiled by the page itself so that a syntax error comes back with its message
  // (errors of file: scripts reach window.onerror only as "Script error.").
  std::string body = "(function () {\n  var source = ";
  append_js_string(body, script);
  body +=
      ";\n"
      "  var out = document.getElementById(\"out\"), error = document.getElementById(\"error\");\n"
      "  var describe = function (e) { return (e && e.stack) ? String(e.stack) : String(e); };\n"
      "  var run;\n"
      "  try {\n"
      "    run = new (Object.getPrototypeOf(async function () {}).constructor)(source);\n"
      "  } catch (e) { error.textContent = describe(e); return; }\n"
      "  run().then(function (value) {\n"
      "    var json = JSON.stringify(value);\n"
      "    if (json === undefined) throw new TypeError(\"result is not JSON-serialisable: \" + String(value));\n"
      "    out.textContent = json;\n"
      "  }).catch(function (e) { error.textContent = describe(e); });\n"
      "})();\n";
  write_file(dir / "script.js", body);
  write_file(dir / "page.html", kEvaluatePage);

  KESTRANE_TRY_ASSIGN(std::string dom, dump_dom_url(file_url(dir / "page.html"), options));
  auto error = element_text_by_id(dom, "error");
  auto out = element_text_by_id(dom, "out");
  if (!error || !out) return base::err("the page's result elements are missing; DOM:\n" + dom.substr(0, 2000));
  if (!error->empty()) return base::err("script failed: " + *error);
  if (out->empty()) {
    return base::err(std::string(
        "script produced no result before the DOM was dumped (still pending? set virtual_time_budget)"));
  }
  return std::move(*out);
}

std::optional<std::string> element_text_by_id(std::string_view dom, std::string_view id) {
  const std::string needle = " id=\"" + std::string(id) + "\"";
  for (std::size_t at = dom.find(needle); at != std::string_view::npos; at = dom.find(needle, at + 1)) {
    // Only a match inside a start tag counts (text never holds a raw '<' or '>').
    auto tag_open = dom.rfind('<', at);
    auto last_close = dom.rfind('>', at);
    if (tag_open == std::string_view::npos || (last_close != std::string_view::npos && last_close > tag_open)) {
      continue;
    }
    auto content = dom.find('>', at);
    if (content == std::string_view::npos) return std::nullopt;
    ++content;
    auto end = dom.find('<', content);
    if (end == std::string_view::npos) return std::nullopt;
    return decode_serialized_text(dom.substr(content, end - content));
  }
  return std::nullopt;
}

std::string decode_serialized_text(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\xC2\xA0"}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (auto [entity, value] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out += value;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace kestrane::testing
