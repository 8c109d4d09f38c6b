#include "chromium/page/credential_scope.hpp"

namespace kestrane::chromium::page {

bool credentials_in_scope(std::string_view credential_origin, const CredentialRequest& request) {
  if (!request.same_origin) return false;
  for (const std::optional<std::string_view>& origin : request.origin_headers) {
    if (!origin || *origin != credential_origin) return false;
  }
  if (!request.has_frame || request.redirect_chain_left_origin) return false;
  if (request.frame_origin) return *request.frame_origin == credential_origin;
  // A frame of the page's own session that has never committed a document is its main frame on its first
  // navigation.
  return request.navigation && request.page_session;
}

}  // namespace kestrane::chromium::page
