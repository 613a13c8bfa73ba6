#pragma once

#include <cstdint>
#include <vector>

#include "inno/data_entry.hpp"
#include "inno/file_entry.hpp"
#include "inno/install_entries.hpp"
#include "inno/language_entry.hpp"
#include "inno/setup_entries.hpp"
#include "inno/setup_header.hpp"
#include "inno/wizard_data.hpp"
#include "listing/account.hpp"

namespace tarvok::inno {

struct InnoEntryTables {
  std::vector<InnoLanguageEntry> languages;
  TextEncoding encoding = TextEncoding::windows_1252;
  std::vector<InnoCustomMessageEntry> custom_messages;
  std::vector<InnoPermissionEntry> permissions;
  std::vector<InnoTypeEntry> types;
  std::vector<InnoComponentEntry> components;
  std::vector<InnoTaskEntry> tasks;
  std::vector<InnoDirectoryEntry> directories;
  std::vector<InnoISSigKeyEntry> issig_keys;
  std::vector<InnoFileEntry> files;
  std::vector<InnoIconEntry> icons;
  std::vector<InnoIniEntry> ini_entries;
  std::vector<InnoRegistryEntry> registry_entries;
  std::vector<InnoDeleteEntry> install_deletes;
  std::vector<InnoDeleteEntry> uninstall_deletes;
  std::vector<InnoRunEntry> run_entries;
  std::vector<InnoRunEntry> uninstall_run_entries;
  InnoWizardData wizard;
  std::vector<InnoDataEntry> data_entries;
  // What the tables hold, within kInnoTablesMemory; past it, the records that did not fit were
  // read and dropped.
  std::uint64_t held = 0;
  bool short_of_memory = false;
  // What the tables read so far may hold: the primary ones half of kInnoTablesMemory, so that the
  // data entries the files name always have the rest.
  std::uint64_t memory_limit = 0;
};

// The tables together hold at most this much, whatever their counts declare: three quarters of a
// listing's memory, the rest being for its rows.
inline constexpr std::uint64_t kInnoTablesMemory = listing::kListingMemoryLimit / 4 * 3;

// Reads the tables after the setup header, then the secondary stream with the data entries.
// Decodes the header's texts once the entry encoding is known. The tables take no more than
// `account` has left beside the streams' decoders.
InnoResult<InnoEntryTables> read_entry_tables(ReadWindow& file, InnoStreamReader& primary,
                                              const InnoVersion& version, SetupHeader& header,
                                              listing::ListingAccount& account,
                                              std::uint64_t stream_cap = kHeaderStreamCap);

}  // namespace tarvok::inno
