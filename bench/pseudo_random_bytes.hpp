// Incompressible filler for benchmark fixtures (a fixed-seed LCG: the same bytes every run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string pseudo_random_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(seed >> 56);
  }
  return out;
}

// A valid, incompressible image: an uncompressed 24-bit BMP of `width` x `height` filler pixels (rows
// padded to four bytes). For fixtures a browser must decode, where filler labelled image/png would be a
// broken image.
inline std::string pseudo_random_bmp(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  const std::uint32_t row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = row * height;
  std::string out;
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  out += "BM";
  u32(54 + pixels);  // file size
  u32(0);            // reserved
  u32(54);           // pixel data offset
  u32(40);           // BITMAPINFOHEADER
  u32(width);
  u32(height);
  u16(1);   // planes
  u16(24);  // bits per pixel
  u32(0);   // no compression
  u32(pixels);
  u32(2835);  // 72 dpi
  u32(2835);
  u32(0);
  u32(0);
  out += pseudo_random_bytes(pixels, seed);
  return out;
}
