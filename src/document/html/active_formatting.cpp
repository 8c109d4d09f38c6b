/*
 * Keeps HTML's list of active formatting elements. entries_ holds elements and markers with their
 * signatures, ark_ holds one signature-count map per marker level, and count_ holds per-NodeId
 * entry counts that give contains without a scan. insert, erase and replace keep these counts in
 * step with entries_. push reads the counts to decide whether it must scan for equal entries at
 * all, and same confirms equality exactly while counting attribute comparisons.
 */
#include "document/html/active_formatting.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace kestrane::document::detail {

// The base level always exists, so ark_.back() is valid before any marker is pushed.
ActiveFormatting::ActiveFormatting(const Document& doc) : doc_(doc) { ark_.emplace_back(); }

std::size_t ActiveFormatting::index_of(NodeId id) const {
  // The count_ check answers for absent elements without a scan; scanning from the end yields the
  // last position.
  if (!contains(id)) return kNone;
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].id == id) return i;
  }
  return kNone;
}

std::uint64_t ActiveFormatting::signature(NodeId id) const {
  // Order-independent over the attributes, like the equality it stands for.
  const ElementData& e = *doc_.nodes[id].element();
  auto mix = [](std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  };
  const std::hash<std::string_view> hs;
  std::uint64_t h = mix(hs(e.name.local_name.view()) + static_cast<std::uint64_t>(e.name.ns));
  std::uint64_t attrs = e.attrs.size();
  // Summing per-attribute mixes is order-independent, so {a=1,c=2} and {c=2,a=1} get the same
  // signature; the sum starts from the attribute count.
  for (const Attribute& a : e.attrs) {
    attrs += mix(hs(a.name.local_name.view()) * 31 + hs(a.value.view()) + static_cast<std::uint64_t>(a.name.ns));
  }
  // Setting the low bit keeps every element signature nonzero. Equal signatures do not prove
  // equality, which is why same() is called as well.
  return mix(h ^ mix(attrs)) | 1;  // never 0, the marker's
}

bool ActiveFormatting::same(NodeId a, NodeId b) {
  const ElementData& e = *doc_.nodes[a].element();
  const ElementData& o = *doc_.nodes[b].element();
  // A different name or attribute count returns early, before any attribute comparison.
  if (o.name != e.name || o.attrs.size() != e.attrs.size()) return false;
  // Names within one element are distinct, so equal sets pair up entry by entry once sorted by name.
  // Clones keep their original's order: try that pairing first.
  std::size_t i = 0;
  for (; i < e.attrs.size(); ++i) {
    ++attribute_comparisons_;
    if (e.attrs[i].name != o.attrs[i].name) break;
    if (e.attrs[i].value != o.attrs[i].value) return false;
  }
  // Every pair matched in the same order, so the elements are equal.
  if (i == e.attrs.size()) return true;
  auto by_name = [this](const Attribute* x, const Attribute* y) {
    ++attribute_comparisons_;
    if (x->name.ns != y->name.ns) return x->name.ns < y->name.ns;
    if (x->name.prefix != y->name.prefix) return x->name.prefix.view() < y->name.prefix.view();
    return x->name.local_name.view() < y->name.local_name.view();
  };
  auto sorted = [&by_name](const std::vector<Attribute>& attrs) {
    std::vector<const Attribute*> v;
    v.reserve(attrs.size());
    for (const Attribute& x : attrs) v.push_back(&x);
    std::sort(v.begin(), v.end(), by_name);
    return v;
  };
  // Sorting costs n log n comparisons instead of an n² search; with reversed attributes the first
  // pair already mismatches at i = 0, so this path is taken.
  const std::vector<const Attribute*> x = sorted(e.attrs), y = sorted(o.attrs);
  for (std::size_t k = 0; k < x.size(); ++k) {
    ++attribute_comparisons_;
    if (x[k]->name != y[k]->name || x[k]->value != y[k]->value) return false;
  }
  return true;
}

void ActiveFormatting::push_marker() {
  // A marker has signature 0 and opens a fresh count level, so entries before it are not counted
  // after it.
  entries_.push_back({kMarker, 0});
  ark_.emplace_back();
}

void ActiveFormatting::insert(std::size_t pos, NodeId id) {
  const std::uint64_t sig = signature(id);
  entries_.insert(entries_.begin() + static_cast<long>(pos), Entry{id, sig});
  // The count goes into the innermost level, whatever the position.
  ++ark_.back()[sig];
  // count_ grows to cover the id; the counts are bytes.
  if (id >= count_.size()) count_.resize(static_cast<std::size_t>(id) + 1, 0);
  ++count_[id];
}

void ActiveFormatting::erase(std::size_t pos) {
  const Entry e = entries_[pos];
  auto& counts = ark_.back();
  // The count is lowered only if present and above zero, and erase never adds a map entry.
  if (auto it = counts.find(e.signature); it != counts.end() && it->second > 0) --it->second;
  --count_[e.id];
  entries_.erase(entries_.begin() + static_cast<long>(pos));
}

void ActiveFormatting::replace(std::size_t pos, NodeId fresh) {
  // A clone: same name and attributes, so the signature stays.
  --count_[entries_[pos].id];
  entries_[pos].id = fresh;
  if (fresh >= count_.size()) count_.resize(static_cast<std::size_t>(fresh) + 1, 0);
  ++count_[fresh];
}

void ActiveFormatting::push(NodeId id) {
  // The signature counts skip the scan unless three entries may be equal.
  const std::uint64_t sig = signature(id);
  // A count below 3 means fewer than three entries at this level share the signature, so none can
  // be three equal ones. With a fourth equal b the count is 3, the scan finds three, and the
  // earliest is erased.
  if (ark_.back()[sig] >= 3) {
    int equal = 0;
    std::size_t earliest = kNone;
    for (std::size_t i = entries_.size(); i-- > 0;) {
      // The scan stops at the last marker.
      if (entries_[i].id == kMarker) break;
      // A signature mismatch skips the costlier same() call.
      if (entries_[i].signature != sig || !same(id, entries_[i].id)) continue;
      ++equal;
      earliest = i;
      if (equal == 3) break;  // the list never holds more than three equal entries
    }
    if (equal >= 3) erase(earliest);
  }
  insert(entries_.size(), id);
}

void ActiveFormatting::clear_to_marker() {
  while (!entries_.empty()) {
    if (entries_.back().id == kMarker) {
      entries_.pop_back();
      // Dropping the marker also drops its count level, but never the base level.
      if (ark_.size() > 1) ark_.pop_back();
      return;
    }
    erase(entries_.size() - 1);
  }
  // With no marker, every entry is erased and the counts reset to one empty level.
  ark_.assign(1, {});
}

}  // namespace kestrane::document::detail
