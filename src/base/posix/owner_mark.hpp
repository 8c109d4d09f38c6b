// Proof that a file or directory was made by a Kestrane process, and whether that process is gone.
//
// Names such as "kestrane-browser-XXXXXX" carry no owner, so a leftover of a killed process cannot be
// told from someone else's file by its name. The maker marks the open descriptor instead: an exclusive
// flock held for as long as the descriptor is open (the kernel drops it when the process dies, however
// it dies), taken before the extended attribute "user.kestrane.owner" is set. A sweeper that gets the
// lock without waiting and then finds the attribute knows the maker is gone; one that finds no
// attribute (a maker between its lock and its attribute, or anyone else's file) leaves the path alone.
//
//   base::posix::UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
//   (void)base::posix::mark_owned(dir.get());          // held until `dir` closes
//   ...
//   if (base::posix::owner_is_gone(candidate.get())) remove(candidate_path);
//   base::posix::sweep_abandoned_files("/tmp", [](std::string_view name) { return name.starts_with("x-"); });
//
// Thread safety: stateless; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrane::base::posix {

// Locks `fd` (waiting for a sweeper that holds it for a moment) and sets the mark. False when the
// lock or the attribute cannot be had (a file system without user attributes): the path then never
// counts as abandoned.
bool mark_owned(int fd);

// True when `fd` carries the mark and nobody holds its lock; the lock is then held through `fd`.
bool owner_is_gone(int fd);

// Removes the mark before the marked file is installed under its final name (failures ignored).
void clear_owner_mark(int fd);

// Removes the regular files of `directory` whose name `is_ours` accepts, that belong to this user, carry
// the mark and whose maker is gone; the name must still be the file that was judged. Errors are ignored.
void sweep_abandoned_files(const std::string& directory, const std::function<bool(std::string_view)>& is_ours);

// Removes the directory `name` of `directory`, with everything in it, when it belongs to this user,
// carries the mark and its maker is gone. Its lock is held until the removal has ended and the name must
// still be the directory that was judged, so a sweeper never removes what another process made under
// that name since. `before` runs first, with the directory's path, while the lock is held. True when it
// was removed; errors are ignored.
bool remove_abandoned_directory(const std::string& directory, std::string_view name,
                                const std::function<void(const std::string&)>& before = {});

// remove_abandoned_directory for every directory of `directory` whose name `is_ours` accepts.
void sweep_abandoned_directories(const std::string& directory, const std::function<bool(std::string_view)>& is_ours,
                                 const std::function<void(const std::string&)>& before = {});

}  // namespace kestrane::base::posix
