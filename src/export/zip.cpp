/*
 * Writes the ZIP export by hand: a raw Deflate local record for each of the two members, then a
 * central directory, then the end record. The finished archive is read back through the verifier
 * before `encode_zip` returns it. `verify_zip` opens the bytes with libzip in read-only,
 * consistency-checking mode. It pairs that with raw checks on the archive's first bytes and its
 * end record, so structure failures become a false/false verdict. It then inflates both members
 * under fixed byte limits. Read and limit failures come back as errors without details. Bad
 * content becomes a true/false verdict.
 */
#include "export/zip.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <memory>
#include <optional>

#include "base/bytes/crc32.hpp"
#include "base/bytes/deflate.hpp"
#include "document/artifact/verify.hpp"

namespace kestrane::exports {

using model::KestraneError;

// Used for the encoding side, where an archive would need ZIP64 fields this writer never emits.
KestraneError zip_error(std::string_view text) {
  return KestraneError("kestrane.export.zip", "ZIP artifact processing failed: " + std::string(text));
}

KestraneError zip_verify_error(std::string_view text) {
  return KestraneError("kestrane.export.verify", "ZIP artifact verification failed: " + std::string(text));
}

namespace {

// Member order is fixed: the verifier expects the HTML at index 0 and the manifest at index 1.
constexpr std::string_view kHtmlName = "index.html";
constexpr std::string_view kManifestName = "kestrane-manifest.json";
constexpr std::array<std::string_view, 2> kMemberNames = {kHtmlName, kManifestName};

// These are the standard little-endian record signatures. The 22-byte end record is its fixed part
// with no comment.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kEndRecordSize = 22;
// The high byte 3 in `kMadeByUnix` makes the central-directory value 0x0314.
constexpr std::uint16_t kVersion = 20;                       // 2.0: Deflate
constexpr std::uint16_t kMadeByUnix = (3u << 8) | kVersion;  // host 3 = Unix
constexpr std::uint16_t kMethodDeflate = 8;
// Zero time fields and date 0x0021 make every archive byte-identical for the same input.
constexpr std::uint16_t kDosTime = 0x0000;  // 00:00:00
// DOS date bits are day (0-4), month (5-8) and years since 1980 (9-15). 0x0021 has day 1, month 1
// (0x20 >> 5) and year 0, which is 1980-01-01.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
// Unix hosts keep st_mode in the upper 16 bits. Octal 0100644 is a regular file with mode
// rw-r--r--.
constexpr std::uint32_t kExternalAttributes = std::uint32_t{0100644} << 16;
constexpr int kZipLevel = 6;

// Only the low 16 bits of `v` are written, low byte first.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// No bounds check here: callers must first make sure `at + 1` lies inside `bytes`.
std::uint32_t get16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

std::uint32_t get32(std::string_view bytes, std::size_t at) { return get16(bytes, at) | get16(bytes, at + 2) << 16; }

// Holds what the central directory repeats for a member. `name` views one of the static name
// constants, so it never dangles.
struct WrittenMember {
  std::string_view name;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// The header fields both records share, from "version needed" to the name length.
void put_common_fields(std::string& out, const WrittenMember& m) {
  put16(out, kVersion);
  put16(out, 0);  // flags: no encryption, no data descriptor, names not marked UTF-8
  put16(out, kMethodDeflate);
  put16(out, kDosTime);
  put16(out, kDosDate);
  // The CRC and both sizes go into the header before the data because flag bit 3 (data descriptor)
  // is clear.
  put32(out, m.crc);
  put32(out, m.compressed);
  put32(out, m.size);
  put16(out, static_cast<std::uint32_t>(m.name.size()));
  put16(out, 0);  // extra field length
}

// Appends one local header, the name and the compressed data to `out`, and returns the values the
// central entry needs.
model::Result<WrittenMember> write_member(std::string& out, std::string_view name, std::string_view data) {
  constexpr std::uint64_t kMax = 0xFFFFFFFFu;
  // 0xFFFFFFFF is refused as well as larger values, because a 32-bit field holding it would signal
  // ZIP64. `out.size()` is checked because it becomes this header's offset.
  if (data.size() >= kMax || out.size() >= kMax) {
    return base::err(zip_error("member `" + std::string(name) + "` needs ZIP64, which this archive never uses"));
  }
  // ZIP method 8 stores a bare Deflate stream, with no zlib or gzip wrapper around it.
  auto packed = base::deflate_compress(data, {.level = kZipLevel, .container = base::DeflateContainer::raw});
  if (!packed) return base::err(export_io_error(packed.error()));
  // Compressed output can exceed the input, so its size is checked separately.
  if (packed->size() >= kMax) return base::err(zip_error("member `" + std::string(name) + "` needs ZIP64"));
  // The offset is taken before the header is appended, so it points at the local signature.
  WrittenMember m{name, base::crc32(data), static_cast<std::uint32_t>(packed->size()),
                  static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(out.size())};
  put32(out, kLocalSignature);
  put_common_fields(out, m);
  out += name;
  out += *packed;
  return m;
}

// Must run after both members are written: the directory starts wherever `out` currently ends.
model::Result<void> finish_archive(std::string& out, const std::array<WrittenMember, 2>& members) {
  if (out.size() >= 0xFFFFFFFFu) return base::err(zip_error("archive needs ZIP64, which it never uses"));
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  for (const auto& m : members) {
    put32(out, kCentralSignature);
    put16(out, kMadeByUnix);
    put_common_fields(out, m);
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, kExternalAttributes);
    put32(out, m.offset);
    out += m.name;
  }
  // Checked again after the directory is appended, because the end record stores its size and
  // offset in 32 bits.
  if (out.size() >= 0xFFFFFFFFu) return base::err(zip_error("archive needs ZIP64, which it never uses"));
  const auto directory_size = static_cast<std::uint32_t>(out.size() - directory_offset);
  put32(out, kEndSignature);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk where the central directory starts
  // The two fields are this disk's entry count and the total entry count. Both are 2 here, and
  // `end_record_and_start_are_exact` requires them equal and exactly 2.
  put16(out, members.size());
  put16(out, members.size());
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);  // comment length
  return {};
}

// The end record and the archive's first bytes, checked on the bytes themselves: libzip tolerates
// leading bytes and does not say where the first member starts.
bool end_record_and_start_are_exact(std::string_view bytes) {
  // Returns false on the first mismatch, so structure failures never throw and never read past the
  // buffer.
  if (bytes.size() < kEndRecordSize) return false;
  // Searches for the last end signature. The comment-length check below then forces that record to
  // sit at the very end.
  const std::size_t end = bytes.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string_view::npos) return false;
  if (bytes.size() - end < kEndRecordSize) return false;
  // Both disk numbers must be 0, since a split archive is not this shape.
  if (get16(bytes, end + 4) != 0 || get16(bytes, end + 6) != 0) return false;
  const std::uint32_t on_disk = get16(bytes, end + 8);
  const std::uint32_t total = get16(bytes, end + 10);
  // 0xFFFF as the count would point to a ZIP64 end record, so it is refused even before the exact
  // count of 2.
  if (on_disk != total || total == 0xFFFF || total != 2) return false;
  // The record plus its declared comment must reach exactly to the end. For example, an archive
  // with "junk" appended and a zero comment length leaves 26 bytes after the signature, not 22.
  if (get16(bytes, end + 20) + kEndRecordSize != bytes.size() - end) return false;
  // Nothing in front of the first local header: the bytes open with one, and the first central entry
  // names offset 0 for it.
  const std::uint64_t directory_offset = get32(bytes, end + 16);
  // The buffer is at least 22 bytes long here, so reading offset 0 is in range.
  if (get32(bytes, 0) != kLocalSignature) return false;
  // A central header is 46 bytes before its name. Requiring it to fit before the end record keeps
  // the offset-42 read in range.
  if (directory_offset + 46 > end || get32(bytes, directory_offset) != kCentralSignature) return false;
  // Offset 42 holds the first entry's local-header offset. Together with the signature at byte 0,
  // this rules out leading bytes that libzip would otherwise accept.
  return get32(bytes, directory_offset + 42) == 0;
}

