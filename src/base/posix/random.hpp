// Random names for files and directories that must not be guessed (profiles, temporary entries).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kestrane::base::posix {

inline constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Fills `size` bytes at `out` as getrandom(2) does: the count written, or -1 with errno set.
using RandomSource = ssize_t (*)(void* out, std::size_t size);
// The kernel's generator (getrandom without flags).
ssize_t system_random(void* out, std::size_t size);

// `length` characters drawn from `alphabet` (at most 256 characters), or the errno with which
// the source failed (interrupted reads are retried). Thread safety: any thread.
base::Result<std::string, int> random_name(std::size_t length, std::string_view alphabet = kNameAlphabet,
                                           RandomSource source = system_random);

}  // namespace kestrane::base::posix
