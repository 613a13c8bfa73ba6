/*
 * Computes Authenticode digests of PE images and cabinets, and plain SHA-256 of whole files,
 * feeding every requested algorithm from one pass over the bytes. HasherSet holds one hasher per
 * algorithm. Small pieces are hashed on the calling thread. Large ones go through a HashRing that
 * is built on first need over those hashers and released in finish. hash_file_ranges reads a file
 * range chunk by chunk through a fill callback that cuts each buffer into pieces around the
 * excluded ranges. digest_pe and digest_cab choose what is hashed and what is left out, and finish
 * comes after every update and stream call.
 */
#include "authenticode/digest.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <limits>

#include "base/byte_reader.hpp"
#include "base/encoding.hpp"
#include "base/fd_io.hpp"
#include "base/le.hpp"
#include "formats/cab.hpp"
#include "formats/pe.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {
namespace {

// Largest buffer a fill receives; it also caps the chunk size asked for by hash_file_ranges.
constexpr std::uint64_t kChunk = 1024 * 1024;
// Below this a piece is hashed on the calling thread.
constexpr std::size_t kParallelMinimum = 64 * 1024;
// Buffers of kChunk bytes between the reader and the slowest of several hashers.
constexpr std::size_t kRingDepth = 8;

// Clamps instead of wrapping, so a range that reaches past 2^64 still counts as covering
// everything up to the end: offset 2^64-4 with length 8 gives 2^64-1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::string_view digest_algorithm_oid(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::Sha1:
      return "1.3.14.3.2.26";
    case DigestAlgorithm::Sha256:
      return "2.16.840.1.101.3.4.2.1";
    case DigestAlgorithm::Sha384:
      return "2.16.840.1.101.3.4.2.2";
    case DigestAlgorithm::Sha512:
      return "2.16.840.1.101.3.4.2.3";
  }
  // Reached only by a value outside the four enumerators, which falls back to the SHA-1 OID.
  return "1.3.14.3.2.26";
}

HasherSet::HasherSet(std::span<const DigestAlgorithm> ids) {
  hashers_.reserve(ids.size());
  for (DigestAlgorithm id : ids) hashers_.emplace_back(id);
}

HasherSet::~HasherSet() = default;

// The ring is built lazily, so a set that only ever sees small pieces never builds a HashRing.
HashRing& HasherSet::ring() {
  // One hasher only needs the next buffer read while it hashes the current one.
  if (!ring_) ring_ = std::make_unique<HashRing>(hashers_, hashers_.size() < 2 ? 2 : kRingDepth);
  return *ring_;
}

void HasherSet::update(ByteView bytes) {
  if (bytes.empty()) return;
  // Handing a few bytes to other threads costs more than hashing them here; the ring is idle
  // between calls, so its hashers are free to use.
  if (hashers_.size() < 2 || bytes.size() < kParallelMinimum) {
    for (crypto::Hasher& h : hashers_) h.update(bytes);
    return;
  }
  ring().lend(bytes);
}

Status HasherSet::stream(std::size_t chunk, const HashRing::Fill& fill) {
  return ring().stream(chunk, fill);
}

DigestList HasherSet::finish() {
  // The ring was built over hashers_, so it is released before any hasher is finished.
  ring_.reset();
  DigestList out;
  out.reserve(hashers_.size());
  for (crypto::Hasher& h : hashers_) out.emplace_back(h.algorithm(), h.finish());
  return out;
}

Status hash_file_ranges(const LockedFile& file, std::uint64_t start, std::uint64_t end,
                        std::vector<ExcludedRange> excluded, HasherSet& set) {
  // An empty or inverted range hashes nothing and succeeds.
  if (start >= end) return {};
  // Drops zero-length ranges and those that miss [start, end). With start 0 and end 100, a range
  // at 100 of length 4 is dropped, while one at 96 of length 8 stays.
  std::erase_if(excluded, [&](const ExcludedRange& r) {
    return r.length == 0 || !(r.offset < end && start < saturating_add(r.offset, r.length));
  });
  // Offset order lets each fill walk the ranges once and stop at the first one past its chunk.
  std::stable_sort(
      excluded.begin(), excluded.end(),
      [](const ExcludedRange& a, const ExcludedRange& b) { return a.offset < b.offset; });
  std::uint64_t pos = start;
  const auto fill = [&](std::span<std::uint8_t> buffer,
                        HashRing::Pieces& pieces) -> Result<std::size_t> {
    // n is the smaller of the buffer and what is left, so it reaches 0 once pos hits end.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, buffer.size()));
    if (n == 0) return 0;
    const ByteView chunk(buffer.data(), n);
    TRY(read_at(file, pos, buffer.first(n)));
    const std::uint64_t chunk_end = pos + n;
    std::uint64_t cur = pos;
    // Example: for chunk [0,100) with exclusions at 40 (length 4) and 60 (length 8), the pieces
    // are [0,40), [44,60) and [68,100). A range begun in an earlier chunk only moves cur forward.
    for (const ExcludedRange& r : excluded) {
      const std::uint64_t r_end = saturating_add(r.offset, r.length);
      if (r_end <= cur) continue;
      if (r.offset >= chunk_end) break;
      if (r.offset > cur) pieces.push_back(chunk.subspan(cur - pos, r.offset - cur));
      // min keeps cur inside this chunk when a range crosses into the next; the next fill then
      // skips the rest of that range from its own pos.
      cur = std::min(r_end, chunk_end);
    }
    if (cur < chunk_end) pieces.push_back(chunk.subspan(cur - pos, chunk_end - cur));
    pos = chunk_end;
    return n;
  };
  // A 4 KiB range gets a 4 KiB buffer, and anything over 1 MiB gets 1 MiB.
  return set.stream(static_cast<std::size_t>(std::min(end - start, kChunk)), fill);
}

