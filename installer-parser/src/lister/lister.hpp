#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "listing/listing.hpp"

// The installer lister: checks the file, tries the Inno Setup reader, then the NSIS reader over a
// read-only mapping, and answers with the listing or one Chinese failure text.
namespace tarvok::lister {

// What the lister takes from the environment, read apart from the listing so tests can pass it.
struct ListerEnvironment {
  std::optional<std::string> nsis_budget;  // the raw value of INSTALLER_PARSER_NSIS_BUDGET
};
ListerEnvironment read_lister_environment();

// The error is one text, shown to the user as it is.
Result<listing::InstallerListing> list_installer_files(const std::string& path,
                                                       const ListerEnvironment& environment);
Result<listing::InstallerListing> list_installer_files(const std::string& path);

}  // namespace tarvok::lister
