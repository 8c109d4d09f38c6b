/*
 * Out-of-line helpers for field tables: a URL is written as its href string, and a list of strings
 * is read element by element, with the first failing element ending the read with its fault.
 */
#include "model/record_fields.hpp"

#include "base/url/url.hpp"

namespace kestrane::model {

void write_href(json::Writer& out, const base::Url& url) { out.string_value(url.href()); }

json::Read<std::vector<std::string>> read_string_list(json::Source& in) {
  std::vector<std::string> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto text, json::read_string(element));
    out.push_back(std::move(text));
    return {};
  }));
  return out;
}

}  // namespace kestrane::model
