/*
 * Builds and tears down a JSON value tree whose strings, arrays and objects keep their payload in
 * blocks taken either from the heap or from a chunked arena. Each block records its owning arena
 * (null for heap) in the eight bytes before the payload, and a heap container records its element
 * capacity in the eight bytes before that. Parsed arena containers never grow in place: the first
 * append copies them bitwise into a heap block, because elements own nothing by address. Teardown
 * recurses through the tree, freeing heap blocks at once and handing each arena its released
 * blocks as one batched count.
 */
#include "base/json/value.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

#include "base/bytes/large_buffer.hpp"
#include "base/json/arena.hpp"

namespace kestrane::base::json {

namespace detail {

namespace {

// Bounds for arena chunk sizes: the first chunk is clamped into this range, and later chunks
// double until they reach kMaxChunk.
constexpr std::size_t kMinChunk = 512;
constexpr std::size_t kMaxChunk = 64 * 1024;

// The word eight bytes before the payload holds the arena pointer (see allocate_block), so
// kContainerHeader must be at least 16 bytes for this capacity word to fit in the header.
std::size_t& capacity_of(void* payload) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(payload) - 16); }

// Through the global allocation functions, so whatever replaces them (a heap counter, another allocator) sees
// every block.
void* checked_malloc(std::size_t bytes) { return ::operator new(bytes); }
// Frees from a block's base address, not its payload; heap blocks and arena chunks alike are freed
// here.
void free_memory(void* p) { ::operator delete(p); }

// Gives back block counts one arena at a time while a tree is torn down: a parsed tree's blocks all come
// from one arena, so tearing it down costs one atomic operation. Any block still being walked holds its
// own count, so giving back early never frees memory that is still read.
struct Releases {
  // The arena whose releases are being counted; it stays null until the first arena block is seen.
  Arena* arena = nullptr;
  std::size_t count = 0;
  // Must run after the last release, or the pending count never reaches its arena; destroy() does
  // this.
  void flush() {
    if (count != 0) arena->release(count);
    count = 0;
  }
  // A heap block is freed at once from its base (payload minus header); an arena block only bumps
  // the count. Blocks from arenas A, A, B, A give release(2) on A, release(1) on B, then
  // release(1) on A at the final flush.
  void release(void* payload, std::size_t header) {
    Arena* a = block_arena(payload);
    if (a == nullptr) {
      free_memory(static_cast<char*>(payload) - header);
      return;
    }
    if (a != arena) {
      flush();
      arena = a;
    }
    ++count;
  }
};

// Declared ahead because destroy_into and the two helpers below recurse into each other.
void destroy_into(Rep& r, Releases& out) noexcept;

// Elements for which owns_block is false are skipped without being touched.
void destroy_values(Value* items, std::size_t n, Releases& out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    Rep& r = *reinterpret_cast<Rep*>(&items[i]);
    if (owns_block(r)) destroy_into(r, out);
  }
}

// Only a long_string key holds a block; the member's value is torn down like an array element.
void destroy_members(Member* members, std::size_t n, Releases& out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    Rep& k = *reinterpret_cast<Rep*>(&members[i].key);
    if (k.tag == Tag::long_string) out.release(k.w.p, kStringHeader);
    Rep& v = *reinterpret_cast<Rep*>(&members[i].value);
    if (owns_block(v)) destroy_into(v, out);
  }
}

// Children are released before their container's block, and the Rep is reset afterwards so it no
// longer points at a released block. A container with a null pointer releases nothing.
void destroy_into(Rep& r, Releases& out) noexcept {
  switch (r.tag) {
    case Tag::long_string: out.release(r.w.p, kStringHeader); break;
    case Tag::array:
      if (r.w.p != nullptr) {
        destroy_values(static_cast<Value*>(r.w.p), r.size, out);
        out.release(r.w.p, kContainerHeader);
      }
      break;
    case Tag::object:
      if (r.w.p != nullptr) {
        destroy_members(static_cast<Member*>(r.w.p), r.size, out);
        out.release(r.w.p, kContainerHeader);
      }
      break;
    default: break;
  }
  r = Rep{};
}

// A heap block of `capacity` elements of `elem` bytes holding the first `size` elements of `old` (moved
// bitwise: values own nothing by address); the old block is given back without touching its elements.
void* regrow(void* old, std::size_t size, std::size_t capacity, std::size_t elem) {
  // Sizes are kept in 32 bits, so a capacity beyond that cannot be represented.
  if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("JSON container too large");
  // The null arena means every regrown container lands on the heap, which is how an arena
  // container moves off its arena.
  void* fresh = allocate_block(nullptr, kContainerHeader, capacity * elem);
  capacity_of(fresh) = capacity;
  if (old != nullptr) {
    if (size != 0) std::memcpy(fresh, old, size * elem);
    // The elements were copied bitwise, so no destructors run; for an arena block this only gives
    // back one count.
    release_block(old, kContainerHeader);
  }
  return fresh;
}

