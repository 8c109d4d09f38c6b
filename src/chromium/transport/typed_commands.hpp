// The typed DevTools commands: params records written without their absent fields, results read
// leniently (unknown keys ignored) but with every required key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace kestrane::chromium {

struct CreateTargetResult {
  std::string target_id;
};
// Each command type has the same shape: kMethod, a Result alias, params() and a static
// read_result. The test passes such a type to client.execute, which sends its params and reads the
// reply as Result.
struct CreateTargetCommand {
  static constexpr std::string_view kMethod = "Target.createTarget";
  using Result = CreateTargetResult;
  std::string url;
  // An unset coordinate is left out of the params. Zero is a set value and is sent.
  std::optional<std::int64_t> left, top, width, height;
  std::optional<std::string> window_state;  // "normal", "minimized", "maximized", "fullscreen"
  std::optional<std::string> browser_context_id;
  std::optional<bool> enable_begin_frame_control, new_window, background, for_tab, hidden, focus;
  base::json::Value params() const;
  static base::json::Read<Result> read_result(const base::json::Value& v);
};

struct CreateBrowserContextResult {
  std::string browser_context_id;
};
struct CreateBrowserContextCommand {
  static constexpr std::string_view kMethod = "Target.createBrowserContext";
  using Result = CreateBrowserContextResult;
  std::optional<bool> dispose_on_detach;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_bypass_list;
  // Unset sends nothing, whereas an empty vector sends an empty array, so the two are not
  // interchangeable.
  std::optional<std::vector<std::string>> origins_with_universal_network_access;
  base::json::Value params() const;
  static base::json::Read<Result> read_result(const base::json::Value& v);
};

// Has no fields: reading it only checks that the reply is an object.
struct DisposeBrowserContextResult {};
struct DisposeBrowserContextCommand {
  static constexpr std::string_view kMethod = "Target.disposeBrowserContext";
  using Result = DisposeBrowserContextResult;
  // Required: it is sent even when empty.
  std::string browser_context_id;
  base::json::Value params() const;
  static base::json::Read<Result> read_result(const base::json::Value& v);
};

struct GetVersionResult {
  std::string protocol_version, product, revision, user_agent, js_version;
};
struct GetVersionCommand {
  static constexpr std::string_view kMethod = "Browser.getVersion";
  using Result = GetVersionResult;
  // Sends an empty object. Its result needs all five string fields, or reading fails.
  base::json::Value params() const { return base::json::Object{}; }
  static base::json::Read<Result> read_result(const base::json::Value& v);
};

struct SetDownloadBehaviorResult {};
struct SetDownloadBehaviorCommand {
  static constexpr std::string_view kMethod = "Browser.setDownloadBehavior";
  using Result = SetDownloadBehaviorResult;
  // Always sent. Its value is passed through unchecked.
  std::string behavior;
  std::optional<std::string> browser_context_id;
  std::optional<std::string> download_path;
  std::optional<bool> events_enabled;
  base::json::Value params() const;
  static base::json::Read<Result> read_result(const base::json::Value& v);
};

}  // namespace kestrane::chromium
