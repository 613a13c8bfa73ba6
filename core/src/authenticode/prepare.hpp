#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "authenticode/digest.hpp"
#include "base/error.hpp"
#include "formats/file_kind.hpp"
#include "platform/locked_file.hpp"
#include "runtime/runtime.hpp"

namespace tarvok {

// Everything a sign request needs of one file, with the file still held exclusively.
struct PreparedFile {
  std::string scode;     // PE: feature code v1; otherwise the kind text
  std::string scode_v2;  // PE: feature code v2; otherwise the kind text
  std::string scode_v3;  // PE: icon code or empty; otherwise empty
  DigestList digests;    // in request order; empty for a catalog
  // Base64 of the signing template (of the whole file for a catalog), in request order.
  std::vector<std::pair<DigestAlgorithm, std::string>> templates;
  FileKind kind = FileKind::Unknown;
  std::uint64_t size = 0;
  SignFormat format = SignFormat::Pe;
  LockedFile file;
};

// Locks the file, tells its kind, checks its structure and computes its fingerprints, digests
// and signing templates. On failure the file is closed again.
Result<PreparedFile> lock_and_prepare_file(const std::string& path,
                                           std::span<const DigestAlgorithm> ids,
                                           const rt::Runtime& runtime = rt::Runtime::real());

// The same for a file already held.
Result<PreparedFile> prepare_locked_file(LockedFile file, std::span<const DigestAlgorithm> ids);

// The unsigned PKCS#7 SignedData around the digest that the signing service signs.
Bytes build_signing_template(SignFormat format, DigestAlgorithm id, ByteView digest);

}  // namespace tarvok
