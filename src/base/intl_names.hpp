// Whether a time-zone identifier or a locale name is one Chromium's emulation accepts, decided with
// ICU as the browser decides it, so that a user's typing error is reported where it was made and not
// as a refused DevTools command in the middle of a capture.
//
// Thread safety: stateless; any thread.
#pragma once

#include <string_view>

namespace kestrane::base {

// An ICU time-zone identifier, compared exactly ("Europe/Paris", "UTC", "GMT+5", "EST"; not "utc" or
// "+05:00"). The empty text (no override) is accepted.
bool is_browser_time_zone(std::string_view id);

// A locale name: a well-formed language tag ("en-US", "zh-Hant-TW", "en-US-u-ca-buddhist") or its
// POSIX spelling ("en_US", "de_DE.UTF-8"), whose language subtag has 2-3 or 5-8 letters and which has
// no empty subtag (not "en-", "root", "i-klingon", "x-private", "C"). The empty text is accepted.
bool is_browser_locale(std::string_view name);

}  // namespace kestrane::base
