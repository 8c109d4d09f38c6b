// Pieces of the browser doctor that other reports share.
#pragma once

#include <cstdint>

#include "model/error/error.hpp"
#include "model/report/doctor.hpp"

namespace kestrane::chromium {

// The error's code and message, with no command.
model::RecoveryAction recovery_action(const model::KestraneError& error);
// The number of an I/O failure's kind, as "kestrane.output.<n>" reason codes carry it.
std::uint32_t io_error_kind(int error_number);
// Creates and deletes a ".kestrane-doctor-XXXXXX" file in the working directory.
model::OutputCapability check_output_directory();

}  // namespace kestrane::chromium
