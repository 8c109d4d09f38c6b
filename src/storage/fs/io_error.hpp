// Operating-system failures as values: an error number mapped onto a named kind, plus the text
// that ends up in user-facing messages ("<description> (os error N)").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane::storage::fs {

enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

std::string_view io_kind_name(IoKind kind);
IoKind io_kind_from_errno(int error_number);

class IoError {
 public:
  // An operating-system failure.
  static IoError from_errno(int error_number);
  // A failure that does not come from an error number.
  static IoError custom(IoKind kind, std::string text) { return IoError(0, kind, std::move(text)); }

  int os_error() const { return errno_; }  // 0 when not an operating-system failure
  IoKind kind() const { return kind_; }
  std::string_view kind_name() const { return io_kind_name(kind_); }
  const std::string& text() const { return text_; }

  // Appends " at path \"...\"" (quoted, with backslashes and quotes escaped) to the text.
  IoError at_path(std::string_view path) &&;

 private:
  IoError(int e, IoKind k, std::string t) : errno_(e), kind_(k), text_(std::move(t)) {}
  int errno_;
  IoKind kind_;
  std::string text_;
};

// The error for a path that cannot be handed to the operating system.
IoError nul_path_error();

}  // namespace kestrane::storage::fs
