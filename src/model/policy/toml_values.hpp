// Policy values given in configuration documents (TOML): the six policy words and the viewport.
//
// A word is a string that is exactly one of the type's names, or a one-entry table whose key is the name
// and whose value is an empty table or an empty array. A viewport is a table with "width", "height" and
// "scale", or an array of the three. Failures carry the reader's message and the position of the value
// (or of the offending key); the configuration reader reports them under its own code.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/toml/toml.hpp"
#include "model/policy/content.hpp"
#include "model/policy/environment.hpp"
#include "model/policy/readiness.hpp"

namespace kestrane::model::policy {

base::toml::Read<ColorScheme> color_scheme_from_toml(const base::toml::Value& value);
base::toml::Read<ReducedMotion> reduced_motion_from_toml(const base::toml::Value& value);
base::toml::Read<ReadinessMode> readiness_mode_from_toml(const base::toml::Value& value);
base::toml::Read<CaptureScope> capture_scope_from_toml(const base::toml::Value& value);
base::toml::Read<VerificationMode> verification_mode_from_toml(const base::toml::Value& value);
base::toml::Read<MissingResourcePolicy> missing_resource_policy_from_toml(const base::toml::Value& value);
base::toml::Read<Viewport> viewport_from_toml(const base::toml::Value& value);
// Any word list by the same rules: the index of the word in `words`.
base::toml::Read<std::size_t> word_from_toml(const base::toml::Value& value, std::span<const std::string_view> words);

// How a value is named in "invalid type" messages: "integer `5`", "floating point `2.0`", "string \"x\"",
// "boolean `true`", "sequence", "map" (tables, and dates and times), and
// "integer `N` as i128" / "as u128" beyond the 64-bit ranges.
std::string describe_toml(const base::toml::Value& value);

}  // namespace kestrane::model::policy
