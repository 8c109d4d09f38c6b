/*
 * Implements the encoder, a strict decoder and a forgiving decoder over one 64-character alphabet.
 * The encoder and the decoders share it through kDecode, which maps every byte to its 6-bit index
 * or to one of two sentinels. encode_into does the work for both encode entry points;
 * base64_encode_to feeds it in fixed chunks so that no full encoding is built. base64_decode fixes
 * its output size from the text length, then trims it after the final group.
 * base64_decode_forgiving grows its output and checks `max_output` before each push.
 */
#include "base/bytes/base64.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace kestrane::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both sentinels have the top two bits set and alphabet indices 0..63 never do, so one `& 0xc0`
// test flags any byte that is not an alphabet character, '=' included.
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kPad = 0xfe;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  // Every byte the alphabet does not list stays invalid, so bytes 0x80 and above are invalid too.
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table['='] = kPad;
  return table;
}
constexpr auto kDecode = make_decode_table();

// Encodes whole groups of three and then the padded tail; `out` has room for the full encoding.
char* encode_into(std::span<const std::uint8_t> in, char* out) {
  std::size_t i = 0;
  // Bytes past `whole` (0, 1 or 2 of them) form the padded tail, so the loop never reads past the
  // span.
  const std::size_t whole = in.size() - in.size() % 3;
  for (; i < whole; i += 3) {
    std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
    out += 4;
  }
  // For "f" (0x66) v is 0x660000: v >> 18 is 25 ('Z') and (v >> 12) & 63 is 32 ('g'), which gives
  // "Zg==".
  if (std::size_t rest = in.size() - whole; rest != 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return out;
}

}  // namespace

// Each started group of three costs four characters: 5 bytes give (1 + 1) * 4 = 8.
std::size_t base64_encoded_size(std::size_t input_size) { return (input_size / 3 + (input_size % 3 != 0)) * 4; }

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(base64_encoded_size(bytes.size()), '\0');
  encode_into(bytes, out.data());
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_byte_span(bytes)); }

