/*
 * Table-driven check of credentials_in_scope. Each case starts from one allowed request, which is
 * a same-origin subresource of a frame showing the credential origin. It then changes one or a few
 * fields and states whether the headers may go. The cases pass through each early return of the
 * rule in turn, then through the first-navigation fallback and the limits on it.
 */
#include "chromium/page/credential_scope.hpp"

#include <gtest/gtest.h>

namespace kestrane::chromium::page {
namespace {

// The origin has no port, so the frame origin ending in ":8443" below differs from it as a string
// and fails the exact comparison.
constexpr std::string_view kOrigin = "https://app.example";

// A subresource request of a frame showing the credential origin: the one that carries the headers.
CredentialRequest in_scope() {
  // An empty origin_headers list passes the header loop. navigation and page_session stay false,
  // so in this base request frame_origin alone decides.
  CredentialRequest r;
  r.same_origin = true;
  r.has_frame = true;
  r.frame_origin = kOrigin;
  return r;
}

TEST(CredentialScopeTest, OnlySameOriginRequestsOfTheOriginsOwnFramesCarryTheHeaders) {
  struct Case {
    const char* name;
    void (*change)(CredentialRequest&);
    bool allowed;
  } cases[] = {
      {"frame of the origin", [](CredentialRequest&) {}, true},
      {"request to another origin", [](CredentialRequest& r) { r.same_origin = false; }, false},
      {"matching Origin header", [](CredentialRequest& r) { r.origin_headers = {kOrigin}; }, true},
      {"Origin header of another origin (forged form post)",
       [](CredentialRequest& r) { r.origin_headers = {"https://evil.example"}; }, false},
      {"Origin header \"null\"", [](CredentialRequest& r) { r.origin_headers = {"null"}; }, false},
      {"one of two Origin headers differs",
       [](CredentialRequest& r) {
         r.origin_headers = {kOrigin, "https://evil.example"};
       },
       false},
      {"Origin header that is not text", [](CredentialRequest& r) { r.origin_headers = {std::nullopt}; }, false},
      {"no frame named", [](CredentialRequest& r) { r.has_frame = false; }, false},
      {"frame showing another origin", [](CredentialRequest& r) { r.frame_origin = "https://evil.example"; }, false},
      {"frame of another port", [](CredentialRequest& r) { r.frame_origin = "https://app.example:8443"; }, false},
      {"frame with no known origin", [](CredentialRequest& r) { r.frame_origin = ""; }, false},
      {"redirect chain went elsewhere first", [](CredentialRequest& r) { r.redirect_chain_left_origin = true; }, false},
      {"main frame's first navigation",
       [](CredentialRequest& r) {
         // The test calls reset() rather than assigning "": only nullopt reaches the
         // first-navigation branch. An empty string is compared like any other origin and fails,
         // as the "frame with no known origin" case shows.
         r.frame_origin.reset();
         r.navigation = true;
         r.page_session = true;
       },
       true},
      {"first navigation that went elsewhere and came back",
       [](CredentialRequest& r) {
         r.frame_origin.reset();
         r.navigation = true;
         r.page_session = true;
         r.redirect_chain_left_origin = true;
       },
       false},
      {"unknown frame of another session (a popup or worker target)",
       [](CredentialRequest& r) {
         // page_session stays false, so a navigation alone does not open the first-navigation
         // path.
         r.frame_origin.reset();
         r.navigation = true;
       },
       false},
      {"unknown frame's subresource",
       [](CredentialRequest& r) {
         r.frame_origin.reset();
         r.page_session = true;
       },
       false},
      {"navigation of a frame showing another origin",
       [](CredentialRequest& r) {
         r.frame_origin = "https://evil.example";
         r.navigation = true;
         r.page_session = true;
       },
       false},
  };
  // Each case changes a fresh in_scope() request, so no case inherits another's changes. The case
  // name labels any failed expectation.
  for (const Case& c : cases) {
    CredentialRequest request = in_scope();
    c.change(request);
    EXPECT_EQ(credentials_in_scope(kOrigin, request), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace kestrane::chromium::page
