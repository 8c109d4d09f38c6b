/*
 * Maps error numbers onto IoKind values and IoKind values onto the names reported as ioKind. Also
 * builds the texts that IoError carries, including the quoted path suffix.
 */
#include "storage/fs/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "base/posix/error.hpp"
#include "base/posix/io_kind.hpp"

namespace kestrane::storage::fs {

namespace {
// Indexed by IoKind's numeric value, so the order must match the enum declaration exactly. The
// static_assert below catches a count mismatch but not a reordering.
constexpr std::string_view kNames[] = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "QuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "InProgress",
    "Other",
    "Uncategorized",
};
static_assert(std::size(kNames) == static_cast<std::size_t>(IoKind::Uncategorized) + 1);
}  // namespace

std::string_view io_kind_name(IoKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

IoKind io_kind_from_errno(int e) {
  // The enumerators are declared in kind-number order.
  return static_cast<IoKind>(base::posix::io_error_kind(e));
}

IoError IoError::from_errno(int e) { return IoError(e, io_kind_from_errno(e), base::posix::os_error_text(e)); }

// Quotes and backslashes are escaped so the path stays one quoted token: a path a"b\c is appended
// as "a\"b\\c".
IoError IoError::at_path(std::string_view path) && {
  text_ += " at path \"";
  for (char c : path) {
    if (c == '"' || c == '\\') text_ += '\\';
    text_ += c;
  }
  text_ += '"';
  return std::move(*this);
}

IoError nul_path_error() { return IoError::custom(IoKind::InvalidInput, "file name contained an unexpected NUL byte"); }

}  // namespace kestrane::storage::fs