// Starts at 4, then doubles, but never below `needed`: 0 gives 4, 10 gives 20, and 3 with needed 7
// gives 7.
std::size_t grown_capacity(std::size_t current, std::size_t needed) {
  std::size_t c = current < 4 ? 4 : current * 2;
  return c < needed ? needed : c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Arena

Arena* Arena::create(std::size_t text_bytes) {
  // The tree of a small document takes up to about three times its text; a large one grows chunk by chunk.
  std::size_t first = text_bytes * 3 + sizeof(Arena) + sizeof(Chunk);
  // A 100-byte text asks for 300 bytes plus headers and is raised to 512; a 30 KiB text asks for
  // over 90 KiB and is capped at 64 KiB.
  if (first < kMinChunk) first = kMinChunk;
  if (first > 64 * 1024) first = 64 * 1024;
  // The first block holds the Chunk link, then the Arena object itself, then the first
  // allocations.
  char* base = static_cast<char*>(checked_malloc(first));
  auto* chunk = reinterpret_cast<Chunk*>(base);
  chunk->next = nullptr;
  auto* arena = new (base + sizeof(Chunk)) Arena();
  arena->chunks_ = chunk;
  // Allocation starts after the Arena rounded up to a multiple of 8, keeping 8-byte alignment
  // relative to the chunk.
  arena->cur_ = base + sizeof(Chunk) + ((sizeof(Arena) + 7) & ~std::size_t{7});
  arena->end_ = base + first;
  arena->next_size_ = first * 2 > kMaxChunk ? kMaxChunk : first * 2;
  return arena;
}

// Serves a request from fresh memory, either a dedicated chunk or a new regular chunk.
void* Arena::allocate_slow(std::size_t bytes) {
  const std::size_t with_header = bytes + sizeof(Chunk);
  // Above a quarter of the next chunk size a request gets a chunk of exactly its size, and
  // cur_/end_ stay put. With next_size_ 4096, a 1500-byte request gets its own chunk, while a
  // 900-byte one starts a new 4096-byte chunk.
  if (bytes > next_size_ / 4) {
    // A large block gets a chunk of its own; the current chunk keeps serving small ones.
    char* base = static_cast<char*>(checked_malloc(with_header));
    if (bytes >= base::kLargeBuffer) base::advise_huge_pages(base, with_header);
    auto* chunk = reinterpret_cast<Chunk*>(base);
    // New chunks are linked right after the first, so chunks_ keeps pointing at the chunk holding
    // the Arena, which destroy frees last.
    chunk->next = chunks_->next;
    chunks_->next = chunk;
    return base + sizeof(Chunk);
  }
  const std::size_t size = next_size_;
  char* base = static_cast<char*>(checked_malloc(size));
  auto* chunk = reinterpret_cast<Chunk*>(base);
  chunk->next = chunks_->next;
  chunks_->next = chunk;
  // The request is carved from the start of the new chunk; whatever was left in the old chunk is
  // no longer used.
  cur_ = base + sizeof(Chunk) + bytes;
  end_ = base + size;
  // Doubling stops once next_size_ reaches kMaxChunk.
  if (next_size_ < kMaxChunk) next_size_ *= 2;
  return base + sizeof(Chunk);
}

// The order matters: it frees the other chunks, runs the destructor, and only then frees the first
// chunk, whose memory holds this Arena. After it returns, `this` is gone.
void Arena::destroy() {
  Chunk* first = chunks_;
  Chunk* c = first->next;
  while (c != nullptr) {
    Chunk* next = c->next;
    free_memory(c);
    c = next;
  }
  this->~Arena();
  free_memory(first);
}

// ---------------------------------------------------------------------------------------------------
// Blocks

void* allocate_block(Arena* arena, std::size_t header, std::size_t payload) {
  // The layout is header bytes, then payload. The arena pointer is written into the last eight
  // header bytes, where block_arena reads it back, so `header` must be at least 8.
  char* base =
      static_cast<char*>(arena != nullptr ? arena->allocate(header + payload) : checked_malloc(header + payload));
  char* p = base + header;
  *reinterpret_cast<Arena**>(p - 8) = arena;
  return p;
}

// An arena block gives back a single count; a heap block is freed from its base.
void release_block(void* payload, std::size_t header) {
  Arena* a = block_arena(payload);
  if (a != nullptr) {
    a->release(1);
  } else {
    free_memory(static_cast<char*>(payload) - header);
  }
}

Arena* block_arena(const void* payload) {
  return *reinterpret_cast<Arena* const*>(static_cast<const char*>(payload) - 8);
}

// Uses a fresh batch for one tree and flushes it at the end so every arena count is returned.
void destroy(Rep& r) noexcept {
  Releases out;
  destroy_into(r, out);
  out.flush();
}

}  // namespace detail

