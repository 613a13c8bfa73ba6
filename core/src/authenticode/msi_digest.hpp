#pragma once

#include <span>

#include "authenticode/digest.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

class LockedFile;

// The Authenticode digest of an installer package: its streams' contents and its storages'
// class ids in directory-name order, leaving out the root's signature streams.
Result<DigestList> digest_msi(const LockedFile& file, std::span<const DigestAlgorithm> ids);
// The digest a signature over the package as it stands covers: a package carrying the extended
// signature stream is digested with the pre-hash of its metadata first, one per algorithm, and
// the stream must hold that of the first algorithm (the primary signature's). Packages about to
// be signed lose the stream, so their digest is digest_msi's.
Result<DigestList> digest_signed_msi(const LockedFile& file, std::span<const DigestAlgorithm> ids);
// digest_msi over a package held in memory.
Result<DigestList> digest_msi_bytes(ByteView package, std::span<const DigestAlgorithm> ids);

// Whether the stored name a sorts before b: byte by byte over the shorter, then the longer name.
bool msi_entry_order(ByteView a, ByteView b);

}  // namespace tarvok
