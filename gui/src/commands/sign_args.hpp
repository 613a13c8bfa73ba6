#pragma once

// The two records that configure a sign run, read from the page's arguments. The readers accept
// an object with named members or an array in member order, and word their refusals as the
// page's typed-record reader does ("missing field `append`", "invalid length 4, expected …").

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "sign/sign_context.hpp"

namespace tarvok::app {

// The digests of a run and whether the new signatures join those already in the file.
struct SignOption {
  bool sha1 = false;
  bool sha256 = false;
  bool sha384 = false;
  bool sha512 = false;
  bool append = false;
  bool operator==(const SignOption&) const = default;
};

// Failures are the reader's message alone; the caller wraps it as an argument error.
Result<SignOption> read_sign_option(const nlohmann::ordered_json& value);
Result<TimestampMode> read_timestamp_mode(const nlohmann::ordered_json& value);

// How the reader names a value it did not expect: "integer `5`", "string \"x\"", "map", ….
std::string describe_json_value(const nlohmann::ordered_json& value);

}  // namespace tarvok::app
