// Settling a loaded page before its frames are collected: the readiness mode's waits (lazy-load sweep
// and fonts, DOM-mutation quiet, network quiet or idle), the delay, the collector's freeze; and the
// freeze of every out-of-process frame, each after its runtime answers. The render-idle network waits
// also wait for requests that are still young (a worker's late fetch), up to kRequestStall each.
//
//   KESTRANE_CO_TRY_ASSIGN(SettleOutcome outcome, co_await settle(page, request.readiness));
//   KESTRANE_CO_TRY(co_await freeze_attached_frames(page));
//
// Settling has no deadline of its own: the caller bounds it. Dropping it abandons the current wait; a
// page script already started runs to its end in the page.
//
// Thread safety: runs on the caller's task; shares only the page's activity tracker, which is safe for
// concurrent readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "browser/records.hpp"
#include "model/policy/readiness.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::page {

class ChromiumPage;

struct SettleOutcome {
  std::string mode;  // "render-idle", "network-idle", "load", "dom-content-loaded"
  std::uint64_t elapsed_ms = 0;
  std::uint32_t in_flight_requests = 0;
  bool fonts_ready = false;
  bool mutation_quiet = false;
  friend bool operator==(const SettleOutcome&, const SettleOutcome&) = default;
};

// Both expressions hold their waits to the longest a page's timer keeps (2^31-1 ms), so a longer one never wraps.
// The lazy-load sweep and font wait, called with the sweep options (or null when disabled).
std::string lazy_load_expression(const model::policy::LazyLoadPolicy& lazy_load);
// Resolves true once the document stayed free of mutations for `milliseconds`, false after 5 s.
std::string mutation_quiet_expression(std::uint64_t milliseconds);

boost::asio::awaitable<model::Result<SettleOutcome>> settle(const ChromiumPage& page,
                                                            model::policy::ReadinessPolicy readiness);
boost::asio::awaitable<model::Result<bool>> wait_for_mutation_quiet(const ChromiumPage& page,
                                                                    std::uint64_t milliseconds);

// Makes sure the session's JavaScript runtime answers: up to four evaluations of 750 ms, with pauses of
// 50, 100 and 200 ms after timeouts.
boost::asio::awaitable<model::Result<void>> ensure_session_runtime(const ChromiumPage& page, std::string session_id);
// Freezes every attached frame in the manager's order; the first failure ends the walk.
boost::asio::awaitable<model::Result<void>> freeze_attached_frames(const ChromiumPage& page);
boost::asio::awaitable<model::Result<std::vector<browser::AttachedFrame>>> attached_frames_bounded(
    const ChromiumPage& page, std::uint32_t bound);

// The position of an out-of-process frame's owner element among the frame elements of each document from
// the parent target's root document inwards, in frame order (shadow roots, closed ones included, right
// after their host's light subtree).
boost::asio::awaitable<model::Result<std::vector<std::uint32_t>>> frame_owner_path(const ChromiumPage& page,
                                                                                   browser::AttachedFrame frame);

}  // namespace kestrane::chromium::page
