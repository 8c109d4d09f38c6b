// The TOML project's own corpus: every valid document gives exactly the expected values, every invalid one
// is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/reader.hpp"
#include "base/toml/toml.hpp"
#include "testing/paths.hpp"

namespace kestrane::base::toml {
namespace {

namespace fs = std::filesystem;

fs::path corpus() { return kestrane::testing::testdata_dir() / "toml-test" / "tests"; }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One spelling per date-time for comparison (the corpus itself writes "56.6" and "56.600", "07:32" and
// "07:32:00" alike): T and Z upper case, seconds present, no trailing zeros in the fraction.
std::string normalise_datetime(std::string text) {
  // Position 10 is the separator after a ten-character date such as 1979-05-27, so a space or a
  // lower-case t there becomes T, and a bare time or date shorter than 11 bytes is left alone.
  if (text.size() > 10 && (text[10] == ' ' || text[10] == 't')) text[10] = 'T';
  for (char& c : text) {
    if (c == 'z') c = 'Z';
  }
  // The hour starts two bytes before the first colon: in "07:32" it is 0, in "1979-05-27T07:32" it
  // is 11; with no colon there is no time to pad.
  const std::size_t time = text.find(':') == std::string::npos ? std::string::npos : text.find(':') - 2;
  // Without a colon five bytes after the hour the seconds are missing, so "07:32" becomes
  // "07:32:00"; the check on size covers a time that ends right after the minutes.
  if (time != std::string::npos && (time + 5 >= text.size() || text[time + 5] != ':')) text.insert(time + 5, ":00");
  // Dates and times hold at most one point, the one before the fraction of the seconds.
  const std::size_t point = text.find('.');
  if (point != std::string::npos) {
    std::size_t end = point + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::size_t keep = end;
    while (keep > point + 1 && text[keep - 1] == '0') --keep;
    // Erases only the trailing zeros, or the point as well when every digit is zero:
    // "07:32:56.600Z" becomes "07:32:56.6Z", "07:32:56.000" becomes "07:32:56".
    text.erase(keep == point + 1 ? point : keep, end - (keep == point + 1 ? point : keep));
  }
  return text;
}

// Works out the corpus' type tag from the normalised text; it expects a date to be separated from
// its time by one character, as normalise_datetime ensures.
std::string datetime_type(const std::string& text) {
  const bool has_date = text.size() >= 10 && text[4] == '-' && text[7] == '-';
  const bool has_time = text.find(':') != std::string::npos;
  if (has_date && !has_time) return "date-local";
  if (!has_date) return "time-local";
  // The time part starts at index 11, so the date's own hyphens are skipped:
  // "1979-05-27T07:32:00-07:00" has an offset and gives "datetime", "1979-05-27T07:32:00" gives
  // "datetime-local".
  const std::string_view time = std::string_view(text).substr(11);
  const bool offset = time.find('Z') != std::string_view::npos || time.find('+') != std::string_view::npos ||
                      time.find('-') != std::string_view::npos;
  return offset ? "datetime" : "datetime-local";
}

// The corpus writes infinities and NaN by name; the sign of a NaN is dropped because compare
// treats any two NaNs as equal.
double parse_float(std::string_view text) {
  if (text == "inf" || text == "+inf") return INFINITY;
  if (text == "-inf") return -INFINITY;
  if (text == "nan" || text == "+nan" || text == "-nan") return NAN;
  return std::strtod(std::string(text).c_str(), nullptr);
}

// Compares a parsed value with the corpus' tagged JSON; gives the first difference, empty when equal.
std::string compare(const Value& got, const json::Value& want, const std::string& path) {
  // A table must match an untagged JSON object; an object of exactly a "value" key and a string
  // "type" key is a tagged scalar, so it is a mismatch. Sizes are compared first, so once every
  // parsed key is found no expected key can be missing.
  if (got.kind() == Kind::table) {
    const json::Object* object = want.as_object();
    const bool tagged = object != nullptr && object->size() == 2 && object->contains("value") &&
                        object->find("type") != nullptr && object->find("type")->is_string();
    if (object == nullptr || tagged) return path + ": table where a value is expected";
    if (object->size() != got.table().size()) return path + ": table sizes differ";
    for (const auto& entry : got.table()) {
      const json::Value* expected = object->find(entry.key);
      if (expected == nullptr) return path + "." + entry.key + ": unexpected key";
      if (auto d = compare(entry.value, *expected, path + "." + entry.key); !d.empty()) return d;
    }
    return {};
  }
  if (got.kind() == Kind::array) {
    const json::Array* array = want.as_array();
    if (array == nullptr || array->size() != got.array().size()) return path + ": array differs";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto d = compare(got.array()[i], (*array)[i], path + "[" + std::to_string(i) + "]"); !d.empty()) return d;
    }
    return {};
  }
  // A scalar is expected as an object holding string "type" and "value" members.
  const json::Value* type = want.get("type");
  const json::Value* value = want.get("value");
  if (type == nullptr || value == nullptr || !type->as_string() || !value->as_string())
    return path + ": value expected";
  const std::string& t = *type->as_string();
  const std::string& v = *value->as_string();
  switch (got.kind()) {
    case Kind::string: return t == "string" && v == got.string() ? "" : path + ": string differs";
    // Integers are compared as decimal text, so values beyond 64 bits need no conversion.
    case Kind::integer: return t == "integer" && v == got.integer().to_string() ? "" : path + ": integer differs";
    case Kind::boolean: return t == "bool" && v == (got.boolean() ? "true" : "false") ? "" : path + ": boolean differs";
    case Kind::floating: {
      const double expected = parse_float(v);
      const double actual = got.floating();
      // NaN never equals itself, so two NaNs are matched explicitly.
      const bool same = (std::isnan(expected) && std::isnan(actual)) || expected == actual;
      return t == "float" && same ? "" : path + ": float differs (" + v + ")";
    }
    case Kind::datetime: {
      // Both sides are normalised, so only spelling differences the corpus itself allows are
      // ignored; the type is derived from the parsed text.
      const std::string text = normalise_datetime(got.string());
      return t == datetime_type(text) && text == normalise_datetime(v)
                 ? ""
                 : path + ": datetime differs (" + text + " vs " + v + ")";
    }
    default: return path + ": unexpected kind";
  }
}

// The reader implements TOML 1.1: every 1.1 case, and the valid 1.0 cases (documents a 1.0 writer
// produces). The 1.0 invalid cases that 1.1 relaxes (newlines and trailing commas in inline tables, times
// without seconds, \x escapes) are not refused, as 1.1 says.
TEST(TomlConformance, EveryCaseOfTheCorpus) {
  // Every 1.1 case is run, but from the 1.0 list only the valid ones; the lists hold paths
  // relative to the corpus directory.
  std::vector<std::string> lines;
  for (const char* name : {"files-toml-1.1.0", "files-toml-1.0.0"}) {
    std::ifstream list(corpus() / name);
    ASSERT_TRUE(list) << "corpus missing";
    std::string line;
    while (std::getline(list, line)) {
      if (std::string_view(name) == "files-toml-1.0.0" && !line.starts_with("valid/")) continue;
      lines.push_back(line);
    }
  }
  // Cases listed for both versions run once after sorting and removing duplicates.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::size_t valid = 0, invalid = 0;
  std::vector<std::string> failures;
  for (const std::string& line : lines) {
    // The lists also name the JSON expectations; only TOML documents are cases.
    if (!line.ends_with(".toml")) continue;
    const std::string text = slurp(corpus() / line);
    auto parsed = parse(text);
    if (line.starts_with("valid/")) {
      ++valid;
      if (!parsed) {
        failures.push_back(line + ": refused: " + parsed.error().text());
        continue;
      }
      // The expectation sits beside the document, with the five bytes of ".toml" replaced by
      // ".json".
      const std::string json_path = line.substr(0, line.size() - 5) + ".json";
      auto expected = json::parse(slurp(corpus() / json_path));
      if (!expected) {
        failures.push_back(json_path + ": unreadable expectation");
        continue;
      }
      if (auto d = compare(*parsed, *expected, "$"); !d.empty()) failures.push_back(line + ": " + d);
    } else if (line.starts_with("invalid/")) {
      ++invalid;
      // An invalid case fails only when accepted; the parser's message is not checked here.
      if (parsed) failures.push_back(line + ": accepted");
    }
  }
  // The lower bounds keep an empty or cut-short corpus from passing with no failures.
  EXPECT_GT(valid, 150u);
  EXPECT_GT(invalid, 300u);
  std::string report;
  for (const auto& f : failures) report += f + "\n";
  // Failures are collected first so one run reports every failing case, not just the first.
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << valid + invalid << " cases fail:\n" << report;
}

}  // namespace
}  // namespace kestrane::base::toml
