#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "inner/inner_archive.hpp"
#include "listing/account.hpp"
#include "listing/listing.hpp"
#include "nsis/archive.hpp"
#include "nsis/walk.hpp"

// Turns what the NSIS reader found into the listing the page shows: rows, install-time notes,
// repeated-record marks, inner-archive members and the warnings. Nothing here fails.
namespace tarvok::lister {

// The members of an inner archive, or why they are not listed: the archive's own fault, or the
// listing's memory or decode budget (`listing_bound`), which the warning words apart.
struct InnerOutcome {
  InnerOutcome(Result<inner::InnerMembers> listed,
               bool bound = false)  // NOLINT: an archive's own outcome
      : members(std::move(listed)), listing_bound(bound) {}
  Result<inner::InnerMembers> members;
  bool listing_bound = false;
};

// The outcome of each inner archive by the data offset of its block: records that share a block
// share it.
using InnerOutcomes = std::map<std::uint32_t, InnerOutcome>;

listing::InstallerListing assemble_nsis_listing(
    const nsis::NsisArchive& archive, const nsis::NsisScript& script, const InnerOutcomes& inner,
    listing::ListingAccount& account, std::string_view source_path, std::uint64_t source_size);

// The whole NSIS listing of an opened installer: the script, one pass over the data that reads
// every record's length word and lists each inner archive's block once, then the assembly. All
// of it within `account`, which the opening may already have charged with the header.
listing::InstallerListing list_nsis_installer(nsis::NsisArchive& archive,
                                              listing::ListingAccount& account,
                                              std::string_view source_path,
                                              std::uint64_t source_size);
// The same in an account of its own with the archive's budget.
listing::InstallerListing list_nsis_installer(nsis::NsisArchive& archive, std::uint64_t budget,
                                              std::string_view source_path,
                                              std::uint64_t source_size);
// The same from records already read (not yet resolved against the data); the caller holds the
// header in `account`.
listing::InstallerListing list_nsis_records(nsis::NsisArchive& archive, nsis::NsisScript script,
                                            listing::ListingAccount& account,
                                            std::string_view source_path,
                                            std::uint64_t source_size);

}  // namespace tarvok::lister
