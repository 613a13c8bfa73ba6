#pragma once

// Reads what `osslsigncode verify` prints, as far as our checks compare it: per signature its
// digest algorithm, the file digest it calculated, and its time-stamp count; the verified count.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::test {

struct ToolSignature {
  std::string digest_algorithm;  // lower case, "sha256"
  std::string file_digest_hex;   // lower case; empty when the tool printed none (catalogs)
  std::size_t timestamps = 0;
  bool operator==(const ToolSignature&) const = default;
};

struct ToolVerifyOutput {
  std::vector<ToolSignature> signatures;  // in the tool's index order
  std::optional<std::size_t> verified;    // "Number of verified signatures"
  bool succeeded = false;                 // the last line is "Succeeded"
};

ToolVerifyOutput parse_tool_verify_output(std::string_view text);

}  // namespace tarvok::test
