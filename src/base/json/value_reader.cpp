// The pull interface over a dynamic Value: the same calls as the text reader, faults without positions.
#include "base/json/reader.hpp"
#include "base/json/record.hpp"

namespace kestrane::base::json {

using base::err;

// The root starts as the pending value and no frame is open, so the first read call consumes the
// whole document.
ValueReader::ValueReader(const Value& root) : root_(&root), pending_(&root) {}

// Hands out the pending value once and clears it; another read then fails with the end-of-value
// fault until next_element or next_key points pending_ at a child.
Read<const Value*> ValueReader::take() {
  if (pending_ == nullptr) return err(Error(std::string(syntax::eof_value)));
  const Value* v = pending_;
  pending_ = nullptr;
  return v;
}

// `describe` gets conceals_values(), so the fault names the found value's kind and may leave out
// its content.
Error ValueReader::mismatch(const Value& found, std::string_view expected) const {
  return invalid_type(describe(found, conceals_values()), expected);
}

// Reports the pending value's kind without consuming it.
Read<Kind> ValueReader::peek() {
  if (pending_ == nullptr) return err(Error(std::string(syntax::eof_value)));
  return pending_->kind();
}

Read<void> ValueReader::read_null() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  if (!v->is_null()) return err(mismatch(*v, "null"));
  return {};
}

Read<bool> ValueReader::read_bool() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  if (!v->is_bool()) return err(mismatch(*v, "a boolean"));
  return *v->as_bool();
}

Read<Number> ValueReader::read_number() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  switch (v->tag()) {
    case detail::Tag::u64: return Number{v->raw_u64()};
    case detail::Tag::i64: return Number{v->raw_i64()};
    case detail::Tag::dbl: return Number{v->raw_double()};
    default: return err(mismatch(*v, "a number"));
  }
}

Read<std::string_view> ValueReader::read_string() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  if (!v->is_string()) return err(mismatch(*v, "a string"));
  // The view points into the root's string, so it stays valid only while the root value lives.
  return std::string_view(*v->as_string());
}

Read<void> ValueReader::begin_array() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  if (!v->is_array()) return err(mismatch(*v, "a sequence"));
  // The frame keeps the container and the index of the next child, starting at 0.
  frames_.push_back(Frame{v, 0});
  return {};
}

Read<bool> ValueReader::next_element() {
  if (frames_.empty() || !frames_.back().container->is_array()) return err(Error("not inside an array"));
  Frame& f = frames_.back();
  const Array& a = *f.container->as_array();
  // For a two-element array the calls return true, true, then false; the false pops the frame, so
  // end_array must not follow it.
  if (f.next < a.size()) {
    pending_ = &a[f.next++];
    return true;
  }
  frames_.pop_back();
  return false;
}

Read<void> ValueReader::end_array() {
  if (frames_.empty() || !frames_.back().container->is_array()) return err(Error("not inside an array"));
  const Array& a = *frames_.back().container->as_array();
  // end_array is for callers that stop after taking every element without the final false;
  // elements left over are a length fault.
  if (frames_.back().next < a.size()) return err(invalid_length(a.size(), "fewer elements in array"));
  frames_.pop_back();
  return {};
}

Read<void> ValueReader::begin_object() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  if (!v->is_object()) return err(mismatch(*v, "a map"));
  frames_.push_back(Frame{v, 0});
  return {};
}

Read<std::optional<std::string_view>> ValueReader::next_key() {
  if (frames_.empty() || !frames_.back().container->is_object()) return err(Error("not inside an object"));
  Frame& f = frames_.back();
  const Object& o = *f.container->as_object();
  if (f.next < o.size()) {
    // The member at `next` becomes pending, and its key is returned as a view into the object.
    const auto& member = *(o.begin() + static_cast<std::ptrdiff_t>(f.next++));
    pending_ = &member.value;
    return std::optional<std::string_view>(member.key.view());
  }
  frames_.pop_back();
  return std::optional<std::string_view>();
}

Read<void> ValueReader::skip_value() {
  // The pending value is already whole, so skipping only drops it and walks nothing.
  KESTRANE_TRY(take());
  return {};
}

Read<Value> ValueReader::read_value() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  // Returns a deep copy, independent of the root.
  return *v;
}

}  // namespace kestrane::base::json
