#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvok {

// What the verification of a signed file found; shown to the user and passed on unchanged.
struct VerifyReport {
  std::uint64_t signatures = 0;           // verified signatures
  std::vector<std::string> digest_algos;  // "sha1" … "sha512", one per verified signature
  std::uint64_t timestamps = 0;           // verified time-stamp tokens over all signatures
  bool operator==(const VerifyReport&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const VerifyReport& r) {
  j = nlohmann::ordered_json{
      {"signatures", r.signatures}, {"digest_algos", r.digest_algos}, {"timestamps", r.timestamps}};
}

}  // namespace tarvok
