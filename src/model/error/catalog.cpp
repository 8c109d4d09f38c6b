/*
 * Proves at compile time that codes are strictly ascending, as index_of's search needs, and that
 * the retryable flags add up to kRetryableCount; then exposes the table and a by-code lookup.
 */
#include "model/error/catalog.hpp"

namespace kestrane::model::catalog {
namespace {

constexpr bool strictly_ascending() {
  for (std::size_t i = 1; i < kEntries.size(); ++i) {
    // Equal neighbours fail too, so a duplicate code is rejected.
    if (!(kEntries[i - 1].code < kEntries[i].code)) return false;
  }
  return true;
}
static_assert(strictly_ascending(), "catalog codes must be strictly ascending by bytes");

constexpr std::size_t retryable_count() {
  std::size_t n = 0;
  for (const Entry& entry : kEntries) n += entry.retryable ? 1 : 0;
  return n;
}
static_assert(retryable_count() == kRetryableCount);

}  // namespace

std::span<const Entry> entries() noexcept { return kEntries; }

const Entry* definition(std::string_view code) noexcept {
  const std::size_t index = index_of(code);
  return index == kNotListed ? nullptr : &kEntries[index];
}

}  // namespace kestrane::model::catalog
