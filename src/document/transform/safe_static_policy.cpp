/*
 * Decides which elements and attributes make a captured document active or fetching. Each test
 * reads only the element name or attribute it is given and matches against fixed token tables,
 * ignoring ASCII case. The sanitiser, link discovery and the static verifier each call these
 * functions on their own, so no call order is needed.
 */
#include "document/transform/safe_static_policy.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace kestrane::document {
namespace {

// Shared by the two meta tests. It returns false for anything but an HTML meta and false when
// http-equiv is absent. Otherwise it compares exactly, with no trimming, so "refresh " with a
// trailing space does not match.
bool http_equiv_is(const QualifiedName& name, const std::vector<Attribute>& attrs, std::string_view wanted) {
  if (!name.is_html("meta")) return false;
  auto value = attribute_value(attrs, "http-equiv");
  return value && base::ascii_iequals(*value, wanted);
}

// Relation tokens that make a link fetch or install something. Any one of them makes the whole
// link Prohibited, whatever else the rel lists.
constexpr std::array<std::string_view, 12> kProhibited = {
    "preload",     "prefetch",      "preconnect", "dns-prefetch", "prerender", "modulepreload",
    "subresource", "serviceworker", "webbundle",  "manifest",     "import",    "compression-dictionary"};
constexpr std::array<std::string_view, 4> kIcon = {"icon", "mask-icon", "apple-touch-icon",
                                                   "apple-touch-icon-precomposed"};
constexpr std::array<std::string_view, 4> kMetadataTypes = {"application/json", "application/ld+json",
                                                            "application/vnd.kestrane.repair+json",
                                                            "application/vnd.kestrane.manifest+json"};
constexpr std::array<std::string_view, 7> kUrlAttributes = {"src",    "cite",   "data",      "href",
                                                            "action", "poster", "formaction"};

template <std::size_t N>
bool any_iequals(const std::array<std::string_view, N>& set, std::string_view token) {
  for (std::string_view s : set) {
    if (base::ascii_iequals(s, token)) return true;
  }
  return false;
}

}  // namespace

bool SafeStaticPolicy::is_meta_refresh(const QualifiedName& name, const std::vector<Attribute>& attrs) {
  return http_equiv_is(name, attrs, "refresh");
}

bool SafeStaticPolicy::is_meta_content_security_policy(const QualifiedName& name, const std::vector<Attribute>& attrs) {
  return http_equiv_is(name, attrs, "content-security-policy");
}

LinkRelClass SafeStaticPolicy::classify_link_rel(std::string_view rel) {
  bool stylesheet = false;
  bool icon = false;
  std::size_t pos = 0;
  // Each pass skips white space and then takes one token. A trailing run of white space yields an
  // empty token, which is skipped. For example, "preload stylesheet" returns Prohibited on its
  // first token, "icon\tSTYLESHEET" ends with both flags set and returns Stylesheet, and
  // "stylesheets" matches nothing, so it is Plain.
  while (pos < rel.size()) {
    while (pos < rel.size() && base::is_ascii_whitespace(rel[pos])) ++pos;
    std::size_t start = pos;
    while (pos < rel.size() && !base::is_ascii_whitespace(rel[pos])) ++pos;
    std::string_view token = rel.substr(start, pos - start);
    if (token.empty()) continue;
    if (any_iequals(kProhibited, token)) return LinkRelClass::Prohibited;
    if (base::ascii_iequals(token, "stylesheet")) stylesheet = true;
    if (any_iequals(kIcon, token)) icon = true;
  }
  if (stylesheet) return LinkRelClass::Stylesheet;
  if (icon) return LinkRelClass::Icon;
  return LinkRelClass::Plain;
}

bool SafeStaticPolicy::is_event_attribute(const Attribute& attr) {
  std::string_view name = attr.name.local_name;
  // A name of exactly "on" counts too, so on=z is removed while o=w stays.
  return attr.name.ns == Namespace::None && name.size() >= 2 && base::ascii_lower(name[0]) == 'o' &&
         base::ascii_lower(name[1]) == 'n';
}

bool SafeStaticPolicy::is_javascript_url_attribute(const Attribute& attr) {
  bool listed = false;
  if (attr.name.ns == Namespace::XLink) {
    listed = attr.name.local_name == "href";
  } else if (attr.name.ns == Namespace::None) {
    for (std::string_view n : kUrlAttributes) listed = listed || attr.name.local_name == n;
  }
  if (!listed) return false;
  std::string_view value = attr.value;
  if (value.empty()) return false;
  // Only the first 11 kept bytes matter.
  std::string kept;
  std::size_t pos = 0;
  // Decodes one character per step and drops C0 controls, space, DEL and C1 controls. The rest is
  // kept byte for byte until 11 bytes, the length of "javascript:", are kept. For example, "
  // JAVA\tSCRIPT:x" keeps "JAVASCRIPT:" and matches.
  while (pos < value.size() && kept.size() < 11) {
    std::size_t start = pos;
    char32_t c = base::utf8_decode_one(value, pos);
    bool dropped = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == ' ';
    if (!dropped) kept.append(value.substr(start, pos - start));
  }
  return base::ascii_istarts_with(kept, "javascript:");
}

bool SafeStaticPolicy::is_structured_metadata_script(const std::vector<Attribute>& attrs) {
  auto type = attribute_value(attrs, "type");
  if (!type) return false;
  // The essence is the text before the first ';', trimmed, and a type with no ';' is used whole.
  // For example, "Application/LD+JSON; charset=utf-8" gives "Application/LD+JSON", which matches
  // because case is ignored.
  std::string_view essence = base::trim_unicode_white_space(type->substr(0, type->find(';')));
  if (essence.empty()) return false;
  return any_iequals(kMetadataTypes, essence);
}

}  // namespace kestrane::document
