#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace tarvok::test {

// One way a folder goes under the running program; `aside` is where it is set aside, if it is.
struct FolderGoing {
  const char* name;
  std::function<void(const std::filesystem::path& folder, const std::filesystem::path& aside)> make;
};

// A user resetting the program removes the folder or renames it away.
inline std::vector<FolderGoing> folder_goings() {
  namespace fs = std::filesystem;
  return {
      {"removed", [](const fs::path& f, const fs::path&) { fs::remove_all(f); }},
      {"renamed away", [](const fs::path& f, const fs::path& aside) { fs::rename(f, aside); }},
  };
}

}  // namespace tarvok::test
