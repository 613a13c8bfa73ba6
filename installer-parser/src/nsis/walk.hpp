#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "nsis/archive.hpp"
#include "nsis/file_data.hpp"

// The records reader: one pass over the script, following its output folder, collecting every
// file it extracts.
namespace tarvok::nsis {

struct NsisExtraction {
  Bytes entry;  // the raw script entry: data offset, date low and high are parameters 2 to 4
  std::string display_path;
  std::string target_path;
  std::optional<DataLength> data;
};

// An undecodable record has no extraction: its entry lies beyond the header or its data outside
// the data the reader holds.
struct NsisFileRecord {
  std::optional<NsisExtraction> extraction;
  bool undecodable() const { return !extraction; }
};

struct NsisScript {
  std::vector<NsisFileRecord> records;
  // Entries from the first one that does not fit in the header to the "Entries" count: each is
  // an undecodable record after `records`, counted rather than stored.
  std::uint64_t undecodable_tail = 0;
};

// An output folder longer than this many bytes of display text is not taken: the installer itself
// cannot use strings longer than 8192 characters, and each change copies the folder.
inline constexpr std::uint64_t kMaxOutputFolderText = 8 * 1024;

NsisScript walk_nsis_script(const NsisArchive& archive);

}  // namespace tarvok::nsis
