#pragma once

// Verification of the signature a file carries, read from the file as it is now: the one check
// behind both `verify` and the check that a sign's write left a signed file.

#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "authenticode/digest.hpp"
#include "authenticode/verify_report.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "formats/file_kind.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {

// What the check after a write adds: the signature just written is the one prepared.
struct NewSignature {
  DigestList prepared;  // the digests it must cover; empty for a catalog
  // The signature values of its signers: only they count as the new signature, whether it
  // replaced the old one or was nested beside it.
  std::optional<std::set<Bytes>> signers;
  std::uint64_t timestamps = 0;  // how many tokens its signers carry at least
};

// Verifies every signature in the file, nested ones included, against digests computed from
// the file's bytes now. With `fresh`, also that the new signature is the prepared one.
Result<VerifyReport> verify_file(const LockedFile& file, SignFormat format,
                                 const NewSignature* fresh = nullptr);

// The Authenticode digests of a file (none for a catalog, which carries no file digest).
Result<DigestList> file_digests(const LockedFile& file, SignFormat format,
                                std::span<const DigestAlgorithm> ids);

}  // namespace tarvok
