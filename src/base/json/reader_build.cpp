// The direct build of a dynamic Value from JSON text (Reader::read_value and parse): values are assembled on
// per-thread stacks and moved into the parse's arena once their container closes. A text that fails the
// direct build is read again by the stepwise reader, which reports the exact fault.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "base/json/arena.hpp"
#include "base/json/reader.hpp"
#include "base/json/scan.hpp"

namespace kestrane::base::json {

using base::err;
using detail::is_ws;
using detail::plain_run;
using detail::utf8_sequence;

namespace {

using detail::Rep;
using detail::Tag;

// An object member while its object is open.
struct MemberRep {
  Rep key;
  Rep value;
};
static_assert(sizeof(MemberRep) == sizeof(Member));

std::string_view rep_text(const Rep& r) {
  if (r.tag == Tag::short_string) return {reinterpret_cast<const char*>(&r) + 2, r.small};
  return {static_cast<const char*>(r.w.p), r.size};
}

// A stack of representations moved in and out bitwise; it never destroys what it holds.
template <class T>
class RawStack {
 public:
  RawStack() = default;
  RawStack(const RawStack&) = delete;
  RawStack& operator=(const RawStack&) = delete;
  ~RawStack() { std::free(data_); }
  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  std::size_t size() const { return size_; }
  T& push() {
    if (size_ == capacity_) grow();
    return data_[size_++];
  }
  void truncate(std::size_t n) { size_ = n; }
  // Lets go of the memory once it holds more than `keep` bytes (the stack must be empty).
  void trim(std::size_t keep) {
    if (capacity_ * sizeof(T) <= keep) return;
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    void* p = std::realloc(data_, capacity * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = capacity;
  }
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Parsed values wait on these stacks until their container closes; the container's block is then taken
// from the parse's arena at its final size and the values are moved into it. The stacks belong to the
// thread and are reused by every parse on it.
struct BuildFrame {
  bool object = false;
  std::size_t start = 0;    // first slot of this container on its stack
  std::size_t pending = 0;  // object: index of the member whose value is being read
  // Object with many members: open-addressed member slots (offset + 1, 0 = empty) for duplicate lookup.
  bool indexed = false;
  std::vector<std::uint32_t> table;
};

struct BuildStacks {
  RawStack<Rep> values;
  RawStack<MemberRep> members;
  std::vector<BuildFrame> frames;  // frames[0, depth) are open; the rest keep their table capacity
  std::size_t depth = 0;
};

// Objects up to this many members are searched linearly for duplicates.
constexpr std::size_t kIndexFrom = 16;
// A thread keeps at most this much stack capacity between parses.
constexpr std::size_t kKeepBytes = 256 * 1024;

std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>()(key); }

void index_insert(BuildFrame& f, RawStack<MemberRep>& members, std::size_t offset) {
  const std::size_t mask = f.table.size() - 1;
  std::size_t i = key_hash(rep_text(members[f.start + offset].key)) & mask;
  while (f.table[i] != 0) i = (i + 1) & mask;
  f.table[i] = static_cast<std::uint32_t>(offset + 1);
}

void index_build(BuildFrame& f, RawStack<MemberRep>& members) {
  const std::size_t count = members.size() - f.start;
  std::size_t size = 64;
  while (size < count * 2 + 2) size *= 2;
  f.table.assign(size, 0);
  f.indexed = true;
  for (std::size_t k = 0; k < count; ++k) index_insert(f, members, k);
}

// Index on the members stack of the open object's member named `key`, or npos.
std::size_t find_member(BuildFrame& f, RawStack<MemberRep>& members, std::string_view key) {
  const std::size_t count = members.size() - f.start;
  if (!f.indexed) {
    if (count < kIndexFrom) {
      for (std::size_t i = f.start; i < members.size(); ++i) {
        if (rep_text(members[i].key) == key) return i;
      }
      return std::string_view::npos;
    }
    index_build(f, members);
  }
  const std::size_t mask = f.table.size() - 1;
  for (std::size_t i = key_hash(key) & mask; f.table[i] != 0; i = (i + 1) & mask) {
    const std::size_t at = f.start + f.table[i] - 1;
    if (rep_text(members[at].key) == key) return at;
  }
  return std::string_view::npos;
}

void index_added(BuildFrame& f, RawStack<MemberRep>& members) {
  if (!f.indexed) return;
  const std::size_t count = members.size() - f.start;
  if (count * 2 + 2 > f.table.size()) {
    index_build(f, members);
  } else {
    index_insert(f, members, count - 1);
  }
}

BuildStacks& build_stacks() {
  thread_local BuildStacks stacks;
  return stacks;
}

}  // namespace

// Counts the blocks a read_value hands out and gives them to the arena when it ends; on a fault, the
// values still on the stacks are destroyed (after the count, so the arena stays balanced) and the stacks
// return to their size at the start. The outermost read lets go of capacity beyond kKeepBytes.
class Reader::BuildScope {
 public:
  BuildScope(Reader& reader, BuildStacks& s)
      : reader_(reader), s_(s), values_(s.values.size()), members_(s.members.size()), depth_(s.depth) {}
  ~BuildScope() {
    reader_.flush_refs();
    for (std::size_t i = values_; i < s_.values.size(); ++i) {
      if (detail::owns_block(s_.values[i])) detail::destroy(s_.values[i]);
    }
    for (std::size_t i = members_; i < s_.members.size(); ++i) {
      if (detail::owns_block(s_.members[i].key)) detail::destroy(s_.members[i].key);
      if (detail::owns_block(s_.members[i].value)) detail::destroy(s_.members[i].value);
    }
    s_.values.truncate(values_);
    s_.members.truncate(members_);
    s_.depth = depth_;
    if (depth_ == 0) {
      s_.values.trim(kKeepBytes);
      s_.members.trim(kKeepBytes);
      for (BuildFrame& f : s_.frames) {
        if (f.table.capacity() * sizeof(std::uint32_t) > kKeepBytes) std::vector<std::uint32_t>().swap(f.table);
      }
    }
  }
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