Result<DigestList> digest_pe(const LockedFile& file, std::span<const DigestAlgorithm> ids) {
  TRY_CONTEXT(const Bytes header, read_pe_signing_header(file), "解析 PE 头");
  TRY_CONTEXT(const PeSigningLayout layout, locate_pe_headers(header, file.length()), "解析 PE 头");
  HasherSet set(ids);
  // With a certificate table, hashing stops at its offset. Without one, it runs to the end of the
  // file.
  const std::uint64_t end = layout.has_cert_table() ? layout.cert_table_offset : file.length();
  TRY(hash_file_ranges(file, 0, end, {{layout.checksum_offset, 4}, {layout.cert_dir_offset, 8}},
                       set));
  if (!layout.has_cert_table()) {
    static constexpr std::uint8_t kZeros[8] = {};
    // Pads to a multiple of 8. A length of 1001 adds 7 zero bytes, while 1000 adds (8-0)%8 = 0.
    set.update(ByteView(kZeros, (8 - file.length() % 8) % 8));
  }
  return set.finish();
}

Result<DigestList> digest_cab(const LockedFile& file, std::span<const DigestAlgorithm> ids) {
  const std::uint64_t size = file.length();
  // Up to the first 64 KiB are read for the header and folder table.
  TRY_ASSIGN(Bytes first, read_leading_bytes(file, std::min<std::uint64_t>(size, 65536)));
  TRY_CONTEXT(const CabHeader h, parse_cab_header(first, size), "解析 CAB 头");
  TRY_ASSIGN(const CabFolderTable table, read_cab_folder_table(file, std::move(first), h));
  const Bytes& head = table.head;
  const std::uint64_t start = table.start;
  const std::uint64_t table_end = table.end;
  // Every byte hashed from head below must lie inside it.
  if (table_end > head.size()) return fail("CFFOLDER 越界");

  HasherSet set(ids);
  ByteView b(head);
  // Bytes 0..4 are hashed and 4..8 are skipped. With a reserve, the hashed spans are 8..30,
  // 30..32, 32..34 and 56..60, then the folder table, then the file up to signature_offset.
  set.update(b.subspan(0, 4));
  if (h.has_reserve()) {
    set.update(b.subspan(8, 22));
    set.update(b.subspan(30, 2));
    set.update(b.subspan(32, 2));
    set.update(b.subspan(56, 4));
    if (table_end > h.signature_offset) return fail("CAB 结构异常：CFFOLDER 越过签名起点");
    set.update(b.subspan(start, table_end - start));
    TRY(hash_file_ranges(file, table_end, h.signature_offset, {}, set));
    return set.finish();
  }
  // As it will hash once a 24-byte signature area follows the fixed header, with the fields it
  // moves as the writer will move them.
  TRY_ASSIGN(const CabGrownFields grown, grow_cab_fields(table, h, 0));
  // Rebuilds the fixed header in the same order as the reserved form's hashed bytes. The grown
  // cabinet size and files offset take the places of 8..12 and 16..20, and the flags gain the
  // reserve bit. Four zero bytes stand where 56..60 would be.
  Bytes fixed;
  le::put_u32(fixed, grown.cabinet_size);
  fixed.insert(fixed.end(), b.begin() + 12, b.begin() + 16);
  le::put_u32(fixed, grown.files_offset);
  fixed.insert(fixed.end(), b.begin() + 20, b.begin() + 30);
  le::put_u16(fixed, static_cast<std::uint16_t>(h.flags | kCabReservePresent));
  fixed.insert(fixed.end(), b.begin() + 32, b.begin() + 34);
  fixed.insert(fixed.end(), 4, 0);
  // Each folder entry contributes its shifted start plus its own bytes 4..8.
  for (std::uint64_t i = 0; i < h.folder_count; ++i) {
    const std::uint64_t entry = start + cab::kFolderEntrySize * i;
    le::put_u32(fixed, grown.folder_starts[i]);
    fixed.insert(fixed.end(), b.begin() + static_cast<std::ptrdiff_t>(entry + 4),
                 b.begin() + static_cast<std::ptrdiff_t>(entry + 8));
  }
  set.update(fixed);
  // After the table, the rest of the file is hashed as it stands, up to its end.
  TRY(hash_file_ranges(file, table_end, size, {}, set));
  return set.finish();
}

Result<FileSha256> hash_file_sha256(const std::string& path) {
  TRY_ASSIGN(const SharedFile file, open_shared_file(path));
  return hash_descriptor_sha256(file.fd());
}

Result<FileSha256> hash_descriptor_sha256(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error("fstat", errno));
  // The size is fixed here, so the stream stops at this length even if the file grows during
  // reading.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const DigestAlgorithm sha256[] = {DigestAlgorithm::Sha256};
  HasherSet set(sha256);
  std::uint64_t offset = 0;
  TRY(set.stream(
      kChunk, [&](std::span<std::uint8_t> buffer, HashRing::Pieces& pieces) -> Result<std::size_t> {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        if (n == 0) return n;
        TRY(read_all_at(fd, offset, buffer.first(n)));
        offset += n;
        pieces.push_back(ByteView(buffer.data(), n));
        return n;
      }));
  // The set holds one algorithm, so front() is its only digest.
  return FileSha256{size, encoding::hex(set.finish().front().second)};
}

}  // namespace tarvok
