// Whether a paused request may carry the capture's credential headers, decided over plain values so the
// policy reads (and is tested) apart from the interception that gathers them.
//
// Credential headers go only to a request of the credential URL's origin that was started by a frame whose
// current document has that origin (or by the page's main frame on the first navigation, which only this
// engine starts), whose "Origin" headers, when present, all name that origin, and whose redirect chain never
// left it: a page of another origin cannot make the engine attach the user's token to a request it forged.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kestrane::chromium::page {

struct CredentialRequest {
  // The request URL is same-origin with the credential URL.
  bool same_origin = false;
  // The value of each "Origin" header the request carries, in any case of the name; nullopt for a value
  // that is not text.
  std::vector<std::optional<std::string_view>> origin_headers;
  // The pause names the frame that started the request.
  bool has_frame = false;
  // The serialised origin of that frame's current document as the page's frame events tell it (a new frame
  // starts with its parent's); nullopt when no event has named the frame yet.
  std::optional<std::string_view> frame_origin;
  // An earlier hop of the request's redirect chain went to another origin.
  bool redirect_chain_left_origin = false;
  // The request is a navigation paused in the page's own session (its main frame).
  bool navigation = false;
  bool page_session = false;
};

// `credential_origin` is the credential URL's serialised origin.
bool credentials_in_scope(std::string_view credential_origin, const CredentialRequest& request);

}  // namespace kestrane::chromium::page