// `zip_discard` closes without writing anything back, which fits a read-only archive. It also
// releases the buffer source the archive took over.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

// The message is copied into a `std::string` because callers call `zip_error_fini` afterwards, and
// the text libzip returns lives in the error.
std::string error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

model::Result<Archive> open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The source does not own the bytes (freep 0); they outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // On failure, the message is built before `zip_error_fini` releases the error.
  if (source == nullptr) {
    auto e = zip_verify_error(error_text(&error));
    zip_error_fini(&error);
    return base::err(std::move(e));
  }
  // `ZIP_CHECKCONS` asks libzip for extra consistency checks on the archive as it opens.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // The source is freed here only because the open failed. Once the open succeeds, the archive
    // owns it.
    zip_source_free(source);
    auto e = zip_verify_error(error_text(&error));
    zip_error_fini(&error);
    return base::err(std::move(e));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

// Returns true only when the entry at `index` has exactly `expected_name` and is an unencrypted,
// Deflate-compressed file with no comment that is not a Unix symlink and that libzip can open.
bool member_is_plain_deflate_file(zip_t* archive, zip_uint64_t index, std::string_view expected_name) {
  zip_stat_t st;
  zip_stat_init(&st);
  // `ZIP_FL_ENC_RAW` compares the stored name bytes without any code-page translation.
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0) return false;
  if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr || std::string_view(st.name) != expected_name) return false;
  if (expected_name.ends_with('/') || expected_name.ends_with('\\')) return false;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || st.encryption_method != ZIP_EM_NONE) return false;
  if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 || st.comp_method != ZIP_CM_DEFLATE) return false;
  zip_uint32_t comment_length = 0;
  // A null result with a nonzero length is a failed lookup. A nonzero length on success is a
  // comment, and that is refused too.
  if (zip_file_get_comment(archive, index, &comment_length, ZIP_FL_ENC_RAW) == nullptr && comment_length != 0) {
    return false;
  }
  if (comment_length != 0) return false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  // File-type bits sit in the upper half of the external attributes, as written by
  // `kExternalAttributes`.
  if (opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16)) return false;
  // The temporary handle only proves the member opens; `ZipFile` closes it on return.
  ZipFile opened(zip_fopen_index(archive, index, 0));
  return opened != nullptr;
}

