// Nothing this process makes outlives it: a watcher removes what it made should it end without
// removing it itself (SIGKILL, a crash, an interpreter that exits with work still running).
//
// The watcher is a small process (/bin/sh, in a process group of its own, deaf to the terminal's
// signals) that reads a socket only this process holds. An end of file without our "done" means this
// process is gone: the watcher kills the process group it was told of, if any, while that group's
// leader is still the process it was told of (once the leader is gone its id may be another group's),
// waits for it to empty (at most 5 s), and removes each claimed path that still names what it held.
//
// A claim is a path and a descriptor open on what it names, holding its owner mark
// (owner_mark.hpp). The watcher inherits a copy of every claim's descriptor, which shares the mark's
// lock: while the watcher lives no sweep judges the claimed paths abandoned, so no other process can
// remove them and make something new under the same name before this cleanup has ended. The watcher
// removes a path only while it still names the very file or directory it holds.
//
//   auto cleanup = OrphanCleanup::start({{dir_path, dir_fd.get()}});   // dir_fd holds the owner mark
//   ...                                                               // work; a SIGKILL here is cleaned up
//   remove(dir_path);
//   cleanup->release();                                               // or drop it
//
// Thread safety: one owner at a time; start(), release() and the destructor may run on any thread and
// never wait for the watcher (a released watcher exits by itself and is reaped by a later call).
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "base/posix/unique_fd.hpp"
#include "base/result.hpp"

namespace kestrane::base::posix {

class OrphanCleanup {
 public:
  struct Claim {
    std::string path;  // absolute
    int fd = -1;       // open on what `path` names; only read by start()
  };

  // Starts the watcher. Fails with the error number of what could not be done.
  static base::Result<OrphanCleanup, int> start(std::span<const Claim> claims);

  OrphanCleanup() = default;
  OrphanCleanup(OrphanCleanup&& other) noexcept = default;
  OrphanCleanup& operator=(OrphanCleanup&& other) noexcept;
  OrphanCleanup(const OrphanCleanup&) = delete;
  OrphanCleanup& operator=(const OrphanCleanup&) = delete;
  ~OrphanCleanup() { release(); }

  // The process group the watcher kills before it removes anything, named with its leader's start
  // time. Tell it once, right after the group's leader is spawned, while the leader is unreaped.
  void watch_group(pid_t pgid);
  // This process let go of the claims (removed them, or handed them on): the watcher ends without
  // touching anything. Idempotent.
  void release();
  bool active() const { return line_.valid(); }

 private:
  OrphanCleanup(UniqueFd pidfd, UniqueFd line) : pidfd_(std::move(pidfd)), line_(std::move(line)) {}
  UniqueFd pidfd_;  // the watcher's: reaped through it
  UniqueFd line_;   // our end of the socket
};

}  // namespace kestrane::base::posix
