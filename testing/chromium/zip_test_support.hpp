// A raw ZIP writer for tests: names, modes, sizes and checksums exactly as given, so archives can lie
// the way hostile ones do.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::chromium::managed::testing {

// Each member is written to the archive exactly as given: optional fields left empty are filled
// from `data` (its CRC-32 and size), and set ones replace the computed values so an archive can
// disagree with its contents.
struct ZipMember {
  std::string name;
  std::string data;
  std::optional<std::uint32_t> unix_mode;      // external attributes' upper half, made on Unix
  // Takes precedence over `unix_mode`: when set, it becomes the whole external attributes field
  // and the version-made-by host byte drops to 0 instead of Unix.
  std::optional<std::uint8_t> dos_attributes;  // made on MS-DOS instead
  bool deflate = false;
  // Written as the uncompressed size in both the local header and the central entry, while the
  // compressed size always stays the length of the bytes actually stored.
  std::optional<std::uint32_t> declared_size;  // the uncompressed size recorded, when it lies
  std::optional<std::uint32_t> crc;            // the CRC-32 recorded, when it lies
  // Takes precedence over `deflate` and `data` for the stored bytes, yet CRC and declared size
  // still come from `data` unless overridden; its presence alone selects method 8.
  std::optional<std::string> compressed;       // the Deflate stream stored, given ready-made (a bomb)

  // 0100644 is a regular file readable by all and writable by its owner, stored uncompressed with
  // a CRC computed from `data`.
  static ZipMember file(std::string name, std::string data, std::uint32_t mode = 0100644) {
    return ZipMember{std::move(name), std::move(data), mode,         std::nullopt,
                     false,           std::nullopt,    std::nullopt, std::nullopt};
  }
  // 040755 marks a directory; empty data gives a CRC of 0 and sizes of 0.
  static ZipMember dir(std::string name) {
    return ZipMember{std::move(name), "", 040755, std::nullopt, false, {}, {}, {}};
  }
  // The link target is stored as the member's data, under mode 0120777, a symbolic link.
  static ZipMember link(std::string name, std::string target) {
    return ZipMember{std::move(name), std::move(target), 0120777, std::nullopt, false, {}, {}, {}};
  }
};

// Window bits of -15 produce a raw Deflate stream with no zlib header or trailer, as ZIP method 8
// stores it; level 9 is the strongest compression.
inline std::string deflate_raw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack leaves room for the whole stream, so one deflate call with Z_FINISH
  // completes it and total_out is its exact length.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Local headers and data go straight into `out` while the central entries build up in `central`;
// after the last member the directory is appended and the end record points at it. There are no
// data descriptors or ZIP64 fields, so every size and offset is 32-bit.
inline std::string zip_bytes(const std::vector<ZipMember>& members) {
  std::string out;
  std::string central;
  // Little-endian, as every ZIP field is: 0x0403 becomes the bytes 0x03, 0x04.
  auto put16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  for (const auto& m : members) {
    std::uint32_t crc = m.crc.value_or(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()))));
    std::string stored = m.compressed ? *m.compressed : m.deflate ? deflate_raw(m.data) : m.data;
    std::uint32_t size = m.declared_size.value_or(static_cast<std::uint32_t>(m.data.size()));
    // Taken before the local header is written, so the central entry can point back at where this
    // member starts.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    std::uint16_t method = m.deflate || m.compressed ? 8 : 0;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    put16(out, 0);
    put16(out, 0);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += stored;
    // The high byte is the host system (3 is Unix) and the low byte is version 2.0, giving 0x0314
    // for Unix members and 20 for MS-DOS ones.
    std::uint32_t made_by = m.dos_attributes ? 20 : ((3u << 8) | 20);
    std::uint32_t external = m.dos_attributes ? *m.dos_attributes : (m.unix_mode ? (*m.unix_mode << 16) : 0);
    put32(central, 0x02014b50);
    put16(central, made_by);
    put16(central, 20);
    put16(central, 0);
    put16(central, method);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(stored.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, external);
    put32(central, offset);
    central += m.name;
  }
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  // End of central directory: disk numbers 0, the entry count twice (this disk and total), the
  // directory's size and offset, and a zero-length comment.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// The stream is a temporary, so the file is flushed and closed at the end of this statement.
inline void write_zip(const std::string& path, const std::vector<ZipMember>& members) {
  std::ofstream(path, std::ios::binary) << zip_bytes(members);
}

}  // namespace kestrane::chromium::managed::testing
