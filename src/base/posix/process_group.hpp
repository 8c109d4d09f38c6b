// Membership of a process group, read from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrane::base::posix {

// Every process whose process group is `pgid` and that has not exited (zombies excluded: an exited
// member holds nothing and cannot be signalled), in ascending order. /proc is scanned until two passes
// agree. Thread safety: any thread.
std::vector<pid_t> process_group_live_members(pid_t pgid);

// The start time of process `pid` (field 22 of /proc/PID/stat, clock ticks since boot, as written
// there): with the pid it names one process for good, since a pid is reused only by a later process.
// Empty when the process is gone. Thread safety: any thread.
std::string process_start_time(pid_t pid);

}  // namespace kestrane::base::posix
