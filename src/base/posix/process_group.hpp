// Membership of a process group, read from /proc.
#pragma once

#include <sys/types.h>

#include <vector>

namespace kestrane::base::posix {

// Every process whose process group is `pgid` and that has not exited (zombies excluded: an exited
// member holds nothing and cannot be signalled), in ascending order. /proc is scanned until two passes
// agree. Thread safety: any thread.
std::vector<pid_t> process_group_live_members(pid_t pgid);

}  // namespace kestrane::base::posix
