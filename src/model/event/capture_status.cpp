/*
 * Converts a CaptureStatus to its caller-facing spelling or its debug name by using the enum's
 * number as an index into two parallel tables of fifteen entries.
 */
#include "model/event/capture_status.hpp"

#include <array>

namespace kestrane::model {
namespace {

// Slot i must hold the spelling of status number i. For example, WaitingForBrowser is number 2, so
// it reads "waitingForBrowser" here and "WaitingForBrowser" in the debug table.
constexpr std::array<std::string_view, kCaptureStatusCount> kSpellings = {
    "created",    "validating",         "waitingForBrowser", "navigating", "waitingForReadiness",
    "collecting", "resolvingResources", "transforming",      "encoding",   "verifying",
    "committing", "cancelling",         "succeeded",         "cancelled",  "failed",
};
constexpr std::array<std::string_view, kCaptureStatusCount> kDebugNames = {
    "Created",    "Validating",         "WaitingForBrowser", "Navigating", "WaitingForReadiness",
    "Collecting", "ResolvingResources", "Transforming",      "Encoding",   "Verifying",
    "Committing", "Cancelling",         "Succeeded",         "Cancelled",  "Failed",
};

}  // namespace

std::string_view to_string(CaptureStatus status) noexcept { return kSpellings[static_cast<std::size_t>(status)]; }

std::string_view debug_name(CaptureStatus status) noexcept { return kDebugNames[static_cast<std::size_t>(status)]; }

}  // namespace kestrane::model