using detail::Rep;
using detail::Tag;

namespace {

// Relies on a Value's bytes being exactly its Rep.
const Rep& rep_of(const Value& v) { return *reinterpret_cast<const Rep*>(&v); }

// A container's representation, leaving `r` an empty container of its kind.
Rep take_container(Rep& r) {
  // The tag is kept, so `r` remains an empty array or object rather than becoming null.
  const Rep taken = r;
  r.size = 0;
  r.w.p = nullptr;
  return taken;
}

// `from` may live inside `to`: it is taken before `to` lets go of its old contents.
void move_assign_container(Rep& to, Rep& from) {
  // If `from` lives inside `to`'s tree, destroying `to` first would free it.
  const Rep taken = take_container(from);
  if (to.w.p) detail::destroy(to);
  to = taken;
}

template <class C>
C& copy_assign(C& self, const C& other) {
  // Self-assignment is a no-op; otherwise a full copy is built before `self` changes, then moved
  // in.
  if (&self != &other) {
    C copy(other);  // `other` may live inside `self`
    self = std::move(copy);
  }
  return self;
}

}  // namespace

// Arrays and objects are reported as "sequence" and "map"; an out-of-range Kind yields "value".
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------------------------------
// String

void String::assign_rep(std::string_view text, detail::Arena* arena) {
  r_ = Rep{};
  // Texts up to kInlineChars live inside the Rep itself, with the length in `small` and the bytes
  // from offset 2; longer ones get a block from `arena` or the heap.
  if (text.size() <= detail::kInlineChars) {
    r_.tag = Tag::short_string;
    r_.small = static_cast<std::uint8_t>(text.size());
    if (!text.empty()) std::memcpy(reinterpret_cast<char*>(&r_) + 2, text.data(), text.size());
    return;
  }
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("JSON string too long");
  void* p = detail::allocate_block(arena, detail::kStringHeader, text.size());
  std::memcpy(p, text.data(), text.size());
  r_.tag = Tag::long_string;
  r_.size = static_cast<std::uint32_t>(text.size());
  r_.w.p = p;
}

String& String::operator=(const String& other) {
  // Goes through the string_view overload, which copies into a fresh String before releasing this
  // one's block.
  if (this != &other) *this = other.view();
  return *this;
}

String& String::operator=(String&& other) noexcept {
  // `other` is emptied before this string's own block is released; only long strings own a block.
  const Rep taken = other.r_;
  other.clear_rep();
  if (r_.tag == Tag::long_string) detail::destroy(r_);
  r_ = taken;
  return *this;
}

String& String::operator=(std::string_view text) {
  String fresh(text);  // `text` may be this string's own bytes
  return *this = std::move(fresh);
}

std::ostream& operator<<(std::ostream& os, const String& s) { return os << s.view(); }

// ---------------------------------------------------------------------------------------------------
// Array

Array::Array(std::initializer_list<Value> items) : Array() {
  reserve(items.size());
  for (const Value& v : items) emplace_back(v);
}

Array::Array(const Array& other) : Array() {
  reserve(other.size());
  for (const Value& v : other) emplace_back(v);
}

Array& Array::operator=(const Array& other) { return copy_assign(*this, other); }

Array& Array::operator=(Array&& other) noexcept {
  move_assign_container(r_, other.r_);
  return *this;
}

std::size_t Array::capacity() const { return r_.w.p ? detail::capacity_of(r_.w.p) : 0; }

Value& Array::at(std::size_t i) {
  if (i >= size()) throw std::out_of_range("JSON array index out of range");
  return data()[i];
}

const Value& Array::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("JSON array index out of range");
  return data()[i];
}

void Array::reserve(std::size_t n) {
  if (n <= capacity()) return;
  // The block grows to exactly n elements; reserve never shrinks it.
  r_.w.p = detail::regrow(r_.w.p, size(), n, sizeof(Value));
}

