/*
 * Reads and writes the browser selection as an adjacently tagged JSON object: a kind string taken
 * from kKinds and, for executable and remote, a string value. The writer emits kind and then at
 * most one value, because the variant holds a single alternative. The reader dispatches on the
 * kind's index and rebuilds the spec through its factory functions. A remote endpoint is only
 * parsed as a URL here; its scheme is judged later by request validation.
 */
#include "model/request/browser_spec.hpp"

#include <array>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model::request {

namespace json = base::json;

namespace {

// The order must match BrowserSpec::Kind and the variant's alternatives, because to_string and the
// reader index this array by those positions.
constexpr std::array<std::string_view, 3> kKinds = {"auto", "executable", "remote"};
constexpr json::AdjacentTagSpec kSpec{"adjacently tagged enum BrowserSpec", "kind", "value", kKinds, false, true};

}  // namespace

std::string_view to_string(BrowserSpec::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

bool operator==(const BrowserSpec& a, const BrowserSpec& b) {
  if (a.kind() != b.kind()) return false;
  // The kinds matched, so b holds the same alternative and its pointer is non-null; paths compare
  // by their string form.
  if (auto* p = a.executable_path()) return p->str() == b.executable_path()->str();
  if (auto* u = a.remote_endpoint()) return *u == *b.remote_endpoint();
  return true;
}

void write_json(json::Writer& out, const BrowserSpec& browser) {
  out.begin_object();
  out.key("kind").string_value(to_string(browser.kind()));
  if (auto* path = browser.executable_path()) out.key("value").string_value(path->str());
  if (auto* url = browser.remote_endpoint()) out.key("value").string_value(url->href());
  out.end_object();
}

json::Read<BrowserSpec> read_browser_spec(json::Source& in) {
  BrowserSpec spec;
  KESTRANE_TRY(
      json::read_adjacently_tagged(in, kSpec, [&](std::size_t variant, json::Source* value) -> json::Read<void> {
        if (variant == 0) {
          // Auto accepts a missing value or a unit (null) one; any other value, such as a string
          // or a number, is a type fault.
          if (value) KESTRANE_TRY(json::read_unit(*value));
          return {};
        }
        if (!value) return base::err(json::missing_field("value"));
        KESTRANE_TRY_ASSIGN(std::string text, json::read_string(*value));
        if (variant == 1) {
          spec = BrowserSpec::executable(PortablePath(std::move(text)));
          return {};
        }
        auto url = base::Url::parse(text);
        if (!url) return base::err(json::custom(base::url_error_message(url.error())));
        spec = BrowserSpec::remote(std::move(url).value());
        return {};
      }));
  return spec;
}

}  // namespace kestrane::model::request