  // Builds the next value straight from the text, with every check the stepwise reader makes but no fault
  // reports: false on any fault, and the caller reads the value again step by step for the exact message.
  // On success the reader stands after the value.
  bool build(Rep& result);

 private:
  bool string(const char*& p, Rep& out);
  bool number(const char*& p, Rep& out);
  // The next member of the innermost object: `p` stands on its key's opening quote.
  bool member(const char*& p);

  Reader& reader_;
  BuildStacks& s_;
  std::size_t values_;
  std::size_t members_;
  std::size_t depth_;
};

Reader::~Reader() {
  if (arena_ != nullptr) arena_->release(1);
}

void Reader::flush_refs() {
  if (pending_refs_ != 0) arena_->add_refs(pending_refs_);
  pending_refs_ = 0;
}

void* Reader::block(std::size_t header, std::size_t payload) {
  if (arena_ == nullptr) arena_ = detail::Arena::create(text_.size() - pos_);
  ++pending_refs_;
  return detail::allocate_block(arena_, header, payload);
}

Rep Reader::string_rep(std::string_view text) {
  String s;
  if (text.size() <= detail::kInlineChars) {
    s.assign_rep(text, nullptr);
  } else {
    if (arena_ == nullptr) arena_ = detail::Arena::create(text_.size() - pos_);
    s.assign_rep(text, arena_);
    ++pending_refs_;
  }
  const Rep r = s.r_;
  s.clear_rep();
  return r;
}

Rep Reader::container_rep(Tag tag, const void* items, std::size_t count, std::size_t item_size) {
  Rep r{};
  r.tag = tag;
  if (count == 0) return r;
  void* p = block(detail::kContainerHeader, count * item_size);
  *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16) = count;
  std::memcpy(p, items, count * item_size);
  r.size = static_cast<std::uint32_t>(count);
  r.w.p = p;
  return r;
}

namespace {

const char* skip_space(const char* p, const char* end) {
  while (p != end && static_cast<unsigned char>(*p) <= ' ' && is_ws(*p)) ++p;
  return p;
}

#if defined(__SSE2__)
// Masks keeping the first n bytes of 16.
struct KeepMasks {
  alignas(16) std::uint8_t bytes[17][16];
  constexpr KeepMasks() : bytes{} {
    for (int n = 0; n <= 16; ++n) {
      for (int i = 0; i < n; ++i) bytes[n][i] = 0xFF;
    }
  }
};
constexpr KeepMasks kKeep;
#endif

// Exact powers of ten as doubles: a decimal with at most 15 significant digits scaled by one of these is
// rounded once, as the full conversion would round it.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

Rep number_rep(const Number& n) {
  Rep r{};
  switch (n.v.index()) {
    case 0:
      r.tag = Tag::u64;
      r.w.u = std::get<0>(n.v);
      break;
    case 1:
      r.tag = Tag::i64;
      r.w.i = std::get<1>(n.v);
      break;
    default:
      r.tag = Tag::dbl;
      r.w.d = std::get<2>(n.v);
      break;
  }
  return r;
}

bool same_key(const Rep& a, const Rep& b) {
  if (b.tag == Tag::short_string) return std::memcmp(&a, &b, sizeof(Rep)) == 0;
  return a.tag == Tag::long_string && a.size == b.size && std::memcmp(a.w.p, b.w.p, b.size) == 0;
}

}  // namespace

// `p` stands after the opening quote.
bool Reader::BuildScope::string(const char*& p, Rep& out) {
  const char* const begin = reader_.text_.data();
  const char* const end = begin + reader_.text_.size();
  const char* q = p;
#if defined(__SSE2__)
  if (end - p >= 16) {
    // Most keys and many values: the closing quote within 14 bytes and nothing special before it. The
    // value is the loaded bytes moved up past the tag and length, cut after the text.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int special = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
    if (special == 0) {
      q = p + 16;
    } else {
      const auto n = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(special)));
      if (p[n] == '"' && n <= detail::kInlineChars) {
        __m128i r =
            _mm_and_si128(_mm_slli_si128(v, 2), _mm_load_si128(reinterpret_cast<const __m128i*>(kKeep.bytes[n + 2])));
        r = _mm_or_si128(r, _mm_cvtsi32_si128(static_cast<int>(static_cast<unsigned>(Tag::short_string) | (n << 8))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&out), r);
        p += n + 1;
        return true;
      }
      q = p + n;
    }
  }
