// posix_spawn's file actions and attributes, destroyed with their owner, and the attributes every
// child of ours starts with.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace kestrane::base::posix {

// Thread safety: one owner.
struct SpawnFacilities {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnFacilities() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnFacilities() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnFacilities(const SpawnFacilities&) = delete;
  SpawnFacilities& operator=(const SpawnFacilities&) = delete;

  // The child starts with no signal blocked and every disposition at its default (what we ignore,
  // SIGPIPE say, is not its business), in a process group of its own when `new_group`. 0, or the error.
  int reset_signals(bool new_group) {
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
    int rc = posix_spawnattr_setsigmask(&attr, &mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
    return rc;
  }
};

}  // namespace kestrane::base::posix
