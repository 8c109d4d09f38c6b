// Steps of the browser doctor that the backend's own doctor and the engine's browser service share:
// the collector section made from a handshake, the output directory check, and how a clean-up's
// failure joins an operation's.
//
// Thread safety: plain functions without shared state (check_output_directory touches the file system).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "collector_protocol/messages.hpp"
#include "model/error/error.hpp"
#include "model/report/doctor.hpp"
#include "model/result.hpp"

namespace kestrane::browser {

inline constexpr std::string_view kHostVersionText = "1.5";

// The collector section when no handshake was obtained.
model::CapabilityCheck unprobed_capability_check();
// The section for a handshake, and the negotiation's error when it refused the handshake.
std::pair<model::CapabilityCheck, std::optional<model::KestraneError>> capability_check(
    const collector_protocol::CollectorHandshake& handshake);
// Can the working directory take new files: one exclusive creation of ".kestrane-doctor-XXXXXX"
// (another random name while one is taken, at most 65536), removed at once; on failure the three
// flags are false and the reason is "kestrane.output.<n>" with the failure's kind number. A working
// directory that cannot be read (or is not UTF-8) is reported as ".". Blocks: call it from a
// blocking context.
model::OutputCapability check_output_directory();
// The operation's error first; the clean-up's only when the operation succeeded.
template <class T>
model::Result<T> operation_with_cleanup(model::Result<T> operation, model::Result<void> cleanup) {
  if (!operation) return operation;
  if (!cleanup) return base::err(std::move(cleanup).error());
  return operation;
}

}  // namespace kestrane::browser