#endif
  while (true) {
    q = begin + plain_run(reader_.text_, static_cast<std::size_t>(q - begin));
    if (q == end) return false;
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      reader_.pos_ = static_cast<std::size_t>(q - begin);  // sizes the arena by what is left to read
      out = reader_.string_rep(std::string_view(p, static_cast<std::size_t>(q - p)));
      p = q + 1;
      return true;
    }
    if (c == '\\') {
      // Escapes: the stepwise scanner unescapes into the reader's scratch text.
      reader_.pos_ = static_cast<std::size_t>(p - 1 - begin);
      auto text = reader_.scan_string();
      if (!text) return false;
      out = reader_.string_rep(*text);
      p = begin + reader_.pos_;
      return true;
    }
    if (c < 0x80) return false;  // a control character
    const std::size_t len = utf8_sequence(reader_.text_, static_cast<std::size_t>(q - begin));
    if (len == 0) return false;
    q += len;
  }
}

// `p` stands on '-' or a digit.
bool Reader::BuildScope::number(const char*& p, Rep& out) {
  const char* const begin = reader_.text_.data();
  const char* const end = begin + reader_.text_.size();
  const char* q = p;
  const bool negative = *q == '-';
  if (negative) ++q;
  if (q == end || !is_ascii_digit(*q)) return false;
  std::uint64_t m = 0;
  const char* const digits = q;
  if (*q == '0') {
    ++q;
    if (q != end && is_ascii_digit(*q)) return false;
  } else {
    while (q != end && is_ascii_digit(*q)) m = m * 10 + static_cast<unsigned>(*q++ - '0');
  }
  std::size_t count = static_cast<std::size_t>(q - digits);
  const bool fraction = q != end && *q == '.';
  const bool exponent_follows = q != end && (*q | 0x20) == 'e';
  if (!fraction && !exponent_follows && count <= 19) {
    out = Rep{};
    if (!negative) {
      out.tag = Tag::u64;
      out.w.u = m;
    } else if (m == 0) {
      out.tag = Tag::dbl;
      out.w.d = -0.0;
    } else if (m <= std::uint64_t{1} << 63) {
      out.tag = Tag::i64;
      out.w.i = static_cast<std::int64_t>(0 - m);
    } else {
      goto full;
    }
    p = q;
    return true;
  }
  if (count <= 19) {
    int scale = 0;
    if (fraction) {
      ++q;
      if (q == end || !is_ascii_digit(*q)) return false;
      const char* const first = q;
      while (q != end && is_ascii_digit(*q)) {
        if (count < 19) m = m * 10 + static_cast<unsigned>(*q - '0');
        ++q;
        ++count;
      }
      scale = -static_cast<int>(q - first);
    }
    if (q != end && (*q | 0x20) == 'e') {
      ++q;
      bool minus = false;
      if (q != end && (*q == '+' || *q == '-')) minus = *q++ == '-';
      if (q == end || !is_ascii_digit(*q)) return false;
      int e = 0;
      while (q != end && is_ascii_digit(*q)) {
        if (e < 100000) e = e * 10 + (*q - '0');
        ++q;
      }
      scale += minus ? -e : e;
    }
    if (count <= 19 && m <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      double d = static_cast<double>(m);
      d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
      out = Rep{};
      out.tag = Tag::dbl;
      out.w.d = negative ? -d : d;
      p = q;
      return true;
    }
  }
full:
  // Long, large or far-scaled numbers: the stepwise scanner's exact conversion.
  reader_.pos_ = static_cast<std::size_t>(p - begin);
  auto n = reader_.scan_number();
  if (!n) return false;
  out = number_rep(*n);
  p = begin + reader_.pos_;
  return true;
}

