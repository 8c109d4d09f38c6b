// The rules that make a document active or fetching: scripts, refreshes, policies, resource hints, event
// handlers and "javascript:" URLs. The sanitiser removes what they flag, discovery classifies link
// relations with them and the static verifier refuses artifacts they still flag.
// Thread safety: pure functions; call from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "document/document.hpp"

namespace kestrane::document {

enum class LinkRelClass : std::uint8_t { Plain, Stylesheet, Icon, Prohibited };

struct SafeStaticPolicy {
  // An HTML meta whose http-equiv is "refresh" in any ASCII case.
  static bool is_meta_refresh(const QualifiedName& name, const std::vector<Attribute>& attrs);
  // An HTML meta whose http-equiv is "content-security-policy" in any ASCII case.
  static bool is_meta_content_security_policy(const QualifiedName& name, const std::vector<Attribute>& attrs);
  // Tokens split at ASCII white space: a resource-hint or fetching token wins at once; else stylesheet
  // beats icon beats plain.
  static LinkRelClass classify_link_rel(std::string_view rel);
  // No namespace, name "on..." (ASCII case-insensitive, at least two characters).
  static bool is_event_attribute(const Attribute& attr);
  // A URL attribute whose value, without ASCII white space and controls, starts with "javascript:".
  static bool is_javascript_url_attribute(const Attribute& attr);
  // A script whose type (before ";", trimmed, lower-cased) is one of the JSON data types the artifact keeps.
  static bool is_structured_metadata_script(const std::vector<Attribute>& attrs);
};

}  // namespace kestrane::document
