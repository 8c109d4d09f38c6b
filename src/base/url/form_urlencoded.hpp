// application/x-www-form-urlencoded parsing and serialisation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::base {

using FormPair = std::pair<std::string, std::string>;

// Splits on "&" (empty pieces skipped), then at the first "=" (a piece without one has an empty value);
// "+" becomes a space, escapes are decoded and ill-formed UTF-8 becomes U+FFFD.
std::vector<FormPair> form_urlencoded_parse(std::string_view input);

// Writes name=value pairs joined by "&"; ASCII alphanumerics and "*-._" stay, a space becomes "+",
// every other byte is escaped.
std::string form_urlencoded_serialize(const std::vector<FormPair>& pairs);

}  // namespace kestrane::base
