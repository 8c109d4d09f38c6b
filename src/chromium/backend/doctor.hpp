// Pieces of the browser doctor that other reports share.
#pragma once

#include <cstdint>

#include "base/posix/io_kind.hpp"
#include "browser/doctor.hpp"
#include "model/error/error.hpp"
#include "model/report/doctor.hpp"

namespace kestrane::chromium {

// The error's code and message, with no command.
model::RecoveryAction recovery_action(const model::KestraneError& error);
// The number of an I/O failure's kind, as "kestrane.output.<n>" reason codes carry it.
using base::posix::io_error_kind;
// Creates and deletes a ".kestrane-doctor-XXXXXX" file in the working directory.
using browser::check_output_directory;

}  // namespace kestrane::chromium
