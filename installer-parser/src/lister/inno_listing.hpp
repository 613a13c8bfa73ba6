#pragma once

#include <cstdint>
#include <string>

#include "inno/setup_info.hpp"
#include "listing/account.hpp"
#include "listing/listing.hpp"

namespace tarvok::lister {

// The rows, notes and warnings of an Inno Setup installer that the reader accepted, held in what
// the tables leave of `account`, the one the reader was given.
listing::InstallerListing inno_listing(const inno::InnoSetupInfo& info,
                                       listing::ListingAccount& account, std::string source_path,
                                       std::uint64_t source_size);
// The same within an account of its own.
listing::InstallerListing inno_listing(const inno::InnoSetupInfo& info, std::string source_path,
                                       std::uint64_t source_size);

}  // namespace tarvok::lister
