#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The NSIS reader's failures, worded as the lister shows them (English; the lister translates).
namespace tarvok::nsis {

Error pe_error(std::string_view message);
Error not_pe32(std::uint16_t magic);
Error truncated(std::string_view what, std::uint64_t expected, std::uint64_t got);
Error no_overlay();
Error no_signature();
Error invalid_flags(std::uint32_t flags);
Error decompression_failed(std::string_view method, std::string_view message);
Error no_method_succeeded();
Error output_limit(std::uint64_t limit);
// Carries a HeaderBound.
Error header_too_long(std::uint64_t declared, std::uint64_t limit);
// What the header's memory errors (listing::over_memory) name.
inline constexpr std::string_view kHeaderWhat = "the installer header";

// The header's declared length passed the listing's bound for headers.
struct HeaderBound {
  std::uint64_t declared = 0;
  std::uint64_t limit = 0;
};
// The installer's data is damaged, not merely unusual: `what` says how, in the user's words.
struct DataDamage {
  std::string what;
};
// Where the installer data should end and where the file does, in the user's words.
std::string data_cut_text(std::uint64_t end, std::uint64_t file_size);
// Each carries a DataDamage.
Error checksum_mismatch(std::uint32_t stored, std::uint32_t computed);
Error no_room_for_checksum(std::int32_t archive_length);
// The damage of a file that ends before its installer data, for a failure it explains.
DataDamage data_cut_damage(std::uint64_t end, std::uint64_t file_size);
// `decoded` past `declared` means the header went on past it.
Error header_length_mismatch(std::uint64_t declared, std::uint64_t decoded);

Error block_out_of_range(std::string_view block, std::uint32_t offset);
Error bad_magic(std::uint32_t got);
Error string_offset(std::uint32_t offset);

}  // namespace tarvok::nsis
