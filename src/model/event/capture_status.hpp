// Where a capture job stands.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrane::model {

enum class CaptureStatus : std::uint8_t {
  Created,
  Validating,
  WaitingForBrowser,
  Navigating,
  WaitingForReadiness,
  Collecting,
  ResolvingResources,
  Transforming,
  Encoding,
  Verifying,
  Committing,
  Cancelling,
  Succeeded,
  Cancelled,
  Failed,
};

inline constexpr std::size_t kCaptureStatusCount = 15;

// "created", "waitingForBrowser", ... : what callers see.
std::string_view to_string(CaptureStatus status) noexcept;
// "Created", "WaitingForBrowser", ... : used in messages.
std::string_view debug_name(CaptureStatus status) noexcept;

// Succeeded, Cancelled and Failed: no move leaves them.
constexpr bool is_terminal(CaptureStatus status) noexcept {
  return status == CaptureStatus::Succeeded || status == CaptureStatus::Cancelled || status == CaptureStatus::Failed;
}

}  // namespace kestrane::model
