// The kind of an operating-system failure, by number: 0 "NotFound" ... 41 "Uncategorized", in the
// order of the failure kinds every I/O error reports (storage errors name them, the doctor's
// "kestrane.output.<n>" reason codes carry the number).
#pragma once

#include <cstdint>

namespace kestrane::base::posix {

// The kind number of `error_number`; 41 ("Uncategorized") for an error number without its own kind.
// Thread safety: any thread.
std::uint32_t io_error_kind(int error_number);

}  // namespace kestrane::base::posix
