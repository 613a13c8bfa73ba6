#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "listing/account.hpp"
#include "nsis/archive.hpp"
#include "nsis/file_data.hpp"

// The records reader: one pass over the script, following its output folder, collecting every
// file it extracts.
namespace tarvok::nsis {

// The texts of a record, shared by the records that extract one name into one folder, and what
// the listing makes of them (ASCII case ignored).
struct NsisRecordPaths {
  NsisRecordPaths(std::string display, std::string target);

  std::string display;
  std::string target;
  // A .7z or .zip under $PLUGINSDIR: its members are listed instead of itself.
  bool inner_archive = false;
  // Not one of the installer's temporary files ($PLUGINSDIR, $TEMP, $EXEDIR), or an inner archive.
  bool gives_rows = true;
};

struct NsisExtraction {
  Bytes entry;  // the raw script entry: data offset, date low and high are parameters 2 to 4
  std::uint32_t data_offset = 0;
  std::shared_ptr<const NsisRecordPaths> paths;  // none when the name cannot be read
  // The name makes a path longer than Windows allows: no text is kept.
  bool long_path = false;
  std::optional<DataLength> data;

  const std::string& display_path() const;
  const std::string& target_path() const;
  void set_paths(std::string display, std::string target);
};

// An undecodable record has no extraction: its entry lies beyond the header or its data outside
// the data the reader holds. `after_stop`: its data lies where the solid stream was not read, the
// listing having stopped at its own bound (the decode budget or the dictionary's memory).
struct NsisFileRecord {
  std::optional<NsisExtraction> extraction;
  bool after_stop = false;
  bool undecodable() const { return !extraction; }
};

// Why the walk kept no further records.
enum class NsisWalkStop : std::uint8_t {
  None,
  Rows,    // as many records as a listing has rows
  Memory,  // the next record did not fit in the walk's share of the listing's account
  Text,    // the strings read reached kMaxScriptText
};

struct NsisScript {
  std::vector<NsisFileRecord> records;
  // Entries from the first one that does not fit in the header to the "Entries" count: each is
  // an undecodable record after `records`, counted rather than stored.
  std::uint64_t undecodable_tail = 0;
  NsisWalkStop stopped = NsisWalkStop::None;
  // What the records and their texts cost the listing's account.
  listing::AccountHold held;
};

// An output folder longer than this many bytes of display text is not taken: the installer itself
// cannot use strings longer than 8192 characters, and each change copies the folder.
inline constexpr std::uint64_t kMaxOutputFolderText = 8 * 1024;

// No walk reads more string text than the largest header holds, however its records and
// folders name long strings over and over.
inline constexpr std::uint64_t kMaxScriptText = 64ULL << 20;
// A name longer than this many characters gives a path longer than Windows allows, whatever its
// variables stand for: it is not read further.
inline constexpr std::uint64_t kMaxNameUnits = 3 * 32'767;

// The walk without looking at any file's data: every extraction record keeps its data offset.
// With an account, the records and their texts are charged to it, within half of what it has
// left, and the walk keeps no more records than a listing has rows.
NsisScript read_nsis_script(const NsisArchive& archive, listing::ListingAccount* account = nullptr);
// Every data offset the records name, for the data pass.
std::vector<std::uint32_t> data_offsets(const NsisScript& script);
// Marks a record whose data is not there as undecodable and gives the others their length word.
// For a solid installer, offsets the data pass did not read cost one pass for all of them.
void resolve_file_data(NsisArchive& archive, NsisScript& script);
// Both steps.
NsisScript walk_nsis_script(NsisArchive& archive);

}  // namespace tarvok::nsis