Value* Array::grow_for_one() {
  // A parsed (arena) block never grows in place: appending moves the array to the heap.
  if (r_.w.p == nullptr || size() == capacity() || detail::block_arena(r_.w.p) != nullptr) {
    // A full array of capacity 8 moves to a heap block of 16. An arena block moves even when it
    // has spare room.
    r_.w.p = detail::regrow(r_.w.p, size(), detail::grown_capacity(capacity(), size() + 1), sizeof(Value));
  }
  return data() + size();
}

void Array::push_back(Value value) {
  Value* slot = grow_for_one();
  new (slot) Value(std::move(value));
  ++r_.size;
}

void Array::pop_back() {
  // The array must be non-empty.
  --r_.size;
  data()[r_.size].~Value();
}

// The block and its capacity are kept.
void Array::clear() {
  for (std::size_t i = 0; i < size(); ++i) data()[i].~Value();
  r_.size = 0;
}

// Shrinking pops from the back; growing reserves once, then appends default (null) Values.
void Array::resize(std::size_t n) {
  while (size() > n) pop_back();
  if (n > size()) {
    reserve(n);
    while (size() < n) emplace_back();
  }
}

// Destroys [first, last), then slides the tail down bitwise. Erasing [1,3) from 5 elements
// destroys 1 and 2, moves 3 and 4 into their slots, and leaves size 3.
Array::iterator Array::erase(const_iterator first, const_iterator last) {
  const auto from = static_cast<std::size_t>(first - begin());
  const auto to = static_cast<std::size_t>(last - begin());
  if (from == to) return begin() + from;
  for (std::size_t i = from; i < to; ++i) data()[i].~Value();
  std::memmove(static_cast<void*>(data() + from), static_cast<const void*>(data() + to), (size() - to) * sizeof(Value));
  r_.size -= static_cast<std::uint32_t>(to - from);
  return begin() + from;
}

Array::iterator Array::erase(const_iterator at) { return erase(at, at + 1); }

Array::iterator Array::insert(const_iterator at, Value value) {
  const auto index = static_cast<std::size_t>(at - begin());
  // This may move the block, so the index is taken beforehand and data() is read again afterwards.
  grow_for_one();
  std::memmove(static_cast<void*>(data() + index + 1), static_cast<const void*>(data() + index),
               (size() - index) * sizeof(Value));
  new (data() + index) Value(std::move(value));
  ++r_.size;
  return begin() + index;
}

// Equality is element by element, in order.
bool operator==(const Array& a, const Array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<Member> members) : Object() {
  reserve(members.size());
  // A duplicate key keeps its first position and the value listed last.
  for (const Member& m : members) insert_or_assign(m.key, m.value);
}

Object::Object(const Object& other) : Object() {
  reserve(other.size());
  // Members are copied in order, duplicates and all, without any lookup.
  for (const Member& m : other) push_back(m.key, m.value);
}

Object& Object::operator=(const Object& other) { return copy_assign(*this, other); }

Object& Object::operator=(Object&& other) noexcept {
  move_assign_container(r_, other.r_);
  return *this;
}

