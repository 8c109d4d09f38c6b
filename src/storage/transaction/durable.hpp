// Durable file operations of the export transaction: each does one change and then syncs every
// directory whose entries it changed, so a change that returned success survives a crash.
// Every failure has the code "kestrane.export.output".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "storage/error.hpp"

namespace kestrane::storage::durable {

// "context: <io error text>" with "ioKind".
Error io_error(std::string_view context, const fs::IoError& io);

// Syncs one directory; EPERM from the open or the sync counts as success.
model::Result<void> sync_directory(const std::string& path);
// Creates `path` exclusively (0600), writes every byte, syncs it and its directory.
model::Result<void> write_new_file(const std::string& path, std::span<const std::uint8_t> bytes);
// Creates one directory (no parents), syncs its parent and itself.
model::Result<void> create_directory(const std::string& path, mode_t mode = 0777);
// rename(2) with the parents synced before and after (failures after the rename are ignored).
model::Result<void> durable_rename(const std::string& from, const std::string& to);
// Removes a file, a symbolic link (never its target) or a whole directory tree.
model::Result<void> remove_direct_path(const std::string& path);
// Removes a finished transaction root, journal snapshots last and oldest first.
model::Result<void> cleanup_transaction_root(const std::string& root);

}  // namespace kestrane::storage::durable
