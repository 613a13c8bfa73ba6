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
  std::uint32_t data_offset = 0;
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

// The walk without looking at any file's data: every extraction record keeps its data offset.
NsisScript read_nsis_script(const NsisArchive& archive);
// Every data offset the records name, for the data pass.
std::vector<std::uint32_t> data_offsets(const NsisScript& script);
// Marks a record whose data is not there as undecodable and gives the others their length word.
// For a solid installer, offsets the data pass did not read cost one pass for all of them.
void resolve_file_data(NsisArchive& archive, NsisScript& script);
// Both steps.
NsisScript walk_nsis_script(NsisArchive& archive);

}  // namespace tarvok::nsis