// A linear scan that returns the first member with a matching key, or null when none matches.
const Value* Object::find(std::string_view key) const {
  for (const Member& m : *this) {
    if (m.key.size() == key.size() && std::memcmp(m.key.data(), key.data(), key.size()) == 0) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

Value& Object::insert_or_assign(std::string_view key, Value value) {
  // An existing key keeps its position; only its value is replaced.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return push_back(key, std::move(value));
}

Value& Object::push_back(std::string_view key, Value value) {
  String k(key);  // before growing: `key` may be a member's own text
  const std::size_t cap = r_.w.p ? detail::capacity_of(r_.w.p) : 0;
  // Grows on the same terms as Array::grow_for_one, so an arena object moves to the heap on its
  // first append.
  if (r_.w.p == nullptr || size() == cap || detail::block_arena(r_.w.p) != nullptr) {
    r_.w.p = detail::regrow(r_.w.p, size(), detail::grown_capacity(cap, size() + 1), sizeof(Member));
  }
  Member* slot = begin() + size();
  new (slot) Member{std::move(k), std::move(value)};
  ++r_.size;
  return slot->value;
}

bool Object::erase(std::string_view key) {
  for (Member* m = begin(); m != end(); ++m) {
    // Only the first match is removed; later members slide down one slot and keep their order.
    if (m->key == key) {
      m->~Member();
      std::memmove(static_cast<void*>(m), static_cast<const void*>(m + 1),
                   static_cast<std::size_t>(end() - (m + 1)) * sizeof(Member));
      --r_.size;
      return true;
    }
  }
  return false;
}

void Object::reserve(std::size_t n) {
  if (n <= (r_.w.p ? detail::capacity_of(r_.w.p) : 0)) return;
  r_.w.p = detail::regrow(r_.w.p, size(), n, sizeof(Member));
}

// Member order is ignored: each member of `a` is looked up by key in `b` and its value compared.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const Member& m : a) {
    const Value* other = b.find(m.key);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Value

Value::Value(const Value& other) : r_(other.r_) {
  // The bitwise copy is already complete for inline kinds. For block-owning tags, a deep copy is
  // built in a temporary whose Rep is then taken, leaving the temporary empty so its destructor
  // frees nothing.
  switch (other.r_.tag) {
    case Tag::long_string: {
      String s(*other.as_string());
      r_ = s.r_;
      s.clear_rep();
      break;
    }
    case Tag::array: {
      Array a(*other.as_array());
      r_ = take_container(a.r_);
      break;
    }
    case Tag::object: {
      Object o(*other.as_object());
      r_ = take_container(o.r_);
      break;
    }
    default: break;
  }
}

Value& Value::operator=(const Value& other) { return copy_assign(*this, other); }

Kind Value::kind() const {
  switch (r_.tag) {
    case Tag::null: return Kind::null;
    case Tag::false_:
    case Tag::true_: return Kind::boolean;
    case Tag::u64:
    case Tag::i64:
    case Tag::dbl: return Kind::number;
    case Tag::short_string:
    case Tag::long_string: return Kind::string;
    case Tag::array: return Kind::array;
    case Tag::object: return Kind::object;
  }
  return Kind::null;
}

std::optional<bool> Value::as_bool() const {
  if (r_.tag == Tag::true_) return true;
  if (r_.tag == Tag::false_) return false;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (r_.tag == Tag::u64) return r_.w.u;
  return std::nullopt;  // negative integers are held as i64
}

std::optional<std::int64_t> Value::as_i64() const {
  if (r_.tag == Tag::i64) return r_.w.i;
  // A u64 converts only up to 2^63-1; a larger one yields nullopt.
  if (r_.tag == Tag::u64 && r_.w.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(r_.w.u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  switch (r_.tag) {
    case Tag::dbl: return r_.w.d;
    // Integers above 2^53 may round.
    case Tag::u64: return static_cast<double>(r_.w.u);
    case Tag::i64: return static_cast<double>(r_.w.i);
    default: return std::nullopt;
  }
}

const Value& null_value() {
  // A shared null, so operator[] can return a reference for a missing key or a non-object.
  static const Value null;
  return null;
}

const Value* Value::get(std::string_view key) const {
  const Object* o = as_object();
  return o == nullptr ? nullptr : o->find(key);
}

const Value& Value::operator[](std::string_view key) const {
  const Value* v = get(key);
  return v == nullptr ? null_value() : *v;
}

// An empty path is this value; otherwise the path must start with '/'. In each token, ~0 becomes
// '~' and ~1 becomes '/', and any other '~' fails. "/a~1b/0" looks up key "a/b", then index 0.
const Value* Value::pointer(std::string_view path) const {
  if (path.empty()) return this;
  if (path.front() != '/') return nullptr;
  const Value* at = this;
  std::size_t pos = 1;
  std::string token;
  while (true) {
    std::size_t end = path.find('/', pos);
    std::string_view raw = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    token.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (raw[i] == '~') {
        return nullptr;
      } else {
        token += raw[i];
      }
    }
    if (const Object* o = at->as_object()) {
      at = o->find(token);
    } else if (const Array* a = at->as_array()) {
      // Array indices: decimal without leading zeros.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        // Rejects an index that would overflow size_t before adding the next digit.
        if (index > (std::numeric_limits<std::size_t>::max() - 9) / 10) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      // An index past the end resolves to null.
      at = index < a->size() ? &(*a)[index] : nullptr;
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
    if (end == std::string_view::npos) return at;
    pos = end + 1;
  }
}

bool operator==(const Value& a, const Value& b) {
  const Rep& x = rep_of(a);
  const Rep& y = rep_of(b);
  // Strings compare by text, so inline and block forms of the same text are equal. Other kinds
  // need the same tag, so u64 1, i64 1 and double 1.0 all differ.
  if (a.is_string() && b.is_string()) return a.as_string()->view() == b.as_string()->view();
  if (x.tag != y.tag) return false;
  switch (x.tag) {
    case Tag::u64: return x.w.u == y.w.u;
    case Tag::i64: return x.w.i == y.w.i;
    case Tag::dbl: return x.w.d == y.w.d;
    case Tag::array: return *a.as_array() == *b.as_array();
    case Tag::object: return *a.as_object() == *b.as_object();
    default: return true;  // null, false, true
  }
}

}  // namespace kestrane::base::json