bool Reader::BuildScope::member(const char*& p) {
  if (*p != '"') return false;
  ++p;
  Rep key;
  if (!string(p, key)) return false;
  BuildStacks& s = s_;
  BuildFrame& f = s.frames[s.depth - 1];
  std::size_t existing = std::string_view::npos;
  if (!f.indexed && s.members.size() - f.start < kIndexFrom) {
    for (std::size_t i = f.start; i < s.members.size(); ++i) {
      if (same_key(s.members[i].key, key)) {
        existing = i;
        break;
      }
    }
  } else {
    existing = find_member(f, s.members, rep_text(key));
  }
  if (existing == std::string_view::npos) {
    MemberRep& m = s.members.push();
    m.key = key;
    m.value = Rep{};
    f.pending = s.members.size() - 1;
    index_added(f, s.members);
    return true;
  }
  // The key given again: count what was handed out before letting go of anything, so the arena never
  // counts below the blocks still alive.
  reader_.flush_refs();
  if (detail::owns_block(key)) detail::destroy(key);
  if (reader_.options_.duplicate_keys == DuplicateKeys::refuse) return false;
  // Last one wins, in the first one's place.
  if (detail::owns_block(s.members[existing].value)) detail::destroy(s.members[existing].value);
  s.members[existing].value = Rep{};
  f.pending = existing;
  return true;
}