bool base64_encode_to(ByteSink& sink, std::span<const std::uint8_t> bytes) {
  // The chunk is a multiple of three, so only the final chunk gets padding and the joined pieces
  // equal base64_encode's result. Empty input writes nothing and returns true.
  constexpr std::size_t kChunk = 3 * 1024;
  std::array<char, kChunk / 3 * 4> buffer;
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kChunk);
    char* end = encode_into(bytes.first(n), buffer.data());
    if (!sink.write(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())))) return false;
    bytes = bytes.subspan(n);
  }
  return true;
}

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::kLength: return fmt::format("invalid base64: length {} is not a multiple of 4", offset);
    case Kind::kCharacter: return fmt::format("invalid base64: invalid character at offset {}", offset);
    case Kind::kPadding: return fmt::format("invalid base64: misplaced padding at offset {}", offset);
    case Kind::kTrailingBits: return fmt::format("invalid base64: non-zero trailing bits at offset {}", offset);
    // Here `offset` carries the caller's limit, not a position.
    case Kind::kOutputLimit: return fmt::format("base64 text decodes to more than {} bytes", offset);
  }
  // Reached only for a Kind value outside the enumerators.
  return "invalid base64";
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  using Kind = Base64Error::Kind;
  // The length is checked before any character, so "Zm9v Zg==" reports kLength rather than the
  // space.
  if (text.size() % 4 != 0) return err(Base64Error{Kind::kLength, text.size()});
  std::vector<std::uint8_t> out;
  if (text.empty()) return out;
  // Sized once and written through a pointer: chunks of collector payloads run to megabytes.
  out.resize(text.size() / 4 * 3);
  std::uint8_t* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto bad = [&](std::size_t at) {
    return err(
        Base64Error{kDecode[static_cast<unsigned char>(text[at])] == kPad ? Kind::kPadding : Kind::kCharacter, at});
  };
  // Groups before `last` may hold only alphabet characters; an '=' there is reported as kPadding
  // through `bad`.
  const std::size_t last = text.size() - 4;
  for (std::size_t i = 0; i < last; i += 4) {
    std::uint8_t a = kDecode[in[i]];
    std::uint8_t b = kDecode[in[i + 1]];
    std::uint8_t c = kDecode[in[i + 2]];
    std::uint8_t d = kDecode[in[i + 3]];
    if ((a | b | c | d) & 0xc0) {
      // At least one of the group's four bytes is flagged, so this scan stops within the group and
      // reports the first one.
      for (std::size_t k = i;; ++k) {
        if (kDecode[in[k]] & 0xc0) return bad(k);
      }
    }
    std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
  // The last group may end in "=" or "==".
  std::uint8_t q[4];
  for (std::size_t k = 0; k < 4; ++k) q[k] = kDecode[in[last + k]];
  for (std::size_t k = 0; k < 2; ++k) {
    if (q[k] & 0xc0) return bad(last + k);
  }
  // Either place may hold '=' here, so only bytes that are neither alphabet nor padding are
  // refused.
  if (q[2] == kInvalid) return bad(last + 2);
  if (q[3] == kInvalid) return bad(last + 3);
  if (q[2] == kPad && q[3] != kPad) return bad(last + 2);  // "x=y" style: a pad before data
  std::uint32_t v = std::uint32_t{q[0]} << 18 | std::uint32_t{q[1]} << 12;
  *o++ = static_cast<std::uint8_t>(v >> 16);
  if (q[2] == kPad) {
    // With "==" only 8 of the 12 bits are used, so the low 4 bits of q[1] must be zero: in "Zh==",
    // 'h' is 33, 33 & 0x0f is 1, and the error is at offset 1.
    if (q[1] & 0x0f) return err(Base64Error{Kind::kTrailingBits, last + 1});
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
  }
  v |= std::uint32_t{q[2]} << 6;
  *o++ = static_cast<std::uint8_t>(v >> 8);
  if (q[3] == kPad) {
    // With one "=" 16 of 18 bits are used, so the low 2 bits of q[2] must be zero.
    if (q[2] & 0x03) return err(Base64Error{Kind::kTrailingBits, last + 2});
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
  }
  v |= q[3];
  *o++ = static_cast<std::uint8_t>(v);
  return out;
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode_forgiving(std::string_view text, std::size_t max_output) {
  using Kind = Base64Error::Kind;
  std::vector<std::uint8_t> out;
  out.reserve(std::min(text.size() / 4 * 3 + 3, max_output));
  // Whole groups are decoded up to the last one that fits; the tail is checked byte by byte.
  const std::size_t fast_groups_end = max_output / 3 * 3;
  std::uint32_t acc = 0;
  std::size_t digits = 0;  // alphabet characters taken
  std::size_t pads = 0;    // "=" seen (only at the end)
  std::size_t first_pad = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Fast path over runs of whole groups without white space or padding.
  while (true) {
    // The fast path runs only while out.size() is a multiple of three (no padding, digits on a
    // group boundary), so out.size() < fast_groups_end leaves room for the three bytes it pushes.
    while (pads == 0 && i + 4 <= n && out.size() < fast_groups_end) {
      std::uint8_t a = kDecode[static_cast<unsigned char>(text[i])];
      std::uint8_t b = kDecode[static_cast<unsigned char>(text[i + 1])];
      std::uint8_t c = kDecode[static_cast<unsigned char>(text[i + 2])];
      std::uint8_t d = kDecode[static_cast<unsigned char>(text[i + 3])];
      // A sentinel, white space or a partly filled accumulator sends the byte to the slow path
      // below.
      if (((a | b | c | d) & 0xc0) || digits % 4 != 0) break;
      std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
      digits += 4;
      i += 4;
    }
    if (i >= n) break;
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    // Vertical tab is not in this set, so "YWJj\v" fails with kCharacter.
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r') {
      ++i;
      continue;
    }
    const std::uint8_t v = kDecode[ch];
    if (v == kPad) {
      if (pads == 0) first_pad = i;
      // A third '=' is reported at its own offset: "YQ===" fails at 4.
      if (++pads > 2) return err(Base64Error{Kind::kPadding, i});
      ++i;
      continue;
    }
    if (v == kInvalid) return err(Base64Error{Kind::kCharacter, i});
    // An alphabet character after any '=' is refused at the first '=': "Y=Q=" fails at 1.
    if (pads != 0) return err(Base64Error{Kind::kPadding, first_pad});
    acc = acc << 6 | v;
    if (++digits % 4 == 0) {
      // The whole group is checked before the push, so a fault further on in the text is never
      // reached.
      if (max_output - out.size() < 3) return err(Base64Error{Kind::kOutputLimit, max_output});
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
    ++i;
  }
  const std::size_t rest = digits % 4;
  // Padding is allowed only to complete the last group to four characters.
  if (pads != 0 && (rest == 0 || rest + pads != 4)) return err(Base64Error{Kind::kPadding, first_pad});
  // One leftover character carries only 6 bits, too few for a byte.
  if (rest == 1) return err(Base64Error{Kind::kLength, n});
  // A tail of 2 or 3 characters yields 1 or 2 bytes.
  if (rest != 0 && max_output - out.size() < rest - 1) return err(Base64Error{Kind::kOutputLimit, max_output});
  if (rest == 2) {
    // Two characters hold 12 bits; shifting out the low 4 drops the trailing bits, so "YR=="
    // decodes to "a".
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (rest == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace kestrane::base
