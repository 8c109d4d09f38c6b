// Whether a resource reference can be served from the response the page itself received: same session
// and frame, same URL (redirects included), one plain GET identity, a complete body, and agreement when
// several responses match. Decides only: it never waits, changes nothing and cannot fail.
//
// Thread safety: runs under the state's lock, held by the caller; the result is a copy.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "chromium/resources/identity.hpp"

namespace kestrane::chromium::resources {

struct SelectionNotObserved {};
struct SelectionPending {};
struct SelectionFound {
  std::shared_ptr<const ObservedResponse> response;  // its body is Complete and shares the stored bytes
};
struct SelectionAmbiguous {};
struct SelectionUnavailable {
  // The status of a settled response whose body was not kept, when it was not a success (200 to 399):
  // the browser drops the body of a failed stylesheet, yet the failure is known.
  std::optional<std::uint16_t> error_status;
  friend bool operator==(const SelectionUnavailable&, const SelectionUnavailable&) = default;
};
struct SelectionTooLarge {
  std::uint64_t attempted = 0;
  std::uint64_t limit = 0;
};
using ResponseSelection = std::variant<SelectionNotObserved, SelectionPending, SelectionFound, SelectionAmbiguous,
                                       SelectionUnavailable, SelectionTooLarge>;

// "NotObserved", "Pending", "Found", "Ambiguous", "Unavailable", "TooLarge"
std::string_view selection_name(const ResponseSelection& selection);

ResponseSelection select_reusable_response(const ObservedResourceState& state, std::string_view session_id,
                                           std::string_view frame_id, const base::Url& url);

}  // namespace kestrane::chromium::resources
