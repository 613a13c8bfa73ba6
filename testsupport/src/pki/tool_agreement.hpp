#pragma once

// Holds our reading of a signed file against what `osslsigncode verify` printed for it: the
// signer listing (count, order, digest algorithm, tokens per signer), the file digests of the
// preparation, and the VerifyReport.

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "formats/der.hpp"
#include "pki/verify_output.hpp"

namespace tarvok::test {

// Every difference found, worded for a test failure; empty when all agree. signed_file is read
// through a private copy (the exclusive open may change the file's mode); signature_der is the
// signature the file carries.
std::vector<std::string> disagreements_with_tool(const std::string& signed_file,
                                                 ByteView signature_der,
                                                 const ToolVerifyOutput& tool);

// The digest algorithm name of a SignerInfo ("sha256"), or "?".
std::string signer_algorithm_name(const der::DerNode& signer);

// A private copy of a file in a fresh temporary folder, removed again with the object.
struct FileCopy {
  explicit FileCopy(const std::string& source);
  ~FileCopy();
  FileCopy(const FileCopy&) = delete;
  FileCopy& operator=(const FileCopy&) = delete;
  std::string dir, path;
};

}  // namespace tarvok::test
