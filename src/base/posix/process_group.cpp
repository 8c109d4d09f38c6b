#include "base/posix/process_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/posix/unique_fd.hpp"

namespace kestrane::base::posix {
namespace {

// One pass over /proc. Not atomic: the directory listing is read ahead of the stat files, so a
// leader that starts a child and then exits can be seen dead while its child is not listed yet.
std::vector<pid_t> scan_group_once(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* dir = ::opendir("/proc");
  if (!dir) return members;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name < '0' || *name > '9') continue;
    std::string path = std::string("/proc/") + name + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string_view stat(buf, static_cast<std::size_t>(n));
    // "pid (comm) S ppid pgrp ...": comm may hold spaces and parentheses, so parse after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) continue;
    std::string_view rest = stat.substr(close + 2);
    char state = rest[0];
    if (state == 'Z' || state == 'X' || state == 'x') continue;
    // skip state and ppid
    auto sp1 = rest.find(' ');
    if (sp1 == std::string_view::npos) continue;
    auto sp2 = rest.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) continue;
    long group = std::strtol(std::string(rest.substr(sp2 + 1, 20)).c_str(), nullptr, 10);
    if (group == pgid) members.push_back(static_cast<pid_t>(std::strtol(name, nullptr, 10)));
  }
  ::closedir(dir);
  std::sort(members.begin(), members.end());
  return members;
}

// Passes until two in a row agree; a process that changed the group between them is seen by the
// later one.
constexpr int kMaxGroupScans = 16;

}  // namespace

std::vector<pid_t> process_group_live_members(pid_t pgid) {
  std::vector<pid_t> previous = scan_group_once(pgid);
  for (int pass = 1; pass < kMaxGroupScans; ++pass) {
    std::vector<pid_t> current = scan_group_once(pgid);
    if (current == previous) break;
    previous = std::move(current);
  }
  return previous;
}

std::string process_start_time(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return {};
  std::string_view stat(buf, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  // After the command's name: the state is field 3, the start time field 22.
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    if (field == 22) return std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return {};
}

}  // namespace kestrane::base::posix
