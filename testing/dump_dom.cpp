/*
 * Runs Chromium headless with --dump-dom as a one-shot process group and returns the serialised
 * DOM it prints. dump_dom writes HTML to a temporary file and loads that; evaluate_in_chromium
 * wraps a script in a page that writes its JSON result or its error into two pre elements, dumps
 * the page, and reads them back through element_text_by_id, which unescapes text with
 * decode_serialized_text. Each call works in its own temporary directory with a fresh profile,
 * sends output to a file, and gathers stderr lines for its error messages.
 */
#include "testing/dump_dom.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chromium/launch/diagnostics.hpp"
#include "testing/chromium.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::testing {
namespace {

std::string file_url(const std::filesystem::path& path) {
  // Temporary paths are plain ASCII without characters that need escaping.
  return "file://" + path.string();
}

// The error listener is installed before script.js loads, so an uncaught error thrown by the
// script is written into #error.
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
        // The cast matters because char may be signed: UTF-8 bytes would then be negative and pass
        // the test as control characters.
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
  const auto out = dir.path() / "dom.html";
  // The profile is private to its owner; TempDir removes it with everything else when the call
  // returns.
  if (::mkdir(profile.c_str(), 0700) != 0) {
    return base::err("cannot create profile " + profile.string() + ": " + std::strerror(errno));
  }
  std::vector<std::string> argv = {options.executable};
  for (auto& flag : chromium_base_flags(profile)) argv.push_back(std::move(flag));
  argv.push_back("--disable-gpu");
  if (options.virtual_time_budget) {
    argv.push_back("--virtual-time-budget=" + std::to_string(options.virtual_time_budget->count()));
  }
  // Extra flags come after the base flags and before --dump-dom, so the URL always stays the last
  // argument.
  argv.insert(argv.end(), options.extra_flags.begin(), options.extra_flags.end());
  argv.push_back("--dump-dom");
  argv.push_back(std::string(url));

  chromium::BrowserDiagnostics log;
  auto log_text = [&log] {
    std::string text;
    for (const auto& line : log.snapshot().lines) text += line + "\n";
    return text;
  };
  SpawnOptions spawn_options;
  // A file, not a pipe: nothing has to drain it while the browser writes, and once the browser has
  // exited everything it printed is there (its zygotes may keep a pipe open a little longer).
  spawn_options.stdout_file = out;
  spawn_options.stderr_line = [log](std::string line) { log.push(std::move(line)); };
  auto spawned = ProcessGroup::spawn(argv, std::move(spawn_options));
  if (!spawned) return base::err(std::move(spawned).error());
  ProcessGroup browser = std::move(spawned).value();

  // An empty status means the deadline passed before the browser exited.
  const auto status = browser.wait_until(std::chrono::steady_clock::now() + options.timeout);
  // Kills the whole group however the wait ended, so helpers of a timed-out or exited browser do
  // not outlive the call.
  browser.kill();
  if (!status) {
    return base::err("chromium --dump-dom timed out after " + std::to_string(options.timeout.count()) + " ms; log:\n" +
                     log_text());
  }
  if (!status->success()) {
    return base::err("chromium --dump-dom failed (" + status->describe() + "); log:\n" + log_text());
  }
  std::string dom = read_file(out);
  // A successful exit with no output is still a failure, since there is no DOM to return.
  if (dom.empty()) return base::err("chromium --dump-dom printed nothing; log:\n" + log_text());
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
  // The wrapper builds an async function from the source, so `await` and `return` work at top
  // level. It writes JSON.stringify of the resolved value into #out, or the error's stack into
  // #error; a value with no JSON form, such as undefined, is sent to #error.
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
  // A settled script always leaves non-empty JSON, even "\"\"" for an empty string, so an empty
  // #out means the promise had not settled when the DOM was dumped.
  if (out->empty()) {
    return base::err(
        std::string("script produced no result before the DOM was dumped (still pending? set virtual_time_budget)"));
  }
  return std::move(*out);
}

// Looks for ` id="x"` and returns the text between the end of that start tag and the next '<', so
// for <pre id="out">[1]</pre> it gives "[1]". An element with children yields only the text before
// its first child.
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
    // A tag that never closes, or text with no following '<', ends the search with nothing instead
    // of trying later matches.
    if (content == std::string_view::npos) return std::nullopt;
    ++content;
    auto end = dom.find('<', content);
    if (end == std::string_view::npos) return std::nullopt;
    return decode_serialized_text(dom.substr(content, end - content));
  }
  return std::nullopt;
}

// Replaces only these five entities in a single left-to-right pass without rescanning, so
// "&amp;lt;" becomes "&lt;" rather than "<". Any other entity is left as written, and &nbsp;
// becomes U+00A0 encoded as UTF-8.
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
