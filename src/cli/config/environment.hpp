// The "KESTRANE_" environment variables: collection with refusal of unknown names and non-Unicode values.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/result.hpp"

namespace kestrane::cli::config {

// Recognised variables with Unicode values, ordered by the bytes of their names; values as found.
using EnvironmentValues = std::map<std::string, std::string, std::less<>>;

// The 25 recognised names, "KESTRANE_CONFIG" first, in the order the resolution examines them.
extern const std::array<std::string_view, 25> kEnvironmentVariables;

// Pairs of raw (name, value) bytes in the order the operating system lists them. Names that are not
// UTF-8 or do not begin with "KESTRANE_" are skipped; the first unknown name ("kestrane.config.field")
// or non-Unicode value ("kestrane.config.value") ends the collection.
model::Result<EnvironmentValues> collect_environment(std::span<const std::pair<std::string, std::string>> pairs);

// The process environment as raw pairs.
std::vector<std::pair<std::string, std::string>> process_environment();

// collect_environment over the process environment, the map dropped.
model::Result<void> validate_environment();

}  // namespace kestrane::cli::config
