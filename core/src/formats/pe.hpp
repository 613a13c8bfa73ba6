#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

class LockedFile;

// The PE fields that signing touches; shared by the digest, the writer and the reader.
struct PeSigningLayout {
  std::uint64_t e_lfanew = 0;
  bool is_pe32_plus = false;
  std::uint64_t checksum_offset = 0;  // e_lfanew + 88
  std::uint64_t cert_dir_offset = 0;  // e_lfanew + 152, + 16 for PE32+
  std::uint64_t file_length = 0;
  // The existing certificate table; 0 and 0 when there is no usable one (one that ends exactly
  // at the end of the file).
  std::uint32_t cert_table_offset = 0;
  std::uint32_t cert_table_size = 0;

  bool has_cert_table() const { return cert_table_size != 0; }
};

// The first 64 KiB, or e_lfanew + 176 bytes when the headers lie further in.
Result<Bytes> read_pe_signing_header(const LockedFile& file);
// Callers wrap failures in "解析 PE 头".
Result<PeSigningLayout> locate_pe_headers(ByteView header, std::uint64_t file_length);

// The structural checks a PE must pass before it is signed, on the head from read_signing_head.
Status check_pe_for_signing(ByteView head, std::uint64_t file_size);

// The parsed cabinet header with its signature area.
struct CabHeader {
  std::uint64_t file_size = 0;
  std::uint32_t coff_files = 0;
  std::uint32_t signature_offset = 0;  // 0 without a reserve area
  std::uint32_t signature_length = 0;
  std::uint16_t flags = 0;
  std::uint16_t folder_count = 0;

  bool has_reserve() const { return (flags & 0x0004) != 0; }
};

inline constexpr std::uint16_t kCabPrevCabinet = 0x0001;
inline constexpr std::uint16_t kCabNextCabinet = 0x0002;
inline constexpr std::uint16_t kCabReservePresent = 0x0004;

// Callers wrap failures in "解析 CAB 头".
Result<CabHeader> parse_cab_header(ByteView header, std::uint64_t file_size);
// Where the CFFOLDER table starts: base (36, or 60 with a reserve) past the optional cabinet and
// disk names.
std::uint64_t cab_folder_table_start(ByteView header, std::uint64_t base, std::uint16_t flags);

}  // namespace tarvok
