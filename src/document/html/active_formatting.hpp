// The list of active formatting elements of HTML tree construction: elements and markers, with the
// three-equal-entries rule kept by signature counts so that a push does not scan the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "document/document.hpp"

namespace kestrane::document::detail {

// Thread safety: none; owned by one tree builder, used by the thread that runs its parse.
class ActiveFormatting {
 public:
  static constexpr NodeId kMarker = 0xFFFFFFFFu;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // `doc` must outlive the list; entries must be elements of it.
  explicit ActiveFormatting(const Document& doc);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The element at `i`, or kMarker.
  NodeId operator[](std::size_t i) const { return entries_[i].id; }
  bool contains(NodeId id) const { return id < count_.size() && count_[id] != 0; }
  // The last position of `id`, or kNone.
  std::size_t index_of(NodeId id) const;

  void push_marker();
  // Appends `id`, first removing the earliest of three entries after the last marker that have its name,
  // namespace and attributes (the Noah's ark clause).
  void push(NodeId id);
  void insert(std::size_t pos, NodeId id);
  void erase(std::size_t pos);
  // Puts `fresh` at `pos`; `fresh` must be a clone of the element there (same name and attributes).
  void replace(std::size_t pos, NodeId fresh);
  // Removes the entries after the last marker and the marker (everything when there is none).
  void clear_to_marker();

  // Attribute comparisons made while testing entries for equality (tests check it grows linearly).
  std::uint64_t attribute_comparisons() const { return attribute_comparisons_; }

 private:
  struct Entry {
    NodeId id;
    std::uint64_t signature;  // 0 for markers
  };
  std::uint64_t signature(NodeId id) const;
  bool same(NodeId a, NodeId b);

  const Document& doc_;
  std::vector<Entry> entries_;
  // Per marker level: how many entries after the marker have each signature.
  std::vector<std::unordered_map<std::uint64_t, std::uint32_t>> ark_;
  std::vector<std::uint8_t> count_;  // by NodeId: entries of that element in the list
  std::uint64_t attribute_comparisons_ = 0;
};

}  // namespace kestrane::document::detail
