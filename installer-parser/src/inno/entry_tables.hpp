#pragma once

#include <vector>

#include "inno/data_entry.hpp"
#include "inno/file_entry.hpp"
#include "inno/install_entries.hpp"
#include "inno/language_entry.hpp"
#include "inno/setup_entries.hpp"
#include "inno/setup_header.hpp"
#include "inno/wizard_data.hpp"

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
};

// Reads the tables after the setup header, then the secondary stream with the data entries.
// Decodes the header's texts once the entry encoding is known.
InnoResult<InnoEntryTables> read_entry_tables(ReadWindow& file, InnoStreamReader& primary,
                                              const InnoVersion& version, SetupHeader& header,
                                              std::uint64_t stream_cap = kHeaderStreamCap);

}  // namespace tarvok::inno