bool Reader::BuildScope::build(Rep& result) {
  BuildStacks& s = s_;
  const char* const begin = reader_.text_.data();
  const char* const end = begin + reader_.text_.size();
  const char* p = begin + reader_.pos_;
  const std::size_t base = s.depth;
  std::size_t depth = reader_.depth_;
  if (reader_.colon_pending_) {
    p = skip_space(p, end);
    if (p == end || *p != ':') return false;
    ++p;
  }
  // A finished value goes to the open array's next slot, the pending member, or the result.
  auto place = [&](const Rep& r) {
    if (s.depth == base) {
      result = r;
      return;
    }
    const BuildFrame& parent = s.frames[s.depth - 1];
    if (parent.object) {
      s.members[parent.pending].value = r;
    } else {
      s.values.push() = r;
    }
  };
  // A member's key and its colon; `p` stands on the key's opening quote.
  auto key = [&] {
    if (!member(p)) return false;
    p = skip_space(p, end);
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  auto literal = [&](std::string_view word, Tag tag) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    Rep r{};
    r.tag = tag;
    place(r);
    return true;
  };
  auto open = [&](bool object) {
    if (s.depth == s.frames.size()) s.frames.emplace_back();
    BuildFrame& f = s.frames[s.depth++];
    f.object = object;
    f.start = object ? s.members.size() : s.values.size();
    f.indexed = false;
    ++depth;
  };
  auto close = [&]() {
    reader_.pos_ = static_cast<std::size_t>(p - begin);  // sizes the arena by what is left to read
    const BuildFrame& f = s.frames[s.depth - 1];
    const std::size_t start = f.start;
    const bool object = f.object;
    --s.depth;
    --depth;
    Rep r;
    if (object) {
      r = reader_.container_rep(Tag::object, s.members.data() + start, s.members.size() - start, sizeof(MemberRep));
      s.members.truncate(start);
    } else {
      r = reader_.container_rep(Tag::array, s.values.data() + start, s.values.size() - start, sizeof(Rep));
      s.values.truncate(start);
    }
    place(r);
  };

  while (true) {
    // A value.
    p = skip_space(p, end);
    if (p == end) return false;
    Rep r;
    switch (*p) {
      case '{':
      case '[': {
        const bool object = *p == '{';
        if (depth >= kMaxDepth) return false;
        open(object);
        p = skip_space(p + 1, end);
        if (p == end) return false;
        if (*p == (object ? '}' : ']')) {
          ++p;
          close();
          break;
        }
        if (object && !key()) return false;
        continue;
      }
      case '"':
        ++p;
        if (!string(p, r)) return false;
        place(r);
        break;
      case 't':
        if (!literal("true", Tag::true_)) return false;
        break;
      case 'f':
        if (!literal("false", Tag::false_)) return false;
        break;
      case 'n':
        if (!literal("null", Tag::null)) return false;
        break;
      default:
        if (*p != '-' && !is_ascii_digit(*p)) return false;
        if (!number(p, r)) return false;
        place(r);
        break;
    }
    // After a value: close what is complete, up to the next value to read.
    while (true) {
      if (s.depth == base) {
        reader_.pos_ = static_cast<std::size_t>(p - begin);
        reader_.colon_pending_ = false;
        return true;
      }
      p = skip_space(p, end);
      if (p == end) return false;
      const char c = *p++;
      if (c == ',') {
        p = skip_space(p, end);
        if (p == end) return false;
        if (s.frames[s.depth - 1].object && !key()) return false;
        break;
      }
      if (c != (s.frames[s.depth - 1].object ? '}' : ']')) return false;
      close();
    }
  }
}

