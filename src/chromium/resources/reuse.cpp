#include "chromium/resources/reuse.hpp"

#include <algorithm>

namespace kestrane::chromium::resources {

namespace {

// The URL's network identity as a view into its text (no copy): the text without "#fragment".
std::string_view identity_view(const base::Url& url) {
  std::string_view href = url.href();
  if (url.fragment()) href = href.substr(0, href.size() - url.fragment()->size() - 1);
  return href;
}

bool frame_matches(const std::optional<std::string>& entry_frame, std::string_view frame_id) {
  return !entry_frame || *entry_frame == frame_id;
}

bool any_url_matches(const std::vector<base::Url>& urls, std::string_view target) {
  return std::any_of(urls.begin(), urls.end(), [&](const base::Url& u) { return identity_view(u) == target; });
}

bool is_plain_get(const std::optional<RequestVariant>& variant) {
  if (!variant || variant->has_body) return false;
  const std::string& m = variant->method;
  return m.size() == 3 && (m[0] | 0x20) == 'g' && (m[1] | 0x20) == 'e' && (m[2] | 0x20) == 't';
}

bool same_bytes(const ObservedBody& a, const ObservedBody& b) {
  const auto* x = std::get_if<BodyComplete>(&a);
  const auto* y = std::get_if<BodyComplete>(&b);
  if (!x || !y) return false;
  if (x->bytes == y->bytes) return true;
  if (!x->bytes || !y->bytes) return false;
  return *x->bytes == *y->bytes;
}

}  // namespace

std::string_view selection_name(const ResponseSelection& selection) {
  static constexpr std::string_view names[] = {"NotObserved", "Pending",     "Found",
                                               "Ambiguous",   "Unavailable", "TooLarge"};
  return names[selection.index()];
}

ResponseSelection select_reusable_response(const ObservedResourceState& state, std::string_view session_id,
                                           std::string_view frame_id, const base::Url& url) {
  const std::string target = network_url_identity(url);

  std::vector<const ObservedRequest*> requests;
  for (const auto& [key, request] : state.requests) {
    if (key.session_id == session_id && frame_matches(request.frame_id, frame_id) &&
        any_url_matches(request.urls, target))
      requests.push_back(&request);
  }
  std::vector<const ObservedResponse*> responses;
  for (const auto& [key, response] : state.records) {
    if (response.session_id == session_id && frame_matches(response.frame_id, frame_id) &&
        (identity_view(response.url) == target || any_url_matches(response.request_urls, target)))
      responses.push_back(&response);
  }

  if (responses.empty()) {
    for (const ObservedRequest* r : requests)
      if (const auto* t = std::get_if<BodyTooLarge>(&r->body)) return SelectionTooLarge{t->attempted, t->limit};
    for (const ObservedRequest* r : requests)
      if (std::holds_alternative<BodyUnavailable>(r->body)) return SelectionUnavailable{};
    if (!requests.empty()) return SelectionPending{};
    return SelectionNotObserved{};
  }
  // A request that failed before answering has settled; one still under way may yet answer differently.
  if (std::any_of(requests.begin(), requests.end(), [](const ObservedRequest* r) { return !r->failed; }))
    return SelectionPending{};
  // A response whose loading failed has settled: waiting for it cannot change the answer.
  for (const ObservedResponse* r : responses)
    if (r->stream_pending || (!r->finished && !r->failed)) return SelectionPending{};

  // Requests of one URL may differ in their headers (a referrer, an accepted type) and still be answered
  // alike: they are told apart by the agreement of their answers below, not by their headers.
  for (const ObservedResponse* r : responses)
    if (!is_plain_get(r->request_variant)) return SelectionAmbiguous{};

  const ObservedResponse* chosen = nullptr;
  for (const ObservedResponse* r : responses) {
    if (r->finished && !r->failed && std::holds_alternative<BodyComplete>(r->body) &&
        (!chosen || r->sequence > chosen->sequence))
      chosen = r;
  }
  if (!chosen) {
    for (const ObservedResponse* r : responses)
      if (const auto* t = std::get_if<BodyTooLarge>(&r->body)) return SelectionTooLarge{t->attempted, t->limit};
    SelectionUnavailable unavailable;
    for (const ObservedResponse* r : responses)
      if (r->status < 200 || r->status > 399) unavailable.error_status = r->status;
    return unavailable;
  }
  // An answer whose body was never read (a script's fetch, which nothing renders) says nothing of the
  // rendered one; an answer whose reading was given up still does.
  for (const ObservedResponse* r : responses) {
    if (!r->finished || r->failed || r == chosen || !r->stream_attempted) continue;
    if (r->status != chosen->status || r->media_type != chosen->media_type || !same_bytes(r->body, chosen->body))
      return SelectionAmbiguous{};
  }
  return SelectionFound{std::make_shared<const ObservedResponse>(*chosen)};
}

}  // namespace kestrane::chromium::resources
