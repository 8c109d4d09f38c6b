/*
 * Builds the content-security-policy text for an HTML artifact. It is a fixed prefix of
 * restrictive directives, then a script-src directive that lists SHA-256 hash sources, then a
 * fixed style suffix. Each source is the Base64 of the raw digest, wrapped as 'sha256-…'.
 */
#include "document/artifact/content_security_policy.hpp"

#include "base/bytes/base64.hpp"
#include "document/artifact/state_script.hpp"

namespace kestrane::document {

namespace {

constexpr std::string_view kPrefix =
    "default-src 'none'; base-uri 'none'; connect-src 'none'; font-src data:; form-action 'none'; "
    "frame-src data: blob:; img-src data: blob:; media-src data: blob:; object-src 'none'; ";
constexpr std::string_view kSuffix = "; style-src 'unsafe-inline' data:";

void append_source(std::string& out, std::span<const std::uint8_t> digest) {
  // Only the first source comes straight after "script-src ", so it gets no leading space. Later
  // sources get one, which gives "script-src 'sha256-A' 'sha256-B'". The policy is never empty
  // when this runs, so back() is defined.
  out += out.back() == ' ' ? "'sha256-" : " 'sha256-";
  out += base::base64_encode(digest);
  out += '\'';
}

}  // namespace

std::string content_security_policy_with_state_restoration(const model::ArtifactManifest& manifest,
                                                           bool state_restoration) {
  std::string policy(kPrefix);
  policy += "script-src ";
  const auto& repair = manifest.structural_repair.script_sha256;
  if (state_restoration) append_source(policy, state_restoration_script_sha256());
  if (repair) append_source(policy, repair->bytes());
  // With no hash source at all, script-src gets 'none', so the directive is never left without a
  // value.
  if (!state_restoration && !repair) policy += "'none'";
  policy += kSuffix;
  return policy;
}

}  // namespace kestrane::document
