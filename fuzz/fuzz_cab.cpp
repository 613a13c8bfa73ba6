// A cabinet from its header to its signature area: the header and folder table in memory, then the
// file as signing reads it (the digest over the folder table and the data blocks, the signature
// area) and a signature written into it. The write is checked against the format, not against
// our digest: the signature area ends the file and holds the signature, and every other byte is
// where the cabinet's own offsets say, with those offsets moved as the header grew.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "authenticode/digest.hpp"
#include "authenticode/embed_io.hpp"
#include "base/le.hpp"
#include "formats/cab.hpp"
#include "platform/locked_file.hpp"
#include "unit_cpu_bound.hpp"
#include "work_file.hpp"

namespace {

using namespace tarvok;

[[noreturn]] void found(const char* what, const std::string& detail = {}) {
  fuzz::found("fuzz_cab", what, detail);
}

std::uint32_t u32_at(ByteView b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                    static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void expect_same(ByteView got, ByteView want, std::uint64_t at, const char* what) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[at + i] != want[i]) found(what, fmt::format("byte {} of the signed file", at + i));
  }
}

// `before`: the cabinet as given; `after`: the file the write left.
void check_signed(ByteView before, ByteView after, const CabHeader& header, ByteView signature) {
  const std::uint64_t area = (signature.size() + 7) / 8 * 8;
  const std::uint64_t growth = header.has_reserve() ? 0 : 24;
  const std::uint64_t at = header.has_reserve() ? header.signature_offset : before.size() + growth;
  if (after.size() != at + area) found("the signed file has the wrong length");
  Bytes want(signature.begin(), signature.end());
  want.resize(area, 0);
  expect_same(after, want, at, "the signature area does not hold the signature");
  if (u32_at(after, cab::kSignatureOffset) != at || u32_at(after, cab::kSignatureLength) != area) {
    found("the header does not point at the signature area");
  }
  if (header.has_reserve()) {
    expect_same(after, before.first(cab::kSignatureLength), 0, "the header changed");
    expect_same(after, before.subspan(cab::kSignatureLength + 4, at - cab::kSignatureLength - 4),
                cab::kSignatureLength + 4, "the cabinet changed");
    return;
  }
  // The 24 bytes of the new reserve area push everything after the fixed header back, and every
  // offset from the start of the file with it.
  Bytes moved(before.begin(), before.end());
  const auto raise = [&moved](std::uint64_t field) {
    Bytes raised;
    le::put_u32(raised, u32_at(moved, field) + 24);
    std::copy(raised.begin(), raised.end(), moved.begin() + static_cast<std::ptrdiff_t>(field));
  };
  raise(cab::kCabinetSize);
  raise(cab::kFilesOffset);
  moved[cab::kFlags] |= kCabReservePresent;
  const std::uint64_t table = cab_folder_table_start(before, cab::kFixedHeaderSize, header.flags);
  for (std::uint64_t i = 0; i < header.folder_count; ++i) raise(table + cab::kFolderEntrySize * i);
  expect_same(after, ByteView(moved).first(cab::kFixedHeaderSize), 0, "the fixed header is wrong");
  expect_same(after, ByteView(moved).subspan(cab::kFixedHeaderSize), cab::kHeaderWithReserve,
              "the cabinet did not move whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  if (size > 1 << 20) return 0;
  const ByteView bytes(data, size);
  auto header = parse_cab_header(bytes, size);
  if (!header) return 0;
  (void)cab_folder_table_start(
      bytes, header->has_reserve() ? cab::kHeaderWithReserve : cab::kFixedHeaderSize,
      header->flags);

  const std::string& path = fuzz::work_path();
  fuzz::put(path, data, size);
  auto file = open_locked_file(path);
  if (!file) found("cannot open the work file", file.error().text());
  const DigestAlgorithm ids[] = {DigestAlgorithm::Sha256};
  (void)digest_cab(*file, ids);
  (void)read_existing_signature(*file, SignFormat::Cab);

  Bytes signature(1 + size % 3000);
  for (std::size_t i = 0; i < signature.size(); ++i) {
    signature[i] = static_cast<std::uint8_t>(i * 13 + 5);
  }
  const bool written = write_signature(*file, signature, SignFormat::Cab).has_value();
  const Bytes after = fuzz::contents(path);
  if (!written) {
    if (after != Bytes(bytes.begin(), bytes.end())) found("a failed write changed the cabinet");
    return 0;
  }
  check_signed(bytes, after, *header, signature);
  return 0;
}