// Runs the byte-level checks first, then the entry count, name, comment and per-member checks
// through libzip. Any mismatch gives false.
bool archive_structure_is_exact(std::string_view bytes, zip_t* archive) {
  if (!end_record_and_start_are_exact(bytes)) return false;
  // Exactly two entries: a third file or a directory entry fails here.
  if (zip_get_num_entries(archive, 0) != 2) return false;
  const char* first = zip_get_name(archive, 0, ZIP_FL_ENC_RAW);
  const char* second = zip_get_name(archive, 1, ZIP_FL_ENC_RAW);
  // Two identical names are refused, since the lookup by index would then be ambiguous.
  if (first == nullptr || second == nullptr || std::string_view(first) == std::string_view(second)) return false;
  int comment_length = 0;
  if (zip_get_archive_comment(archive, &comment_length, ZIP_FL_ENC_RAW) != nullptr && comment_length != 0) {
    return false;
  }
  // Index and name are paired, so the members in reverse order fail even though both names are
  // present.
  for (zip_uint64_t i = 0; i < kMemberNames.size(); ++i) {
    if (!member_is_plain_deflate_file(archive, i, kMemberNames[i])) return false;
  }
  return true;
}

KestraneError member_over_limit() {
  return KestraneError("kestrane.export.verify", "ZIP member exceeds the verification byte limit");
}

