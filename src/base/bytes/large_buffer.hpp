// Growing strings that hold megabytes (response bodies, whole documents being written).
//
// Fresh memory is faulted in a page at a time; for a buffer of many megabytes the faults cost more than
// filling it. Buffers from kLargeBuffer up are asked to be backed by transparent huge pages (where the
// system offers them on request), which cuts the faults 512-fold. Only whole huge pages inside the block
// are advised, so no memory beyond the request is used; a refusal changes nothing.
//
// Thread safety: plain functions on the caller's string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrane::base {

inline constexpr std::size_t kLargeBuffer = 4u << 20;

// Grows `s` to a capacity of at least `capacity` (keeping its content).
void reserve_large(std::string& s, std::size_t capacity);

// Asks for huge pages over the whole huge pages inside a fresh, unwritten block of `size` bytes.
void advise_huge_pages(void* data, std::size_t size);

// A copy of `text` in memory sized exactly for it.
std::string copy_large(std::string_view text);

}  // namespace kestrane::base
