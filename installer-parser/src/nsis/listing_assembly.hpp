#pragma once

#include <cstdint>
#include <string_view>

#include "listing/listing.hpp"
#include "nsis/archive.hpp"
#include "nsis/walk.hpp"

// Turns what the NSIS reader found into the listing the page shows: rows, install-time notes,
// repeated-record marks, inner-archive members and the warnings. Nothing here fails.
namespace tarvok::nsis {

listing::InstallerListing assemble_nsis_listing(const NsisArchive& archive,
                                                const NsisScript& script, std::uint64_t budget,
                                                std::string_view source_path,
                                                std::uint64_t source_size);

}  // namespace tarvok::nsis