Read<Value> Reader::read_value() {
  BuildStacks& s = build_stacks();
  {
    BuildScope scope(*this, s);
    Rep r;
    const std::size_t start = pos_;
    if (scope.build(r)) {
      Value v;
      v.r_ = r;
      return v;
    }
    pos_ = start;
  }
  // What the failed attempt built is gone; its memory goes with the arena once no earlier value holds it.
  if (arena_ != nullptr) {
    arena_->release(1);
    arena_ = nullptr;
  }
  const BuildScope scope(*this, s);
  const std::size_t base = s.depth;
  Rep top_level{};
  // Where the next finished value goes: the open array's next slot, the pending member, or the result.
  auto slot_for = [&]() -> Rep& {
    if (s.depth == base) return top_level;
    const BuildFrame& parent = s.frames[s.depth - 1];
    return parent.object ? s.members[parent.pending].value : s.values.push();
  };
  auto result = [&]() {
    Value v;
    v.r_ = top_level;
    return v;
  };
  while (true) {
    KESTRANE_TRY_ASSIGN(Kind k, peek());
    switch (k) {
      case Kind::null:
        KESTRANE_TRY(read_null());
        slot_for() = Rep{};
        break;
      case Kind::boolean: {
        KESTRANE_TRY_ASSIGN(bool b, read_bool());
        Rep& slot = slot_for();
        slot = Rep{};
        slot.tag = b ? Tag::true_ : Tag::false_;
        break;
      }
      case Kind::number: {
        KESTRANE_TRY_ASSIGN(Number num, scan_number());
        slot_for() = number_rep(num);
        break;
      }
      case Kind::string: {
        KESTRANE_TRY_ASSIGN(std::string_view str, scan_string());
        const Rep r = string_rep(str);
        slot_for() = r;
        break;
      }
      case Kind::array:
      case Kind::object: {
        const bool object = k == Kind::object;
        KESTRANE_TRY(enter(object));
        if (s.depth == s.frames.size()) s.frames.emplace_back();
        BuildFrame& f = s.frames[s.depth++];
        f.object = object;
        f.start = object ? s.members.size() : s.values.size();
        f.indexed = false;
        break;
      }
    }
    // Close finished containers into their slots and find the next value to read.
    while (true) {
      if (s.depth == base) return result();
      BuildFrame& top = s.frames[s.depth - 1];
      if (top.object) {
        KESTRANE_TRY_ASSIGN(auto key, next_key());
        if (key) {
          const std::size_t existing = find_member(top, s.members, *key);
          if (existing == std::string_view::npos) {
            const Rep k_rep = string_rep(*key);
            MemberRep& m = s.members.push();
            m.key = k_rep;
            m.value = Rep{};
            top.pending = s.members.size() - 1;
            index_added(top, s.members);
          } else {
            if (options_.duplicate_keys == DuplicateKeys::refuse)
              return err(error_here(duplicate_field(*key).message()));
            // Last one wins, in the first one's place. Its old value goes now: count what was handed out
            // first, so the arena never counts below the blocks still alive.
            flush_refs();
            if (detail::owns_block(s.members[existing].value)) detail::destroy(s.members[existing].value);
            top.pending = existing;
          }
          break;
        }
        const std::size_t start = top.start;
        --s.depth;
        const Rep r = container_rep(Tag::object, s.members.data() + start, s.members.size() - start, sizeof(MemberRep));
        s.members.truncate(start);
        slot_for() = r;
        continue;
      }
      KESTRANE_TRY_ASSIGN(bool more, next_element());
      if (more) break;
      const std::size_t start = top.start;
      --s.depth;
      // The elements leave the values stack before the array takes its slot there.
      const Rep r = container_rep(Tag::array, s.values.data() + start, s.values.size() - start, sizeof(Rep));
      s.values.truncate(start);
      slot_for() = r;
    }
  }
}

Read<Value> parse(std::string_view text, ParseOptions options) {
  Reader in(text, options);
  KESTRANE_TRY_ASSIGN(Value v, in.read_value());
  KESTRANE_TRY(in.finish());
  return v;
}

}  // namespace kestrane::base::json
