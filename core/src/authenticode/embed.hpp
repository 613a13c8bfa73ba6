#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "authenticode/digest.hpp"
#include "authenticode/embed_failure.hpp"
#include "authenticode/embed_io.hpp"
#include "authenticode/verify_report.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "formats/file_kind.hpp"
#include "platform/file_identity.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {

// What the sign pipeline hands to the embedding task; the task owns the locked file and closes
// it when it ends.
struct EmbedJob {
  LockedFile file;
  Bytes signature;                   // DER ContentInfo of the SignedData to put into the file
  DigestList expected_digests;       // from preparation; empty for a catalog
  std::set<Bytes> round_signatures;  // signature values of this round's SignerInfos
  std::function<void()>
      verifying;  // may be empty; called once, before the written signature is checked
  std::uint64_t expected_timestamps = 0;
  bool append = false;  // nest beside the existing signature instead of replacing it
  SignFormat format = SignFormat::Pe;
};

// What the embedding found, the signed file's size and SHA-256 where the write could tell, and
// the file as the last check found it: what an archive of it must still find.
struct Embedded {
  VerifyReport report;
  WrittenHash written;
  platform::FileState signed_as;
};

// Writes the signature (merged into the existing one when appending), reads it back and verifies
// it; a file that fails that is put back as it was. Failures carry EmbedFailure::Write up to and
// including the write, Verify after.
Result<Embedded> embed_signature(EmbedJob job);

// Refuses to nest into a signature that does not verify (a file is judged by its first
// signature), with what the verification found; a file without a signature passes.
Status check_nesting_base(const LockedFile& file, SignFormat format);

}  // namespace tarvok
