#pragma once

#include <cstdint>
#include <string>

#include "inno/setup_info.hpp"
#include "listing/listing.hpp"

namespace tarvok::lister {

// The rows, notes and warnings of an Inno Setup installer that the reader accepted.
listing::InstallerListing inno_listing(const inno::InnoSetupInfo& info, std::string source_path,
                                       std::uint64_t source_size);

}  // namespace tarvok::lister
