#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "sign/progress.hpp"
#include "timestamp/mode.hpp"

namespace tarvok::sign {

struct RequestedDigests {
  bool sha1 = false;
  bool sha256 = false;
  bool sha384 = false;
  bool sha512 = false;
};

// The requested algorithms in the order SHA-1, SHA-256, SHA-384, SHA-512.
std::vector<DigestAlgorithm> requested_algorithms(const RequestedDigests& digests);

// What the service records of the user's choices: "sha1_256 · TS_no · Append", or "-".
std::string preference_text(const RequestedDigests& digests, const TimestampMode& mode,
                            bool append);

// "{user} on {machine} Windows" from the environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::string environment_text(const EnvLookup& env);
// Reads the process environment; a value that is not UTF-8 counts as absent.
std::optional<std::string> process_env(const char* name);

}  // namespace tarvok::sign