// Inflates the member at `index`, failing once more than `limit` bytes come out, whatever size the
// headers declare.
model::Result<std::string> read_zip_member(zip_t* archive, zip_uint64_t index, std::uint64_t limit) {
  ZipFile file(zip_fopen_index(archive, index, 0));
  if (file == nullptr) return base::err(zip_verify_error(zip_strerror(archive)));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return base::err(zip_verify_error(zip_strerror(archive)));
  // A declared size over the limit is refused before any inflation.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > limit) return base::err(member_over_limit());
  std::string bytes;
  char buffer[64 * 1024];
  // Read to the end of the member (libzip checks the CRC-32 there), but never more than limit + 1 bytes.
  while (true) {
    // `room` is at least 1 because the loop stops as soon as the size passes `limit`. For example,
    // with limit 10, a 10-byte member reads fully and then gets 0 (accepted), while an 11th byte
    // makes the size 11 and fails.
    const std::uint64_t room = limit + 1 - bytes.size();
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buffer, room));
    const zip_int64_t n = zip_fread(file.get(), buffer, want);
    // A CRC-32 mismatch found at the member's end arrives here as a negative count, so it surfaces
    // as a verification I/O error.
    if (n < 0) return base::err(export_verify_io_error(zip_file_strerror(file.get())));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return base::err(member_over_limit());
  }
  return bytes;
}

// The static verification reads the embedded manifest on its way, so the HTML is parsed once; a failure
// of any step only makes the content not valid.
bool content_is_valid(std::string_view html, std::string_view manifest_bytes) {
  auto stored = model::read_artifact_manifest(manifest_bytes);
  // The stored manifest must parse and also be exactly its canonical readable encoding with one
  // trailing newline.
  if (!stored || !manifest_encoding_matches(manifest_bytes, *stored, true)) return false;
  // The manifest embedded in the HTML must equal the stored one as a value, not as bytes.
  auto verified = document::verify_html_with_state_restoration(html, true);
  return verified && verified->proof.manifest == *stored;
}

}  // namespace

// Encodes the members and directory, then runs `verify_zip` on the result, so only an archive that
// passed the verifier is returned.
model::Result<std::string> encode_zip(std::string_view html, const model::ArtifactManifest& manifest) {
  KESTRANE_TRY_ASSIGN(std::string manifest_text, encode_manifest(manifest, true));
  std::string out;
  // This is only a capacity hint, guessing that the HTML deflates to about half. A wrong guess
  // costs a reallocation, not correctness.
  out.reserve(html.size() / 2 + manifest_text.size() / 4 + 512);
  KESTRANE_TRY_ASSIGN(auto html_member, write_member(out, kHtmlName, html));
  KESTRANE_TRY_ASSIGN(auto manifest_member, write_member(out, kManifestName, manifest_text));
  KESTRANE_TRY(finish_archive(out, {html_member, manifest_member}));
  // The verdict is discarded. Any failure, including a false finding, returns as the error.
  KESTRANE_TRY(verify_zip(out));
  return out;
}

// Returns a verdict for the archive's structure and content. Failures that stop reading are
// returned as errors instead.
model::Result<FormatCheck> verify_zip(std::string_view bytes) {
  KESTRANE_TRY_ASSIGN(Archive archive, open_archive(bytes));
  // When the structure fails, the members are never inflated, and content is reported false along
  // with it.
  if (!archive_structure_is_exact(bytes, archive.get())) return ensure_verified(ArtifactFormat::Zip, false, false);
  // Both members are read to their ends, which is also where libzip checks the CRCs, before the
  // content check runs.
  KESTRANE_TRY_ASSIGN(std::string html, read_zip_member(archive.get(), 0, model::policy::kArtifactByteLimit));
  KESTRANE_TRY_ASSIGN(std::string manifest, read_zip_member(archive.get(), 1, kManifestMemberLimit));
  return ensure_verified(ArtifactFormat::Zip, true, content_is_valid(html, manifest));
}

}  // namespace kestrane::exports
