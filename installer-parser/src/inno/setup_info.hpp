#pragma once

#include <optional>

#include "inno/entry_tables.hpp"
#include "inno/loader.hpp"
#include "inno/setup_header.hpp"

namespace tarvok::inno {

struct InnoSetupInfo {
  InnoVersion version;
  SetupLoaderTable loader;
  std::optional<EncryptionHeader> encryption;
  SetupHeader header;
  InnoEntryTables tables;

  // That of the encryption header when there is one, else the header's own.
  EncryptionUse encryption_use() const {
    return encryption ? encryption->use : header.encryption_use;
  }
};

// Reads the setup information that starts at `position`, right after the version text. The
// header streams' decoders, each field as it is read, and the header, wizard data and tables read
// so far are held within `account`'s memory while they are read, and a field it has no room for
// fails the reading (an Io error carrying a listing::MemoryBound); all of it is given back by the
// end.
InnoResult<InnoSetupInfo> read_setup_info(ReadWindow& file, std::uint64_t position,
                                          const SetupLoaderTable& loader,
                                          const InnoVersion& version,
                                          listing::ListingAccount& account,
                                          std::uint64_t stream_cap = kHeaderStreamCap);

// The version text: the 64 bytes at the header offset.
InnoResult<InnoVersion> parse_version_text(ByteView text);

// The whole attempt on an installer read through `file`: loader table, version text, setup
// information, with the candidate versions of ambiguous version texts.
InnoResult<InnoSetupInfo> read_inno_installer(ReadWindow& file, listing::ListingAccount& account,
                                              std::uint64_t stream_cap = kHeaderStreamCap);
// The same within an account of a listing's whole memory.
InnoResult<InnoSetupInfo> read_inno_installer(ReadWindow& file,
                                              std::uint64_t stream_cap = kHeaderStreamCap);
// The same over bytes held in memory.
InnoResult<InnoSetupInfo> read_inno_installer(ByteView file,
                                              std::uint64_t stream_cap = kHeaderStreamCap);

}  // namespace tarvok::inno
