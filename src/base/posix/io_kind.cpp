/*
 * Maps an operating-system error number to a small kind number through one switch. Several error
 * numbers can share a kind, and every number without its own case falls through to 41.
 */
#include "base/posix/io_kind.hpp"

#include <cerrno>

namespace kestrane::base::posix {

std::uint32_t io_error_kind(int error_number) {
  switch (error_number) {
    case ENOENT: return 0;
    // EPERM and EACCES both give kind 1, so a caller cannot tell them apart by kind alone.
    case EPERM:
    case EACCES: return 1;
    case ECONNREFUSED: return 2;
    case ECONNRESET: return 3;
    case EHOSTUNREACH: return 4;
    case ENETUNREACH: return 5;
    case ECONNABORTED: return 6;
    case ENOTCONN: return 7;
    case EADDRINUSE: return 8;
    case EADDRNOTAVAIL: return 9;
    case ENETDOWN: return 10;
    case EPIPE: return 11;
    case EEXIST: return 12;
    case EAGAIN: return 13;
    case ENOTDIR: return 14;
    case EISDIR: return 15;
    case ENOTEMPTY: return 16;
    case EROFS: return 17;
    case ELOOP: return 18;
    case ESTALE: return 19;
    case EINVAL: return 20;
    // Kinds 21 and 23 have no case here, and neither do 37 and 40, so this function never returns
    // those numbers.
    case ETIMEDOUT: return 22;
    case ENOSPC: return 24;
    case ESPIPE: return 25;
    case EDQUOT: return 26;
    case EFBIG: return 27;
    case EBUSY: return 28;
    case ETXTBSY: return 29;
    case EDEADLK: return 30;
    case EXDEV: return 31;
    case EMLINK: return 32;
    case ENAMETOOLONG: return 33;
    case E2BIG: return 34;
    case EINTR: return 35;
    case ENOSYS:
    case EOPNOTSUPP: return 36;
    case ENOMEM: return 38;
    case EINPROGRESS: return 39;
    // Any unlisted value lands here, including 0 and negative numbers: io_error_kind(0) is 41.
    default: return 41;
  }
}

}  // namespace kestrane::base::posix
