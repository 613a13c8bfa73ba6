#pragma once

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
  std::string data;
};

Result<std::vector<FormPart>> parse_form(const RecordedRequest& request);

}  // namespace tarvok::test
