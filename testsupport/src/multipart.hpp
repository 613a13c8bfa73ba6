#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http_peer.hpp"

namespace tarvok::test {

// One part of a multipart/form-data body, with the Content-Disposition parameters as sent
// (quoted values unquoted, nothing unescaped).
struct FormPart {
  net::Headers headers;
  std::string name;
  std::string file_name;
  std::string data;  // empty for a body that was spilled to a file: only its size is kept
  std::uint64_t size = 0;
};

// Reads the body piece by piece, so a spilled body is never held whole.
Result<std::vector<FormPart>> parse_form(const RecordedRequest& request);

}  // namespace tarvok::test
