// Browser selection of a capture request: "auto", an executable path, or a remote DevTools endpoint.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "base/json/reader.hpp"
#include "base/url/url.hpp"
#include "model/path/portable_path.hpp"

namespace kestrane::base::json {
// Writer is named only by reference in write_json, so a declaration is enough here.
class Writer;
}

namespace kestrane::model::request {

class BrowserSpec {
 public:
  // Declared in the order of value_'s alternatives, because kind() converts the variant index
  // straight to Kind: monostate is Auto, PortablePath is Executable, Url is Remote.
  enum class Kind : std::uint8_t { Auto, Executable, Remote };

  BrowserSpec() = default;  // auto
  static BrowserSpec automatic() { return {}; }
  static BrowserSpec executable(PortablePath path) { return BrowserSpec(std::move(path)); }
  static BrowserSpec remote(base::Url endpoint) { return BrowserSpec(std::move(endpoint)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Null unless the spec is Executable; remote_endpoint works the same way for Remote.
  const PortablePath* executable_path() const { return std::get_if<PortablePath>(&value_); }
  const base::Url* remote_endpoint() const { return std::get_if<base::Url>(&value_); }

  friend bool operator==(const BrowserSpec& a, const BrowserSpec& b);

 private:
  // Private, so a non-auto spec can only be made through executable() or remote().
  explicit BrowserSpec(PortablePath path) : value_(std::move(path)) {}
  explicit BrowserSpec(base::Url endpoint) : value_(std::move(endpoint)) {}
  std::variant<std::monostate, PortablePath, base::Url> value_;
};

std::string_view to_string(BrowserSpec::Kind kind);

void write_json(base::json::Writer& out, const BrowserSpec& browser);
base::json::Read<BrowserSpec> read_browser_spec(base::json::Source& in);

}  // namespace kestrane::model::request
