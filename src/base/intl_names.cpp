#include "base/intl_names.hpp"

#include <unicode/timezone.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/ascii.hpp"

namespace kestrane::base {

bool is_browser_time_zone(std::string_view id) {
  if (id.empty()) return true;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
  return zone != nullptr && *zone != icu::TimeZone::getUnknown();
}

bool is_browser_locale(std::string_view name) {
  if (name.empty()) return true;
  if (name.find('\0') != std::string_view::npos) return false;
  // ICU reads both spellings; strict conversion refuses what is not a language tag.
  const std::string text(name);
  char tag[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_toLanguageTag(text.c_str(), tag, sizeof tag, /*strict=*/true, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return false;
  // ICU also maps what the browser refuses (legacy "i-" tags, a bare private use, "root", a trailing
  // separator) onto a tag: the language subtag is checked on the text itself.
  std::string_view tags = name.substr(0, name.find_first_of(".@"));
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t end = tags.find_first_of("-_", start);
    std::string_view subtag = tags.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (subtag.empty()) return false;
    if (first) {
      const bool letters = std::all_of(subtag.begin(), subtag.end(), [](char c) { return is_ascii_alpha(c); });
      if (!letters || subtag.size() < 2 || subtag.size() > 8 || subtag.size() == 4) return false;
      first = false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace kestrane::base
