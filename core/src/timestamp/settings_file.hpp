#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvok::timestamp {

enum class ReadState { Ok, Missing, Failed };

// A whole file's text; a missing file is told apart from one that cannot be read. A symbolic
// link in the file's place cannot be read (ELOOP).
struct FileText {
  ReadState state;
  std::string text;
  int error = 0;  // errno when not Ok
};

FileText read_whole_file(const std::filesystem::path& path);

}  // namespace tarvok::timestamp
