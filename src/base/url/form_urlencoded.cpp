/*
 * Parses and serialises form-urlencoded text. Parsing splits on '&' and then at the first '=', and
 * decodes each side by turning '+' into a space before percent-decoding, so an escaped %2B stays a
 * plus. Serialising repairs ill-formed UTF-8, then escapes with the form set and writes spaces as
 * '+'.
 */
#include "base/url/form_urlencoded.hpp"

#include "base/url/percent_encoding.hpp"
#include "base/utf8.hpp"

namespace kestrane::base {

namespace {

std::string decode_component(std::string_view raw) {
  std::string plus_free(raw);
  for (char& c : plus_free) {
    if (c == '+') c = ' ';
  }
  return utf8_decode_lossy(percent_decode(plus_free));
}

}  // namespace

std::vector<FormPair> form_urlencoded_parse(std::string_view input) {
  std::vector<FormPair> pairs;
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    // After the last '&' the rest becomes empty, which ends the loop; a trailing '&' leaves an
    // empty piece that is skipped.
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode_component(piece), std::string());
    } else {
      pairs.emplace_back(decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string form_urlencoded_serialize(const std::vector<FormPair>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out.push_back('&');
    // Names and values are strings of scalar values: mend ill-formed UTF-8 before escaping it.
    percent_encode_append(out, utf8_decode_lossy(pairs[i].first), PercentEncodeSet::FormUrlencoded, true);
    out.push_back('=');
    percent_encode_append(out, utf8_decode_lossy(pairs[i].second), PercentEncodeSet::FormUrlencoded, true);
  }
  return out;
}

}  // namespace kestrane::base
