/*
 * Reads the process's KESTRANE_ variables into a map and refuses unknown names and non-UTF-8
 * values. process_environment splits each raw environ entry into a name and a value.
 * collect_environment filters those pairs and checks them against the recognised list.
 * validate_environment joins the two for callers that need only the check.
 */
#include "cli/config/environment.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"

// The process environment array, ended by a null pointer.
extern char** environ;

namespace kestrane::cli::config {

// Membership here decides which names collect_environment accepts. The order is the one
// resolve_documents follows when it reads the profile variables.
const std::array<std::string_view, 25> kEnvironmentVariables = {
    "KESTRANE_CONFIG",
    "KESTRANE_PROFILE",
    "KESTRANE_BROWSER_PATH",
    "KESTRANE_CDP_URL",
    "KESTRANE_CACHE_DIR",
    "KESTRANE_BROWSER_SOURCE",
    "KESTRANE_BROWSER_INSTALLATION",
    "KESTRANE_HEADLESS",
    "KESTRANE_VIEWPORT",
    "KESTRANE_LOCALE",
    "KESTRANE_TIMEZONE",
    "KESTRANE_COLOR_SCHEME",
    "KESTRANE_TIMEOUT",
    "KESTRANE_WAIT_UNTIL",
    "KESTRANE_DELAY",
    "KESTRANE_MISSING_RESOURCES",
    "KESTRANE_SCOPE",
    "KESTRANE_SELECTOR",
    "KESTRANE_REMOVE_UNUSED_CSS",
    "KESTRANE_REMOVE_UNUSED_FONTS",
    "KESTRANE_REMOVE_HIDDEN_ELEMENTS",
    "KESTRANE_VERIFY",
    "KESTRANE_NETWORK_POLICY",
    "KESTRANE_HEADERS",
    "KESTRANE_COOKIES",
};

model::Result<EnvironmentValues> collect_environment(std::span<const std::pair<std::string, std::string>> pairs) {
  EnvironmentValues values;
  for (const auto& [name, value] : pairs) {
    // Foreign variables are skipped and never refused: unprefixed or lowercase names, and names
    // that are not UTF-8.
    if (!base::is_utf8(name) || !name.starts_with("KESTRANE_")) continue;
    if (std::find(kEnvironmentVariables.begin(), kEnvironmentVariables.end(), name) == kEnvironmentVariables.end()) {
      return base::err(model::KestraneError("kestrane.config.field",
                                            fmt::format("environment variable `{}` is not recognized", name)));
    }
    if (!base::is_utf8(value)) {
      return base::err(model::KestraneError("kestrane.config.value",
                                            fmt::format("environment variable `{}` must contain Unicode text", name)));
    }
    // A repeated name keeps its last value.
    values.insert_or_assign(name, value);
  }
  return values;
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> pairs;
  // A null environ is treated as an empty environment.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The split is at the first '=', so the value may itself contain '='. For example, "A=b=c"
    // gives name "A" and value "b=c". An entry without '=' gets an empty value.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(std::string(text), std::string());
    } else {
      pairs.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  return pairs;
}

model::Result<void> validate_environment() {
  const auto pairs = process_environment();
  KESTRANE_TRY(collect_environment(pairs));
  return {};
}

}  // namespace kestrane::cli::config
