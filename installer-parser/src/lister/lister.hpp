#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "listing/listing.hpp"
#include "platform/read_window.hpp"

// The installer lister: checks the file, tries the Inno Setup reader, then the NSIS reader, both
// reading the file with positional reads through a bounded window, and answers with the listing
// or one Chinese failure text.
namespace tarvok::lister {

// What the whole program may hold while it lists installers.
inline constexpr std::uint64_t kProgramMemoryBound = 256ULL << 20;
// What it holds beside the listings' accounts: the runtime, a listing's rows as the reply's text.
inline constexpr std::uint64_t kProgramOwnMemory = 64ULL << 20;

// What the lister takes from the environment, read apart from the listing so tests can pass it.
struct ListerEnvironment {
  std::optional<std::string> nsis_budget;  // the raw value of INSTALLER_PARSER_NSIS_BUDGET
};
ListerEnvironment read_lister_environment();

// The error is one text, shown to the user as it is.
Result<listing::InstallerListing> list_installer_files(const std::string& path,
                                                       const ListerEnvironment& environment);
Result<listing::InstallerListing> list_installer_files(const std::string& path);

// The NSIS attempt on a file already open and read through `file`, decoding only while its
// account fits beside those of the other attempts, Inno or NSIS (with 128 MiB accounts, one at a
// time): the
// listing, the failure report (with `inno_text`, and `inno_cause` when the Inno reader stopped at
// a bound of the listing's own), or the failure of a file that another program shortened while it
// was read.
Result<listing::InstallerListing> list_nsis_attempt(ReadWindow& file, const std::string& path,
                                                    std::uint64_t budget,
                                                    std::string_view inno_text,
                                                    std::string_view inno_cause = {});

}  // namespace tarvok::lister
