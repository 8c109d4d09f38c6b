/*
 * Builds the three fixed errors declared in the interfaces header; each call returns a new
 * KestraneError with a constant code and message.
 */
#include "browser/interfaces.hpp"

namespace kestrane::browser {

model::KestraneError acquisition_cancelled_error() {
  return model::KestraneError("kestrane.browser.acquisition_cancelled", "browser acquisition was cancelled");
}

model::KestraneError page_already_opened_error() {
  return model::KestraneError("kestrane.browser.context", "browser context already opened its page");
}

// The bound goes into the "limit" detail, which tells the caller which limit was exceeded.
model::KestraneError frame_limit_error(std::uint32_t bound) {
  return model::KestraneError("kestrane.frame.limit", "frame count exceeds the configured limit")
      .with_detail("limit", bound);
}

}  // namespace kestrane::browser
