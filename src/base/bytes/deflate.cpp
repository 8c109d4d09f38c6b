/*
 * Compresses a buffer with zlib's deflate, raw or in a gzip wrapper, and inflates one stream back
 * with a cap on how many bytes it may produce. Both loops give zlib input and output in pieces of
 * at most kPiece bytes and move their own positions by what zlib actually consumed and produced.
 * Every exit after a successful init releases the stream, and every failure is returned as text
 * from zlib_text.
 */
#include "base/bytes/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kestrane::base {

namespace {

// zlib counts in uInt: feed and drain large buffers in pieces of at most this size.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// Prefers zlib's own message from the stream. The two codes that can come back without one get
// fixed texts, and any other code falls back to the caller's wording.
std::string zlib_text(const z_stream& z, int code, std::string_view fallback) {
  if (z.msg != nullptr) return z.msg;
  if (code == Z_MEM_ERROR) return "out of memory";
  if (code == Z_BUF_ERROR) return "unexpected end of the compressed stream";
  return std::string(fallback);
}

}  // namespace

Result<std::string, std::string> deflate_compress(std::string_view data, const DeflateOptions& options) {
  z_stream z{};
  // zlib picks the framing from the window bits: adding 16 asks for a gzip header and trailer, and
  // a negative value gives raw deflate with neither.
  const int bits = options.container == DeflateContainer::gzip ? options.window_bits + 16 : -options.window_bits;
  int rc = deflateInit2(&z, options.level, Z_DEFLATED, bits, options.memory_level, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return err(zlib_text(z, rc, "compressor could not be initialised"));
  gz_header header{};
  if (options.container == DeflateContainer::gzip) {
    header.os = options.gzip_os;
    rc = deflateSetHeader(&z, &header);
    if (rc != Z_OK) {
      std::string text = zlib_text(z, rc, "gzip header could not be set");
      deflateEnd(&z);
      return err(std::move(text));
    }
  }
  std::string out;
  // deflateBound holds for a single call; the pieces below keep within it as well.
  out.resize(static_cast<std::size_t>(deflateBound(&z, static_cast<uLong>(data.size()))) + 64);
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  while (true) {
    const std::size_t in_piece = std::min(kPiece, data.size() - in_pos);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
    z.avail_in = static_cast<uInt>(in_piece);
    if (out.size() - out_pos < 64) out.resize(out.size() * 2);
    const std::size_t out_piece = std::min(kPiece, out.size() - out_pos);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    z.avail_out = static_cast<uInt>(out_piece);
    // Only the call that receives the end of the input passes Z_FINISH, and with empty input the
    // first call is already the last. Once the input is used up, the loop keeps calling with
    // Z_FINISH until zlib reports Z_STREAM_END.
    const bool last = in_pos + in_piece == data.size();
    rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    in_pos += in_piece - z.avail_in;
    out_pos += out_piece - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means this call could make no progress, so the loop carries on.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string text = zlib_text(z, rc, "compression failed");
      deflateEnd(&z);
      return err(std::move(text));
    }
  }
  deflateEnd(&z);
  out.resize(out_pos);
  return out;
}

Result<InflateResult, std::string> inflate_bounded(std::string_view data, DeflateContainer container,
                                                   std::uint64_t limit) {
  z_stream z{};
  int rc = inflateInit2(&z, container == DeflateContainer::gzip ? 15 + 16 : -15);
  if (rc != Z_OK) return err(zlib_text(z, rc, "decompressor could not be initialised"));
  InflateResult result;
  // One byte past the limit is let through so that exceeding it can be seen. At the largest 64-bit
  // limit there is no room for that extra byte, so the cap stays equal to the limit. With a limit
  // of 10 the cap is 11.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::size_t in_pos = 0;
  char buffer[64 * 1024];
  while (true) {
    const std::size_t in_piece = std::min(kPiece, data.size() - in_pos);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
    z.avail_in = static_cast<uInt>(in_piece);
    const std::uint64_t room = cap - result.bytes.size();
    const std::size_t out_piece = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room));
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = static_cast<uInt>(out_piece);
    rc = inflate(&z, Z_NO_FLUSH);
    in_pos += in_piece - z.avail_in;
    result.bytes.append(buffer, out_piece - z.avail_out);
    // A stream that ends at exactly limit + 1 bytes leaves the loop here, before the limit check;
    // the check after the loop then marks it over the limit.
    if (rc == Z_STREAM_END) break;
    if (result.bytes.size() > limit) {
      result.over_limit = true;
      break;
    }
    // No progress with all input handed over means the stream stopped before its end. This also
    // covers empty input.
    if (rc == Z_BUF_ERROR && in_pos == data.size()) {
      inflateEnd(&z);
      return err(std::string("unexpected end of the compressed stream"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string text = zlib_text(z, rc, "decompression failed");
      inflateEnd(&z);
      return err(std::move(text));
    }
  }
  inflateEnd(&z);
  if (result.bytes.size() > limit) result.over_limit = true;
  result.consumed = in_pos;
  return result;
}

}  // namespace kestrane::base
